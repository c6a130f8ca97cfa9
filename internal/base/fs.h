// Small file-system helpers whose failures are PathError values.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace orvo {

// Creates dir and its missing parents with mode (before the umask);
// directories that exist are left as they are. No error when dir already is
// a directory.
Error MkdirAll(const std::string& dir, mode_t mode);

// Opens path for reading when it is a regular file. Anything else (a FIFO,
// a device, a directory) is refused with "open <path>: not a regular file"
// without waiting on it. The caller closes the descriptor.
Result<int> OpenRegularFile(const std::string& path);

// The whole content of the regular file at path (see OpenRegularFile).
Result<std::string> ReadFile(const std::string& path);

// Reads fd to its end through buf, handing each chunk to sink; a failure is
// a PathError("read", path). The caller owns fd (and buf, which it may wipe).
Error ReadFd(int fd, const std::string& path, std::span<char> buf, const std::function<void(std::string_view)>& sink);

// Writes all of data to fd, resuming short and interrupted writes; a
// failure is a PathError("write", path).
Error WriteFd(int fd, const std::string& path, std::string_view data);

// Makes a new directory, mode 0700, named prefix plus six random
// characters, in dir (empty: $TMPDIR, or /tmp); its path, free of links.
Result<std::string> MakeTempDir(std::string_view prefix, std::string_view dir = "");

// path made absolute against the working directory, and cleaned; a
// failure to read the working directory is a SysError("getwd").
Result<std::string> AbsPath(std::string_view path);

// Removes path and, when it is a directory, everything below it, without
// following links. A path that does not exist is no error.
Error RemoveAll(const std::string& path);

}  // namespace orvo

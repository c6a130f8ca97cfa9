// Small file-system helpers whose failures are PathError values.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace orvo {

// Creates dir and its missing parents with mode (before the umask);
// directories that exist are left as they are. No error when dir already is
// a directory.
Error MkdirAll(const std::string& dir, mode_t mode);

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace orvo

// Errors of operating-system calls, in the form "open /etc/orvo/secret.key:
// no such file or directory". The common causes stay recognisable through
// any wrapping: Is(err, ErrNotExist), Is(err, ErrPermission), Is(err, ErrExist).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo {

extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

// The payload of an error made by PathError or SysError.
struct SysErrorData : ErrorData {
    std::string op;
    std::string path;  // empty for SysError
    int errnum = 0;
};

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// "op path: <errno text>", wrapping ErrNotExist, ErrExist or ErrPermission
// when errnum is one of theirs.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "op: <errno text>", with the same sentinels.
Error SysError(std::string_view op, int errnum);

}  // namespace orvo

// Errors of operating-system calls, in the form "open /etc/orvo/secret.key:
// no such file or directory". The common causes stay recognisable through
// any wrapping: Is(err, ErrNotExist), Is(err, ErrPermission), Is(err, ErrExist),
// and a shortage of the host's own: Is(err, ErrHostShortage).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo {

extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"
// The host itself ran short (descriptors, kernel buffers, memory): no peer,
// device or store is at fault, and no state of theirs should change for it.
extern const Error ErrHostShortage;  // "host short of resources"

// Whether errnum is such a shortage: EMFILE, ENFILE, ENOBUFS, ENOMEM.
bool IsHostShortage(int errnum);
// Whether err is or wraps one (an error of PathError or SysError with such
// an errno wraps ErrHostShortage).
inline bool IsHostShortage(const Error& err) { return Is(err, ErrHostShortage); }

// The payload of an error made by PathError or SysError.
struct SysErrorData : ErrorData {
    std::string op;
    std::string path;  // empty for SysError
    int errnum = 0;
};

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// "op path: <errno text>", wrapping ErrNotExist, ErrExist, ErrPermission or
// ErrHostShortage when errnum is one of theirs.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "op: <errno text>", with the same sentinels.
Error SysError(std::string_view op, int errnum);

}  // namespace orvo

/*
 * Builds errors from errno values. PathError and SysError both go through make, which composes the
 * text and attaches the matching sentinel as a cause, where Is can find it. An errno without a
 * sentinel still gives an error with its text and number.
 */
#include "base/oserror.h"

#include <cerrno>
#include <cstring>

namespace orvo {

const Error ErrNotExist = New("file does not exist");
const Error ErrExist = New("file already exists");
const Error ErrPermission = New("permission denied");
const Error ErrHostShortage = New("host short of resources");

bool IsHostShortage(int errnum) {
    return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

std::string ErrnoText(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    std::string s = strerror_r(errnum, buf, sizeof buf);
    // Lowers the first letter unless a second capital follows: "No such file" becomes "no such
    // file", while a leading acronym stays as it is.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

namespace {

Error make(std::string_view op, std::string_view path, bool withPath, int errnum) {
    SysErrorData d;
    d.op = std::string(op);
    d.path = std::string(path);
    d.errnum = errnum;
    d.text = d.op;
    // A flag, not a test for an empty path: PathError with an empty path still writes the space
    // after op.
    if (withPath) {
        d.text += ' ';
        d.text += d.path;
    }
    d.text += ": ";
    d.text += ErrnoText(errnum);
    switch (errnum) {
    case ENOENT: d.causes.push_back(ErrNotExist); break;
    case EEXIST:
    case ENOTEMPTY: d.causes.push_back(ErrExist); break;
    case EACCES:
    case EPERM: d.causes.push_back(ErrPermission); break;
    default: break;
    }
    if (IsHostShortage(errnum)) d.causes.push_back(ErrHostShortage);
    return MakeError(std::move(d));
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) { return make(op, path, true, errnum); }

Error SysError(std::string_view op, int errnum) { return make(op, "", false, errnum); }

}  // namespace orvo

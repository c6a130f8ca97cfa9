#include "cliout/cliout.h"

#include <cerrno>
#include <ostream>

#include "base/oserror.h"

namespace orvo::cliout {

namespace {

Error streamError(int errnum) {
    return errnum != 0 ? SysError("write", errnum) : orvo::New("short write");
}

}  // namespace

void Writer::put(std::string_view s) {
    errno = 0;
    w_->write(s.data(), static_cast<std::streamsize>(s.size()));
    if (!*w_) err_ = streamError(errno);
}

Error Writer::Err() {
    if (!err_) {
        errno = 0;
        w_->flush();
        if (!*w_) err_ = streamError(errno);
    }
    return err_;
}

}  // namespace orvo::cliout

/*
 * Writes command output while turning stream failures into errors, and paces a progress line that
 * is redrawn in place. Streams carry no cause of their own, so errno is cleared before an
 * operation and read after it.
 */
#include "cliout/cliout.h"

#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "base/oserror.h"

namespace orvo::cliout {

namespace {

Error streamError(int errnum) { return errnum != 0 ? SysError("write", errnum) : orvo::New("short write"); }

}  // namespace

void Writer::put(std::string_view s) {
    errno = 0;
    w_->write(s.data(), static_cast<std::streamsize>(s.size()));
    if (!*w_) err_ = streamError(errno);
}

Error Writer::Err() {
    // Flushing brings out failures of text that was still buffered.
    if (!err_) {
        errno = 0;
        w_->flush();
        if (!*w_) err_ = streamError(errno);
    }
    return err_;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Progress::Progress(std::ostream& w, bool tty, Duration every)
    : w_(&w), tty_(tty), every_(std::chrono::duration_cast<std::chrono::nanoseconds>(every).count()) {}

bool Progress::due() {
    MutexLock l(&mu_);
    const int64_t now = MonoNow();
    // The first call is due at once; later ones wait until every_ has passed.
    if (shown_ && now < next_) return false;
    next_ = now + every_;
    shown_ = true;
    return true;
}

void Progress::show(const std::string& line) {
    MutexLock l(&mu_);
    // Back to the line's start, the text, and the rest of an older, longer
    // text erased.
    *w_ << '\r' << line << "\x1b[K" << std::flush;
}

void Progress::Done() {
    MutexLock l(&mu_);
    if (!shown_) return;
    *w_ << "\r\x1b[K" << std::flush;
    // Makes the next due() succeed without waiting.
    shown_ = false;
}

}  // namespace orvo::cliout

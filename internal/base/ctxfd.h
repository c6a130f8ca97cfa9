// A descriptor that turns readable when a Context ends, so that poll() can
// wait on a socket or a pipe and on the context at once.
//
//   ContextFD w;
//   if (Error e = w.Open()) return e;
//   auto reg = w.Watch(ctx);
//   pollfd fds[2] = {{sock, POLLIN, 0}, {w.fd(), POLLIN, 0}};
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace orvo {

class ContextFD {
public:
    ContextFD() = default;  // closed until Open
    ~ContextFD() { Close(); }
    ContextFD(ContextFD&&) noexcept = default;
    ContextFD& operator=(ContextFD&& o) noexcept;
    ContextFD(const ContextFD&) = delete;
    ContextFD& operator=(const ContextFD&) = delete;

    // Makes the descriptor (an eventfd); a failure is a SysError("eventfd").
    Error Open();
    // Clears a wake-up left by an earlier watch, then makes the descriptor
    // readable once ctx ends (at once when it already has), for as long as
    // the registration is kept. One descriptor serves one watch at a time:
    // a later Watch silences every earlier one.
    [[nodiscard]] Context::Registration Watch(const Context& ctx);
    // Makes it unreadable again (a wake-up was seen and dealt with).
    void Clear();
    void Close();
    int fd() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace orvo

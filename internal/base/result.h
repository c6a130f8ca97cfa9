// Result<T>: a value or an Error.
//
//   Result<int> r = parse(s);
//   if (!r) return r.error();
//   use(*r);
#pragma once

#include <utility>
#include <variant>

#include "base/error.h"

namespace orvo {

namespace detail {
inline const Error& resultFromNoError() {
    static const Error e = New("result made from no error");
    return e;
}
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    // A result made from no error holds neither a value nor a cause: it
    // fails, in every build, with an error that says so.
    Result(Error e) : v_(std::in_place_index<1>, e ? std::move(e) : detail::resultFromNoError()) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error; no error when ok.
    Error error() const { return ok() ? Error() : std::get<1>(v_); }

    T value_or(T dflt) const& { return ok() ? value() : std::move(dflt); }

private:
    std::variant<T, Error> v_;
};

}  // namespace orvo

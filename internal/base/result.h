// Result<T>: a value or an Error.
//
//   Result<int> r = parse(s);
//   if (!r) return r.error();
//   use(*r);
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace orvo {

template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) { assert(std::get<1>(v_)); }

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

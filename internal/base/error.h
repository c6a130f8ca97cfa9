// Error values: a text, an identity, and the causes it wraps.
//
// Failures travel as values. A sentinel is simply an Error kept in a
// variable; Is() finds it through any depth of wrapping by identity, never
// by comparing texts. Typed errors derive from ErrorData and are found with
// As<T>().
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvo {

class Error;

// Payload of an error. Subclass it to carry typed data (see As<T>).
class ErrorData {
public:
    virtual ~ErrorData() = default;
    std::string text;
    std::vector<Error> causes;
};

// Dropping one unseen is a bug: write (void) and the reason where it is meant.
class [[nodiscard]] Error {
public:
    Error() = default;  // no error
    explicit Error(std::shared_ptr<const ErrorData> d) : d_(std::move(d)) {}

    explicit operator bool() const { return d_ != nullptr; }
    bool ok() const { return d_ == nullptr; }

    // The full text; empty for no error.
    const std::string& message() const;
    const std::vector<Error>& causes() const;
    const ErrorData* data() const { return d_.get(); }

    // Identity comparison (same error object), as sentinels compare.
    friend bool operator==(const Error& a, const Error& b) { return a.d_ == b.d_; }

private:
    std::shared_ptr<const ErrorData> d_;
};

// A new error with this text and no causes. Sentinels are made with it.
Error New(std::string text);

// An error with the given full text that wraps the given causes, so that
// Is/As see each of them. Empty (no-error) causes are dropped.
Error Wrap(std::string text, std::initializer_list<Error> causes);
Error Wrap(std::string text, std::vector<Error> causes);

// "context: cause", wrapping cause. Returns no error when cause is none.
Error Wrap(const Error& cause, std::string_view context);

// Joins the given errors one per line; no error when all are none.
Error Join(std::initializer_list<Error> errs);
Error Join(const std::vector<Error>& errs);

// Whether err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// The first error in err's tree whose payload is a T, or nullptr.
template <class T>
const T* As(const Error& err) {
    if (!err) return nullptr;
    if (auto* p = dynamic_cast<const T*>(err.data())) return p;
    for (const auto& c : err.causes())
        if (auto* p = As<T>(c)) return p;
    return nullptr;
}

// Makes an error of a typed payload: d->text must be filled in.
template <class T>
Error MakeError(T d) {
    return Error(std::make_shared<const T>(std::move(d)));
}

namespace detail {
inline void collectCauses(std::vector<Error>&) {}
template <class A, class... R>
void collectCauses(std::vector<Error>& out, const A& a, const R&... r) {
    if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
        if (a) out.push_back(a);
    }
    collectCauses(out, r...);
}
}  // namespace detail

// Formats with fmt syntax; every Error argument is printed by its text and
// wrapped (as "%w" does), so Errorf("{}: {}", ErrConflict, dbErr) keeps both
// recognisable. Pass err.message() to print an error without wrapping it.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
    std::vector<Error> causes;
    detail::collectCauses(causes, args...);
    return Wrap(fmt::format(f, std::forward<A>(args)...), std::move(causes));
}

}  // namespace orvo

template <>
struct fmt::formatter<orvo::Error> : fmt::formatter<std::string_view> {
    auto format(const orvo::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};

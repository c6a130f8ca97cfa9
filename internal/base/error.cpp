/*
 * Builds errors as trees of shared, read-only payloads and searches them. The factories that
 * attach causes end in the vector form of Wrap, which drops empty ones, and Is walks the causes
 * depth first. An Error without a payload means success, so wrapping or joining nothing gives that
 * back.
 */
#include "base/error.h"

namespace orvo {

namespace {
// message() and causes() return references, so the no-error case needs objects that outlive the
// call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::message() const { return d_ ? d_->text : kEmpty; }
const std::vector<Error>& Error::causes() const { return d_ ? d_->causes : kNoCauses; }

Error New(std::string text) {
    auto d = std::make_shared<ErrorData>();
    d->text = std::move(text);
    return Error(std::move(d));
}

Error Wrap(std::string text, std::vector<Error> causes) {
    auto d = std::make_shared<ErrorData>();
    d->text = std::move(text);
    for (auto& c : causes)
        if (c) d->causes.push_back(std::move(c));
    return Error(std::move(d));
}

Error Wrap(std::string text, std::initializer_list<Error> causes) {
    return Wrap(std::move(text), std::vector<Error>(causes));
}

Error Wrap(const Error& cause, std::string_view context) {
    if (!cause) return {};
    std::string text(context);
    text += ": ";
    text += cause.message();
    return Wrap(std::move(text), {cause});
}

Error Join(const std::vector<Error>& errs) {
    std::vector<Error> kept;
    std::string text;
    for (const auto& e : errs) {
        if (!e) continue;
        // Tests kept rather than text, so a first error with an empty text still gets its
        // separator.
        if (!kept.empty()) text += '\n';
        text += e.message();
        kept.push_back(e);
    }
    if (kept.empty()) return {};
    return Wrap(std::move(text), std::move(kept));
}

Error Join(std::initializer_list<Error> errs) { return Join(std::vector<Error>(errs)); }

bool Is(const Error& err, const Error& target) {
    // No error matches only no error.
    if (!err || !target) return !err && !target;
    if (err == target) return true;
    for (const auto& c : err.causes())
        if (Is(c, target)) return true;
    return false;
}

}  // namespace orvo

// The state and steps of one apply, shared by its two source files.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "base/json.h"
#include "discovery/apply.h"
#include "discovery/matcher.h"

namespace orvo::discovery {

inline constexpr std::string_view kActor = "discovery";
inline constexpr std::string_view kFastLinkWarning = "counter_32bit_fast_link";
// Followed by a table's name, ":" and the number of rows a discovery left
// out because their index or identity had the wrong type.
inline constexpr std::string_view kRowsSkippedPrefix = "rows_skipped:";
// Followed by a table's name, ":" and the number of values of the wrong
// type that left a field of a kept row unset.
inline constexpr std::string_view kValuesMistypedPrefix = "values_mistyped:";
inline constexpr std::string_view kProfileMissingPrefix = "profile_missing:";
inline constexpr std::string_view kKindAmbiguous = "ambiguous_match";
inline constexpr std::string_view kKindHardware = "hardware_replaced";
inline constexpr std::string_view kKindReattach = "reattach_candidate";
inline constexpr int64_t kReviewPage = 1000;

// An interface as audit values and review evidence show it: its keys
// "device", "ifdescr", "ifindex", "ifname", "mac" in byte order, written
// into an object the caller has opened (so that it can add keys around
// them in order).
void writeIfaceKeys(JsonWriter& w, std::string_view device, int64_t ifindex, std::string_view name,
                    std::string_view descr, std::string_view mac);

// The candidate key of a review: ids sorted ascending, joined by ",".
std::string candidateKey(std::vector<std::string> ids);

// Calls fn for every open identity review, reading pages of 1000.
Error eachOpenReview(const Context& ctx, store::Store& s, const std::function<void(const store::IdentityReview&)>& fn);

class applier {
public:
    applier(store::Store& s, const Collection& res, std::shared_ptr<clock::Clock> clk, int64_t id)
        : store_(s), res_(res), clock_(std::move(clk)), id_(id) {}

    Error run(const Context& ctx);

    store::Device dev_;
    Report rep_;

private:
    Error load(const Context& ctx);
    Error writeInterfaces(const Context& ctx);
    Error retireInterfaces(const Context& ctx);
    Error auditIdentityDecisions(const Context& ctx);
    Error openReviews(const Context& ctx);
    Error checkHardwareReplaced(const Context& ctx);
    Error updateDevice(const Context& ctx);
    Error updateWarnings(const Context& ctx);
    Error writeComponents(const Context& ctx);
    Error recordDiscovery(const Context& ctx);

    Error openAmbiguous(const Context& ctx, std::set<std::string>& held);
    store::Interface interfaceRow(const Outcome& o) const;
    // Before, after, and whether to audit; counts the outcome.
    struct decision {
        store::JSONValue before, after;
        bool audit = false;
    };
    decision decisionEvidence(const Outcome& o);
    std::pair<std::string, std::string> reviewCandidates(const Group& g) const;  // JSON list, key
    void reviewFound(JsonWriter& w, int g) const;
    std::string foundEvidence(const Iface& f) const;

    store::Store& store_;
    const Collection& res_;
    std::shared_ptr<clock::Clock> clock_;
    int64_t id_;
    MatchResult match_;
    std::set<std::string> openKeys_;
    bool fastLink_ = false;
    bool partial_ = false;
};

}  // namespace orvo::discovery

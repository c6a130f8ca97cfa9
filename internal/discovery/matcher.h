// Interface identity matching: which stored identity each discovered
// interface continues, which are new, which stored interfaces are gone, and
// where the evidence is ambiguous. A pure function: it reads only its
// arguments and never guesses.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/collect.h"
#include "store/store.h"

namespace orvo::discovery {

inline constexpr std::string_view kMatched = "matched";
inline constexpr std::string_view kUnretired = "unretired";
inline constexpr std::string_view kNew = "new";
inline constexpr std::string_view kSplit = "split";

// The decision for one discovered interface.
struct Outcome {
    int Found = 0;                             // index into the discovered list
    std::string Action;                        // matched, unretired, new, split
    std::string ID;                            // stored id (matched, unretired) or a fresh one (new, split)
    std::optional<store::Interface> Existing;  // matched and unretired only
    int Group = -1;                            // index into Groups for split, else -1
};

// Discovered interfaces that could continue several stored ones (or share
// candidates with one another); they get fresh identities and a person
// decides.
struct Group {
    std::vector<std::string> Reasons;          // sorted: multiple_candidates, name_conflict, renamed, shared_candidate
    std::vector<int> Found;                    // ascending
    std::vector<store::Interface> Candidates;  // in pool order
};

struct MatchResult {
    std::vector<Outcome> Outcomes;         // one per discovered interface, in found order
    std::vector<store::Interface> Retire;  // active stored interfaces nothing continues
    std::vector<Group> Groups;
};

// existing: every stored interface of the device, retired ones included,
// in listing order; found: the discovered interfaces; held: ids named by
// open ambiguous-match reviews (left out of everything); newID: a fresh
// identity per call. Never fails.
MatchResult Match(const std::vector<store::Interface>& existing, const std::vector<Iface>& found,
                  const std::set<std::string>& held, const std::function<std::string()>& newID);

}  // namespace orvo::discovery

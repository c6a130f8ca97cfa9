/*
 * Start builds its agents in a local list and appends them to the shared one only after all have
 * started, so Agents never shows a half-started group.
 */
#include "simagent/pool.h"

namespace orvo::simagent {

Error Pool::Start(const Context& ctx, const std::vector<Config>& cfgs) {
    std::vector<std::shared_ptr<Agent>> started;
    started.reserve(cfgs.size());
    for (size_t i = 0; i < cfgs.size(); i++) {
        auto a = simagent::Start(ctx, cfgs[i]);
        if (!a) {
            for (auto& s : started) (void)s->Close();  // the start failure is the one to report
            return Errorf("agent {}: {}", i, a.error());
        }
        started.push_back(std::move(*a));
    }
    MutexLock l(&mu_);
    agents_.insert(agents_.end(), started.begin(), started.end());
    return Error();
}

std::vector<std::shared_ptr<Agent>> Pool::Agents() const {
    MutexLock l(&mu_);
    return agents_;
}

Error Pool::Close() {
    std::vector<std::shared_ptr<Agent>> list;
    {
        MutexLock l(&mu_);
        // Emptying the pool before the first close means two overlapping Close calls cannot both
        // get the same agent from the list.
        list.swap(agents_);
    }
    std::vector<Error> errs;
    for (auto& a : list)
        if (Error err = a->Close()) errs.push_back(err);
    return Join(errs);
}

}  // namespace orvo::simagent

/*
 * Limits how many metric store queries run at once, per client address and overall. The middleware
 * puts the address without its port into the request's values; admit reads it back, takes a slot
 * through acquire and pairs it with a query deadline. The caller must run the returned function
 * once, which cancels that deadline and gives the counts back. Separate mutexes guard the
 * per-client counts and the global one.
 */
#include "api/internal.h"
#include "httpserver/server.h"

namespace orvo::api {

admission::admission(int global, int perClient, Duration wait, std::shared_ptr<clock::Clock> clk)
    : globalMax_(global), perClient_(perClient), wait_(wait), clk_(clock::Or(clk)) {}

std::string clientKeyOf(std::string_view remoteAddr) {
    auto hp = httpserver::SplitHostPort(remoteAddr);
    if (!hp) return std::string(remoteAddr);
    return hp->first;
}

Error tooMany(std::string detail) { return newProblem(429, std::move(detail)); }

std::string clientOf(const httpapi::OpContext& c) {
    auto it = c.Values.find("client");
    return it == c.Values.end() ? std::string() : it->second;
}

void clientKeyMiddleware(httpapi::OpContext& c, const std::function<void(httpapi::OpContext&)>& next) {
    c.Values["client"] = clientKeyOf(c.Req.RemoteAddr);
    next(c);
}

bool admission::takeClient(const std::string& key) {
    MutexLock l(&mu_);
    auto it = active_.find(key);
    if (it != active_.end() && it->second >= perClient_) return false;
    active_[key]++;
    return true;
}

void admission::dropClient(const std::string& key) {
    MutexLock l(&mu_);
    auto it = active_.find(key);
    if (it == active_.end()) return;
    // A client's last query removes its entry, so the map holds only clients with a count above
    // zero.
    if (it->second > 1)
        it->second--;
    else
        active_.erase(it);
}

int admission::active(const std::string& key, bool* present) const {
    MutexLock l(&mu_);
    auto it = active_.find(key);
    if (present) *present = it != active_.end();
    return it == active_.end() ? 0 : it->second;
}

Result<std::function<void()>> admission::acquire(const Context& ctx, const std::string& key, bool perClient) {
    bool took = false;
    if (perClient) {
        if (!takeClient(key))
            return tooMany("too many concurrent queries from " + key + "; the limit is " + std::to_string(perClient_));
        // Counted before the wait for a global slot, so waiting requests use up the client's share
        // too.
        took = true;
    }
    auto [wctx, cancel] = clock::WithTimeout(ctx, clk_, wait_);
    CancelOnExit endWait(cancel);
    // Wakes the waiters below when the wait ends; registered before the
    // lock is taken, since it may run at once on this thread.
    auto reg = wctx.OnDone([this] {
        MutexLock g(&gmu_);
        gcv_.SignalAll();
    });
    {
        MutexLock l(&gmu_);
        while (inUse_ >= globalMax_ && !wctx.Err()) gcv_.Wait(&gmu_);
        // Asks for a slot, not whether the wait ended: a slot that frees just as the time runs out
        // is still taken.
        if (inUse_ < globalMax_) {
            inUse_++;
            return std::function<void()>([this, key, took] {
                {
                    MutexLock g(&gmu_);
                    inUse_--;
                }
                gcv_.Signal();
                if (took) dropClient(key);
            });
        }
    }
    if (took) dropClient(key);
    return tooMany("the metric store is busy; try again shortly");
}

Result<std::pair<Context, std::function<void()>>> server::admit(const httpapi::OpContext& c, bool perClient) const {
    auto release = adm->acquire(c.Ctx, clientOf(c), perClient);
    if (!release) return release.error();
    // The query's time starts only after admission, so waiting for a slot does not shorten it.
    auto [ctx, cancel] = clock::WithTimeout(c.Ctx, deps.Clock, kQueryTimeout);
    std::function<void()> rel = std::move(*release);
    return std::make_pair(ctx, std::function<void()>([cancel = cancel, rel] {
                              cancel();
                              rel();
                          }));
}

}  // namespace orvo::api

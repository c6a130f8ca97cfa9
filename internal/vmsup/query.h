// The query client: MetricsQL queries against the hot or the long store,
// answered with the store's JSON unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "vmsup/supervisor.h"

namespace orvo::vmsup {

// The store refused a query for want of capacity (its own limit of
// concurrent queries was reached and stayed so): a state that passes, not
// a fault. "vmsup: store is busy"
extern const Error ErrStoreBusy;

// Queries each store runs at once: the API's admitted queries and a
// reserve for the views' own.
inline constexpr int kStoreConcurrency = 24;

// Every query carries its deadline to the store (the caller's, at most the
// client's 60 s, as whole seconds and one more, which every store
// honours), so the store gives up about when the caller does. The store
// does not notice a caller that hangs up, so once sent a query is waited
// for until its answer or its deadline even when the caller's context is
// cancelled earlier (that error is returned then): whatever the caller
// holds for the query stays held while the store works on it. Holds no
// mutable state; any number of threads use it at once.
class Querier {
public:
    explicit Querier(std::shared_ptr<Target> target);

    // An instant query; a zero time lets the store use its own now.
    // The store's answer when it is 200, else an error: ErrStoreDown
    // (nothing sent), ErrStoreBusy (503 or 429), ErrDeadlineExceeded (the
    // context's deadline passed, in orvo or in the store). A refusal's text
    // is the store's own error with its reason first, then what the store
    // was doing with the queries it echoes cut short; at most 512 bytes of
    // it.
    Result<std::string> Query(const Context& ctx, std::string_view store, std::string_view expr, Time at);
    // A range query from start to end every step (step > 0).
    Result<std::string> QueryRange(const Context& ctx, std::string_view store, std::string_view expr, Time start,
                                   Time end, Duration step);

    static constexpr size_t kMaxAnswer = size_t(64) << 20;

private:
    Result<std::string> do_(const Context& ctx, std::string_view store, const std::string& path,
                            httpclient::Values values);

    std::shared_ptr<Target> target_;
    std::unique_ptr<httpclient::Client> hc_;
};

std::shared_ptr<Querier> NewQuerier(std::shared_ptr<Target> target);

// Unix seconds with exactly three decimals: "1767225600.250".
std::string unixSeconds(Time t);

}  // namespace orvo::vmsup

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

class Querier {
public:
    explicit Querier(std::shared_ptr<Target> target);

    // An instant query; a zero time lets the store use its own now.
    Result<std::string> Query(const Context& ctx, std::string_view store, std::string_view expr, Time at);
    // A range query from start to end every step (step > 0).
    Result<std::string> QueryRange(const Context& ctx, std::string_view store, std::string_view expr, Time start, Time end,
                                   Duration step);

    static constexpr size_t kMaxAnswer = size_t(64) << 20;

private:
    Result<std::string> do_(const Context& ctx, std::string_view store, const std::string& path, httpclient::Values values);

    std::shared_ptr<Target> target_;
    std::unique_ptr<httpclient::Client> hc_;
};

std::shared_ptr<Querier> NewQuerier(std::shared_ptr<Target> target);

// Unix seconds with exactly three decimals: "1767225600.250".
std::string unixSeconds(Time t);

}  // namespace orvo::vmsup

// The real metric stores for the API's tests: the embedded store
// executable (or Debian's, when it is the pinned one) run as "hot" and
// "long" by the supervisor, and samples written into them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/require_test.h"
#include "base/sync.h"
#include "base/time.h"
#include "httpclient/client.h"
#include "vmsup/binary.h"
#include "vmsup/query.h"
#include "vmsup/supervisor.h"

namespace orvo::api::testing {

inline constexpr const char* kInstalledStore = "/usr/bin/victoria-metrics";

inline bool haveStore() {
    return !vmsup::EmbeddedArchive().empty() || vmsup::fileSHA256(kInstalledStore).value_or("") == vmsup::kPinnedSHA256;
}

// Asks again until done holds, for at most 30 s: the store makes what it
// took in searchable on its own schedule.
inline bool eventually(const std::function<bool()>& done) {
    const int64_t deadline = MonoNow() + Duration(std::chrono::seconds(30)).count();
    Latch never;
    for (;;) {
        if (done()) return true;
        if (MonoNow() > deadline) return false;
        never.WaitUntil(MonoNow() + Duration(std::chrono::milliseconds(100)).count());
    }
}

// The two stores in dir, their answers uncached, so that what a test
// writes shows at once.
class stores {
public:
    // Skips the test where no store executable is at hand (fails it under
    // CI=true). hotArgs follow orvo's own arguments of the hot store.
    void start(const std::string& dir, const std::vector<std::string>& hotArgs = {}) {
        if (!haveStore()) SKIP_MISSING("no store executable to test with");
        if (vmsup::EmbeddedArchive().empty()) ::setenv("ORVO_VM_BINARY", kInstalledStore, 1);
        vmsup::Options o;
        o.DataDir = dir;
        o.Logger = Logger(std::make_shared<CaptureHandler>());
        o.ExtraArgs = {{"hot", {"-search.disableCache"}}, {"long", {"-search.disableCache"}}};
        o.ExtraArgs["hot"].insert(o.ExtraArgs["hot"].end(), hotArgs.begin(), hotArgs.end());
        auto sup = vmsup::New(o);
        ASSERT_TRUE(sup) << sup.error().message();
        sup_ = *sup;
        ASSERT_FALSE(sup_->Start(Context::Background()));
    }
    void stop() {
        if (sup_) {
            EXPECT_FALSE(sup_->Stop(Context::Background()));
        }
        sup_.reset();
    }
    ~stores() { stop(); }

    const std::shared_ptr<vmsup::Supervisor>& supervisor() const { return sup_; }

    // Imports the Prometheus text into store and waits until the query
    // count, evaluated at `at`, answers want.
    void import(const std::string& store, const std::string& text, const std::string& count, double want, Time at) {
        static httpclient::Client hc({.Timeout = std::chrono::seconds(30)});
        httpclient::Request req;
        req.Method = "POST";
        req.URL = sup_->URL(store) + "/api/v1/import/prometheus";
        req.Body = text;
        vmsup::Authorize(req, *sup_, store);
        auto r = hc.Do(Context::Background(), req);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->Status, 204) << r->Body;
        ASSERT_FALSE(sup_->ForceFlush(Context::Background(), store));
        auto q = vmsup::NewQuerier(sup_);
        ASSERT_TRUE(eventually([&] {
            auto a = q->Query(Context::Background(), store, count, at);
            if (!a) return false;
            auto j = nlohmann::json::parse(*a, nullptr, false);
            return !j.is_discarded() && !j["data"]["result"].empty() &&
                   std::stod(j["data"]["result"][0]["value"][1].get<std::string>()) == want;
        })) << store
            << " never showed " << count;
    }

private:
    std::shared_ptr<vmsup::Supervisor> sup_;
};

}  // namespace orvo::api::testing

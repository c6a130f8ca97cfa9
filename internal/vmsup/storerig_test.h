// A real hot store with a day of samples in it, for tests and benchmarks
// that need queries the store takes seconds over, and a look at what the
// store is running.
//
//   vmsup::testing::StoreRig rig;
//   if (Error e = rig.Start()) ...;
//   rig.Querier()->QueryRange(ctx, "hot", StoreRig::Expensive(4), ...);
//   rig.Running();  // queries the store is working on now
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/sync.h"
#include "httpclient/client.h"
#include "vmsup/binary.h"
#include "vmsup/query.h"
#include "vmsup/supervisor.h"

namespace orvo::vmsup::testing {

// Whether a store executable is there: the embedded one, ORVO_VM_BINARY, or
// Debian's when it is the pinned one (then ORVO_VM_BINARY names it).
inline bool HaveStore() {
    if (!EmbeddedArchive().empty() || std::getenv("ORVO_VM_BINARY")) return true;
    const char* debian = "/usr/bin/victoria-metrics";
    if (fileSHA256(debian).value_or("") != kPinnedSHA256) return false;
    ::setenv("ORVO_VM_BINARY", debian, 0);
    return true;
}

class StoreRig {
public:
    // Series of a day of samples every 10 s each, ending at End(), rising
    // as counters do.
    static constexpr int kSeries = 4;
    static constexpr int kPoints = 8640;

    StoreRig() = default;
    StoreRig(const StoreRig&) = delete;
    StoreRig& operator=(const StoreRig&) = delete;
    ~StoreRig() {
        if (sup_) (void)sup_->Stop(Context::Background());
        if (!dir_.empty()) (void)RemoveAll(dir_);
    }

    // Starts the stores (the hot one with extra arguments after orvo's own,
    // which they override) and fills the hot one.
    Error Start(std::vector<std::string> hotArgs = {}) {
        auto d = MakeTempDir("orvo-store-rig-");
        if (!d) return d.error();
        dir_ = *d;
        Options o;
        o.DataDir = dir_;
        o.Logger = Logger(std::make_shared<CaptureHandler>(Level::Error));
        // Every run of a query costs what the first did.
        hotArgs.insert(hotArgs.begin(), "-search.disableCache");
        o.ExtraArgs = {{"hot", hotArgs}};
        auto s = New(o);
        if (!s) return s.error();
        sup_ = *s;
        if (Error e = sup_->Start(Context::Background())) return e;
        q_ = NewQuerier(sup_);
        return fill();
    }

    const std::shared_ptr<Supervisor>& Sup() const { return sup_; }
    const std::shared_ptr<vmsup::Querier>& Querier() const { return q_; }
    Time End() const { return end_; }

    // A range query over the day at every 3 s: each term is a day's
    // quantile at each step of each series, a second or so of the store's
    // work per series. The store looks at a query's deadline between such
    // pieces of work, not within one.
    static std::string Expensive(int terms) {
        std::string e;
        for (int i = 0; i < terms; i++)
            e += fmt::format("{}quantile_over_time(0.{}, orvo_rig[1d])", i ? " + " : "", i + 1);
        return e;
    }
    Result<std::string> RunExpensive(const Context& ctx, int terms) const {
        return q_->QueryRange(ctx, "hot", Expensive(terms), end_.Add(-24 * kHour), end_, 3 * kSecond);
    }

    // The queries the hot store is working on, or -1 when it does not say.
    // From its own metrics, which no query waits behind.
    int Running() const {
        auto cred = ReadCredentials(CredentialsFile(dir_));
        if (!cred) return -1;
        auto r = get("/metrics?authKey=" + httpclient::QueryEscape(cred->Password));
        if (!r || r->Status != 200) return -1;
        const std::string key = "\nvm_concurrent_select_current ";
        size_t at = r->Body.find(key);
        if (at == std::string::npos) return -1;
        return std::atoi(r->Body.c_str() + at + key.size());
    }

    // Waits (real time, at most limit) until pred holds.
    static bool WaitUntil(const std::function<bool()>& pred, Duration limit = 30 * kSecond) {
        const int64_t until = MonoNow() + limit.count();
        Latch never;
        while (!pred()) {
            if (MonoNow() > until) return false;
            never.WaitUntil(MonoNow() + Duration(10 * kMillisecond).count());
        }
        return true;
    }

private:
    Result<httpclient::Response> get(const std::string& path) const {
        httpclient::Request r;
        r.URL = sup_->HotURL() + path;
        Authorize(r, *sup_, "hot");
        return hc_.Do(Context::Background(), r);
    }

    Error fill() {
        end_ = Time::FromUnix(WallNow().Unix() / 10 * 10);
        std::string text;
        for (int s = 0; s < kSeries; s++)
            for (int k = 0; k < kPoints; k++)
                text += fmt::format("orvo_rig{{s=\"{}\"}} {} {}\n", s, k * 10 + s,
                                    (end_.Unix() - int64_t(kPoints - 1 - k) * 10) * 1000);
        httpclient::Request r;
        r.Method = "POST";
        r.URL = sup_->HotURL() + "/api/v1/import/prometheus";
        Authorize(r, *sup_, "hot");
        r.Body = text;
        auto resp = hc_.Do(Context::Background(), r);
        if (!resp) return resp.error();
        if (resp->Status != 204) return Errorf("import: {}", resp->StatusText);
        if (Error e = sup_->ForceFlush(Context::Background(), "hot")) return e;
        const std::string want = fmt::format("\"{}\"", kSeries * kPoints);
        bool seen = WaitUntil([&] {
            auto a = q_->Query(Context::Background(), "hot", "sum(count_over_time(orvo_rig[2d]))", end_);
            return a && a->find(want) != std::string::npos;
        });
        return seen ? Error() : orvo::New("the store never showed every sample");
    }

    std::string dir_;
    std::shared_ptr<Supervisor> sup_;
    std::shared_ptr<vmsup::Querier> q_;
    Time end_;
    mutable httpclient::Client hc_{httpclient::Options{.Timeout = 60 * kSecond}};
};

}  // namespace orvo::vmsup::testing

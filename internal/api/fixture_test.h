// What the API's tests share: a store client that answers as told and
// the handler under test, called without a network.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/log.h"
#include "base/mutex.h"
#include "clock/clock.h"
#include "secrets/secrets.h"
#include "selfmon/registry.h"
#include "sqldb/require_test.h"
#include "sqldb/testdb.h"
#include "store/store.h"

namespace orvo::api::testing {

// A poller that holds the devices of all, as d's status functions.
inline void setPollerStatus(Deps& d, std::vector<poller::DeviceStatus> all) {
    auto held = std::make_shared<const std::vector<poller::DeviceStatus>>(std::move(all));
    d.EachPollerStatus = [held](const std::function<void(const poller::DeviceStatus&)>& fn) {
        for (const auto& st : *held) fn(st);
    };
    d.PollerStatusOf = [held](const std::string& slug) -> std::optional<poller::DeviceStatus> {
        for (const auto& st : *held)
            if (st.Device == slug) return st;
        return std::nullopt;
    };
}

// A store client that records its calls and answers as told, optionally
// holding every call until released.
class fakeQuerier : public Querier {
public:
    struct call {
        std::string store, expr;
        Time at, start, end;
        Duration step{0};
    };
    Result<std::string> Query(const Context& ctx, std::string_view store, std::string_view expr, Time at) override {
        return record(ctx, {std::string(store), std::string(expr), at, {}, {}, Duration(0)});
    }
    Result<std::string> QueryRange(const Context& ctx, std::string_view store, std::string_view expr, Time start,
                                   Time end, Duration step) override {
        return record(ctx, {std::string(store), std::string(expr), {}, start, end, step});
    }

    // Appended under mu; tests read calls bare once their requests have ended.
    Mutex mu;
    std::vector<call> calls;
    std::function<Result<std::string>(const Context&)> answer = [](const Context&) {
        return Result<std::string>(std::string(R"({"status":"success","data":{"resultType":"vector","result":[]}})"));
    };
    // When set, answers by expression instead of `answer`.
    std::function<Result<std::string>(const std::string& expr)> byExpr;
    std::atomic<int> inside{0};

private:
    Result<std::string> record(const Context& ctx, call c) {
        inside++;
        std::string expr = c.expr;
        {
            MutexLock l(&mu);
            calls.push_back(std::move(c));
        }
        auto r = byExpr ? byExpr(expr) : answer(ctx);
        inside--;
        return r;
    }
};

struct fixture {
    explicit fixture(Deps d = {}) {
        clk = clock::FakeClock::New(Time::FromUnix(1767225600));  // 2026-01-01T00:00:00Z
        q = std::make_shared<fakeQuerier>();
        reg = std::make_shared<selfmon::Registry>();
        logs = std::make_shared<CaptureHandler>();
        if (!d.Clock) d.Clock = clk;
        // Tests count the fake clock's timers and move it by whole query
        // deadlines while the inventory answers: the inventory's own
        // deadline is tested where a test asks for it.
        if (d.InventoryTimeout == Duration(0)) d.InventoryTimeout = Duration(-1);
        d.Querier = q;
        d.Registry = reg.get();
        d.Logger = Logger(logs);
        h = New(d);
    }
    httpserver::Response call(std::string method, std::string target, std::string remote = "192.0.2.7:5000",
                              std::string contentType = "", Context ctx = Context::Background(),
                              std::string body = "") {
        httpserver::Request r;
        r.Method = method;
        r.Target = target;
        r.Body = std::move(body);
        size_t qm = target.find('?');
        r.Path = target.substr(0, qm);
        if (qm != std::string::npos) r.RawQuery = target.substr(qm + 1);
        r.RemoteAddr = remote;
        r.Ctx = ctx;
        if (!contentType.empty()) r.Header.Set("Content-Type", contentType);
        httpserver::Response w;
        h->Serve(r, w);
        return w;
    }
    std::shared_ptr<clock::FakeClock> clk;
    std::shared_ptr<fakeQuerier> q;
    std::shared_ptr<selfmon::Registry> reg;
    std::shared_ptr<CaptureHandler> logs;
    std::shared_ptr<Handler> h;
};

// A fresh, migrated inventory of one dialect, closed and dropped again on
// destruction.
struct inventory {
    static Result<std::unique_ptr<inventory>> open(sqldb::Dialect d) {
        auto out = std::make_unique<inventory>();
        auto f = sqldb::testdb::New(d);
        if (!f) return f.error();
        out->fresh = std::move(*f);
        auto s = out->client();
        if (!s) return s.error();
        out->st = *s;
        if (Error e = out->st->Migrate(Context::Background())) return e;
        return out;
    }
    // A client of its own on the same database, as another process would
    // open; the caller closes it.
    Result<std::shared_ptr<store::Store>> client() const {
        auto ring = std::make_shared<const secrets::Keyring>(std::vector<std::pair<int, secrets::Key>>{{1, {}}});
        return store::Open(Context::Background(), fresh->driver(), fresh->dsn(), ring,
                           clock::FakeClock::New(Time::FromUnix(1767225000)));
    }
    // A new enabled network device.
    Result<store::Device> device(std::string name) {
        store::Device d;
        d.Name = std::move(name);
        d.Kind = "network";
        d.Enabled = true;
        if (Error e = st->CreateDevice(Context::Background(), d)) return e;
        return d;
    }
    ~inventory() {
        if (st) (void)st->Close();
    }
    std::unique_ptr<sqldb::testdb::Fresh> fresh;
    std::shared_ptr<store::Store> st;
};

// The handler over a fresh inventory, for each dialect.
class InventoryTest : public ::testing::TestWithParam<sqldb::Dialect> {
protected:
    void SetUp() override {
        REQUIRE_DIALECT(GetParam());
        auto inv = inventory::open(GetParam());
        ASSERT_TRUE(inv.ok()) << inv.error().message();
        inv_ = std::move(*inv);
        st_ = inv_->st;
        Deps d;
        d.Store = st_;
        f_ = std::make_unique<fixture>(d);
    }
    void TearDown() override {
        f_.reset();
        st_.reset();
        inv_.reset();
    }

    std::unique_ptr<inventory> inv_;
    std::shared_ptr<store::Store> st_;
    std::unique_ptr<fixture> f_;
};

}  // namespace orvo::api::testing

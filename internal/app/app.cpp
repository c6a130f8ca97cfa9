#include "app/app.h"

#include <unistd.h>

#include "secrets/secrets.h"
#include "store/store.h"

namespace orvo::app {

App::App(Logger log, settings s, std::shared_ptr<const secrets::Keyring> keyring, bool keyGenerated,
         std::shared_ptr<clock::Clock> clk)
    : log_(std::move(log)),
      s_(std::move(s)),
      keyring_(std::move(keyring)),
      keyUnverified_(keyGenerated),
      clk_(clock::Or(clk)) {}

App::~App() = default;

void App::onStop(std::string name, StopFunc fn) { stops_.push_back({std::move(name), std::move(fn)}); }

Error App::Stop(const Context& ctx) {
    std::vector<stopStep> steps;
    steps.swap(stops_);
    std::vector<Error> errs;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        if (Error e = it->fn(ctx)) errs.push_back(Errorf("stop {}: {}", it->name, e));
    log_.Info("stopped");
    return Join(errs);
}

Error App::stopWithLimit() {
    auto [ctx, cancel] = clock::WithTimeout(Context::Background(), clk_, kStopLimit);
    CancelOnExit done(cancel);
    return Stop(ctx);
}

Error App::startSteps(const Context& ctx, const std::vector<StartStep>& steps) {
    for (const auto& step : steps) {
        if (Error e = step(*this, ctx)) {
            (void)stopWithLimit();
            return e;
        }
    }
    return {};
}

Error App::wait(const Context& ctx) {
    Error served;
    Select({ctx.Done(), serveErr_.RecvCase(&served)});
    return served;
}

Error App::startStore(const Context& ctx) {
    auto st = store::Open(ctx, s_.driver, s_.dsn, keyring_, clk_);
    if (!st) return Wrap(st.error(), "open inventory");
    st_ = *st;
    onStop("inventory", [st = st_](const Context&) { return st->Close(); });
    if (Error e = st_->Migrate(ctx)) return Wrap(e, "migrate inventory");

    // A key made just now cannot open credentials that an older key sealed;
    // sealing new ones under a second "v1" would lose them for good.
    if (keyUnverified_) {
        auto n = st_->CountCredentials(ctx);
        if (!n) return Wrap(n.error(), "count stored credentials");
        if (*n > 0)
            return New("secret key file " + s_.keyFile +
                       " is missing but the inventory exists; restore the key file (a new key cannot decrypt the "
                       "stored SNMP credentials)");
        keyUnverified_ = false;
    }
    log_.Info("inventory open", {{"driver", s_.driver}});
    return {};
}

Result<std::unique_ptr<App>> App::Start(const Context& ctx, const config::Flags& flags) {
    auto s = resolveSettings(flags);
    if (!s) return s.error();
    Logger log = Logger::Default();
    bool generated = false;
    auto kr = loadKeyring(log, *s, &generated);
    if (!kr) return kr.error();

    auto a = std::make_unique<App>(log, std::move(*s), std::move(*kr), generated);
    std::vector<StartStep> steps = {
        [](App& a, const Context& c) { return a.startStore(c); },
        // The later parts start here, in this order, each registering its
        // own stop step: startMetricStores, startQueues, loadProfiles,
        // startPoller, newScheduler, newTraps, startScheduler, startTraps,
        // startAPI.
    };
    if (Error e = a->startSteps(ctx, steps)) {
        // A new key that was never checked against the inventory must not
        // outlive this start: the next one would take it for the real key.
        if (a->keyUnverified_) ::unlink(a->s_.keyFile.c_str());
        return e;
    }
    return a;
}

Error Run(const Context& ctx, const config::Flags& flags) {
    auto a = App::Start(ctx, flags);
    if (!a) return a.error();
    Error served = (*a)->wait(ctx);
    Error stopped = (*a)->stopWithLimit();
    return Join({served, stopped});
}

}  // namespace orvo::app

/*
 * Carries the service from start to stop. Run builds an App through Start, waits until ctx ends or
 * serving fails, then stops it within a time limit. Start takes the data folder's lock, loads the
 * key and runs an ordered list of steps; what they register with onStop collects in stops_, which
 * Stop empties from the back, also when a step fails midway. The inventory comes first, so it is
 * closed after the parts that use it.
 */
#include "app/app.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include "base/oserror.h"
#include "secrets/secrets.h"
#include "store/store.h"

namespace orvo::app {

App::App(Logger log, settings s, keyMaterial key, std::shared_ptr<clock::Clock> clk)
    : log_(std::move(log)), s_(std::move(s)), keyring_(std::move(key.keyring)), pendingKey_(std::move(key.pending)),
      clk_(clock::Or(clk)) {}

// Runs no stop steps: an App with started parts has to go through Stop first, as startSteps and
// Run see to.
App::~App() = default;

void App::onStop(std::string name, StopFunc fn) { stops_.push_back({std::move(name), std::move(fn)}); }

Error App::Stop(const Context& ctx) {
    std::vector<stopStep> steps;
    // Taking the list out first is what leaves a second Stop with nothing to run.
    steps.swap(stops_);
    std::vector<Error> errs;
    // A failing step does not end the loop; the remaining parts are still stopped and the errors
    // joined.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        if (Error e = it->fn(ctx)) errs.push_back(Errorf("stop {}: {}", it->name, e));
    log_.Info("stopped");
    return Join(errs);
}

Error App::stopWithLimit() {
    // Built on Background and not on the caller's context, which has often ended by now and would
    // leave the steps no time.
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
    // served stays empty when ctx ends the wait, so an ordinary shutdown is returned as no error.
    Select({ctx.Done(), serveErr_.RecvCase(&served)});
    return served;
}

Error App::migrateInventory(const Context& ctx, std::vector<std::string>& applied) {
    sqldb::RunOptions run;
    run.begin = [&](const std::vector<std::string>& names, size_t inLedger) {
        const std::string list = fmt::format("{}", fmt::join(names, " "));
        // With no migration in the ledger the database is new, and no older build has used it, so
        // the warning below does not apply.
        if (inLedger == 0) {
            log_.Info("creating the inventory", {{"migrations", list}});
            return;
        }
        log_.Warn(
            "migrating the inventory; orvo builds older than this one cannot open it afterwards (orvo migrate down "
            "of this build reverts it)",
            {{"migrations", list}});
    };
    run.done = [&](const std::string& name, Duration took) {
        // Filled as each migration commits, so the list is right even when a later one fails or is
        // stopped; startInventory's message depends on it.
        applied.push_back(name);
        log_.Info("migration applied", {{"migration", name}, {"took", took}});
    };
    return Wrap(inventory_->Migrate(ctx, run), "migrate inventory");
}

Error App::startInventory(const Context& ctx) {
    auto inv = store::Open(ctx, s_.driver, s_.dsn, keyring_, clk_);
    if (!inv) return Wrap(inv.error(), "open inventory");
    inventory_ = *inv;
    // Registered before the migrations run, so that a failure in any later part of this step still
    // closes the inventory. The step holds its own reference to it.
    onStop("inventory", [inv = inventory_](const Context&) { return inv->Close(); });
    std::vector<std::string> applied;
    Error err = migrateInventory(ctx, applied);
    // A new key goes in place only after the migrations succeed. If commitKey fails, pendingKey_
    // is kept and goes with the App; a key loaded from an existing file is checked instead.
    if (!err && pendingKey_) {
        err = commitKey(ctx, log_, *pendingKey_, *inventory_);
        if (!err) pendingKey_.reset();
    } else if (!err) {
        err = checkKey(ctx, log_, s_.keyFile, *inventory_);
    }
    if (!err) {
        // Stored by older programs: kept, and warned on.
        auto bad = inventory_->MarkUnusableAddresses(ctx);
        if (!bad) {
            err = Wrap(bad.error(), "check device addresses");
        } else {
            // Unusable addresses are only logged; the start goes on.
            for (const auto& u : *bad)
                log_.Warn("device address unusable", {{"device", u.Slug}, {"address", u.Addr}, {"reason", u.Why}});
        }
    }
    // Each migration is committed whole: what a stop leaves is a schema
    // that the next start takes up. A failure of its own is told instead.
    if (ctx.Err() && (!err || Is(err, ctx.Err()))) {
        if (applied.empty()) return New("stopped during start-up; the inventory's schema was not changed");
        return New(fmt::format(
            "stopped during start-up, after the inventory's migrations committed ({} applied); the next start "
            "goes on from there",
            fmt::join(applied, " ")));
    }
    if (err) return err;
    log_.Info("inventory open", {{"driver", s_.driver}});
    return {};
}

void raiseOpenFileLimit(const Logger& log) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == r.rlim_max) return;
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    // A finite hard limit is used as it is: soft 1024 and hard 524288 ask for 524288. If the hard
    // limit is unlimited and the kernel's ceiling cannot be read, the unlimited value is tried,
    // and a refusal is only logged.
    if (want.rlim_cur == RLIM_INFINITY) {
        // The kernel refuses more than its own ceiling.
        std::ifstream f("/proc/sys/fs/nr_open");
        unsigned long nr = 0;
        if (f >> nr && nr > 0) want.rlim_cur = nr;
    }
    if (setrlimit(RLIMIT_NOFILE, &want) != 0)
        log.Warn("cannot raise the open file limit",
                 {{"soft", std::to_string(r.rlim_cur)}, {"err", SysError("setrlimit", errno)}});
}

Result<std::unique_ptr<App>> App::Start(const Context& ctx, const config::Flags& flags) {
    raiseOpenFileLimit(Logger::Default());
    auto s = resolveSettings(flags);
    if (!s) return s.error();
    // Before the key or the inventory is touched: two services over one
    // data folder would run two pollers and two store supervisors on it.
    auto lock = dataDirLock::Take(s->flags.DataDir);
    if (!lock) return lock.error();
    auto km = loadKeyring(*s);
    if (!km) return km.error();

    auto a = std::make_unique<App>(Logger::Default(), std::move(*s), std::move(*km));
    // Until here an early return lets the lock go with the local variable; from here on it lasts
    // as long as the App.
    a->lock_ = std::move(*lock);
    // The order matters: each step may rely on those before it, and stopping runs the other way.
    // Steps without a result of their own return an empty Error through the comma operator, so
    // they cannot fail the start. The scheduler and the trap receiver both exist before either is
    // started, and the API comes last.
    std::vector<StartStep> steps = {
        [](App& a, const Context& c) { return a.startInventory(c); },
        [](App& a, const Context& c) { return a.startMetricStores(c); },
        [](App& a, const Context&) { return a.startQueues(), Error(); },
        [](App& a, const Context&) { return a.loadProfiles(); },
        [](App& a, const Context&) { return a.startPoller(), Error(); },
        [](App& a, const Context&) { return a.newScheduler(), Error(); },
        // After the scheduler, whose Trigger the receiver is given.
        [](App& a, const Context&) { return a.newTraps(), Error(); },
        [](App& a, const Context&) { return a.startScheduler(), Error(); },
        [](App& a, const Context&) { return a.startTraps(), Error(); },
        [](App& a, const Context&) { return a.startAPI(); },
    };
    if (Error e = a->startSteps(ctx, steps)) return e;
    return a;
}

Error Run(const Context& ctx, const config::Flags& flags) {
    auto a = App::Start(ctx, flags);
    // Nothing to stop here: Start has already undone the steps that ran.
    if (!a) return a.error();
    Error served = (*a)->wait(ctx);
    Error stopped = (*a)->stopWithLimit();
    // Joined so that a serving error does not hide failures while stopping. The App, and with it
    // the folder lock, goes only after the stop steps have run.
    return Join({served, stopped});
}

}  // namespace orvo::app

// `orvo devtools seed-demo`: ten simulated devices added to a running
// server, weeks of history behind their interfaces, one of them going
// down, and the agents answering until interrupted.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "base/sync.h"
#include "base/thread.h"
#include "cli.h"
#include "cliout/cliout.h"
#include "clock/clock.h"
#include "devtools.h"
#include "discover.h"
#include "profile/set.h"
#include "simagent/pool.h"
#include "vmsup/supervisor.h"

namespace orvo::cmd {
namespace {

// The texts waitLive returns spell out these 3 minutes. With a probe every kLivePoll, instant
// answers make for 90 probes.
constexpr Duration kLiveWait = 3min;
constexpr Duration kHotCheck = 10s;
constexpr Duration kLivePoll = 2s;


// The pointer leads into s.ifaces, so it holds no longer than that vector stays unchanged. Null
// means that no interface qualifies.
const seedIface* firstGraphable(const seeded& s) {
    for (const auto& i : s.ifaces)
        if (i.graphable()) return &i;
    return nullptr;
}

}  // namespace

std::ostream& seedConfig::out_() const { return out ? *out : std::cout; }

// Adds the device with one request and reads its interfaces with a second one, addressed by the
// slug from the first answer. The address is the IPv6 loopback on which addAll starts the agents,
// so the port alone tells the devices apart.
Result<seeded> seedConfig::addDevice(const Context& ctx, const demoDevice& d, uint16_t port) const {
    seeded s{d, "", "::1", {}};
    nlohmann::json body = {
        {"name", d.name},
        {"addresses", {s.ip}},
        {"site", d.site},
        {"role", d.role},
        {"snmp", {{"version", d.version.empty() ? "v2c" : d.version}, {"community", d.community}, {"port", port}}},
    };
    nlohmann::json added, view;
    if (Error err = httpJSON(ctx, *hc, "POST", api + "/api/v1/devices", &body, &added)) return err;
    // The object test must come first, because indexing any other JSON value by key would throw.
    // On an object a missing key yields null, which then fails the string test.
    if (!added.is_object() || !added["slug"].is_string()) return New("add-device answered without a slug");
    s.slug = added["slug"].get<std::string>();
    if (Error err = httpJSON(ctx, *hc, "GET", api + "/api/v1/devices/" + pathEscape(s.slug), nullptr, &view))
        return err;
    if (view.is_object() && view["interfaces"].is_array()) {
        for (const auto& j : view["interfaces"]) {
            if (!j.is_object()) continue;
            seedIface i;
            i.id = j.value("id", "");
            i.ifname = j.value("ifname", "");
            i.hasHC = j.value("has_hc_counters", false);
            i.excluded = j.value("excluded", false);
            i.unreliable = j.value("unreliable", false);
            s.ifaces.push_back(std::move(i));
        }
    }
    // A device without interfaces could take no history, so it ends the run here.
    if (s.ifaces.empty()) return New("discovery found no interfaces");
    return s;
}

// Starts an agent and adds its device before going on to the next, so that the server finds the
// agent answering during its discovery. The first failure ends the loop with the device's name in
// front, and the caller closes the agents already started.
Result<std::vector<seeded>> seedConfig::addAll(const Context& ctx, simagent::Pool& pool,
                                               const std::vector<demoDevice>& fleet) const {
    std::vector<seeded> out;
    std::ostream& o = out_();
    for (size_t i = 0; i < fleet.size(); i++) {
        const demoDevice& d = fleet[i];
        // Port 0 lets the system pick a free port, which is read back from the agent below.
        if (Error err = pool.Start(ctx,
                                   {simagent::Config{.Addr = "[::1]:0", .Recording = d.rec, .Community = d.community}}))
            return Errorf("{}: {}", d.name, err);
        // Index i fits because the pool starts empty and each round adds one agent.
        const uint16_t port = pool.Agents()[i]->Addr().Port;
        auto s = addDevice(ctx, d, port);
        if (!s) return Errorf("add {}: {}", d.name, s.error());
        o << fmt::format("added {:<12} {:<10} {} ({} interfaces)\n", d.name, d.kind, s->slug, s->ifaces.size())
          << std::flush;
        out.push_back(std::move(*s));
    }
    return out;
}

// Polls the store until the device's first graphable interface shows a positive live rate. Refused
// credentials end the wait at once, while other failures are taken as passing and are reported if
// the last probe still had one when time ran out.
Error seedConfig::waitLive(const Context& ctx, const seeded& s) const {
    const seedIface* i = firstGraphable(s);
    // The back-fill has nothing to join on such a device, so not waiting counts as success.
    if (!s.dev.hc || !i) return {};
    auto c = clock::Or(clk);
    // A probe reads just these three fields; the rest of the configuration concerns writing.
    backfillConfig probe{.hotURL = hotURL, .hotAuth = hotAuth, .hc = hc};
    const Time began = c->Now();
    Error failed;  // the last probe's, when it failed
    while (c->Now().Sub(began) < kLiveWait) {
        if (progress)
            progress->Update([&] {
                return fmt::format("waiting for live samples of {}: {}", s.slug,
                                   FormatDuration(
                                       std::chrono::duration_cast<std::chrono::seconds>(c->Now().Sub(began))));
            });
        auto live = probe.probe(ctx, "ifHCInOctets", i->id);
        // A single sample is not enough: parseExport leaves the rate at 0 until two samples with
        // different times are there.
        if (live && live->found && live->rate > 0) return {};
        // Waiting longer mends no credentials.
        if (!live && Is(live.error(), ErrHotRefused)) return Errorf("{}: {}", s.slug, refused(live.error().message()));
        // An answer without samples clears an earlier failure, so the text after the loop speaks
        // of the last probe alone.
        failed = live ? Error() : live.error();
        if (!sleepCtx(ctx, kLivePoll, c.get())) return ctx.Err();
    }
    if (failed) return Errorf("{}: the hot store did not answer for 3 minutes: {}", s.slug, failed);
    return Errorf("{}: no live samples in the hot store after 3 minutes (is orvo polling? --poll-interval, --snmp-port)",
                  s.slug);
}

// Collects one job per graphable interface, waits for live samples device by device, then spreads
// the jobs over worker threads. A failing job does not stop the others; the first failure recorded
// is returned once all workers have ended.
Error seedConfig::backfillAll(const Context& ctx, const std::vector<seeded>& devs) const {
    struct job {
        std::string slug, iface;
    };
    std::vector<job> jobs;
    for (const auto& s : devs) {
        if (s.dev.hc)
            for (const auto& i : s.ifaces)
                if (i.graphable()) jobs.push_back({s.slug, i.id});
        // This happens before any worker starts, so no history is written while a later device may
        // still fail its wait.
        if (Error err = waitLive(ctx, s)) return err;
    }
    Chan<job> queue(1);
    // There is room for every job's result, so TrySend never meets a full channel although nobody
    // reads until the workers are done.
    Chan<Error> results(std::max<size_t>(jobs.size(), 1));
    // At least one thread and no more than there are jobs: with 4 jobs, 20 workers become 4 and 0
    // become 1. Without jobs a single thread starts and ends when the queue closes.
    const int n = std::min<int>(std::max(workers, 1), std::max<int>(static_cast<int>(jobs.size()), 1));
    std::vector<Thread> ts;
    std::atomic<size_t> finished{0};
    auto show = [&] {
        if (progress)
            progress->Update(
                [&] { return fmt::format("back-filling: {}/{} interfaces", finished.load(), jobs.size()); });
    };
    show();
    for (int w = 0; w < n; w++)
        ts.emplace_back("backfill", [&] {
            job j;
            while (queue.Recv(j)) {
                backfillConfig b{.hotURL = hotURL,
                                 .hotAuth = hotAuth,
                                 .device = j.slug,
                                 .ifaces = {j.iface},
                                 .days = days,
                                 .step = step,
                                 .pattern = "diurnal",
                                 .meanBps = 0,
                                 .seed = 1,
                                 .hc = hc};
                Error err = b.backfillIface(ctx, j.iface);
                // Success is sent too, as an empty Error, which the loop at the end passes over.
                results.TrySend(err ? Errorf("iface {}: {}", j.iface, err) : Error());
                // Counted before the display is refreshed, so the figure includes this interface.
                // It is atomic because all workers share it.
                finished++;
                show();
            }
        });
    // Moving empties the elements but leaves jobs.size() unchanged, which the progress text and
    // the closing line still use. The queue holds one job, so this loop blocks until workers take
    // them.
    for (auto& j : jobs) queue.Send(std::move(j));
    // Closing ends the workers' Recv loops once the queue is empty. Without it the joins below
    // would never return.
    queue.Close();
    for (auto& t : ts) t.Join();
    if (progress) progress->Done();
    results.Close();
    // Results come in the order the jobs finished, so with several failures the one returned can
    // differ between runs.
    for (Error err; results.TryRecv(err);)
        if (err) return err;
    out_() << fmt::format("back-filled {} interfaces, {} days at {}\n", jobs.size(), days, FormatDuration(step))
           << std::flush;
    return {};
}

// Closes the agents of the devices of kind "down" by position, as both lists follow the fleet. It
// has to come after the back-fill, since waitLive needs those agents to answer.
void stopDown(simagent::Pool& pool, const std::vector<seeded>& devs) {
    auto agents = pool.Agents();
    for (size_t i = 0; i < agents.size() && i < devs.size(); i++)
        if (devs[i].dev.kind == "down") (void)agents[i]->Close();
}

// Writes one KEY=slug line for each device of four kinds and skips the others, such as "router"
// and "ups". Without a path it does nothing.
Error seedConfig::writeEnv(const std::vector<seeded>& devs) const {
    if (envOut.empty()) return {};
    std::string text;
    for (const auto& s : devs) {
        const char* key = s.dev.kind == "counters" ? "ORVO_DEVICE"
                          : s.dev.kind == "big"    ? "ORVO_DEVICE_48"
                          : s.dev.kind == "down"   ? "ORVO_DEVICE_DOWN"
                          : s.dev.kind == "v1"     ? "ORVO_DEVICE_32BIT"
                                                   : nullptr;
        if (key) text += std::string(key) + "=" + s.slug + "\n";
    }
    // O_TRUNC drops the slugs of an earlier run; a file created here is open to its owner alone.
    int fd = ::open(envOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return PathError("open", envOut, errno);
    Error err = WriteFd(fd, envOut, text);
    // The descriptor is closed even when the write failed, and the write's error then takes
    // precedence.
    if (::close(fd) != 0 && !err) err = PathError("close", envOut, errno);
    return err;
}

// Runs the steps in a fixed order: load profiles, build the fleet, add the devices, back-fill,
// stop the "down" agents, write the environment file, then wait. Each step needs the result of the
// one before, and any failure returns early.
Error seedConfig::run(const Context& ctx) const {
    auto set = profile::Load(profilesDir);
    if (!set) return set.error();
    auto fleet = buildFleet(**set, countersRec);
    if (!fleet) return fleet.error();
    simagent::Pool pool;
    // Closes the pool on every way out. It is declared after the pool and therefore destroyed
    // before it.
    struct closer {
        simagent::Pool& p;
        ~closer() { (void)p.Close(); }
    } closeAtEnd{pool};
    auto devs = addAll(ctx, pool, *fleet);
    if (!devs) return devs.error();
    if (Error err = backfillAll(ctx, *devs)) return err;
    stopDown(pool, *devs);
    // The file is written before the line below, so whoever waits for that line finds the file
    // complete.
    if (Error err = writeEnv(*devs)) return err;
    out_() << "seed-demo ready: agents keep answering until interrupted\n" << std::flush;
    // The agents answer while this blocks; an interrupt is the normal end and therefore no error.
    ctx.Done().Wait();
    return {};
}

// Chooses the text by whether a credentials file was given: without one the reader needs to learn
// of the flag, with one that its content was turned down.
Error seedConfig::refused(const std::string& status) const {
    if (credentialsFile.empty())
        return Errorf(
            "--hot-url {} asks for credentials ({}); give --hot-credentials-file (serve's own stores: "
            "vm-credentials in its --data-dir, while it runs)",
            hotURL, status);
    return Errorf(
        "--hot-url {} refused the credentials of --hot-credentials-file {} ({}); serve's own stores make new ones "
        "at every start (vm-credentials in its --data-dir)",
        hotURL, credentialsFile, status);
}

// Asks the store a trivial query under a time limit of its own and sorts the outcome: status 200
// passes, then come cancellation, no answer, refused credentials and any other refusal. The order
// matters, as each later text assumes that the earlier cases are ruled out.
Error seedConfig::checkHot(const Context& ctx) const {
    auto [hctx, cancel] = WithTimeout(ctx, kHotCheck);
    CancelOnExit guard(cancel);
    // A query, not /health: the store may answer that without credentials
    // (and a proxy in front of it for itself), and every probe after this
    // one needs them.
    httpclient::Request req;
    req.Method = "GET";
    req.URL = hotURL + "/api/v1/query";
    req.Query = {{"query", "1"}};
    if (!hotAuth.empty()) req.Headers.push_back({"Authorization", hotAuth});
    auto r = hc->Do(hctx, req);
    if (r && r->Status == 200) return {};
    // This asks ctx and not hctx: an interrupt is returned as such, while running out of the 10
    // seconds falls through to "does not answer".
    if (auto e = ctx.Err()) return e;
    if (!r)
        return Errorf(
            "--hot-url {}: the hot store does not answer ({}); give the hot address of the running orvo's "
            "\"metric stores up\" record",
            hotURL, r.error());
    if (r->Status == 401 || r->Status == 403) return refused(r->StatusText);
    // At most 300 bytes of the answer are quoted, after Redact has gone over them with hotAuth.
    std::string body = vmsup::Redact(TrimSpace(std::string_view(r->Body).substr(0, 300)), hotAuth);
    return Errorf(
        "--hot-url {}: the hot store refused a query ({}{}); check the address (the hot address of the running "
        "orvo's \"metric stores up\" record) and --hot-credentials-file",
        hotURL, r->StatusText, body.empty() ? "" : ": " + body);
}

Result<int> seedConfig::retainedDays(const Context& ctx) const {
    nlohmann::json meta;
    if (Error err = httpJSON(ctx, *hc, "GET", api + "/api/v1/meta", nullptr, &meta)) return err;
    const nlohmann::json* hot = nullptr;
    if (meta.is_object() && meta["retention"].is_object()) hot = &meta["retention"]["hot"];
    // A missing key gives null here and so ends in the same message as a value of another type.
    if (!hot || !hot->is_string()) return New("GET " + api + "/api/v1/meta: no retention.hot in the answer");
    auto d = ParseDuration(hot->get<std::string>());
    if (!d) return Errorf("GET {}/api/v1/meta: retention.hot: {}", api, d.error());
    // The store refuses samples older than its retention, counted from the
    // moment they arrive: a day less leaves room for the back-fill to run.
    const int64_t days = int64_t(*d / 24h) - 1;
    // A retention of 720h gives 30 - 1 = 29 days. 36h divides down to 1 and would leave 0, so the
    // lower bound makes it 1.
    return int(std::clamp<int64_t>(days, 1, 3650));
}

// Checks the flags first, then the credentials file, then the store, and asks the server for its
// retention only when no number of days was given. Nothing is added to the server until all of
// that has passed.
Error seedDemoCmd(const Context& ctx, const std::vector<std::string>& args) {
    seedConfig c;
    flags::FlagSet fs = devFlagSet("seed-demo");
    fs.StringVar(&c.api, "api", "http://127.0.0.1:8443", "base URL of the running orvo (started with --insecure-http)");
    fs.StringVar(&c.hotURL, "hot-url", "", "base URL of the hot VictoriaMetrics, for the back-fill (required)");
    std::string credentials;
    hotCredentialsFlag(fs, &credentials);
    fs.IntVar(&c.days, "days", 0,
              "days of history to back-fill; 0: as many as the hot store keeps (the server's retention.hot less a day)");
    fs.DurationVar(&c.step, "step", kMinute, "back-fill sample spacing");
    fs.StringVar(&c.countersRec, "counters-rec", "",
                 "the counters fixture recording (default: the copy built into orvo)");
    fs.StringVar(&c.envOut, "env-out", "",
                 "write ORVO_DEVICE=<counters slug> and ORVO_DEVICE_48=<48-port slug> to this file when ready");
    fs.StringVar(&c.profilesDir, "profiles-dir", "",
                 "operator profiles directory (shipped profiles are always loaded)");
    fs.IntVar(&c.workers, "workers", 6, "parallel back-fill workers");
    if (Error err = flagErr(fs.Parse(args))) return err;
    if (!fs.Args().empty()) return Errorf("unexpected argument {}", Quote(fs.Args().front()));
    if (c.hotURL.empty()) return New("--hot-url is required");
    // Zero days is let through, as it means that the number is still to be asked for.
    if (c.days < 0 || c.step < kSecond) return New("--days must not be negative and --step must be at least 1s");
    // Request paths begin with a slash, so trailing ones on the base addresses would double it.
    c.api = trimSlashes(c.api);
    c.hotURL = trimSlashes(c.hotURL);
    auto auth = hotAuthorization(credentials);
    if (!auth) return auth.error();
    c.hotAuth = *auth;
    c.credentialsFile = credentials;
    // The configuration borrows this client and the progress display by pointer; both live until
    // run has returned.
    httpclient::Client hc({.Timeout = 180s});
    c.hc = &hc;
    // Progress goes to stderr, which leaves stdout to the lines that report results.
    cliout::Progress progress(std::cerr, cliout::IsTerminal(STDERR_FILENO));
    c.progress = &progress;
    // A stale address (the store's port changes with every start of serve)
    // would otherwise show only after every device was added and waited for.
    if (Error err = c.checkHot(ctx)) return err;
    if (c.days == 0) {
        auto days = c.retainedDays(ctx);
        if (!days) return days.error();
        c.days = *days;
    }
    return c.run(ctx);
}

}  // namespace orvo::cmd

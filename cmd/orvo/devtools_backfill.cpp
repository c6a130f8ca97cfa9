// `orvo devtools backfill`: weeks of synthetic interface history in the hot
// store, labelled as the poller labels its samples and ending one step
// before the first live sample.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "base/quote.h"
#include "cli.h"
#include "devtools.h"

namespace orvo::cmd {
namespace {

// A float64 flag.
class floatFlag : public flags::Value {
public:
    explicit floatFlag(double* p) : p_(p) {}
    std::string String() const override {
        std::string s;
        metrics::AppendValue(s, *p_);
        return s;
    }
    // Leaves *p_ alone unless the whole text is a number. from_chars ignores the locale and takes
    // neither leading spaces nor a plus sign.
    Error Set(std::string_view text) override {
        double v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (text.empty() || ec == std::errc::result_out_of_range)
            return ec == std::errc() ? flags::ErrSyntax : flags::ErrRange;
        // Trailing characters are refused, so "1.5x" is an error rather than 1.5. "inf" and "nan"
        // do get through; for the mean rate validate turns them away.
        if (ec != std::errc() || end != text.data() + text.size()) return flags::ErrSyntax;
        *p_ = v;
        return {};
    }
    std::string_view Kind() const override { return "float"; }

private:
    double* p_;
};

// An unsigned 64-bit flag.
class uint64Flag : public flags::Value {
public:
    explicit uint64Flag(uint64_t* p) : p_(p) {}
    std::string String() const override { return std::to_string(*p_); }
    // A minus sign is a syntax error for an unsigned from_chars, so "-1" cannot wrap round to a
    // huge number. 18446744073709551616, one past the largest value, gives ErrRange. *p_ changes
    // only on success.
    Error Set(std::string_view text) override {
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc::result_out_of_range) return flags::ErrRange;
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return flags::ErrSyntax;
        *p_ = v;
        return {};
    }
    std::string_view Kind() const override { return "uint"; }

private:
    uint64_t* p_;
};


}  // namespace

Error backfillConfig::validate() {
    if (hotURL.empty()) return New("--hot-url is required");
    if (device.empty() || ifaces.empty()) return New("--device and at least one --iface are required");
    // The lower limit on step also keeps count from dividing by zero.
    if (days < 1 || step < kSecond) return New("--days must be at least 1 and --step at least 1s");
    if (pattern != "diurnal" && pattern != "flat")
        return Errorf("unknown --pattern {} (diurnal or flat)", Quote(pattern));
    // A negative or endless rate would make counters run backwards.
    if (!std::isfinite(meanBps) || meanBps < 0) return New("--mean-mbps must be a finite rate of 0 or more");
    hotURL = trimSlashes(hotURL);
    return {};
}

int64_t backfillConfig::count() const {
    if (step <= Duration(0)) return 0;
    // The division is done per day and rounds down: one-minute steps over 29 days give 29 × 1440 =
    // 41760 samples, but 7-hour steps give 3 a day, so 87. A step longer than a day gives 0.
    return int64_t{days} * (std::chrono::nanoseconds(24h).count() / step.count());
}

std::pair<Time, patternZone> backfillConfig::endTime(const liveProbe& live) const {
    if (live.found) return {live.first.UTC().Add(-step).Truncate(kMillisecond), patternZone::UTC};
    return {now().StripMono().Add(-step).Truncate(kMillisecond), patternZone::Local};
}

void backfillConfig::counter(std::vector<metrics::Sample>& out, const std::string& name, const std::string& iface,
                             uint64_t cseed, const liveProbe& live, Time end, patternZone zone, int64_t n) const {
    if (n <= 0) return;
    // meanBps is in bits per second, the octet counters in bytes: 8 Mbit/s becomes 1,000,000 bytes
    // per second.
    double rate = meanBps / 8;
    // Zero means no rate was given: the live rate is used if it is positive, otherwise a rate
    // fixed by interface and seed.
    if (rate == 0) rate = live.rate > 0 ? live.rate : defaultMeanBytesPerSec(iface, cseed);
    // n samples span n - 1 steps, so the last one falls exactly on end.
    const Time start = end.Add(-step * (n - 1));
    const std::vector<double> values = counterSeries(pattern, start, n, step, cseed, rate, zone);
    const double last = values.back();
    double offset = 0;
    if (live.found) {
        // Lifts the whole series so that one more step at this rate meets the first live value.
        // With a live value of 1,000,000, a 60 s step, a rate of 1,000 and a last value of
        // 500,000, the offset is 440,000 and the history ends at 940,000.
        offset = live.firstValue - std::chrono::duration<double>(step).count() * rate - last;
        // A negative offset would push the early samples below zero, so the history then starts
        // from 0 and its end does not meet the live counter.
        if (offset < 0) {
            char msg[512];
            std::snprintf(msg, sizeof msg,
                          "warning: %s %s: live counter %.3g is below the %.3g bytes of history; the join will look "
                          "like a counter reset",
                          device.c_str(), name.c_str(), live.firstValue, last);
            if (logf) logf(msg);
            offset = 0;
        }
    }
    const metrics::LabelList labels(metrics::SortedLabels(std::vector<std::string>{"device", device, "iface", iface}));
    out.reserve(out.size() + static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++)
        out.push_back(
            metrics::Sample{name, labels, std::floor(values[static_cast<size_t>(i)] + offset), start.Add(step * i)});
}

// Gathers both octet counters and the status of the interface in one vector and sends it at the
// end, so a failed counter probe returns before anything is written for this interface.
Error backfillConfig::backfillIface(const Context& ctx, const std::string& iface) const {
    const int64_t n = count();
    std::vector<metrics::Sample> samples;
    Time end;
    patternZone zone = patternZone::UTC;
    struct counterName {
        const char* name;
        uint64_t salt;
    };
    bool first = true;
    // The two salts give the directions different seeds, and so different noise, while the same
    // --seed still repeats both.
    for (const counterName& c : {counterName{"ifHCInOctets", 0x1111}, counterName{"ifHCOutOctets", 0x2222}}) {
        auto live = probe(ctx, c.name, iface);
        if (!live) return live.error();
        // The first counter's probe sets the end and zone for all three series, so their
        // timestamps match even if the other live series began at a different time.
        if (first) std::tie(end, zone) = endTime(*live);
        first = false;
        counter(samples, c.name, iface, seed ^ c.salt, *live, end, zone, n);
    }
    double status = 1;
    // Unlike the counters, a failed probe is tolerated here: the status stays 1, which is "up" for
    // ifOperStatus.
    if (auto live = probe(ctx, "ifOperStatus", iface); live && live->found) status = live->firstValue;
    if (n > 0) {
        const metrics::LabelList labels(
            metrics::SortedLabels(std::vector<std::string>{"device", device, "iface", iface}));
        const Time start = end.Add(-step * (n - 1));
        for (int64_t i = 0; i < n; i++)
            samples.push_back(metrics::Sample{"ifOperStatus", labels, status, start.Add(step * i)});
    }
    if (Error err = send(ctx, samples)) return err;
    if (logf)
        logf(fmt::format("backfilled {}/{}: {} days at {} ({} samples)", device, iface, days, FormatDuration(step),
                         samples.size()));
    return {};
}

Error backfillCmd(const Context& ctx, const std::vector<std::string>& args) {
    backfillConfig c;
    double meanMbps = 0;
    flags::FlagSet fs = devFlagSet("backfill");
    fs.StringVar(&c.hotURL, "hot-url", "",
                 "base URL of the hot VictoriaMetrics (required; see \"metric stores up\" in the serve log)");
    std::string credentials;
    hotCredentialsFlag(fs, &credentials);
    fs.StringVar(&c.device, "device", "", "device slug (the series' device label)");
    fs.Var(std::make_unique<stringList>(&c.ifaces), "iface", "interface ULID; repeat the flag or separate with commas");
    fs.IntVar(&c.days, "days", 29,
              "days of history to write, ending where the live data begins (the hot store keeps 30 unless "
              "retention.hot says more)");
    fs.DurationVar(&c.step, "step", kMinute, "sample spacing");
    fs.StringVar(&c.pattern, "pattern", "diurnal", "traffic shape: diurnal or flat");
    fs.Var(std::make_unique<floatFlag>(&meanMbps), "mean-mbps",
           "mean rate in Mbit/s; 0 follows the live rate when there is one");
    c.seed = 1;
    fs.Var(std::make_unique<uint64Flag>(&c.seed), "seed", "noise seed");
    // A request for help ends the process inside flagErr; other parse errors are returned.
    if (Error err = flagErr(fs.Parse(args))) return err;
    if (!fs.Args().empty()) return Errorf("unexpected argument {}", Quote(fs.Args().front()));
    // A mean of 0 stays 0, which counter reads as "not given". A product too large for a double
    // becomes infinite and is refused by validate.
    c.meanBps = meanMbps * 1e6;
    // Settings are checked before the credentials file is looked at and before any request is
    // made.
    if (Error err = c.validate()) return err;
    auto auth = hotAuthorization(credentials);
    if (!auth) return auth.error();
    c.hotAuth = *auth;
    // c only borrows this client, which therefore has to outlive the loop below.
    httpclient::Client hc({.Timeout = 120s});
    c.hc = &hc;
    c.logf = [](const std::string& line) { std::cout << line << '\n' << std::flush; };
    // Interfaces are handled one after another and the first failure stops the run; history
    // already sent for earlier ones is not taken back.
    for (const auto& iface : c.ifaces)
        if (Error err = c.backfillIface(ctx, iface)) return Errorf("iface {}: {}", iface, err);
    return {};
}

}  // namespace orvo::cmd

/*
 * Asks a running server over HTTP to discover one device and turns its JSON answer into lines of
 * text. The command parses its flags, sends the request and prints the decoded report to standard
 * output; a status other than 200 becomes an error that names the slug. On a terminal a second
 * thread meanwhile redraws the elapsed seconds on standard error. That thread stops only when the
 * latch is set, so the latch must be set before the join, and the join must come before the
 * progress line is cleared.
 */
#include "discover.h"

#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/sync.h"
#include "base/thread.h"
#include "cli.h"
#include "cliout/cliout.h"
#include "httpclient/client.h"

namespace orvo::cmd {

namespace {

using njson = nlohmann::json;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The key is given as the answer spelled it, not in lower case: {"Partial":1} yields "json: cannot
// read Partial as a boolean".
Error typeErr(const std::string& key, const char* want) { return Errorf("json: cannot read {} as {}", key, want); }

// As in the two readers below, null is no error and leaves out untouched, so the field keeps its
// default. A value of another type is refused, not converted.
Error readText(const std::string& k, const njson& v, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeErr(k, "a string");
    out = v.get<std::string>();
    return {};
}
// The parser holds 3.0 as a float, so it is refused here, as is the string "3".
Error readInt(const std::string& k, const njson& v, int64_t& out) {
    if (v.is_null()) return {};
    if (!v.is_number_integer()) return typeErr(k, "an integer");
    out = v.get<int64_t>();
    return {};
}
// The numbers 0 and 1 do not count as booleans.
Error readBool(const std::string& k, const njson& v, bool& out) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return typeErr(k, "a boolean");
    out = v.get<bool>();
    return {};
}

// 4 * 1048576 = 4194304 bytes, handed to the HTTP client as its MaxBody.
constexpr size_t kMaxAnswer = size_t(4) << 20;

Error discoverCmd(const Context& ctx, const std::vector<std::string>& args) {
    flags::FlagSet fs = profileFlagSet("discover", "discover <slug> [--api URL]");
    std::string apiURL, dataDir;
    Duration timeout{0};
    fs.StringVar(&apiURL, "api", "http://[::1]:8443", "base URL of the running orvo");
    fs.StringVar(&dataDir, "data-dir", "", "accepted for symmetry with serve; the API of the running server is used");
    fs.DurationVar(&timeout, "timeout", 60 * kSecond, "how long to wait for the discovery");
    fs.SetUsage([](const flags::FlagSet& set) {
        set.Output() << "usage: orvo discover <slug> [--api URL] [--data-dir DIR]\n\n"
                        "Asks the running orvo at --api to discover the device now and prints what changed.\n";
        set.PrintDefaults();
    });
    // Flags may also follow the slug, as in "discover x --api URL"; pos receives what is not a
    // flag.
    auto pos = parseInterspersed(fs, args);
    if (!pos) return flagErr(pos.error());
    if (pos->size() != 1) return orvo::New("usage: orvo discover <slug> [--api URL]");
    const std::string& slug = (*pos)[0];
    // The server answers only when the discovery has ended, which can take
    // its whole time limit: a terminal meanwhile sees the seconds go by.
    cliout::Progress progress(std::cerr, cliout::IsTerminal(STDERR_FILENO), Duration(0));
    // The ticker's lambda refers to this latch, to progress and to the strings above, so the
    // thread must be joined before any of them is destroyed.
    Latch answered;
    Thread ticker;
    if (cliout::IsTerminal(STDERR_FILENO))
        ticker = Thread("progress", [&] {
            const int64_t began = MonoNow();
            // The body runs before the first wait, so "0s" appears at once. After that the line is
            // redrawn each second until the latch is set. The division drops the fraction:
            // 2700000000 ns shows as 2s.
            do {
                const int64_t secs = (MonoNow() - began) / 1000000000;
                progress.Update([&] { return fmt::format("discovering {} at {}: {}s", slug, apiURL, secs); });
            } while (!answered.WaitUntil(MonoNow() + 1000000000));
        });
    auto rep = requestDiscover(ctx, apiURL, slug, timeout);
    // Setting the latch ends the ticker's loop; joining first would block forever. Done comes
    // after the join so that no late update redraws the line it has cleared. Without a terminal
    // the thread was never started and there is nothing to join.
    answered.Set();
    if (ticker.Joinable()) ticker.Join();
    progress.Done();
    // Reported only now, so that the message does not land on the progress line.
    if (!rep) return rep.error();
    return rep->print(std::cout, slug);
}

// Initialising this constant is what adds the command to the program; nothing here reads its
// value.
const bool kRegistered = Register("discover", "run discovery for a device now", discoverCmd);

}  // namespace

std::string pathEscape(std::string_view s) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned, a byte of 0x80 or more stays a valid argument for std::isalnum and keeps
    // both indexes into kHex between 0 and 15.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
            c == ':' || c == '=' || c == '@') {
            out.push_back(static_cast<char>(c));
        } else {
            // A space is 0x20, so its halves 2 and 0 give %20. A slash becomes %2F, which keeps a
            // slug that contains one within a single path segment.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Result<discoverReport> decodeReport(std::string_view body) {
    // With the last argument false, bad syntax gives a discarded value instead of an exception.
    njson j = njson::parse(body, nullptr, false);
    if (j.is_discarded()) return orvo::New("json: invalid discovery answer");
    if (!j.is_object()) return orvo::New("json: the discovery answer is not an object");
    discoverReport r;
    // Keys come in sorted order, so if both "Profile" and "profile" are present, the lower-case
    // one is read last and wins unless it is null. Absent keys leave the defaults of the struct.
    for (const auto& [key, v] : j.items()) {
        std::string k = lower(key);
        Error err;
        if (k == "profile")
            err = readText(key, v, r.Profile);
        else if (k == "profile_missing")
            err = readText(key, v, r.ProfileMissing);
        else if (k == "partial")
            err = readBool(key, v, r.Partial);
        else if (k == "interfaces_matched")
            err = readInt(key, v, r.Matched);
        else if (k == "interfaces_new")
            err = readInt(key, v, r.New);
        else if (k == "interfaces_retired")
            err = readInt(key, v, r.Retired);
        else if (k == "interfaces_split")
            err = readInt(key, v, r.Split);
        else if (k == "interfaces_unretired")
            err = readInt(key, v, r.Unretired);
        else if (k == "identity_reviews_opened")
            err = readInt(key, v, r.Reviews);
        else if (k == "hardware_replaced")
            err = readBool(key, v, r.HardwareReplaced);
        else if (k == "warnings") {
            // A null list counts as an empty one.
            if (v.is_null()) continue;
            if (!v.is_array()) return typeErr(key, "a list");
            for (const auto& w : v) {
                // A null entry leaves s empty and is still added, as an empty warning.
                std::string s;
                if (auto e = readText(key, w, s)) return e;
                r.Warnings.push_back(std::move(s));
            }
        } else if (k == "tables") {
            if (v.is_null()) continue;
            if (!v.is_array()) return typeErr(key, "a list");
            for (const auto& t : v) {
                // Unlike a warning, a null entry is refused here, since null is not an object.
                if (!t.is_object()) return typeErr(key, "a list of objects");
                discoverReport::table tb;
                for (const auto& [tk, tv] : t.items()) {
                    std::string l = lower(tk);
                    Error e;
                    if (l == "name")
                        e = readText(tk, tv, tb.Name);
                    else if (l == "status")
                        e = readText(tk, tv, tb.Status);
                    else if (l == "detail")
                        e = readText(tk, tv, tb.Detail);
                    else if (l == "rows")
                        e = readInt(tk, tv, tb.Rows);
                    // The first bad field ends the whole decoding: no partly filled report is
                    // returned.
                    if (e) return e;
                }
                r.Tables.push_back(std::move(tb));
            }
        }
        if (err) return err;
    }
    return r;
}

Result<discoverReport> requestDiscover(const Context& ctx, const std::string& apiURL, const std::string& slug,
                                       Duration timeout) {
    // A timeout of zero means that the deadline has already passed, not that there is none.
    auto [tctx, cancel] = WithTimeout(ctx, timeout);
    CancelOnExit guard(cancel);
    std::string base = apiURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    httpclient::Client hc({.MaxBody = kMaxAnswer});
    httpclient::Request req;
    req.Method = "POST";
    req.URL = base + "/api/v1/devices/" + pathEscape(slug) + "/discover";
    // Writes carry JSON's content type: the API refuses the others.
    req.Headers.push_back({"Content-Type", "application/json"});
    auto resp = hc.Do(tctx, req);
    // Covers each failure to get an answer, a passed deadline included. The cause stays
    // recognisable to Is through the wrapping.
    if (!resp) return Errorf("cannot reach orvo at {} (is it running? use --api): {}", apiURL, resp.error());
    if (resp->Status == 200) return decodeReport(resp->Body);
    std::string title, detail;
    // A failed request may carry any body, such as HTML. That parses to a discarded value, which
    // is not an object, so title and detail stay empty and the status alone is reported.
    njson j = njson::parse(resp->Body, nullptr, false);
    if (j.is_object()) {
        if (auto t = j.find("title"); t != j.end() && t->is_string()) title = t->get<std::string>();
        if (auto d = j.find("detail"); d != j.end() && d->is_string()) detail = d->get<std::string>();
    }
    // The detail is preferred to the title: a 404 with both gives "missing: 404 not found". With
    // neither, the message ends in a space after the status.
    return Errorf("{}: {} {}", slug, resp->Status, detail.empty() ? title : detail);
}

Error discoverReport::print(std::ostream& out, const std::string& slug) const {
    // Single writes are not checked; the writer's error is read once, at the end.
    cliout::Writer w = cliout::New(out);
    w.Printf("discovered {}: profile {}\n", slug, Profile);
    if (!ProfileMissing.empty()) w.Printf("  profile {} no longer exists; generic is in use\n", Quote(ProfileMissing));
    w.Printf("  interfaces: {} matched, {} new, {} retired, {} unretired, {} split\n", Matched, New, Retired, Unretired,
             Split);
    if (Reviews > 0) w.Printf("  {} identity review(s) opened: nothing was merged automatically\n", Reviews);
    if (HardwareReplaced) w.Printf("  hardware replaced: chassis serial changed, history continues (review opened)\n");
    // A table whose status is absent has an empty one and is therefore listed too. Without a
    // detail the line ends in a space.
    for (const auto& t : Tables)
        if (t.Status != "ok") w.Printf("  table {}: {} {}\n", t.Name, t.Status, t.Detail);
    if (Partial) w.Printf("  PARTIAL: a table overran its limit; its previous result was kept\n");
    for (const auto& warn : Warnings) w.Printf("  warning: {}\n", warn);
    return w.Err();
}

}  // namespace orvo::cmd

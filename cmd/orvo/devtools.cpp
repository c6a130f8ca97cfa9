// `orvo devtools`: developer helpers, hidden from the usage list.
#include "devtools.h"

#include <iostream>

#include "base/quote.h"
#include "clock/clock.h"
#include "cli.h"

namespace orvo::cmd {

const Error ErrDevtoolsUsage = New("usage: orvo devtools backfill|seed-demo [flags] (see docs/dev.md)");

Error devtools(const Context& ctx, const std::vector<std::string>& args) {
    if (args.empty()) return ErrDevtoolsUsage;
    // Asking for help prints the longer text and succeeds, whereas giving no subcommand returns
    // the usage as an error.
    if (helpRequest(args[0])) {
        std::cerr << ErrDevtoolsUsage.message()
                  << "\n\nsubcommands:\n"
                     "  backfill   write synthetic interface history into the hot store\n"
                     "  seed-demo  run ten simulated devices, add them to a running orvo and back-fill their "
                     "history\n\n"
                     "orvo devtools SUBCOMMAND --help lists a subcommand's flags.\n"
                  << std::flush;
        return {};
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "backfill") return backfillCmd(ctx, rest);
    if (args[0] == "seed-demo") return seedDemoCmd(ctx, rest);
    return Errorf("unknown devtools command {}: {}", Quote(args[0]), ErrDevtoolsUsage);
}

flags::FlagSet devFlagSet(const std::string& name) { return flags::FlagSet("devtools " + name); }

Error httpJSON(const Context& ctx, httpclient::Client& hc, const std::string& method, const std::string& url,
               const nlohmann::json* body, nlohmann::json* answer) {
    httpclient::Request req;
    req.Method = method;
    req.URL = url;
    // Declared outside the if so that the text lives until hc.Do has finished, whether or not Body
    // copies it.
    std::string text;
    if (body) {
        text = body->dump();
        req.Body = text;
        req.Headers.push_back({"Content-Type", "application/json"});
    }
    auto resp = hc.Do(ctx, req);
    if (!resp) return resp.error();
    // Comes before the status check, so a body that failed to arrive is never quoted or decoded.
    if (resp->BodyErr) return resp->BodyErr;
    if (resp->Status < 200 || resp->Status > 299) {
        // substr shortens the count when the body has fewer than 300 bytes, so short and empty
        // bodies work too.
        std::string_view head = std::string_view(resp->Body).substr(0, 300);
        return Errorf("{} {}: {}: {}", method, url, resp->StatusText, TrimSpace(head));
    }
    // Without an answer to fill, a 2xx body is not parsed and may be empty or not JSON at all.
    if (!answer) return {};
    // parse throws on malformed text, which becomes an Error here; *answer keeps its old value
    // because the assignment is not reached.
    try {
        *answer = nlohmann::json::parse(resp->Body);
    } catch (const std::exception& e) {
        return Errorf("{} {}: decode answer: {}", method, url, e.what());
    }
    return {};
}

std::string trimSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool sleepCtx(const Context& ctx, Duration d, clock::Clock* clk) {
    // Either sleep yields a true value when the context cut it short, hence the negation.
    return clk ? !clk->Sleep(ctx, d) : !ctx.SleepFor(d);
}

namespace {
// Runs during static initialisation, before main; the && makes sure Hide comes after a successful
// Register.
const bool kRegistered = Register("devtools", "developer helpers: backfill, seed-demo", devtools) && Hide("devtools");
}  // namespace

}  // namespace orvo::cmd

// serve: runs the monitor until SIGINT or SIGTERM.
#include "app/app.h"
#include "base/log.h"
#include "cli.h"
#include "poller/poller.h"

namespace orvo::cmd {
namespace {

// Declares the serve command's flags, each bound straight to a field of one config::Flags, parses
// them and passes the result to app::Run, whose error it returns. A failed parse or an empty data
// dir returns before the logger is set, so those refusals leave no log record. Other settings,
// such as a missing --insecure-http, are not judged here and are refused after the starting
// record. The command adds itself to the command table through kRegistered, during static
// initialisation.
Error serve(const Context& ctx, const std::vector<std::string>& args) {
    config::Flags f;
    flags::FlagSet fs = newFlagSet("serve", "serve --data-dir DIR --insecure-http [flags]");
    // Binds the flags that are not listed below, --data-dir among them, to the same f; the check
    // of f.DataDir after the parse relies on it.
    storeFlags(fs, f);
    fs.StringVar(&f.SecretKeyFile, "secret-key-file", "/etc/orvo/secret.key",
                 "SNMP credential key file; created on first run; must be outside --data-dir");
    fs.StringVar(&f.Listen, "listen", "[::]:8443", "address for the API");
    fs.BoolVar(&f.InsecureHTTP, "insecure-http", false,
               "serve plain HTTP with no authentication (required until TLS and auth arrive in M6)");
    fs.StringVar(&f.VMHotURL, "vm-hot-url", "",
                 "use this VictoriaMetrics instance as the hot store instead of the embedded one");
    fs.StringVar(&f.VMLongURL, "vm-long-url", "",
                 "use this VictoriaMetrics instance as the long store instead of the embedded one");
    // Credentials come from files only: a command line is every local
    // account's to read.
    fs.StringVar(&f.VMHotCredentialsFile, "vm-hot-credentials-file", "",
                 "file of what the store at --vm-hot-url asks for: one line, user:password or \"Bearer <token>\"; "
                 "must grant group and others nothing");
    fs.StringVar(&f.VMLongCredentialsFile, "vm-long-credentials-file", "",
                 "file of what the store at --vm-long-url asks for, as --vm-hot-credentials-file");
    fs.StringVar(&f.TrapListen, "trap-listen", "[::]:162",
                 "UDP address for SNMP traps; empty disables the receiver (port 162 needs CAP_NET_BIND_SERVICE; "
                 "without it traps are off and polling continues)");
    fs.IntVar(&f.MaxInflight, "max-inflight", 512, "most SNMP polls in flight at once");
    // Zero means not set, so the help text works out the real default from kBaseInterval.
    fs.DurationVar(&f.PollInterval, "poll-interval", Duration(0),
                   fmt::format("dev: SNMP poll interval (default {}s)", poller::kBaseInterval / kSecond));
    fs.IntVar(&f.SNMPPort, "snmp-port", 0, "dev: UDP port of every device's agent (default 161)");
    // Arguments after the flags are ignored.
    if (Error err = flagErr(fs.Parse(args))) return err;
    if (f.DataDir.empty()) return New("--data-dir is required");

    // Has to precede the first record, which goes through Logger::Default().
    Logger::SetDefault(Logger(TextHandler::Stdout(Level::Info)));
    Logger::Default().Info("orvo starting", {{"data_dir", f.DataDir}, {"listen", f.Listen}});
    warnDSNPassword(Logger::Default(), f);
    return app::Run(ctx, f);
}

const bool kRegistered = Register("serve", "run the monitor: collect, store and serve the API", serve);

}  // namespace
}  // namespace orvo::cmd

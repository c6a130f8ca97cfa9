// orvo migrate: applies or reverts the inventory migrations.
#include <iostream>

#include "app/app.h"
#include "base/fs.h"
#include "base/quote.h"
#include "cli.h"
#include "cliout/cliout.h"
#include "config/paths.h"
#include "store/store.h"

namespace orvo::cmd {
namespace {

Error migrate(const Context& ctx, const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::string action = "up";
    // Only the first argument can be the action, and one that starts with a dash leaves it at up.
    // An empty argument counts as an action and is refused below.
    if (!args.empty() && !args[0].starts_with("-")) {
        action = args[0];
        args.erase(args.begin());
    }
    if (action != "up" && action != "down")
        return New(fmt::format("unknown action {}: want up or down", Quote(action)));

    config::Flags f;
    bool dropData = false;
    flags::FlagSet fs = newFlagSet("migrate", "migrate [up|down] --data-dir DIR [flags]");
    storeFlags(fs, f);
    fs.BoolVar(&dropData, "drop-data", false,
               "migrate down: revert also a group that drops tables holding rows (devices, interfaces, "
               "credentials, the audit log); back up the inventory first");
    if (Error err = flagErr(fs.Parse(args))) return err;
    if (f.DataDir.empty()) return New("--data-dir is required");
    if (dropData && action != "down") return New("--drop-data applies to migrate down only");
    // The folder is created only after the checks that need nothing but the arguments, so a
    // command refused by those leaves no folder behind.
    if (Error err = MkdirAll(f.DataDir, 0755)) return err;
    warnDSNPassword(Logger::Default(), f);

    // An empty --db-driver is not sqlite here: the operator named none.
    auto dsn = config::InventoryDSN(f.DBDriver, f.DBDSN, f.DataDir);
    if (!dsn) return dsn.error();
    // A running serve holds the folder: changing its schema under it would
    // break it mid-request.
    auto lock = app::dataDirLock::Take(f.DataDir);
    if (!lock) return Errorf("{}; stop it before migrating", lock.error());

    auto st = store::Open(ctx, f.DBDriver, *dsn, nullptr, nullptr);
    if (!st) return st.error();
    std::shared_ptr<store::Store> inv = *st;
    // Closes the store on every return below. Being declared after lock, it is destroyed first, so
    // the folder stays locked until the store is closed.
    struct closer {
        std::shared_ptr<store::Store> s;
        ~closer() { (void)s->Close(); }
    } close{inv};

    cliout::Writer w = cliout::New(std::cout);
    size_t n = 0;
    sqldb::RunOptions run{.dropData = dropData};
    if (action == "down") {
        // The callback names each migration and counts it; n tells afterwards whether there was
        // anything to do.
        run.done = [&](const std::string& m, Duration) { w.Printf("reverted {}\n", m), ++n; };
        if (Error err = inv->Rollback(ctx, run)) {
            // Only this refusal can be overcome with --drop-data, so only it gets the advice.
            if (Is(err, sqldb::ErrDropsRows))
                return Errorf("{}; back up the inventory, then confirm with --drop-data", err);
            return err;
        }
        // Having nothing to revert is a failure, while up with nothing to apply succeeds: up asks
        // for a state, down for a step.
        if (n == 0) return New("nothing to revert: the inventory has no migration applied");
        w.Printf("reverted the latest migration group\n");
        return w.Err();
    }
    run.done = [&](const std::string& m, Duration) { w.Printf("applied {}\n", m), ++n; };
    // On failure the lines for migrations already reported stay printed, but "up to date" is not.
    if (Error err = inv->Migrate(ctx, run)) return err;
    if (n == 0) w.Printf("nothing to apply\n");
    w.Printf("migrations up to date\n");
    return w.Err();
}

// The same function serves both actions, so the command is registered once.
const bool kRegistered = Register("migrate", "apply (up) or revert (down) inventory migrations", migrate);

}  // namespace
}  // namespace orvo::cmd

// orvo migrate: applies or reverts the inventory migrations.
#include <iostream>

#include "base/fs.h"
#include "base/quote.h"
#include "cli.h"
#include "config/paths.h"
#include "store/store.h"

namespace orvo::cmd {
namespace {

Error migrate(const Context& ctx, const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::string action = "up";
    if (!args.empty() && !args[0].starts_with("-")) {
        action = args[0];
        args.erase(args.begin());
    }
    if (action != "up" && action != "down")
        return New(fmt::format("unknown action {}: want up or down", Quote(action)));

    config::Flags f;
    flags::FlagSet fs = newFlagSet("migrate", "migrate [up|down] --data-dir DIR [flags]");
    storeFlags(fs, f);
    if (Error err = flagErr(fs.Parse(args))) return err;
    if (f.DataDir.empty()) return New("--data-dir is required");
    if (Error err = MkdirAll(f.DataDir, 0755)) return err;
    warnDSNPassword(Logger::Default(), f);

    // An empty --db-driver is not sqlite here: the operator named none.
    auto dsn = config::InventoryDSN(f.DBDriver, f.DBDSN, f.DataDir);
    if (!dsn) return dsn.error();

    auto st = store::Open(ctx, f.DBDriver, *dsn, nullptr, nullptr);
    if (!st) return st.error();
    std::shared_ptr<store::Store> inv = *st;
    struct closer {
        std::shared_ptr<store::Store> s;
        ~closer() { (void)s->Close(); }
    } close{inv};

    if (action == "down") {
        if (Error err = inv->Rollback(ctx)) return err;
        std::cout << "reverted the latest migration group" << std::endl;
        return {};
    }
    if (Error err = inv->Migrate(ctx)) return err;
    std::cout << "migrations up to date" << std::endl;
    return {};
}

const bool kRegistered = Register("migrate", "apply (up) or revert (down) inventory migrations", migrate);

}  // namespace
}  // namespace orvo::cmd

// The service as one object: serve's settings and key file, the start of
// every long-running part in a fixed order, and their stop in the reverse
// order.
//
// Each part that Start brings up registers a named stop step with onStop;
// Stop runs the steps last-first under one limit. A start step that fails
// first undoes the steps registered so far.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "clock/clock.h"
#include "config/config.h"
#include "config/paths.h"
#include "secrets/secrets.h"
#include "vmsup/supervisor.h"

namespace orvo::store {
class Store;
}
namespace orvo::api {
class Handler;
}
namespace orvo::httpserver {
class Server;
}

namespace orvo::app {

// How long all stop steps together may take.
inline constexpr Duration kStopLimit = std::chrono::seconds(30);

// serve's settings, resolved.
struct settings {
    config::Flags flags;  // defaults filled, DataDir absolute
    std::string keyFile;  // the secret key file, absolute
    std::string driver;   // the inventory driver
    std::string dsn;      // the inventory DSN
    config::Config cfg;   // config.yaml
    // What the external stores ask for, from their credentials files.
    vmsup::Credentials hotCredentials, longCredentials;

    std::string profilesDir() const { return config::ProfilesDir(flags.DataDir); }
};

// Checks the flags, fills defaults, makes paths absolute, keeps the key file
// out of the data directory, reads the external stores' credentials files,
// creates the data directory, reads config.yaml and picks the inventory
// DSN.
Result<settings> resolveSettings(config::Flags flags);
// Fills the empty listen address, key file and poll limit.
void applyDefaults(config::Flags& f);
// Whether path lies inside dir, or is dir, once symbolic links are resolved.
bool inside(const std::string& dir, const std::string& path);
// path with the links of its longest existing leading part resolved.
std::string resolve(const std::string& path);

// The keyring of this start. When the key file was missing, pending holds
// the new key, which is not yet at the key file's path.
struct keyMaterial {
    std::shared_ptr<const secrets::Keyring> keyring;
    std::unique_ptr<secrets::NewKeyFile> pending;
};

// Loads the key file; when it is missing, makes a new key that stays
// pending until commitKey.
Result<keyMaterial> loadKeyring(const settings& s);
// Makes a pending key the key file, once the open inventory st is known to
// hold no credentials (which a new key could never open); logs the new key.
Error commitKey(const Context& ctx, const Logger& log, secrets::NewKeyFile& key, store::Store& st);
// Refuses a key file that decrypts none of the sealed credentials the
// inventory's devices name (there being some): such a start would poll
// nothing and look like an empty fleet. Credentials with nothing sealed
// open under any key and do not count. A key that decrypts some is taken,
// and the devices it cannot open are named in a WARN record (the poller
// lists them too).
Error checkKey(const Context& ctx, const Logger& log, const std::string& keyFile, store::Store& st);

// The data folder held by one process: an exclusive lock on its lock file,
// released when the object goes or the process ends.
class dataDirLock {
public:
    // Fails at once, naming the folder and the holder's process id, when
    // another process holds it.
    static Result<std::unique_ptr<dataDirLock>> Take(const std::string& dataDir);
    ~dataDirLock();
    dataDirLock(const dataDirLock&) = delete;
    dataDirLock& operator=(const dataDirLock&) = delete;

private:
    explicit dataDirLock(int fd) : fd_(fd) {}
    int fd_;
    bool held_ = false;  // the lock was taken, not only the file opened
};

// Start, Run and Stop run on the command's thread; the fields are written
// only by Start and its steps and read afterwards (the stop list also by
// Stop), so the App takes no lock. serveErr_ is the one thing other
// threads touch, and it is a channel.
class App {
public:
    using StopFunc = std::function<Error(const Context&)>;
    using StartStep = std::function<Error(App&, const Context&)>;

    // Builds and starts every part; on failure nothing stays running.
    static Result<std::unique_ptr<App>> Start(const Context& ctx, const config::Flags& flags);

    // A frame around settings already resolved, with nothing started yet;
    // clk (empty: the wall clock) times the stop limit.
    App(Logger log, settings s, keyMaterial key, std::shared_ptr<clock::Clock> clk = nullptr);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the stop steps last-first, each failure as "stop <name>: <err>",
    // then logs "stopped". A second Stop runs nothing.
    Error Stop(const Context& ctx);
    // Appends a stop step.
    void onStop(std::string name, StopFunc fn);

    // Runs start steps in order; the first failure runs Stop under the stop
    // limit (its result dropped) and is returned.
    Error startSteps(const Context& ctx, const std::vector<StartStep>& steps);
    // Waits for ctx to end or a fatal serving error; returns that error.
    Error wait(const Context& ctx);
    // Stop under a fresh stop limit.
    Error stopWithLimit();

    // The first start step: opens and migrates the inventory (logging each
    // migration), puts a pending new key in place or checks the key, and
    // warns on stored addresses that no agent answers at. A stop asked for
    // meanwhile ends it once the migration step under way has committed.
    Error startInventory(const Context& ctx);

    // The start steps after the inventory, in this order (services.cpp).
    Error startMetricStores(const Context& ctx);
    void startQueues();
    Error loadProfiles();
    void startPoller();
    void newScheduler();
    void newTraps();
    void startScheduler();
    void startTraps();
    Error startAPI();
    // The devices the discovery scheduler keeps discovered: enabled, unretired
    // network devices with a credential, read in pages of 1000.
    Result<std::vector<int64_t>> discoverable(const Context& ctx);
    // After each successful discovery: that device's poll plan, and the trap
    // receiver's sender index; never blocks.
    void afterDiscover(int64_t id);
    // After the API added, edited or reattached a device: the trap
    // receiver's senders of that device, before the API answers; on
    // failure a full rebuild is asked for.
    void afterDeviceWrite(const Context& ctx, int64_t id);
    void logTrapsDown(const std::string& addr, const Error& err);
    // The HTTP listener's address and the hot store's URL; "" before start.
    std::string Addr() const;
    std::string HotURL() const;
    // Set once the poller has made its first load of the devices; never
    // set before the poller is started.
    const Latch& pollerStarted() const;

    // Where the HTTP serving thread posts its fatal error (room for one).
    Chan<Error>& serveErr() { return serveErr_; }
    const Logger& log() const { return log_; }
    const settings& resolved() const { return s_; }
    const std::shared_ptr<store::Store>& inventory() const { return inventory_; }

private:
    // Migrate with each migration logged; applied receives those that
    // committed.
    Error migrateInventory(const Context& ctx, std::vector<std::string>& applied);

    struct stopStep {
        std::string name;
        StopFunc fn;
    };

    // Held for the App's whole life: first made, last let go.
    std::unique_ptr<dataDirLock> lock_;
    Logger log_;
    settings s_;
    std::shared_ptr<const secrets::Keyring> keyring_;
    // A key made by this start and not yet in place; dropped with the App
    // when the start fails first.
    std::unique_ptr<secrets::NewKeyFile> pendingKey_;
    std::shared_ptr<clock::Clock> clk_;

    std::shared_ptr<store::Store> inventory_;
    // The parts each start step keeps: supervisor, queues, profiles, poller,
    // scheduler, trap receiver, API and HTTP server. Shared with the stop
    // steps; destroyed before the inventory.
    struct services;
    std::shared_ptr<services> svc_;
    services& svc();

    Chan<Error> serveErr_{1};
    std::vector<stopStep> stops_;
};

// Raises the soft limit of open files to the hard one, so that thousands of
// devices, the stores and the API's connections fit; logs when it cannot.
void raiseOpenFileLimit(const Logger& log);

// The HTTP server of serve, not yet listening: the UI's files over the API
// handler h, with serve's limits.
Result<std::unique_ptr<httpserver::Server>> newHTTPServer(std::shared_ptr<api::Handler> h, const Logger& log);

// The API's OpenAPI 3.1 document, without a server or any service.
Result<std::string> OpenAPISpec();

// The whole life of the service: Start, wait for ctx (SIGINT, SIGTERM) or a
// fatal serving error, then Stop under the stop limit. Returns the serving
// error and the stop errors joined.
Error Run(const Context& ctx, const config::Flags& flags);

}  // namespace orvo::app

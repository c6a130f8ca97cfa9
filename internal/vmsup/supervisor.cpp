/*
 * Keeps two named stores, "hot" and "long", usable by others: New checks the options and builds
 * both, Start launches one thread per store and waits until they are healthy, Stop flushes the
 * queues and ends everything. A store with a URL is external and only watched; one without is
 * managed and shares a random secret with the other managed one. The store threads and callers
 * meet in each store's mutex-guarded state, which the health queries, the gauges and the status
 * read. The supervisor's own mutex guards the started and stopped flags, the queue list and the
 * cancel function, and is released before slow work such as flushing. A supervisor that has been
 * stopped can't be started again.
 */
#include "vmsup/supervisor_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/fs.h"
#include "base/hex.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/quote.h"
#include "secrets/base64.h"
#include "vmsup/queue.h"

namespace orvo::vmsup {

namespace {

constexpr Duration kDay = 24h;
constexpr Duration kWaitPoll = 50ms;

// Negative durations count as unset too, not only zero.
Duration orDefault(Duration d, Duration dflt) { return d.count() > 0 ? d : dflt; }

// Whether every "%" of s starts an escape of two hex digits. In a host an
// escape may only stand for a byte beyond ASCII, or "%25" (a zone's "%").
bool escapesOK(std::string_view s, bool host) {
    // Example: "%41" passes outside a host but fails in one, since its first digit 4 is below 8
    // and so the byte is ASCII; "%C3" passes in both. Skipping two digits keeps "%25" from being
    // read as the start of another escape.
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return false;
        if (host && HexDigit(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
        i += 2;
    }
    return true;
}

// Whether u parses as a URL with an http or https scheme and a host. The
// query is not decoded here, so its escapes are not looked at.
bool httpURL(std::string_view u) {
    // The signedness matters: as plain char, bytes beyond ASCII could be negative and fall under
    // 0x20.
    for (unsigned char c : u)
        if (c < 0x20 || c == 0x7f || c == ' ') return false;
    size_t colon = u.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme;
    for (char c : u.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = u.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    // The fragment goes first, because a "?" or "/" after the "#" belongs to it and must not be
    // taken for the start of a query or path.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        if (!escapesOK(rest.substr(hash + 1), false)) return false;
        rest = rest.substr(0, hash);
    }
    rest = rest.substr(0, rest.find('?'));
    // Without a slash find gives npos, and the minimum turns that into the end of the text: the
    // path is then empty and the authority is all of rest.
    const size_t pathAt = std::min(rest.find('/'), rest.size());
    if (!escapesOK(rest.substr(pathAt), false)) return false;
    std::string_view authority = rest.substr(0, pathAt);
    // The last "@" ends the user part, so "a@b@host" has the host "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!escapesOK(authority.substr(0, at), false)) return false;
        authority.remove_prefix(at + 1);
    }
    // Checked before the port is split off, so the strict host rule covers both.
    if (!escapesOK(authority, true)) return false;
    // From here authority is narrowed to the port with its colon, or to nothing. "[::1]:8428"
    // gives the host "[::1]" and ":8428"; the brackets are needed to tell the colons of an IPv6
    // address from the one before the port. "db:8428" splits at its last colon.
    std::string_view host = authority;
    if (host.starts_with("[")) {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        host = host.substr(0, close + 1);
        authority = after;
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
        authority = host.substr(c);
        host = host.substr(0, c);
    } else {
        authority = {};
    }
    // A bare colon with no digits after it passes, as an empty port.
    if (authority.starts_with(":"))
        for (char c : authority.substr(1))
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return !host.empty();
}

// Decides whether the store is external or managed: a URL makes it external. Called by New before
// any thread exists, which is why external and auth are set without the lock and later read
// without it; url is guarded, as it is read through currentURL.
Error configure(store& s, const std::string& url, const Credentials& creds, const std::string& dataDir) {
    if (!url.empty()) {
        if (!httpURL(url)) return Errorf("vmsup: {} store URL {} is not an http(s) URL", s.name, Quote(url));
        s.external = true;
        s.auth = creds.Authorization();
        std::string u = url;
        while (!u.empty() && u.back() == '/') u.pop_back();
        MutexLock l(&s.mu);
        s.url = u;
        return {};
    }
    // Credentials without a URL are an error, not ignored: a managed store uses the supervisor's
    // own secret, so these would silently have no effect.
    if (!creds.Empty()) return Errorf("vmsup: {} store credentials are for an external store, which has none", s.name);
    if (dataDir.empty()) return orvo::New("vmsup: DataDir is required when a store is not external");
    return {};
}

// Whether every byte of s is printable ASCII or, with space, a blank.
bool printable(std::string_view s, bool space) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || (!space && c == ' ')) return false;
    return true;
}

// The longest accepted credentials line in bytes, without its final newline.
constexpr size_t kMaxCredentials = 4096;
// Shorter secrets would redact ordinary words.
constexpr size_t kMinRedacted = 4;

}  // namespace

// Returns a copy in which every listed duration is above zero; the other fields stay as given. New
// keeps this copy, so later code uses the durations without checking them again.
Options Options::withDefaults() const {
    Options o = *this;
    o.HotRetention = orDefault(HotRetention, 30 * kDay);
    o.LongRetention = orDefault(LongRetention, 730 * kDay);
    o.backoff = orDefault(backoff, 1s);
    o.healthEvery = orDefault(healthEvery, 5s);
    o.startTimeout = orDefault(startTimeout, 30s);
    o.stopTimeout = orDefault(stopTimeout, 30s);
    o.retryFirst = orDefault(retryFirst, 5s);
    o.retryEvery = orDefault(retryEvery, 5min);
    return o;
}

// ---- store ----

bool store::isHealthy() const {
    MutexLock l(&mu);
    return healthy;
}

bool store::isFailed() const {
    MutexLock l(&mu);
    return failed;
}

std::string store::currentURL() const {
    MutexLock l(&mu);
    return url;
}

std::string store::lastExitText() const {
    MutexLock l(&mu);
    return lastExit;
}

// Being unhealthy does not by itself mean failed: false leaves the failed flag and the retry time
// as they are, while true clears both and the give-up count.
void store::setHealthy(bool h) {
    MutexLock l(&mu);
    healthy = h;
    // Answering again ends a give-up, and the next one starts short.
    if (h) {
        setFailedLocked(false);
        giveUps = 0;
    }
    gaugesLocked();
}

// The caller holds mu. An external store's probe result is left out on purpose of this answer,
// since it tests queries and not imports.
bool store::takesImportsLocked() const { return (external || healthy) && !refusing; }

// The caller holds mu, and calls this after each change to healthy or refusing. Example: an
// external store whose probe fails but whose imports are not refused shows queries 0, imports 1
// and up 0.
void store::gaugesLocked() {
    queriesGauge.Set(healthy ? 1 : 0);
    importsGauge.Set(takesImportsLocked() ? 1 : 0);
    // Up: both routes work, as before where they agree.
    upGauge.Set(healthy && takesImportsLocked() ? 1 : 0);
}

// An error starts the refusal and an empty one ends it, which also clears the text, so that status
// shows an import error only while imports are refused.
void store::setRefusing(const Error& why) {
    MutexLock l(&mu);
    refusing = static_cast<bool>(why);
    importErr = why ? why.message() : std::string();
    gaugesLocked();
}

// setHealthy takes mu itself, so it has to run before the lock here is taken.
void store::setProbed(const Error& failure) {
    setHealthy(!failure);
    MutexLock l(&mu);
    probeFailure = failure ? failure.message() : std::string();
}

std::string store::probeFailureText() const {
    MutexLock l(&mu);
    return probeFailure;
}

// An empty reason keeps the last exit text. Stop relies on this: its final call must not wipe why
// a child ended earlier.
void store::setDown(const std::string& reason) {
    MutexLock l(&mu);
    healthy = false;
    gaugesLocked();
    pid = 0;
    if (!reason.empty()) lastExit = reason;
}

// The caller holds mu. Clearing the flag also zeroes retryAt; setting it leaves retryAt to the
// caller.
void store::setFailedLocked(bool f) {
    failed = f;
    if (!f) retryAt = Time();
    failedGauge.Set(f ? 1 : 0);
}

// Everything is copied under one lock, so the fields belong to the same moment. That is also why
// it uses the Locked helper and not the public getters, which take mu themselves.
StoreStatus store::status() const {
    MutexLock l(&mu);
    return StoreStatus{.Name = name,
                       .External = external,
                       .Healthy = healthy,
                       .TakesImports = takesImportsLocked(),
                       .ImportError = importErr,
                       .Failed = failed,
                       .LastExit = lastExit,
                       .RetryAt = retryAt};
}

// ---- supervisor ----

void Authorize(httpclient::Request& r, const Target& t, std::string_view name) {
    if (std::string a = t.Authorization(name); !a.empty()) r.Headers.push_back({"Authorization", std::move(a)});
}

std::string BasicAuthorization(std::string_view userPassword) { return "Basic " + secrets::Base64Encode(userPassword); }

// A token wins over a user and password. A password without a user yields no header, in line with
// Empty.
std::string Credentials::Authorization() const {
    if (!Token.empty()) return "Bearer " + Token;
    if (User.empty()) return "";
    return BasicAuthorization(User + ":" + Password);
}

// Works by collecting every form of the secret and replacing each in turn. For basic
// authentication of "user:pass" these are the whole header, its encoded part, "user:pass" and
// "pass".
std::string Redact(std::string_view text, std::string_view authorization) {
    std::vector<std::string> secrets;
    if (!authorization.empty()) secrets.emplace_back(authorization);
    if (size_t sp = authorization.find(' '); sp != std::string_view::npos) {
        std::string_view cred = authorization.substr(sp + 1);
        secrets.emplace_back(cred);
        if (authorization.substr(0, sp) == "Basic")
            if (auto plain = secrets::Base64Decode(cred)) {
                // The password is copied out before the next statement moves the decoded text
                // away.
                if (size_t colon = plain->find(':'); colon != std::string::npos)
                    secrets.push_back(plain->substr(colon + 1));
                secrets.push_back(std::move(*plain));
            }
    }
    // Longest first, because a short secret can be part of a longer one: replacing "pass" first
    // would turn "user:pass" into "user:[redacted]", and the longer secret would no longer be
    // found.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out(text);
    for (const auto& secret : secrets) {
        // This also drops an empty secret, which find would match at every position.
        if (secret.size() < kMinRedacted) continue;
        // The step of 10 is the length of "[redacted]". Searching on from inside the marker would
        // never end for a secret such as "redacted", which the marker itself contains.
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10))
            out.replace(at, secret.size(), "[redacted]");
    }
    return out;
}

std::string CredentialsFile(const std::string& dataDir) { return JoinPath(dataDir, "vm-credentials"); }

// Opens the file once and does every check on that descriptor, so the mode that was checked is
// that of the file being read. The content is then taken as a bearer token if it starts with
// "Bearer ", and otherwise as user and password.
Result<Credentials> ReadCredentials(const std::string& path) {
    auto opened = OpenRegularFile(path);
    if (!opened) return opened.error();
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return PathError("stat", path, err);
    }
    if (st.st_mode & 0077) {
        ::close(fd);
        return Errorf("{} has mode {:04o}; must not be group- or world-accessible", path,
                      static_cast<unsigned>(st.st_mode & 0777));
    }
    std::string text;
    char buf[1024];
    // Stops collecting once past the limit, which bounds memory for a huge file, yet keeps enough
    // to leave the text too long, so the size check below refuses it instead of accepting a
    // cut-off line.
    Error rerr = ReadFd(fd, path, buf, [&](std::string_view chunk) {
        if (text.size() <= kMaxCredentials) text.append(chunk);
    });
    ::close(fd);
    if (rerr) return rerr;
    std::string_view line = text;
    // Just one newline is removed. A second line or a blank one leaves a newline behind, which
    // printable refuses.
    if (line.ends_with('\n')) line.remove_suffix(1);
    const auto bad = [&] { return Errorf("{}: not one line of user:password or \"Bearer <token>\"", path); };
    if (line.size() > kMaxCredentials || !printable(line, true)) return bad();
    if (line.starts_with("Bearer ")) {
        std::string_view token = line.substr(7);
        if (token.empty() || !printable(token, false)) return bad();
        return Credentials{.Token = std::string(token)};
    }
    // The first colon splits, so a password may hold colons: "ab:c:d" is user "ab" with password
    // "c:d". The user must not be empty; the password may be.
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return bad();
    return Credentials{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
}

// The order matters: the clock, the logger and the store table all read opts_, so it is filled
// with defaults first. An early error return destroys a half-built supervisor, which is harmless
// since Stop does nothing before a start.
Result<std::shared_ptr<Supervisor>> New(Options o) {
    auto sup = std::make_shared<supervisorImpl>();
    unsigned char key[32];
    if (RAND_bytes(key, sizeof key) != 1) return orvo::New("vmsup: the secure random source failed");
    // 32 random bytes become 64 hex digits. They serve as the password of the managed stores and
    // as the key that ForceFlush sends.
    sup->secret_ = HexEncode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
    sup->opts_ = o.withDefaults();
    sup->clk_ = clock::Or(sup->opts_.Clock);
    sup->log_ = (sup->opts_.Logger.IsNull() ? Logger::Default() : sup->opts_.Logger).With({{"component", "vmsup"}});
    sup->hc_ = std::make_unique<httpclient::Client>(httpclient::Options{.Timeout = 2s, .MaxBody = 1024});
    sup->hostShort_ = std::make_unique<RepeatFilter>(sup->log_, RepeatFilter::Options{
                                                                    .Now = [clk = sup->clk_] { return clk->Now(); }});
    // The url and creds members are references into opts_, not copies. The order of the rows is
    // the order of stores_, and so of Status and of the waiting in waitHealthy.
    struct {
        const char* name;
        const std::string& url;
        const Credentials& creds;
        const char* dir;
        Duration retention;
    } defs[] = {
        {"hot", sup->opts_.HotURL, sup->opts_.HotCredentials, "vm-hot", sup->opts_.HotRetention},
        {"long", sup->opts_.LongURL, sup->opts_.LongCredentials, "vm-long", sup->opts_.LongRetention},
    };
    for (size_t i = 0; i < 2; i++) {
        auto s = std::make_unique<store>();
        s->name = defs[i].name;
        s->dir = JoinPath(sup->opts_.DataDir, defs[i].dir);
        s->retention = defs[i].retention;
        if (auto it = sup->opts_.ExtraArgs.find(s->name); it != sup->opts_.ExtraArgs.end()) s->extra = it->second;
        if (Error e = configure(*s, defs[i].url, defs[i].creds, sup->opts_.DataDir)) return e;
        selfmon::Registry& reg = sup->opts_.Registry ? *sup->opts_.Registry : selfmon::DefaultRegistry();
        s->upGauge = reg.Gauge(selfmon::kStoreUp, {"store", s->name});
        s->queriesGauge = reg.Gauge(selfmon::kStoreQueriesUp, {"store", s->name});
        s->importsGauge = reg.Gauge(selfmon::kStoreImportsUp, {"store", s->name});
        s->failedGauge = reg.Gauge(selfmon::kStoreFailed, {"store", s->name});
        {
            MutexLock l(&s->mu);
            s->gaugesLocked();
        }
        // Set apart, as gaugesLocked leaves this gauge alone.
        s->failedGauge.Set(0);
        sup->stores_[i] = std::move(s);
    }
    return std::shared_ptr<Supervisor>(std::move(sup));
}

supervisorImpl::~supervisorImpl() { (void)Stop(Context::Background()); }  // no one to tell

// Takes no lock. An entry is null while New is still filling the array, hence the check.
store* supervisorImpl::find(std::string_view name) const {
    for (const auto& s : stores_)
        if (s && s->name == name) return s.get();
    return nullptr;
}

bool supervisorImpl::Healthy(std::string_view name) const {
    store* s = find(name);
    return s && s->isHealthy();
}

bool supervisorImpl::Writable(std::string_view name) const {
    store* s = find(name);
    if (!s) return false;
    // A managed store's child must be up; an external store's import
    // route is tried whatever its query route does.
    return s->external ? !s->currentURL().empty() : s->isHealthy();
}

void supervisorImpl::ImportsRefused(std::string_view name, const Error& why) {
    if (store* s = find(name)) s->setRefusing(why);
}

std::string supervisorImpl::URL(std::string_view name) const {
    store* s = find(name);
    return s ? s->currentURL() : std::string();
}

std::vector<StoreStatus> supervisorImpl::Status() const {
    std::vector<StoreStatus> out;
    for (const auto& s : stores_) out.push_back(s->status());
    return out;
}

std::string supervisorImpl::Authorization(std::string_view name) const {
    store* s = find(name);
    if (!s) return "";
    return s->external ? s->auth : BasicAuthorization(std::string(kStoreUser) + ":" + secret_);
}

// An empty URL covers an unknown name as well as a store without an address yet, so past that
// check find cannot return null.
Error supervisorImpl::ForceFlush(const Context& ctx, std::string_view name) {
    std::string base = URL(name);
    if (base.empty()) return Errorf("{}: {}", ErrStoreDown, name);
    // The key goes in the body: the store logs the URLs of requests it
    // refuses.
    std::string body = find(name)->external ? "" : httpclient::EncodeForm({{"authKey", secret_}});
    httpclient::Request r;
    r.Method = "POST";
    r.URL = base + "/internal/force_flush";
    r.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.Body = body;
    Authorize(r, *this, name);
    auto resp = hc_->Do(ctx, r);
    if (!resp) return Errorf("vmsup: force flush of {} store: {}", name, resp.error());
    if (resp->Status == 200) return {};
    // No such endpoint: vmauth answers 400 for a path it has no route for,
    // other proxies and stores 404 or 405.
    const int st = resp->Status;
    if (find(name)->external && (st == 400 || st == 404 || st == 405)) return {};
    return Errorf("vmsup: force flush of {} store: {}", name, resp->StatusText);
}

// The queue is recorded even for an external store, because Stop flushes every registered queue;
// only the answer differs. The list holds weak pointers, so registering does not keep a queue
// alive.
bool supervisorImpl::registerQueue(const std::shared_ptr<Queue>& q) {
    MutexLock l(&mu_);
    queues_.push_back(q);
    store* s = find(q->Name());
    return s && !s->external;
}

// Copies the list and calls Replay without mu_, so a slow replay holds up nobody who needs that
// lock. Queues that are gone by now are skipped.
void supervisorImpl::replay(const store& s) {
    std::vector<std::weak_ptr<Queue>> queues;
    {
        MutexLock l(&mu_);
        queues = queues_;
    }
    for (const auto& wq : queues)
        if (auto q = wq.lock(); q && q->Name() == s.name) q->Replay();
}

// Does nothing when both stores are external: no executable, folder or credentials file is then
// needed. The credentials come last, so a failure in an earlier step leaves no new file behind.
Error supervisorImpl::prepareManaged() {
    bool managed = false;
    for (const auto& s : stores_) managed = managed || !s->external;
    if (!managed) return {};
    auto prepared = prepareBinary(opts_.DataDir);
    if (!prepared) return prepared.error();
    spec_ = *prepared;
    // The stores' files hold every device's traffic: for orvo's user only,
    // also when an earlier run made the folder open to all.
    for (const auto& s : stores_) {
        if (s->external) continue;
        if (Error e = MkdirAll(s->dir, 0700)) return Errorf("vmsup: create {}: {}", s->dir, e);
        struct stat st {};
        if (::stat(s->dir.c_str(), &st) != 0)
            return Errorf("vmsup: create {}: {}", s->dir, PathError("stat", s->dir, errno));
        // Takes away the group and other bits and keeps the rest: a folder with mode 0755 becomes
        // 0700.
        if ((st.st_mode & 0077) && ::chmod(s->dir.c_str(), st.st_mode & 07700) != 0)
            return Errorf("vmsup: create {}: {}", s->dir, PathError("chmod", s->dir, errno));
    }
    return writeCredentials();
}

// Writes a temporary file in the same folder and renames it over the target, so a reader sees
// either the old file or the complete new one, and never a wider mode than 0600.
Error supervisorImpl::writeCredentials() {
    const std::string path = CredentialsFile(opts_.DataDir);
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600, created exclusively
    if (fd < 0) return Errorf("vmsup: write credentials: {}", PathError("createtemp", path + ".*", errno));
    Error err = WriteFd(fd, tmp, std::string(kStoreUser) + ":" + secret_ + "\n");
    // close stands first in the condition so that it runs even after a failed write; the earlier
    // error is the one kept.
    if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", tmp, errno);
    if (err) {
        ::unlink(tmp.c_str());
        return Errorf("vmsup: write credentials: {}", err);
    }
    // Tells Stop to remove the file; without it, Stop would delete one that this supervisor did
    // not write.
    credentialsWritten_ = true;
    return {};
}

// The two failures differ: if startSupervision fails, no thread runs and Start may be tried again,
// while a failed wait goes through Stop, after which this supervisor stays stopped.
Error supervisorImpl::Start(const Context& ctx) {
    if (Error e = startSupervision()) return e;
    if (Error e = waitHealthy(ctx)) {
        (void)Stop(Context::Background());  // the failed start is the error to report
        return e;
    }
    return {};
}

Error supervisorImpl::startSupervision() {
    {
        MutexLock l(&mu_);
        if (started_ || stopped_) return orvo::New("vmsup: supervisor already started");
        // Claimed before the slow preparation, which runs without the lock, so that a second call
        // is turned away meanwhile. It is given back if the preparation fails.
        started_ = true;
    }
    if (Error e = prepareManaged()) {
        MutexLock l(&mu_);
        started_ = false;
        return e;
    }
    // The supervision outlives the start: only Stop ends it.
    auto [sctx, cancel] = WithCancel(Context::Background());
    {
        MutexLock l(&mu_);
        // Stored before the threads start, so Stop has the means to end them.
        cancel_ = cancel;
    }
    for (auto& sp : stores_) {
        store* s = sp.get();
        // The thread uses this and s as plain pointers. That holds because the destructor calls
        // Stop, which joins the threads before the stores go away.
        s->thread = Thread("vmsup-" + s->name, [this, s, sctx = sctx] {
            if (s->external)
                watchExternal(sctx, *s);
            else
                supervise(sctx, *s);
        });
    }
    return {};
}

// One deadline covers both stores: with 30s, if the first takes 20s the second has 10s left. A
// store that was given up on ends the wait at once, without using up the rest.
Error supervisorImpl::waitHealthy(const Context& ctx) {
    auto [deadline, cancelDeadline] = clock::WithTimeout(Context::Background(), clk_, opts_.startTimeout);
    CancelOnExit guard(cancelDeadline);
    for (const auto& sp : stores_) {
        store& s = *sp;
        while (!s.isHealthy()) {
            if (s.isFailed()) return Errorf("vmsup: {} store failed to start: {}", s.name, s.lastExitText());
            // The sleep must end early for either of two causes: ctx, as the parent of c, and the
            // deadline, through the cancel hooked to it. Both are then asked in turn, the caller's
            // ctx first.
            auto [c, cancel] = WithCancel(ctx);
            auto reg = deadline.OnDone(cancel);
            (void)clk_->Sleep(c, kWaitPoll);  // how c ended is read from ctx and deadline below
            cancel();
            if (Error e = ctx.Err()) return e;
            if (deadline.Err()) {
                // What an external store answered tells the operator what
                // to mend (an address, credentials, a proxy's routes); why
                // a managed one's last child ended or could not start (the
                // host short of descriptors) does too.
                std::string why = s.external ? s.probeFailureText() : s.lastExitText();
                return Errorf("vmsup: {} store not healthy after {}{}", s.name, FormatDuration(opts_.startTimeout),
                              why.empty() ? "" : ": " + why);
            }
        }
    }
    return {};
}

// Only the first call after a start does the work; a call before a start or after another Stop
// returns at once. The order is flush, cancel, wait for the threads, then clean up.
Error supervisorImpl::Stop(const Context& ctx) {
    std::vector<std::weak_ptr<Queue>> queues;
    CancelFunc cancel;
    {
        MutexLock l(&mu_);
        if (!started_ || stopped_) return {};
        stopped_ = true;
        queues = queues_;
        cancel = cancel_;
    }
    // Last flush while the stores still run.
    for (const auto& wq : queues) {
        auto q = wq.lock();
        if (!q) continue;
        // A failed flush is logged and the rest go on, so one queue can't keep the others from
        // being flushed or the stores from being stopped.
        if (Error e = q->Flush(ctx))
            log_.Warn("flush on stop failed", {{"queue", q->Name()}, {"err", e}, {"depth", q->Depth()}});
    }
    Latch stopDone;
    // Turns the end of ctx into the signal to kill without grace. It runs beside the waits below,
    // which do not look at ctx themselves. If stopDone comes first, nothing is signalled.
    Thread watcher("vmsup-stop", [&] {
        if (Select({ctx.Done(), stopDone}) == 0) killNow_.Set();
    });
    if (cancel) cancel();
    for (auto& s : stores_)
        if (!s->external && s->thread.Joinable()) s->done.Wait();
    // Every thread has ended or ends at once (probes follow the context).
    for (auto& s : stores_) s->thread.Join();
    // Done after the joins, so no store thread can mark its store healthy again.
    for (auto& s : stores_) s->setDown("");
    if (credentialsWritten_) ::unlink(CredentialsFile(opts_.DataDir).c_str());
    // Set only now, so that ctx can still cut the waiting short until the last thread has ended.
    // It must come before the join: with a ctx that never ends, the watcher would otherwise wait
    // forever. The join is needed because the watcher refers to locals of this call.
    stopDone.Set();
    watcher.Join();
    return {};
}

// Only passes a request to the store's own thread and does not wait for the outcome, so success
// does not mean that the store is up. A store that has not failed is refused.
Error supervisorImpl::Restart(std::string_view name) {
    store* s = find(name);
    if (!s) return Errorf("vmsup: no store {}", Quote(name));
    if (s->external) return Errorf("vmsup: {} store is external", name);
    if (!s->isFailed()) return Errorf("vmsup: {} store has not failed", name);
    s->resume.TrySend(true);
    return {};
}

}  // namespace orvo::vmsup

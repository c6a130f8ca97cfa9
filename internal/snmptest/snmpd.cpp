/*
 * Runs snmpd as a child process with a configuration written for the test, and runs net-snmp's
 * tools beside it or alone. Start makes a temporary folder; launch then picks a port, writes the
 * configuration, starts the program and sends discovery requests, encoded by hand here, until one
 * is answered. Restart and Replace go through Stop and launch again, and since port_ is kept from
 * the first launch, the address stays the same. The folder holds configuration, log and persistent
 * state, and is removed with the object.
 */
#include "snmptest/snmpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/ctxfd.h"
#include "base/fs.h"

namespace orvo::snmptest {

namespace fs = std::filesystem;

namespace {

// How long one readiness probe waits before the next is sent.
constexpr Duration kProbeTry = 200ms;
// How long a stopping agent gets before it is killed.
constexpr Duration kStopGrace = 10s;

Error sysErr(std::string_view what) { return New(fmt::format("{}: {}", what, std::strerror(errno))); }

class fdGuard {
public:
    explicit fdGuard(int fd) : fd_(fd) {}
    ~fdGuard() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Tests whether a port can be bound; port 0 lets the system choose one, which is read back into
// boundPort. The socket is closed on return, so another process may still take the port, and
// launch has to allow for that.
bool bindLoopback(int family, int port, int* boundPort) {
    int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    fdGuard g(s);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) < 0) return false;
    if (boundPort) {
        len = sizeof ss;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return false;
        *boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return true;
}

bool haveIPv6() {
    // Tested once per process, so freePort and writeConfig get the same answer.
    static const bool have = bindLoopback(AF_INET6, 0, nullptr);
    return have;
}

// A port free on 127.0.0.1 and, where the machine has it, on ::1.
Result<int> freePort() {
    for (int i = 0; i < 50; i++) {
        int port = 0;
        if (!bindLoopback(AF_INET, 0, &port)) return sysErr("bind 127.0.0.1");
        // The system picks the port for IPv4, and the same number must then bind on ::1; if it is
        // taken there, the next round asks for another.
        if (!haveIPv6() || bindLoopback(AF_INET6, port, nullptr)) return port;
    }
    return New("no UDP port free on both loopback addresses");
}

// --- the little BER the readiness probe needs ---

void appendLen(std::string& out, size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
        return;
    }
    // Long form: 0x80 plus the count of length bytes, then those bytes, highest first. 300 becomes
    // 82 01 2c, while 5 is the single byte 05 above.
    std::string b;
    for (; n; n >>= 8) b.insert(b.begin(), static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(0x80 | b.size()));
    out += b;
}

std::string tlv(uint8_t tag, const std::string& v) {
    std::string out(1, static_cast<char>(tag));
    appendLen(out, v.size());
    return out + v;
}

// Shortest two's complement form: bytes are added until the rest is pure sign and the top bit
// agrees with it. So 127 is 02 01 7f, but 128 needs a leading zero, 02 02 00 80, or it would read
// as negative.
std::string berInt(int64_t v) {
    std::string b;
    do {
        b.insert(b.begin(), static_cast<char>(v & 0xff));
        v >>= 8;
    } while (!((v == 0 && !(b[0] & 0x80)) || (v == -1 && (b[0] & 0x80))));
    return tlv(0x02, b);
}

// Walks sibling elements; s is what remains and moves on only when next succeeds. Values are views
// into the caller's bytes, and a nested element is read by a second reader over val.
struct berReader {
    std::string_view s;
    // Reads one element; false on malformed input.
    bool next(uint8_t& tag, std::string_view& val) {
        if (s.size() < 2) return false;
        tag = static_cast<uint8_t>(s[0]);
        size_t n = static_cast<uint8_t>(s[1]), off = 2;
        if (n & 0x80) {
            size_t k = n & 0x7f;
            // Refuses the indefinite form (k is 0) and lengths of more than four bytes. For 82 01
            // 2c, k is 2, n becomes 300 and off 4.
            if (k == 0 || k > 4 || s.size() < 2 + k) return false;
            n = 0;
            for (size_t i = 0; i < k; i++) n = (n << 8) | static_cast<uint8_t>(s[2 + i]);
            off += k;
        }
        if (s.size() - off < n) return false;
        val = s.substr(off, n);
        s.remove_prefix(off + n);
        return true;
    }
};

bool berUint(std::string_view v, uint32_t& out) {
    // Five bytes are allowed because a value from 2^31 up carries a leading zero: 80000000 hex is
    // sent as 00 80 00 00 00.
    if (v.empty() || v.size() > 5) return false;
    uint64_t x = 0;
    for (char c : v) x = (x << 8) | static_cast<uint8_t>(c);
    out = static_cast<uint32_t>(x);
    return true;
}

std::string discoveryRequest(int32_t id) {
    std::string header = tlv(0x30, berInt(id) + berInt(65507) + tlv(0x04, std::string(1, '\x04')) + berInt(3));
    std::string usm = tlv(0x30, tlv(0x04, "") + berInt(0) + berInt(0) + tlv(0x04, "") + tlv(0x04, "") + tlv(0x04, ""));
    std::string pdu = tlv(0xa0, berInt(id) + berInt(0) + berInt(0) + tlv(0x30, ""));
    std::string scoped = tlv(0x30, tlv(0x04, "") + tlv(0x04, "") + pdu);
    return tlv(0x30, berInt(3) + header + tlv(0x04, usm) + scoped);
}

// Follows the nesting of discoveryRequest as far as the engine's id, boots and time, and leaves
// the rest unread. out may be partly filled on false, so use it only after true.
bool parseDiscoveryReply(std::string_view msg, int32_t id, EngineInfo& out) {
    uint8_t tag;
    std::string_view v;
    berReader top{msg};
    if (!top.next(tag, v) || tag != 0x30) return false;
    berReader m{v};
    std::string_view ver, header, sec;
    if (!m.next(tag, ver) || tag != 0x02 || !m.next(tag, header) || tag != 0x30) return false;
    berReader h{header};
    std::string_view msgID;
    uint32_t got = 0;
    if (!h.next(tag, msgID) || !berUint(msgID, got) || got != static_cast<uint32_t>(id)) return false;
    if (!m.next(tag, sec) || tag != 0x04) return false;
    berReader sr{sec};
    std::string_view usm, engine, boots, time;
    if (!sr.next(tag, usm) || tag != 0x30) return false;
    berReader u{usm};
    if (!u.next(tag, engine) || tag != 0x04) return false;
    if (!u.next(tag, boots) || tag != 0x02 || !berUint(boots, out.Boots)) return false;
    if (!u.next(tag, time) || tag != 0x02 || !berUint(time, out.Time)) return false;
    out.ID = std::string(engine);
    return !out.ID.empty();
}

std::string tail(const std::string& s, size_t n) { return s.size() <= n ? s : "..." + s.substr(s.size() - n); }

// A log not written yet reads as empty.
std::string readFile(const std::string& path) { return ReadFile(path).value_or(""); }

// The environment of net-snmp's programs: no MIBs, and configuration and
// persistent state only from the given folders.
std::vector<std::string> netsnmpEnv(const std::string& confDir, const std::string& persistDir) {
    return Environ({"MIBS", "MIBDIRS", "SNMPCONFPATH", "SNMP_PERSISTENT_DIR"},
                   {"MIBS=", "MIBDIRS=", "SNMPCONFPATH=" + confDir, "SNMP_PERSISTENT_DIR=" + persistDir});
}

Result<std::string> runTool(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                            const std::string& confDir, const std::string& persistDir) {
    auto out = Run(ctx, Command{tool, args, netsnmpEnv(confDir, persistDir), ""});
    if (!out) return out.error();
    if (out->Status != 0)
        return New(fmt::format("{} exited with status {}: {}", tool, out->Status, tail(out->Stderr, 2000)));
    return out->Stdout;
}

// The security level of a user, in rouser's words.
const char* rouserLevel(const User& u) {
    // Without authentication PrivProto is ignored, as in writeConfig, so the createUser and rouser
    // lines agree.
    if (u.AuthProto.empty()) return "noauth";
    return u.PrivProto.empty() ? "auth" : "priv";
}

}  // namespace

bool Available() {
    for (const char* name : {"snmpd", "snmpget", "snmpbulkwalk", "snmptrap", "snmpinform"})
        if (FindExecutable(name).empty()) return false;
    return true;
}

// The length is given because the second byte is zero, where a plain C string would end. The text
// orvo-test, 9 bytes, gives an id of 14 bytes.
std::string EngineIDFor(const std::string& text) { return std::string("\x80\x00\x1f\x88\x04", 5) + text; }

std::string Snmpd::Addr4() const { return fmt::format("127.0.0.1:{}", port_); }
std::string Snmpd::Addr6Tool() const { return fmt::format("udp6:[::1]:{}", port_); }

Result<std::unique_ptr<Snmpd>> Snmpd::Start(const Context& ctx, Config cfg) {
    if (FindExecutable("snmpd").empty()) return New("snmpd is not installed");
    auto dir = MakeTempDir("orvo-snmpd-");
    if (!dir) return dir.error();
    std::unique_ptr<Snmpd> d(new Snmpd());
    // From here on d owns the folder, so a failed return below removes it through the destructor.
    d->dir_ = *dir;
    d->cfg_ = std::move(cfg);
    std::error_code ec;
    for (const char* sub : {"persist", "tool", "toolconf"}) {
        fs::create_directory(fs::path(d->dir_) / sub, ec);
        if (ec) return New(fmt::format("create {}/{}: {}", d->dir_, sub, ec.message()));
    }
    if (auto e = d->launch(ctx)) return e;
    return d;
}

Snmpd::~Snmpd() {
    // Stopping gets a deadline of its own, as a destructor is given no context. The agent must be
    // gone before the folder is, because it writes its state there while stopping.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kStopGrace);
    (void)Stop(ctx);
    cancel();
    if (!dir_.empty()) (void)RemoveAll(dir_);
}

// snmpd reads its persistent state (engine boots, localised users) only
// from a folder on its configuration path, and -C would skip that path
// altogether. So the path is our persistent folder alone: the machine's
// configuration stays out, and boots survive a restart.
std::vector<std::string> Snmpd::env() const { return netsnmpEnv(dir_ + "/persist", dir_ + "/persist"); }

Error Snmpd::writeConfig() const {
    std::string c;
    c += "[snmp] persistentDir " + dir_ + "/persist\n";
    c += fmt::format("agentAddress udp:127.0.0.1:{}", port_);
    // Listed only where ::1 can be bound, since snmpd exits when it cannot open an endpoint.
    if (haveIPv6()) c += fmt::format(",udp6:[::1]:{}", port_);
    c += "\n";
    c += "engineID " + cfg_.EngineID + "\n";
    if (!cfg_.Community.empty()) {
        c += "rocommunity " + cfg_.Community + " 127.0.0.1\n";
        c += "rocommunity6 " + cfg_.Community + " ::1\n";
    }
    for (const auto& u : cfg_.Users) {
        // Fields are joined by spaces, unquoted, so a name or passphrase must contain no white
        // space. A user u1 with SHA and no PrivProto gets a createUser line ending in the
        // passphrase, then "rouser u1 auth".
        c += "createUser " + u.Name;
        if (!u.AuthProto.empty()) {
            c += " " + u.AuthProto + " " + u.AuthPass;
            if (!u.PrivProto.empty()) c += " " + u.PrivProto + " " + u.PrivPass;
        }
        c += "\n";
        c += fmt::format("rouser {} {}\n", u.Name, rouserLevel(u));
    }
    for (const auto& l : cfg_.Extra) c += l + "\n";
    std::ofstream f(dir_ + "/snmpd.conf", std::ios::trunc);
    f << c;
    f.close();
    if (!f) return New("write " + dir_ + "/snmpd.conf");
    return {};
}

Error Snmpd::launch(const Context& ctx) {
    // port_ is 0 until the first launch has chosen one. Later launches must keep it, as callers
    // already hold the address, so they get one attempt; the first may try five times.
    const bool fixedPort = port_ != 0;
    Error last;
    for (int attempt = 0; attempt < (fixedPort ? 1 : 5); attempt++) {
        if (!fixedPort) {
            auto p = freePort();
            if (!p) return p.error();
            port_ = *p;
        }
        if (auto e = writeConfig()) return e;
        std::string logPath = dir_ + "/snmpd.log";
        // Marks where this attempt's output begins, so that an endpoint error logged by an earlier
        // attempt is not taken for a new one.
        size_t logStart = readFile(logPath).size();
        Command cmd{"snmpd",
                    {"-f", "-Lo", "-c", dir_ + "/snmpd.conf", "-I", "-smux", "-p", dir_ + "/snmpd.pid"},
                    env(),
                    logPath};
        auto p = Process::Start(cmd);
        if (!p) return p.error();
        proc_ = std::move(*p);
        while (!proc_->Exited()) {
            auto [pctx, cancel] = WithTimeout(ctx, kProbeTry);
            // Each round sends a new request, since one sent before snmpd has bound its port is
            // lost. pctx derives from ctx, so ctx.Err() below tells one failed try from the end of
            // the whole wait.
            auto info = Probe(pctx);
            cancel();
            if (info) return {};
            if (ctx.Err()) {
                proc_.reset();
                return Errorf("snmpd did not answer: {}; log: {}", ctx.Err(),
                              tail(readFile(logPath).substr(logStart), 2000));
            }
        }
        std::string log = readFile(logPath).substr(logStart);
        last = New(fmt::format("snmpd exited with status {}: {}", proc_->Status(), tail(log, 2000)));
        proc_.reset();
        // Someone took the port between our check and snmpd's bind.
        if (log.find("Error opening specified endpoint") == std::string::npos) break;
    }
    return last;
}

Error Snmpd::Stop(const Context& ctx) {
    if (!proc_) return {};
    Error e = proc_->Signal(ctx, SIGTERM);
    // Signal has seen the child end or has killed it, so the handle is dropped on error too, and a
    // second Stop does nothing.
    proc_.reset();
    return e;
}

Error Snmpd::Restart(const Context& ctx, Config cfg) {
    // On an error here the agent is already down, and cfg_ still holds the old configuration.
    if (auto e = Stop(ctx)) return e;
    cfg_ = std::move(cfg);
    return launch(ctx);
}

Error Snmpd::Replace(const Context& ctx, Config cfg) {
    if (auto e = Stop(ctx)) return e;
    std::error_code ec;
    // Cleared only after Stop, since a stopping snmpd writes its state and would fill the folder
    // again.
    fs::remove_all(fs::path(dir_) / "persist", ec);
    fs::create_directory(fs::path(dir_) / "persist", ec);
    if (ec) return New(fmt::format("reset {}/persist: {}", dir_, ec.message()));
    cfg_ = std::move(cfg);
    return launch(ctx);
}

std::string Snmpd::Log() const { return readFile(dir_ + "/snmpd.log"); }

// Sends one request, never repeated, then waits for a matching reply until ctx ends. With no agent
// listening it blocks that long, so ctx needs a limit.
Result<EngineInfo> Snmpd::Probe(const Context& ctx) const {
    static std::atomic<int32_t> seq{0x1000};
    int32_t id = seq.fetch_add(1);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return sysErr("socket");
    fdGuard g(s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return sysErr("connect");
    std::string req = discoveryRequest(id);
    if (send(s, req.data(), req.size(), 0) < 0) return sysErr("send");
    ContextFD w;
    if (Error e = w.Open()) return e;
    auto reg = w.Watch(ctx);
    while (true) {
        pollfd fds[2] = {{s, POLLIN, 0}, {w.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return sysErr("poll");
        }
        if (fds[1].revents) return ctx.Err();
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        // A refused port (nothing bound yet) reports here; wait for ctx.
        if (n < 0) continue;
        EngineInfo info;
        if (parseDiscoveryReply(std::string_view(buf, static_cast<size_t>(n)), id, info)) return info;
    }
}

Result<std::string> Snmpd::Tool(const Context& ctx, const std::string& tool,
                                const std::vector<std::string>& args) const {
    return runTool(ctx, tool, args, dir_ + "/toolconf", dir_ + "/tool");
}

Result<std::string> RunTool(const Context& ctx, const std::string& tool, const std::vector<std::string>& args) {
    auto dir = MakeTempDir("orvo-snmptool-");
    if (!dir) return dir.error();
    auto out = runTool(ctx, tool, args, *dir, *dir);
    // Removed whether or not the tool succeeded; the tool's error takes precedence over one from
    // the removal.
    Error rm = RemoveAll(*dir);
    if (out && rm) return rm;
    return out;
}

}  // namespace orvo::snmptest

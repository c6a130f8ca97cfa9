// The API end to end: one real `orvo serve` per database (the built
// executable, its embedded stores, a poll interval of two seconds), spoken
// to over HTTP only, with simulated agents on loopback addresses of their
// own as its devices. The inventory is opened directly only where no
// operation exists (retiring a device, counting credentials).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/require_test.h"
#include "base/subprocess.h"
#include "base/tempdir_test.h"
#include "base/time.h"
#include "fixturegen/fixturegen.h"
#include "httpclient/client.h"
#include "simagent/agent.h"
#include "sqldb/sqldb.h"
#include "sqldb/testdb.h"
#include "store/store.h"
#include "openapi_answers_test.h"

extern char** environ;

namespace orvo::cmd::apie2e {

using njson = nlohmann::json;
using sqldb::Dialect;

// A guard against a hung service; tests wait on conditions, never on time.
inline constexpr Duration kHangGuard = 90 * kSecond;

// Polls cond every 50 ms until it holds or the hang guard runs out.
template <class F>
bool Eventually(F cond, Duration limit = kHangGuard) {
    const int64_t until = MonoNow() + limit.count();
    while (MonoNow() < until) {
        if (cond()) return true;
        (void)Context::Background().SleepFor(50 * kMillisecond);
    }
    return cond();
}

// One answer: status, the body parsed (null when it is not JSON) and raw.
struct Answer {
    int status = 0;
    njson body;
    std::string raw, contentType;
    // The problem's detail, or "".
    std::string detail() const {
        return body.is_object() && body.contains("detail") && body["detail"].is_string()
                   ? body["detail"].get<std::string>()
                   : "";
    }
};
inline std::ostream& operator<<(std::ostream& o, const Answer& a) {
    return o << a.status << " " << a.raw.substr(0, 2000);
}

// call(k) for k from 0 to n-1, each on a thread of its own, all at once;
// the answers in k's order.
inline std::vector<Answer> AtOnce(size_t n, const std::function<Answer(size_t)>& call) {
    std::vector<Answer> out(n);
    std::vector<std::thread> ths;
    for (size_t k = 0; k < n; k++) ths.emplace_back([&, k] { out[k] = call(k); });
    for (auto& t : ths) t.join();
    return out;
}

// A simulated device: an agent on a loopback address of its own, so that
// no two devices share an address (a retired one would otherwise be
// offered to every later add).
struct Agent {
    std::string ip;
    int port = 0;
    fixturegen::Options opts;
    std::string community = "kestor";
    std::vector<simagent::V3User> v3;
    std::shared_ptr<simagent::Agent> agent;

    // Stops it: the address stops answering.
    void Stop() {
        if (agent) (void)agent->Close();
        agent.reset();
    }
    // Starts (again) on the same address and port, with opts.
    Error Start() {
        simagent::Config c;
        c.Addr = ip + ":" + std::to_string(port);
        c.Recording = fixturegen::Generic(opts);
        c.Community = community;
        c.V3 = v3;
        auto a = simagent::Start(Context::Background(), c);
        if (!a) return a.error();
        agent = *a;
        port = agent->Addr().Port;
        return {};
    }
    ~Agent() { Stop(); }
};

// A fresh loopback address, 127.0.1.1 upwards.
inline std::string NextLoopback() {
    static std::atomic<int> n{0};
    int k = n++;
    return fmt::format("127.0.{}.{}", 1 + k / 250, 1 + k % 250);
}

// An animated agent of ports interfaces with 64-bit counters, sysName name.
inline std::unique_ptr<Agent> NewAgent(const std::string& name, int ports = 6, std::string portFormat = "") {
    auto a = std::make_unique<Agent>();
    a->ip = NextLoopback();
    a->opts.Name = name;
    a->opts.Ports = ports;
    a->opts.HC = true;
    a->opts.Animate = true;
    a->opts.PortFormat = std::move(portFormat);
    if (Error e = a->Start()) {
        ADD_FAILURE() << "agent " << name << ": " << e.message();
        return nullptr;
    }
    return a;
}

inline std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
}

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int FreeUDPPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Starts ORVO_BIN with args (a serve), its standard output into log, and
// waits until it says where it serves: the process, with base its
// "http://" address; or nothing, with why.
inline std::unique_ptr<Subprocess> StartServe(std::vector<std::string> args, const std::string& log, std::string& base,
                                              std::string& why) {
    SubprocessOptions o;
    o.Path = std::getenv("ORVO_BIN");
    o.Args = std::move(args);
    for (char** e = environ; *e; e++) o.Env.emplace_back(*e);
    o.Stdout = Redirect::File(log);
    o.Stderr = Redirect::ToStdout();
    o.Name = "orvo-serve";
    auto child = Subprocess::Start(o);
    if (!child) {
        why = child.error().message();
        return nullptr;
    }
    std::regex addr("serving plain HTTP[^\\n]* addr=\"?(127\\.0\\.0\\.1:[0-9]+)");
    std::string found;
    Eventually([&] {
        std::string text = readFile(log);
        std::smatch m;
        if (std::regex_search(text, m, addr)) found = m[1].str();
        return !found.empty() || text.find("orvo serve:") != std::string::npos;
    });
    if (found.empty()) {
        why = "orvo serve did not start:\n" + readFile(log);
        return nullptr;
    }
    base = "http://" + found;
    return std::move(*child);
}

// One request to the service at base (a failed one fails the test).
inline Answer Call(const std::string& base, const std::string& method, const std::string& path,
                   httpclient::Values query = {}, std::string_view body = {},
                   std::string contentType = "application/json") {
    httpclient::Client hc({.Timeout = 60 * kSecond, .MaxIdle = 1});
    httpclient::Request r;
    r.Method = method;
    r.URL = base + path;
    r.Query = std::move(query);
    if (!contentType.empty() && method != "GET") r.Headers.push_back({"Content-Type", contentType});
    r.Body = body;
    Answer a;
    auto resp = hc.Do(Context::Background(), r);
    if (!resp) {
        ADD_FAILURE() << method << " " << path << ": " << resp.error().message();
        return a;
    }
    a.status = resp->Status;
    a.raw = resp->Body;
    a.contentType = resp->Get("Content-Type");
    a.body = njson::parse(a.raw, nullptr, false);
    if (a.body.is_discarded()) a.body = nullptr;
    return a;
}

// One orvo serve on a fresh database of one dialect, with its log in a file.
class Serve {
public:
    static std::unique_ptr<Serve> Start(Dialect d, std::string& why) {
        const char* bin = std::getenv("ORVO_BIN");
        if (!bin) {
            why = "ORVO_BIN is not set";
            return nullptr;
        }
        auto db = sqldb::testdb::New(d);
        if (!db) {
            why = "test database: " + db.error().message();
            return nullptr;
        }
        std::unique_ptr<Serve> s(new Serve);
        s->db_ = std::move(*db);
        s->log_ = s->tmp_.path() + "/serve.log";
        s->trapAddr_ = "127.0.0.1:" + std::to_string(FreeUDPPort());
        s->proc_ = StartServe({"serve", "--data-dir", s->tmp_.path() + "/data", "--insecure-http", "--secret-key-file",
                               s->tmp_.path() + "/secret.key", "--listen", "127.0.0.1:0", "--trap-listen", s->trapAddr_,
                               "--poll-interval", "2s", "--db-driver", s->db_->driver(), "--db-dsn", s->db_->dsn()},
                              s->log_, s->base_, why);
        if (!s->proc_) return nullptr;
        auto inv = store::Open(Context::Background(), s->db_->driver(), s->db_->dsn(), nullptr, nullptr);
        if (!inv) {
            why = "open the inventory: " + inv.error().message();
            return nullptr;
        }
        s->inv_ = *inv;
        return s;
    }

    ~Serve() {
        CheckAnswers();
        if (inv_) (void)inv_->Close();
        if (!proc_) return;
        proc_->Signal(SIGTERM);
        int st = proc_->Reap();
        std::string log = readFile(log_);
        // After a failure, what the service said about it.
        if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            std::istringstream lines(log);
            for (std::string l; std::getline(lines, l);)
                if (l.find("level=ERROR") != std::string::npos && l.find("SECRET KEY") == std::string::npos)
                    std::fprintf(stderr, "orvo serve: %s\n", l.c_str());
        }
        // A sanitizer report or an unclean stop is a fault of the service.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "orvo serve ended with " << st << "\n" << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }

    Dialect dialect() const { return db_->dialect(); }
    const std::string& base() const { return base_; }
    // Where the service takes traps.
    const std::string& trapAddr() const { return trapAddr_; }
    store::Store& inventory() { return *inv_; }
    std::string log() const { return readFile(log_); }

    Answer Do(const std::string& method, const std::string& path, httpclient::Values query = {},
              std::string_view body = {}, std::string contentType = "application/json") {
        Answer a = Call(base_, method, path, std::move(query), body, std::move(contentType));
        answers_.Record(method, path, a.status, a.contentType, a.raw);
        return a;
    }

    // Validates every answer given since the last check against the
    // served /openapi.json; each fault fails the running test.
    void CheckAnswers() { answers_.Check(base_); }
    Answer Get(const std::string& path, httpclient::Values query = {}) { return Do("GET", path, std::move(query)); }
    Answer Post(const std::string& path, const njson& body) { return Do("POST", path, {}, body.dump()); }
    Answer Put(const std::string& path, const njson& body) { return Do("PUT", path, {}, body.dump()); }

    // add-device of a network device answered by agent a.
    njson AddNetwork(const std::string& name, const Agent& a, njson extra = njson::object()) {
        njson b = {{"name", name},
                   {"addresses", {a.ip}},
                   {"snmp", {{"version", "v2c"}, {"community", a.community}, {"port", a.port}}}};
        for (auto& [k, v] : extra.items()) b[k] = v;
        auto r = Post("/api/v1/devices", b);
        EXPECT_EQ(r.status, 201) << name << ": " << r;
        return r.body;
    }
    // add-device of a vm (no SNMP, nothing collected).
    njson AddVM(const std::string& name, const std::string& addr, njson extra = njson::object()) {
        njson b = {{"name", name}, {"addresses", {addr}}, {"kind", "vm"}};
        for (auto& [k, v] : extra.items()) b[k] = v;
        auto r = Post("/api/v1/devices", b);
        EXPECT_EQ(r.status, 201) << name << ": " << r;
        return r.body;
    }

    // The stored device (failing the test when absent).
    store::Device Stored(const std::string& slug) {
        auto d = inv_->GetDeviceBySlug(Context::Background(), slug);
        EXPECT_TRUE(d) << slug << ": " << (d ? "" : d.error().message());
        return d ? *d : store::Device{};
    }
    // Retires the device and its active interfaces at one instant, as the
    // inventory does; no operation retires a device.
    void Retire(const std::string& slug) {
        const int64_t id = Stored(slug).ID;
        auto db = sqldb::DB::Open(db_->dialect(), db_->dsn());
        ASSERT_TRUE(db) << db.error().message();
        const Time at = Time::FromUnix(WallNow().Unix());
        for (const char* q : {"UPDATE interfaces SET retired_at = ? WHERE device_id = ? AND retired_at IS NULL",
                              "UPDATE devices SET retired_at = ? WHERE id = ?"}) {
            auto r = (*db)->Exec(Context::Background(), q, {at, id});
            ASSERT_TRUE(r) << r.error().message();
        }
        (void)(*db)->Close();
    }
    int64_t Credentials() {
        auto n = inv_->CountCredentials(Context::Background());
        EXPECT_TRUE(n) << (n ? "" : n.error().message());
        return n ? *n : -1;
    }
    // The audit entries about object, oldest first.
    std::vector<store::AuditEntry> Audit(const std::string& object) {
        std::vector<store::AuditEntry> out;
        for (int64_t off = 0;; off += 500) {
            auto p = inv_->ListAudit(Context::Background(), {off, 500});
            if (!p) {
                ADD_FAILURE() << p.error().message();
                break;
            }
            for (auto& e : p->Items)
                if (e.Object == object) out.push_back(e);
            if (p->Items.empty() || off + 500 >= p->Total) break;
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
        return out;
    }

private:
    Serve() = default;
    orvo::testing::TempDir tmp_{"orvo-api-e2e-"};
    std::unique_ptr<sqldb::testdb::Fresh> db_;
    std::string log_, base_, trapAddr_;
    std::unique_ptr<Subprocess> proc_;
    std::shared_ptr<store::Store> inv_;
    AnswerLog answers_{tmp_.path()};
};

// Checks the answers of one test when it ends, inside the test.
class AnswersChecked {
public:
    void Watch(Serve* s) { s_ = s; }
    ~AnswersChecked() {
        if (s_) s_->CheckAnswers();
    }

private:
    Serve* s_ = nullptr;
};

// One service at a time, kept from test to test while the dialect stays
// the same, stopped when another is asked for and at the program's end.
struct current {
    std::unique_ptr<Serve> serve;
    Dialect dialect = Dialect::SQLite;
    std::string failed;  // why it could not start; not tried again
};
inline current& Current() {
    static current c;
    return c;
}
class stopAtEnd : public ::testing::Environment {
public:
    void TearDown() override { Current().serve.reset(); }
};
inline ::testing::Environment* const kStopServeAtEnd = ::testing::AddGlobalTestEnvironment(new stopAtEnd);

inline Serve* ServeFor(Dialect d, std::string& why) {
    current& c = Current();
    if (c.dialect != d || (!c.serve && !c.failed.empty())) {
        c.serve.reset();
        c.failed.clear();
        c.dialect = d;
    }
    if (!c.serve && c.failed.empty()) {
        c.serve = Serve::Start(d, c.failed);
        if (!c.serve && c.failed.empty()) c.failed = "orvo serve did not start";
    }
    why = c.failed;
    return c.serve.get();
}

// The service of dialect d for a test: skips when the dialect's server is
// not configured (a failure under CI=true), fails when it does not start.
#define NEED_SERVE(d, var)                                                      \
    ::orvo::cmd::apie2e::Serve* var = nullptr;                                  \
    ::orvo::cmd::apie2e::AnswersChecked var##Answers_;                          \
    do {                                                                        \
        if (auto why_ = ::orvo::sqldb::testdb::Unavailable(d); !why_.empty()) { \
            SKIP_MISSING(why_);                                                 \
        }                                                                       \
        if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";    \
        std::string serveWhy_;                                                  \
        var = ::orvo::cmd::apie2e::ServeFor(d, serveWhy_);                      \
        ASSERT_NE(var, nullptr) << serveWhy_;                                   \
        var##Answers_.Watch(var);                                               \
    } while (0)

// Whether the poller can ping here: it probes with unprivileged ICMP echo
// sockets, which the host may not allow (net.ipv4.ping_group_range). Then
// a device that does not answer pings is down rather than unknown, and a
// stopped agent on an address that answers is a warning rather than down.
inline bool ICMPProbes() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The device's interfaces by ifname.
inline std::map<std::string, njson> ByName(const njson& device) {
    std::map<std::string, njson> out;
    for (const auto& i : device["interfaces"]) out[i["ifname"].get<std::string>()] = i;
    return out;
}

}  // namespace orvo::cmd::apie2e

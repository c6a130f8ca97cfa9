// The whole service through a real client: orvo serve with the embedded
// store, on loopback, stopped by SIGTERM.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "httpclient/client.h"
#include "openapi_answers_test.h"
#include "run_helper_test.h"

namespace orvo::cmd {
namespace {

using njson = nlohmann::json;

// Processes whose command line mentions text.
int processesMentioning(const std::string& text) {
    // Matches a substring of the raw command line, in which NUL bytes separate the arguments, so
    // text must lie within one argument. The tests pass a data folder inside their own temporary
    // folder, which keeps unrelated processes out of the count.
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (auto* e = readdir(d)) {
        // Only folders named by a number are processes; an entry such as self would count one of
        // them twice. The cast is needed because isdigit is undefined for negative char values.
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        // Read with read(2): a process that ends meanwhile fails the read
        // with ESRCH, which a stream turns into an exception.
        int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmd;
        char buf[4096];
        // Stops at the end of the file (0) and on an error (-1) alike. A command line longer than
        // 4096 bytes takes several rounds.
        for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) cmd.append(buf, size_t(r));
        ::close(fd);
        if (cmd.find(text) != std::string::npos) n++;
    }
    closedir(d);
    return n;
}

TEST(ServeEndToEnd, ServesTheAPIAndStopsInOrder) {
    if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    exectest::TempDir tmp("orvo-e2e-");
    std::string data = tmp.path() + "/data";
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide, and the empty
    // --trap-listen turns the trap receiver off, so no privilege is needed.
    exectest::Proc p({"serve", "--data-dir", data, "--insecure-http", "--secret-key-file", tmp.path() + "/secret.key",
                      "--listen", "127.0.0.1:0", "--trap-listen", ""});
    ASSERT_TRUE(p.WaitLine("msg=\"serving plain HTTP without authentication")) << p.Out() << p.Err();
    std::smatch m;
    std::string out = p.Out();
    // The log line is the one place that tells the port really bound. out has to be a named
    // string, because m keeps iterators into it.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("serving plain HTTP[^\\n]* addr=(127\\.0\\.0\\.1:[0-9]+)")))
        << out;
    std::string base = "http://" + m[1].str();
    // Three because serve itself names the folder in --data-dir, and each of the two stores has it
    // on its own command line.
    EXPECT_GE(processesMentioning(data), 3) << "serve and both stores";

    httpclient::Client hc;
    auto ctx = Context::Background();
    AnswerLog answers(tmp.path());
    // The query is cut off, so /api/v1/query?q=vector(1) is recorded as /api/v1/query. Without a
    // '?' find gives npos and the whole path is kept.
    auto record = [&](const std::string& method, const std::string& path, const httpclient::Response& r) {
        answers.Record(method, path.substr(0, path.find('?')), r.Status, r.Get("Content-Type"), r.Body);
    };
    // A lambda that returns a value cannot use ASSERT, so a failed request is reported by EXPECT
    // and yields an empty Response.
    auto get = [&](const std::string& path) {
        auto r = hc.Get(ctx, base + path);
        EXPECT_TRUE(r) << path << ": " << r.error().message();
        if (r) record("GET", path, *r);
        return r ? *r : httpclient::Response{};
    };

    auto meta = get("/api/v1/meta");
    EXPECT_EQ(meta.Status, 200);
    // 720 hours are 30 days, the hot retention when the data folder holds no config.yaml.
    EXPECT_EQ(njson::parse(meta.Body)["retention"]["hot"], "720h0m0s");

    auto docs = get("/docs");
    EXPECT_EQ(docs.Status, 200);
    EXPECT_EQ(docs.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get("/openapi.json").Status, 200);

    auto missing = get("/api/v1/nothing");
    EXPECT_EQ(missing.Status, 404);
    EXPECT_EQ(missing.Get("Content-Type"), "application/problem+json");
    EXPECT_EQ(njson::parse(missing.Body)["detail"], "GET /api/v1/nothing: not found");

    // Prometheus text: every line a name, optional labels and a number.
    auto metrics = get("/metrics");
    EXPECT_EQ(metrics.Status, 200);
    std::istringstream lines(metrics.Body);
    // The last character class admits NaN, +Inf and 1e-05 as well as plain numbers. A line
    // starting with '#' fails, since a name cannot begin with it.
    std::regex sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})? [-+0-9.eEInfNa]+$)");
    int n = 0;
    for (std::string l; std::getline(lines, l); n++) EXPECT_TRUE(std::regex_match(l, sample)) << l;
    // An empty body would pass the loop without a single check.
    EXPECT_GT(n, 0);

    // Through to the real hot store.
    auto up = get("/api/v1/query?q=vector(1)");
    EXPECT_EQ(up.Status, 200) << up.Body;
    EXPECT_EQ(njson::parse(up.Body)["status"], "success");
    auto range = get("/api/v1/query_range?q=vector(2)&step=60");
    EXPECT_EQ(range.Status, 200) << range.Body;
    // The parenthesis is left open, so the fault is in the query: 422, not a server error.
    auto bad = get("/api/v1/query?q=sum(");
    EXPECT_EQ(bad.Status, 422) << bad.Body;

    // A cross-site form post is refused before anything runs.
    auto post = hc.Post(ctx, base + "/api/v1/devices/x/discover", "application/x-www-form-urlencoded", "a=b");
    ASSERT_TRUE(post);
    // No device x was added, so 415 rather than a not-found answer shows that the content type is
    // judged before the device is looked up.
    EXPECT_EQ(post->Status, 415);
    record("POST", "/api/v1/devices/x/discover", *post);
    // Follows the last record and precedes SIGTERM, because it is given the address of the running
    // server.
    answers.Check(base);

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_NE(p.Out().find("msg=stopped"), std::string::npos);
    // Counted only after Wait, when serve has ended and had its chance to stop the stores.
    EXPECT_EQ(processesMentioning(data), 0) << "no store child is left";
}

TEST(ServeEndToEnd, ATakenListenAddressStopsWhatStarted) {
    if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    exectest::TempDir tmp("orvo-e2e-");
    std::string data = tmp.path() + "/data";
    // Hold a port so that serve cannot listen on it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // sin_port is still 0 here, so the kernel chooses the port and getsockname below reads it back
    // into a.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    auto r = exectest::orvo({"serve", "--data-dir", data, "--insecure-http", "--secret-key-file",
                             tmp.path() + "/secret.key", "--listen", addr, "--trap-listen", ""});
    ::close(fd);
    // The socket stays open until serve has ended; closed earlier, it would free the port and let
    // serve start.
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 tests for a prefix. The system's own reason after the address is left
    // open.
    EXPECT_EQ(r.err.rfind("orvo serve: listen: listen " + addr + ": ", 0), 0u) << r.err;
    // Every part came up and went down again, last first.
    size_t up = r.out.find("msg=\"metric stores up\"");
    size_t stopped = r.out.find("msg=stopped");
    EXPECT_NE(up, std::string::npos) << r.out;
    EXPECT_NE(stopped, std::string::npos) << r.out;
    EXPECT_LT(up, stopped);
    EXPECT_EQ(processesMentioning(data), 0) << "no store child is left";
}

}  // namespace
}  // namespace orvo::cmd

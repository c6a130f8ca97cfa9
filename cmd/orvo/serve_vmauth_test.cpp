// orvo serve on external stores reached as a cluster is: behind vmauth,
// with credentials from files, through an outage of the store behind it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/eventually_test.h"
#include "base/require_test.h"
#include "httpclient/client.h"
#include "run_helper_test.h"
#include "vmsup/vmauthrig_test.h"

namespace orvo::cmd {
namespace {

using vmsup::testing::VmauthRig;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and closed
// before the mode changes. The chmod sets the exact mode whatever the umask, also on a file that
// already exists, which lets a later call rewrite the same path with a looser mode.
std::string writePrivate(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(ServeBehindVmauth, WritesAndGraphsThroughTheAPIAcrossAnOutage) {
    if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    if (!VmauthRig::Have()) SKIP_MISSING("no vmauth and VictoriaMetrics to test with (Debian's victoria-metrics)");
    VmauthRig rig;
    // Start gives back an error that tests false on success, as StartHot does below.
    ASSERT_FALSE(rig.Start());
    exectest::TempDir tmp("orvo-vmauth-serve-");
    const auto& hc = rig.HotCredentials();
    // The two files differ in form: user:password ended by a newline here, a Bearer line without
    // one for the long store. Both must get through vmauth.
    const std::string hotCreds = writePrivate(tmp.path() + "/hot.creds", hc.User + ":" + hc.Password + "\n");
    const std::string longCreds = writePrivate(tmp.path() + "/long.creds", "Bearer " + rig.LongCredentials().Token);
    // The files are named by path, so the same arguments serve both starts below while only the
    // mode of longCreds changes. Port 0 lets the system choose a free one, read from the log
    // later.
    std::vector<std::string> args = {"serve",
                                     "--data-dir",
                                     tmp.path() + "/data",
                                     "--insecure-http",
                                     "--secret-key-file",
                                     tmp.path() + "/secret.key",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--trap-listen",
                                     "",
                                     "--vm-hot-url",
                                     rig.HotURL(),
                                     "--vm-long-url",
                                     rig.LongURL(),
                                     "--vm-hot-credentials-file",
                                     hotCreds,
                                     "--vm-long-credentials-file",
                                     longCreds};

    // A credentials file others may read stops the start before anything.
    writePrivate(longCreds, "Bearer " + rig.LongCredentials().Token, 0644);
    auto open = exectest::orvo(args);
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find("--vm-long-credentials-file: " + longCreds +
                            " has mode 0644; must not be group- or world-accessible"),
              std::string::npos)
        << open.err;
    ::chmod(longCreds.c_str(), 0600);

    exectest::Proc serve(args);
    // The store lines and the address below are read without a wait of their own, so they must be
    // logged by the time this line appears.
    ASSERT_TRUE(serve.WaitLine("msg=\"serving plain HTTP without authentication")) << serve.Out() << serve.Err();
    EXPECT_EQ(exectest::LogValue(serve.Out(), "msg=\"metric stores up\"", "hot"), rig.HotURL());
    EXPECT_EQ(exectest::LogValue(serve.Out(), "msg=\"metric stores up\"", "long"), rig.LongURL());
    const std::string api = "http://" + exectest::LogValue(serve.Out(), "msg=\"serving plain HTTP", "addr");

    // The poller writes orvo's own counters every 15 s; the API reads them
    // back through vmauth.
    httpclient::Client client({.Timeout = std::chrono::seconds(30)});
    // Counts the series in an answer. A failed request, a status other than 200 and a body that is
    // not JSON all give 0 (parse is told not to throw), so the polling below simply tries again.
    auto series = [&](const std::string& path, httpclient::Values q) {
        auto r = client.Get(Context::Background(), api + path, std::move(q));
        if (!r || r->Status != 200) return size_t(0);
        auto j = nlohmann::json::parse(r->Body, nullptr, false);
        return j.is_discarded() ? size_t(0) : j["data"]["result"].size();
    };
    const std::string q = "orvo_write_queue_depth{queue=\"hot\"}";
    // With a write every 15 s, 60 s leaves room for about four before this gives up.
    ASSERT_TRUE(orvo::testing::Eventually(
        [&] {
            return series("/api/v1/query", {{"q", q}}) > 0;
        },
        60 * kSecond))
        << serve.Out();
    // The last point of the range lies past the newest sample.
    const Time now = WallNow();
    // The range spans 11 minutes, but the count is of series, not points: one, for the queue
    // labelled hot.
    EXPECT_EQ(series("/api/v1/query_range", {{"q", q},
                                             {"from", FormatRFC3339(now.Add(-10 * kMinute))},
                                             {"to", FormatRFC3339(now.Add(kMinute))},
                                             {"step", "15"}}),
              1u);

    // The store behind vmauth goes away and comes back: the log says so.
    rig.StopHot(SIGTERM);
    ASSERT_TRUE(serve.WaitLine("msg=\"store down\"")) << serve.Out();
    // vmauth itself stays up and answers for the missing store, so the reason is a 502 and not a
    // refused connection.
    EXPECT_NE(serve.Out().find("store=hot reason=\"a query was answered 502 Bad Gateway\""), std::string::npos)
        << serve.Out();
    ASSERT_FALSE(rig.StartHot());
    ASSERT_TRUE(serve.WaitLine("msg=\"store up\"")) << serve.Out();
    EXPECT_NE(serve.Out().find("store=hot down_for="), std::string::npos) << serve.Out();
    // LogValue gives text, hence "0": the outage must end with nothing reported as dropped.
    EXPECT_EQ(exectest::LogValue(serve.Out(), "msg=\"store up\"", "dropped"), "0") << serve.Out();

    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.Out() << serve.Err();
    // Neither credential is ever written out.
    for (const std::string& secret : {hc.Password, rig.LongCredentials().Token}) {
        // Searched only after the exit, so that the output of the outage and the shutdown is
        // covered too. The bare password and token are sought, without the user name or "Bearer ",
        // to match them in whatever text surrounds them.
        EXPECT_EQ(serve.Out().find(secret), std::string::npos);
        EXPECT_EQ(serve.Err().find(secret), std::string::npos);
    }
    // The stores are external: no store folders, no store children.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/data/vm-hot"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/data/vm-credentials"));
}

}  // namespace
}  // namespace orvo::cmd

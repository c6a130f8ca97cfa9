// The README's first session, run as written: its commands are read from
// README.md itself, so that a change of the API or the commands that breaks
// them fails here.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/require_test.h"
#include "run_helper_test.h"
#include "snmptest/require_test.h"
#include "snmptest/snmpd.h"
#include "vmsup/binary.h"

namespace orvo::cmd {
namespace {

// The README's section named title, its heading included.
std::string section(const std::string& readme, const std::string& title) {
    std::istringstream in(readme);
    std::string out, line;
    bool inSection = false, inBlock = false;
    while (std::getline(in, line)) {
        if (line.starts_with("```")) inBlock = !inBlock;
        if (!inBlock && line.starts_with("## ")) inSection = line == "## " + title;
        if (inSection) out += line + "\n";
    }
    return out;
}

// The shell commands of the README's section named title: every block
// fenced as ```sh, in order (blocks fenced otherwise show output).
std::string sessionCommands(const std::string& readme, const std::string& title) {
    std::istringstream in(section(readme, title));
    std::string out, line;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (line.starts_with("```")) {
            inBlock = !inBlock && line == "```sh";
            continue;
        }
        if (inBlock) out += line + "\n";
    }
    return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

bool onPath(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

TEST(Readme, FirstSessionWorksAsWritten) {
    const char* bin = std::getenv("ORVO_BIN");
    const char* src = std::getenv("ORVO_SOURCE_DIR");
    if (!bin || !src) GTEST_SKIP() << "ORVO_BIN or ORVO_SOURCE_DIR is not set";
    REQUIRE_NETSNMP();
    for (const char* tool : {"bash", "curl", "jq"})
        if (!onPath(tool)) SKIP_MISSING(std::string(tool) + " is not installed: scripts/setup.sh installs it");
    if (vmsup::EmbeddedArchive().empty()) SKIP_MISSING("no embedded store");

    auto readme = ReadFile(std::string(src) + "/README.md");
    ASSERT_TRUE(readme) << readme.error().message();
    const std::string written = sessionCommands(*readme, "A first session");
    // What the session is for: lose one of these and the README no longer
    // shows a newcomer the way.
    for (const char* step : {"-X POST http://127.0.0.1:8443/api/v1/devices ", "jq -r '.slug", "/api/v1/devices/$slug",
                             "cmd/orvo/orvo discover $slug", "/api/v1/poller/health",
                             "/api/v1/query?q=", "\"version\":\"v3\"", "\"port\":"})
        EXPECT_NE(written.find(step), std::string::npos) << "the first session no longer has " << step << ":\n"
                                                         << written;

    // The device: the community and the SNMPv3 user the README writes.
    snmptest::Config cfg;
    cfg.Community = "public";
    cfg.Users = {{"monitor", "SHA", "auth-pass-phrase", "AES", "priv-pass-phrase"}};
    auto agent = snmptest::Snmpd::Start(Context::Background(), cfg);
    ASSERT_TRUE(agent) << agent.error().message();

    // scripts/run.sh's serve, on a free port; every device's agent is the
    // snmpd above, whatever its port.
    exectest::TempDir tmp("orvo-readme-");
    exectest::Proc serve({"serve", "--data-dir", tmp / "data", "--insecure-http", "--secret-key-file", tmp / "key",
                          "--listen", "127.0.0.1:0", "--trap-listen", "", "--poll-interval", "2s", "--snmp-port",
                          std::to_string((*agent)->Port())});
    ASSERT_TRUE(serve.WaitLine("msg=\"serving plain HTTP without authentication")) << serve.Out() << serve.Err();
    const std::string api = exectest::LogValue(serve.Out(), "msg=\"serving plain HTTP", "addr");
    ASSERT_FALSE(api.empty()) << serve.Out();

    // What the reader replaces, and where the test's orvo and serve are.
    std::string script = written;
    script = replaceAll(script, "http://127.0.0.1:8443", "http://" + api);
    script = replaceAll(script, "build/release/cmd/orvo/orvo", bin);
    script = replaceAll(script, "192.0.2.1", "127.0.0.1");
    script = replaceAll(script, "192.0.2.2", "127.0.0.1");
    const std::string path = tmp / "session.sh";
    std::ofstream(path) << "set -euo pipefail -x\n" << script;

    SubprocessOptions o;
    o.Path = "/bin/bash";
    o.Args = {path};
    for (char** e = environ; *e; e++) o.Env.emplace_back(*e);
    o.Dir = tmp.path();
    o.Name = "readme-session";
    exectest::Outcome run = exectest::RunToEnd(o);
    const std::string& out = run.out;
    EXPECT_EQ(run.status, 0) << "a command of the first session failed:\n" << out;
    for (const char* seen :
         {"\ncore-sw1-", "\nedge-fw1-", "is the name of device core-sw1-", "discovered core-sw1-", "orvo_pdus_total{"})
        EXPECT_NE(out.find(seen), std::string::npos) << "missing " << seen << " in:\n" << out;

    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << serve.Err();
}

// The README's section on the inventory database and migrate's usage name
// the same flags: every flag its migrate commands use is one that migrate
// lists, and every flag migrate lists is told of there.
TEST(Readme, MigrateFlagsAreTheCommandsOwn) {
    const char* bin = std::getenv("ORVO_BIN");
    const char* src = std::getenv("ORVO_SOURCE_DIR");
    if (!bin || !src) GTEST_SKIP() << "ORVO_BIN or ORVO_SOURCE_DIR is not set";
    auto readme = ReadFile(std::string(src) + "/README.md");
    ASSERT_TRUE(readme) << readme.error().message();
    const std::string title = "The inventory database", text = section(*readme, title);
    const std::string commands = replaceAll(sessionCommands(*readme, title), "\\\n", " ");
    exectest::Outcome help = exectest::orvo({"migrate", "-h"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> listed, used;
    std::istringstream usage(help.err);
    for (std::string line; std::getline(usage, line);)
        if (line.starts_with("  --")) listed.insert(line.substr(2));
    ASSERT_FALSE(listed.empty()) << help.err;
    std::istringstream in(commands);
    for (std::string line; std::getline(in, line);) {
        if (line.find("orvo migrate") == std::string::npos) continue;
        for (size_t at = 0; (at = line.find(" --", at)) != std::string::npos; at += 3) {
            size_t end = line.find_first_of(" =", at + 1);
            used.insert(line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
        }
    }
    ASSERT_FALSE(used.empty()) << "no migrate command in the section:\n" << commands;
    for (const auto& flag : used) EXPECT_TRUE(listed.count(flag)) << flag << " is not a flag of migrate";
    for (const auto& flag : listed)
        EXPECT_NE(text.find(flag), std::string::npos) << "the README does not tell of " << flag;
}

}  // namespace
}  // namespace orvo::cmd

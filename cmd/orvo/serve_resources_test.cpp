// A real serve whose machine takes its resources away: the inventory's
// files made unwritable or removed, a data folder on a disk too small.
#include <sys/wait.h>

#include <filesystem>

#include "api_e2e_fixture_test.h"
#include "base/hostfault_test.h"
#include "base/quote.h"
#include "run_helper_test.h"
#include "store/store.h"

namespace orvo::cmd {
namespace {

using apie2e::Answer;
using apie2e::njson;

// One serve on its own data folder (SQLite, the default inventory), with
// a simulated device to add and discover.
class resourceServe {
public:
    // Its folder in base (empty: the temporary folder).
    explicit resourceServe(std::string_view base = "") : tmp_("orvo-resources-", base) {}

    bool start(std::string& why) {
        if (!std::getenv("ORVO_BIN")) {
            why = "ORVO_BIN is not set";
            return false;
        }
        agent_ = apie2e::NewAgent("edge-1");
        if (!agent_) {
            why = "no simulated agent";
            return false;
        }
        proc_ = apie2e::StartServe({"serve", "--data-dir", data(), "--insecure-http", "--secret-key-file",
                                    tmp_.path() + "/secret.key", "--listen", "127.0.0.1:0", "--trap-listen", ""},
                                   log_, base_, why);
        return proc_ != nullptr;
    }
    ~resourceServe() {
        if (!proc_) return;
        proc_->Signal(SIGTERM);
        (void)proc_->Reap();
        const std::string log = apie2e::readFile(log_);
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }

    std::string data() const { return tmp_.path() + "/data"; }
    std::string inventory() const { return data() + "/inventory.db"; }
    std::string log() const { return apie2e::readFile(log_); }

    Answer call(const std::string& method, const std::string& path, const njson& body = nullptr) {
        return apie2e::Call(base_, method, path, {}, body.is_null() ? "" : body.dump());
    }
    // The three writes an operator makes: add (the first discovery
    // included), edit, discover.
    Answer addNetwork(const std::string& name) {
        return call("POST", "/api/v1/devices",
                    {{"name", name},
                     {"addresses", {agent_->ip}},
                     {"create_new", true},
                     {"snmp", {{"version", "v2c"}, {"community", agent_->community}, {"port", agent_->port}}}});
    }
    Answer addVM(const std::string& name) {
        return call("POST", "/api/v1/devices",
                    {{"name", name}, {"addresses", {apie2e::NextLoopback()}}, {"kind", "vm"}});
    }
    Answer edit(const std::string& slug, const std::string& site) {
        return call("PUT", "/api/v1/devices/" + slug, {{"site", site}});
    }
    Answer discover(const std::string& slug) { return call("POST", "/api/v1/devices/" + slug + "/discover"); }
    Answer resolve(int64_t review) {
        return call("POST", "/api/v1/identity-reviews/" + std::to_string(review) + "/resolve",
                    {{"action", "keep_both"}});
    }
    // Open identity reviews, written beside the serve as its discovery
    // writes them; their ids.
    std::vector<int64_t> openReviews(int n) {
        std::vector<int64_t> ids;
        auto st = store::Open(Context::Background(), "sqlite", inventory(), nullptr, nullptr);
        EXPECT_TRUE(st) << st.error().message();
        if (!st) return ids;
        for (int i = 0; i < n; i++) {
            auto r = (*st)->CreateIdentityReview(Context::Background(), std::nullopt, "hardware_replaced", "[]", "{}");
            EXPECT_TRUE(r) << r.error().message();
            if (r) ids.push_back(r->ID);
        }
        (void)(*st)->Close();
        return ids;
    }

private:
    exectest::TempDir tmp_;
    std::string log_ = tmp_.path() + "/serve.log";
    std::string base_;
    std::unique_ptr<apie2e::Agent> agent_;
    std::unique_ptr<Subprocess> proc_;
};

#define START_SERVE(s, ...)                                 \
    resourceServe s{__VA_ARGS__};                           \
    if (std::string why_; !s.start(why_)) {                 \
        if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << why_; \
        FAIL() << why_;                                     \
    }

// The inventory's WAL file unwritable for a while: add, edit, discover and
// a review's resolution answer 503 with the cause, and work again once it
// is writable, with no restart.
TEST(ServeResources, AnUnwritableInventoryAnswers503UntilItIsWritableAgain) {
    IMMUTABLE_BASE(base);
    START_SERVE(s, base);
    auto added = s.addNetwork("edge-1");
    ASSERT_EQ(added.status, 201) << added;
    const std::string slug = added.body["slug"];
    const auto reviews = s.openReviews(3);
    ASSERT_EQ(reviews.size(), 3u);

    ASSERT_EQ(testing::SetImmutable(s.inventory() + "-wal", true), "");
    struct clear {
        std::string path;
        ~clear() { (void)testing::SetImmutable(path, false); }
    } clearAtEnd{s.inventory() + "-wal"};
    auto unavailable = [](const Answer& a) {
        return a.status == 503 && (a.detail().starts_with("inventory unavailable: database I/O error: ") ||
                                   a.detail().starts_with("inventory unavailable: database is read-only: "));
    };
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        auto add = s.addNetwork("edge-" + std::to_string(round + 2));
        EXPECT_TRUE(unavailable(add)) << add;
        auto vm = s.addVM("vm-" + std::to_string(round));
        EXPECT_TRUE(unavailable(vm)) << vm;
        auto put = s.edit(slug, "lab-" + std::to_string(round));
        EXPECT_TRUE(unavailable(put)) << put;
        auto disc = s.discover(slug);
        EXPECT_TRUE(unavailable(disc)) << disc;
        auto res = s.resolve(reviews[size_t(round)]);
        EXPECT_TRUE(unavailable(res)) << res;
    }
    EXPECT_EQ(s.call("GET", "/api/v1/devices/" + slug).status, 200) << "reads go on";

    ASSERT_EQ(testing::SetImmutable(s.inventory() + "-wal", false), "");
    auto add = s.addVM("vm-after");
    EXPECT_EQ(add.status, 201) << add;
    auto put = s.edit(slug, "lab-after");
    EXPECT_EQ(put.status, 200) << put;
    auto disc = s.discover(slug);
    EXPECT_EQ(disc.status, 200) << disc;
    for (int64_t id : reviews) {
        auto res = s.resolve(id);
        EXPECT_EQ(res.status, 200) << res;
    }
    auto back = s.call("GET", "/api/v1/devices/" + slug);
    EXPECT_EQ(back.body["site"], "lab-after") << back;
}

// The data folder removed while serving: the inventory's open file is no
// longer the one at its path, and writes are refused with 503 naming it
// instead of being acknowledged into a file that a restart loses.
TEST(ServeResources, ARemovedDataFolderTakesNoWrites) {
    START_SERVE(s);
    auto added = s.addVM("vm-1");
    ASSERT_EQ(added.status, 201) << added;
    const std::string slug = added.body["slug"];

    std::filesystem::remove_all(s.data());
    const std::string detail = "inventory unavailable: database file is gone: \"" + s.inventory() +
                               "\" was removed or replaced while open (stat " + s.inventory() +
                               ": no such file or directory)";
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        auto add = s.addVM("vm-" + std::to_string(round + 2));
        EXPECT_EQ(add.status, 503) << add;
        EXPECT_EQ(add.detail(), detail);
        auto put = s.edit(slug, "lab");
        EXPECT_EQ(put.status, 503) << put;
        EXPECT_EQ(put.detail(), detail);
    }
    EXPECT_FALSE(std::filesystem::exists(s.inventory())) << "no new, empty inventory was made";
    EXPECT_NE(s.log().find("level=WARN msg=" + Quote(detail)), std::string::npos) << s.log();
}

// A data folder on a disk too small for the store executable: the start
// fails naming the full disk, not a checksum.
TEST(ServeResources, AFullDiskAtStartSaysSo) {
    if (!std::getenv("ORVO_BIN")) GTEST_SKIP() << "ORVO_BIN is not set";
    exectest::TempDir tmp("orvo-resources-");
    SMALL_FS(fs, tmp.path() + "/data", 4 << 20);
    auto r = exectest::orvo({"serve", "--data-dir", tmp.path() + "/data", "--insecure-http", "--secret-key-file",
                             tmp.path() + "/secret.key", "--listen", "127.0.0.1:0", "--trap-listen", ""});
    if (r.err.find("no embedded store binary") != std::string::npos) GTEST_SKIP() << "this build embeds no store";
    EXPECT_EQ(r.status, 1);
    const std::string head = "orvo serve: start metric stores: vmsup: write binary: write " + tmp.path() +
                             "/data/bin/.victoria-metrics-prod-";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_NE(r.err.find(": no space left on device\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("checksum"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvo::cmd

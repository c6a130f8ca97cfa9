/*
 * Runs Load against real files in a temporary directory and calls ParseDuration directly. The
 * fixture's write() puts one config.yaml in place, and each table row names the expected fields or
 * the expected message. The Load tests compare messages whole, apart from yaml-cpp's own syntax
 * errors, so rewording one in config.cpp means changing it here. The zone rows need Europe/Berlin
 * in the machine's zone database.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/oserror.h"
#include "base/tempdir_test.h"

namespace orvo::config {
namespace {

constexpr orvo::Duration kDay = std::chrono::hours(24);

class LoadTest : public ::testing::Test {
protected:
    // Truncates what the previous row wrote. The temporary stream is destroyed at the end of the
    // statement, which flushes and closes the file before Load opens it.
    void write(const std::string& yaml) { std::ofstream(dir_ + "/config.yaml", std::ios::trunc) << yaml; }
    // Must stay above dir_, which is initialised from it; members are built in the order of their
    // declaration. googletest makes a new fixture for each test, so no file carries over from one
    // test to the next.
    testing::TempDir tmp_{"orvo-config-"};
    const std::string dir_ = tmp_.path();
};

// write() is not called, so dir_ holds no config.yaml and Load returns before decoding.
TEST_F(LoadTest, NoFileGivesTheDefaultsUnvalidated) {
    auto c = Load(dir_);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Retention.Hot.D(), 30 * kDay);
    EXPECT_EQ(c->Retention.FiveMinute.D(), 120 * kDay);
    EXPECT_EQ(c->Retention.Long.D(), 730 * kDay);
    EXPECT_EQ(c->Timezone, "UTC");
}

TEST_F(LoadTest, FilesThatLoad) {
    // Each row lists all four settings, so a key that disturbs another one shows up. The bounds
    // are inclusive: 24h and 10y, which is 3650 days, both load. 2880h is 120 days, equal to the
    // default.
    struct Case {
        const char* name;
        const char* yaml;
        orvo::Duration hot, five, lng;
        const char* tz;
    } cases[] = {
        {"empty", "", 30 * kDay, 120 * kDay, 730 * kDay, "UTC"},
        {"comments only", "# nothing here\n", 30 * kDay, 120 * kDay, 730 * kDay, "UTC"},
        {"hot only", "retention:\n  hot: 7d\n", 7 * kDay, 120 * kDay, 730 * kDay, "UTC"},
        {"hot 24h", "retention: {hot: 24h}\n", kDay, 120 * kDay, 730 * kDay, "UTC"},
        {"hot 1d", "retention: {hot: 1d}\n", kDay, 120 * kDay, 730 * kDay, "UTC"},
        {"long 10y", "retention: {long: 10y}\n", 30 * kDay, 120 * kDay, 3650 * kDay, "UTC"},
        {"long 3650d", "retention: {long: 3650d}\n", 30 * kDay, 120 * kDay, 3650 * kDay, "UTC"},
        {"long null is zero and allowed", "retention:\n  long:\n", 30 * kDay, 120 * kDay, {}, "UTC"},
        {"general text", "retention: {hot: 36h30m, fiveminute: 2880h}\n", std::chrono::minutes(36 * 60 + 30),
         120 * kDay, 730 * kDay, "UTC"},
        {"unknown keys ignored", "colour: blue\nretention: {hot: 2d, weekly: 9y, nested: {a: 1}}\nextra: [1, 2]\n",
         2 * kDay, 120 * kDay, 730 * kDay, "UTC"},
        {"null retention keeps defaults", "retention:\n", 30 * kDay, 120 * kDay, 730 * kDay, "UTC"},
        {"zone", "timezone: Europe/Berlin\n", 30 * kDay, 120 * kDay, 730 * kDay, "Europe/Berlin"},
        {"local zone", "timezone: Local\n", 30 * kDay, 120 * kDay, 730 * kDay, "Local"},
        {"empty zone is UTC", "timezone: \"\"\n", 30 * kDay, 120 * kDay, 730 * kDay, ""},
    };
    for (const auto& c : cases) {
        write(c.yaml);
        auto got = Load(dir_);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(got->Retention.Hot.D(), c.hot) << c.name;
        EXPECT_EQ(got->Retention.FiveMinute.D(), c.five) << c.name;
        EXPECT_EQ(got->Retention.Long.D(), c.lng) << c.name;
        EXPECT_EQ(got->Timezone, c.tz) << c.name;
    }
}

TEST_F(LoadTest, FilesThatFail) {
    struct Case {
        const char* name;
        const char* yaml;
        // The prefix tells which stage failed: decoding errors start with "config.yaml:", those of
        // Validate with the setting's name. Limits are probed one step outside, with 3651 days
        // against 3650 and 106752 against a largest count of 106751.
        const char* want;
    } cases[] = {
        {"hot 12h", "retention: {hot: 12h}\n", "retention.hot must be at least 1d"},
        {"long 3651d", "retention: {long: 3651d}\n", "retention.long must be at most 10y"},
        {"hot beyond fiveminute", "retention: {hot: 200d}\n", "retention.fiveminute must be at least retention.hot"},
        {"null hot", "retention:\n  hot: ~\n", "retention.hot must be at least 1d"},
        {"null fiveminute", "retention:\n  fiveminute:\n", "retention.fiveminute must be at least retention.hot"},
        {"unknown zone", "timezone: Mars/Base\n", "timezone: unknown time zone Mars/Base"},
        {"zone directory", "timezone: Europe\n", "timezone: unknown time zone Europe"},
        {"zone outside the database", "timezone: ../../../etc/passwd\n",
         "timezone: invalid time zone name \"../../../etc/passwd\""},
        {"absolute zone path", "timezone: /etc/localtime\n", "timezone: invalid time zone name \"/etc/localtime\""},
        {"no unit", "retention: {hot: 30}\n", "config.yaml: time: missing unit in duration \"30\""},
        {"bad day count", "retention: {hot: xd}\n", "config.yaml: bad duration \"xd\""},
        {"fractional days", "retention: {hot: 1.5d}\n",
         "config.yaml: bad duration \"1.5d\": fractional days or years are not allowed"},
        {"fractional years", "retention: {long: 0.5y}\n",
         "config.yaml: bad duration \"0.5y\": fractional days or years are not allowed"},
        {"junk before suffix", "retention: {hot: 7xd}\n", "config.yaml: bad duration \"7xd\""},
        {"years overflow", "retention: {long: 300y}\n", "config.yaml: bad duration \"300y\": out of range"},
        {"days overflow", "retention: {long: 106752d}\n", "config.yaml: bad duration \"106752d\": out of range"},
        {"list for a duration", "retention:\n  hot: [1d]\n", "config.yaml: line 2: retention.hot must be a duration"},
        {"scalar retention", "retention: 30d\n", "config.yaml: line 1: retention must be a mapping"},
        {"not a mapping", "- a\n- b\n", "config.yaml: line 1: want a mapping of settings"},
        {"repeated key", "retention:\n  hot: 2d\n  hot: 3d\n",
         "config.yaml: line 3: mapping key \"hot\" already defined at line 2"},
    };
    for (const auto& c : cases) {
        write(c.yaml);
        auto got = Load(dir_);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.want) << c.name;
    }

    // The list is never closed, so yaml-cpp throws while parsing. Its line and wording are not
    // pinned: rfind with position 0 only tests the start of the message.
    write("retention: {hot: [1d\n");
    auto broken = Load(dir_);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("config.yaml: yaml: line ", 0), 0u) << broken.error().message();
}

TEST_F(LoadTest, OnlyARegularFileIsRead) {
    // A FIFO would hold the start in open(), deaf to SIGTERM.
    const std::string p = dir_ + "/config.yaml";
    std::function<void()> makers[] = {
        [&] { std::filesystem::create_directory(p); },
        [&] { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
    };
    for (auto& make : makers) {
        // Clears what the previous maker left; mkfifo would fail on the directory still in place.
        std::filesystem::remove_all(p);
        make();
        auto got = Load(dir_);
        ASSERT_FALSE(got);
        // A read error comes through Load unchanged, with the path and no "config.yaml:" prefix.
        EXPECT_EQ(got.error().message(), "open " + p + ": not a regular file");
    }
}

TEST(ParseDuration, DaysYearsAndTheGeneralForm) {
    // 106751d and 292y are the largest counts that fit 64-bit nanoseconds. "1.5h" passes since
    // only counts of days and years must be whole.
    struct Case {
        const char* text;
        orvo::Duration want;
    } cases[] = {
        {"45d", 45 * kDay},
        {"2y", 730 * kDay},
        {"-1d", -kDay},
        {"+3d", 3 * kDay},
        {"0y", {}},
        {"720h", std::chrono::hours(720)},
        {"1h30m", std::chrono::minutes(90)},
        {"1.5h", std::chrono::minutes(90)},
        {"106751d", 106751 * kDay},
        {"292y", 292 * 365 * kDay},
    };
    for (const auto& c : cases) {
        auto got = ParseDuration(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // "d", "y" and "" go to the general parser. The others fail in the count: "--1d" loses one
    // sign only, "1e3d" leaves "e3" after its digits, and "1.d" has no digit after the point, so
    // it gets the plain message.
    for (const char* bad : {"d", "y", "", "1.d", "--1d", "1e3d", "d1d"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace orvo::config

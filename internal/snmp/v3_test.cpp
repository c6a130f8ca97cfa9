/*
 * Checks the name parsers and the engine cache through their public calls. The parser tests walk
 * tables of spellings: accepted ones must give the protocol listed beside them, rejected ones an
 * exact error text. Both cache tests build an EngineCache of their own instead of using the
 * process-wide one, so no entry passes between tests. One follows keys through replacement and
 * removal in a single thread; the other has threads store and delete the same keys while looking
 * for mixed entries.
 */
#include "snmp/v3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/thread.h"

namespace orvo::snmp {
namespace {

TEST(ParseAuthProto, NamesInAnyCase) {
    struct Case {
        std::string name;
        AuthProtocol want;
    } cases[] = {
        {"", AuthProtocol::SHA256},
        {"md5", AuthProtocol::MD5},
        {"MD5", AuthProtocol::MD5},
        {"sha", AuthProtocol::SHA},
        {"SHA1", AuthProtocol::SHA},
        {"sha-1", AuthProtocol::SHA},
        {"SHA224", AuthProtocol::SHA224},
        {"sha-224", AuthProtocol::SHA224},
        {"sha-256", AuthProtocol::SHA256},
        {"SHA256", AuthProtocol::SHA256},
        {"Sha384", AuthProtocol::SHA384},
        {"SHA-384", AuthProtocol::SHA384},
        {"sha512", AuthProtocol::SHA512},
        {"SHA-512", AuthProtocol::SHA512},
        // Unicode upper-casing turns the long s into S.
        {"\xC5\xBF"
         "ha",
         AuthProtocol::SHA},
    };
    for (const auto& c : cases) {
        auto p = ParseAuthProto(c.name);
        ASSERT_TRUE(p) << c.name << ": " << p.error().message();
        EXPECT_EQ(*p, c.want) << c.name;
    }
}

// The lookup uses an upper-cased copy, but the message quotes the caller's string, so "sha-2"
// stays in lower case and the space in " SHA" is kept. The bytes C3 81 are one non-ASCII rune,
// which upper turns into a byte no table name holds.
TEST(ParseAuthProto, UnknownNamesQuotedAsGiven) {
    struct Case {
        std::string name, text;
    } cases[] = {
        {"SHA2", R"(snmp: unknown auth protocol "SHA2")"},      {"sha-2", R"(snmp: unknown auth protocol "sha-2")"},
        {"none", R"(snmp: unknown auth protocol "none")"},      {" SHA", R"(snmp: unknown auth protocol " SHA")"},
        {"SH\xC3\x81", R"(snmp: unknown auth protocol "SHÁ")"},
    };
    for (const auto& c : cases) {
        auto p = ParseAuthProto(c.name);
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error().message(), c.text);
    }
}

TEST(ParsePrivProto, NamesInAnyCase) {
    struct Case {
        std::string name;
        PrivProtocol want;
    } cases[] = {
        {"", PrivProtocol::AES},          {"aes", PrivProtocol::AES},         {"AES128", PrivProtocol::AES},
        {"AES-128", PrivProtocol::AES},   {"des", PrivProtocol::DES},         {"aes192", PrivProtocol::AES192},
        {"AES256", PrivProtocol::AES256}, {"aes192c", PrivProtocol::AES192C}, {"AES256C", PrivProtocol::AES256C},
    };
    for (const auto& c : cases) {
        auto p = ParsePrivProto(c.name);
        ASSERT_TRUE(p) << c.name << ": " << p.error().message();
        EXPECT_EQ(*p, c.want) << c.name;
    }
}

TEST(ParsePrivProto, UnknownNamesQuotedAsGiven) {
    // Upper-casing leaves hyphens alone, and of the AES names only AES-128 is listed with one:
    // "aes-256" fails although "AES256" parses.
    for (std::string name : {"aes-256", "AES-192", "3DES", "AES-256-C", "aes 128"}) {
        auto p = ParsePrivProto(name);
        ASSERT_FALSE(p) << name;
        EXPECT_EQ(p.error().message(), "snmp: unknown privacy protocol \"" + name + "\"");
    }
}

TEST(EngineCache, StoresReplacesAndForgetsPerKey) {
    EngineCache c;
    EXPECT_FALSE(c.Load("192.0.2.1:161"));
    c.Store("192.0.2.1:161", {"e1", 3, 100, Time::FromUnix(10)});
    c.Store("[2001:db8::1]:161", {"e2", 1, 5, Time::FromUnix(20)});
    auto a = c.Load("192.0.2.1:161");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "e1");
    EXPECT_EQ(a->boots, 3u);
    EXPECT_EQ(a->time, 100u);
    EXPECT_EQ(a->at, Time::FromUnix(10));

    c.Store("192.0.2.1:161", {"e1", 4, 7, Time::FromUnix(30)});
    EXPECT_EQ(c.Load("192.0.2.1:161")->boots, 4u);
    c.Delete("192.0.2.1:161");
    EXPECT_FALSE(c.Load("192.0.2.1:161"));
    EXPECT_EQ(c.Load("[2001:db8::1]:161")->id, "e2");
    c.Delete("192.0.2.9:161");  // absent: nothing happens
    // Storing after a Delete inserts afresh, where the second Store above replaced a present
    // entry.
    c.Store("192.0.2.1:161", {"e3", 1, 1, Time::FromUnix(40)});
    EXPECT_EQ(c.Load("192.0.2.1:161")->id, "e3");
}

// Each Store derives id, boots and time from one number, so an entry mixed from two writes would
// disagree with itself. Thread 1 at i = 5 stores 100005 in all three fields.
TEST(EngineCache, ConcurrentSessionsNeverSeeATornEntry) {
    EngineCache c;
    std::atomic<bool> bad{false};
    std::vector<Thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back("cache", [&c, &bad, t] {
            for (int i = 0; i < 2000; i++) {
                // Only 50 keys serve all eight threads, which makes them collide.
                std::string key = "10.0.0." + std::to_string(i % 50) + ":161";
                uint32_t v = static_cast<uint32_t>(t * 100000 + i);
                if (i % 7 == 3) {
                    c.Delete(key);
                } else {
                    c.Store(key, {std::to_string(v), v, v, Time::FromUnix(v)});
                }
                // The entry may be another thread's or already deleted, so it is compared with
                // itself, not with v, and absence is fine.
                if (auto st = c.Load(key)) {
                    if (st->id != std::to_string(st->boots) || st->boots != st->time) bad = true;
                }
            }
        });
    }
    for (auto& th : threads) th.Join();
    EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace orvo::snmp

/*
 * Tests New and Valid against fixed times and texts. The tests draw on the same process-wide
 * generator, so the entropy part is unpredictable and they compare the ten time characters, the
 * order and the uniqueness of the results. Equal times make New extend its previous value, which
 * the threaded test relies on.
 */
#include "ulid/ulid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/thread.h"

namespace orvo::ulid {
namespace {

TEST(ULID, TimePartEncodesMillisecondsAndTextIsLowerCase) {
    // The extra 999999 ns stay below one millisecond and must not show in the text.
    Time t = Time::FromUnixNano(int64_t{1469918176385} * 1000000 + 999999);
    std::string id = New(t);
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.substr(0, 10), "01aryz6s41");
    for (char c : id) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << id;
    EXPECT_TRUE(Valid(id));

    EXPECT_EQ(New(Time::FromUnixNano(0)).substr(0, 10), "0000000000");
    // The largest nanosecond count is about 9.2e12 ms, well under 2^48 (about 2.8e14), so New
    // accepts it.
    EXPECT_EQ(New(Time::FromUnixNano(INT64_MAX)).substr(0, 10), "08cdxx0pqp");
}

TEST(ULID, OneMillisecondSortsInCreationOrderAcrossThreads) {
    // One shared t sends the 2000 calls to the same millisecond, so all but the first take the
    // increment path.
    const Time t = Time::FromUnix(1790000000, 123000000);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<std::string>> made(kThreads);
    {
        std::vector<Thread> ths;
        for (int i = 0; i < kThreads; i++)
            ths.emplace_back("ulid", [&, i] {
                for (int k = 0; k < kEach; k++) made[i].push_back(New(t));
            });
        for (auto& th : ths) th.Join();
    }
    std::vector<std::string> all;
    for (const auto& m : made) {
        // Each thread saw its own ULIDs strictly increase...
        for (size_t k = 1; k < m.size(); k++) ASSERT_LT(m[k - 1], m[k]);
        all.insert(all.end(), m.begin(), m.end());
    }
    // ...and no two threads ever got the same one.
    std::sort(all.begin(), all.end());
    // After sorting, equal texts would be neighbours.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    for (const auto& id : all) EXPECT_EQ(id.substr(0, 10), all.front().substr(0, 10));

    // A later millisecond starts over with fresh entropy and still sorts after.
    std::string later = New(t.Add(std::chrono::milliseconds(1)));
    // The time characters come first, so they decide the comparison whatever the entropy.
    EXPECT_GT(later, all.back());
}

TEST(ULID, Valid) {
    const std::string made = New(Time::FromUnix(1790000000));
    std::string upper = made;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = made;
    // Position 20 may hold a digit, which toupper leaves alone; the text is valid either way.
    mixed[20] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[20])));
    struct Case {
        std::string s;
        bool want;
    } cases[] = {
        {made, true},
        {upper, true},
        {mixed, true},
        {"01ARYZ6S41TSV4RRFFQ69G5FAV", true},
        {"7zzzzzzzzzzzzzzzzzzzzzzzzz", true},
        {"8zzzzzzzzzzzzzzzzzzzzzzzzz", false},  // beyond 128 bits
        {"z0000000000000000000000000", false},
        {std::string(25, '0'), false},
        {std::string(27, '0'), false},
        {"", false},
        {"01aryz6s41tsv4rrffq69g5fai", false},
        {"01aryz6s41tsv4rrffq69g5fal", false},
        {"01ARYZ6S41TSV4RRFFQ69G5FAO", false},
        {"01ARYZ6S41TSV4RRFFQ69G5FAU", false},
        {"01aryz6s41tsv4rrffq69g5fa-", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Valid(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace orvo::ulid

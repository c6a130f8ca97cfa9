/*
 * Checks the schedule's arithmetic and the per-device failure and reachability states by direct
 * calls, with no poller, event loop or clock running. Times are fixed values passed in, so each
 * expectation can be worked out by hand. The state tests feed outcomes one at a time into a single
 * object, because each result depends on the run of outcomes before it.
 */
#include <gtest/gtest.h>

#include "poller/internal.h"

namespace orvo::poller {
namespace {

TEST(Schedule, OffsetSpreadsDevicesWithinTheBase) {
    EXPECT_EQ(offset("abc", 60 * kSecond), Duration(30148433931));
    EXPECT_EQ(offset("abc", 15 * kSecond), Duration(9954433931));
    for (const char* slug : {"", "core-1", "core-2", "a-very-long-device-slug"}) {
        for (Duration base : {2 * kMillisecond, 30 * kSecond, 5 * kMinute}) {
            Duration o = offset(slug, base);
            EXPECT_GE(o, kMillisecond);
            EXPECT_LT(o, base);
        }
    }
    // At 1 ms the span left for the modulo is zero, so offset must return before dividing by it.
    EXPECT_EQ(offset("abc", kMillisecond), kMillisecond);
    EXPECT_EQ(offset("abc", Duration(0)), kMillisecond);
}

// For 185 s, the first slot is 60 s and the 125 s behind it skip two whole intervals to 180 s;
// that is still not after now, so one more step gives 240 s.
TEST(Schedule, AdvanceKeepsThePhase) {
    const Time t0 = Time::FromUnix(1000);
    struct tc {
        Duration nowAfter;
        Duration want;
    } cases[] = {
        {Duration(0), 60 * kSecond},     // on time
        {59 * kSecond, 60 * kSecond},    // before the next slot
        {60 * kSecond, 120 * kSecond},   // exactly at a slot: strictly after
        {185 * kSecond, 240 * kSecond},  // slots missed are skipped
        {-10 * kSecond, 60 * kSecond},   // now before next
    };
    for (const auto& c : cases)
        EXPECT_EQ(advance(t0, t0.Add(c.nowAfter), 60 * kSecond), t0.Add(c.want)) << FormatDuration(c.nowAfter);
    EXPECT_EQ(advance(t0, t0.Add(10 * kMillisecond), Duration(0)), t0.Add(11 * kMillisecond));
}

TEST(Schedule, FailuresRaiseTheMultiplierToItsCap) {
    devState s;
    std::vector<int> mults;
    for (int i = 0; i < 7; i++) {
        s.failure(false, New("snmp: timeout"), 60 * kSecond);
        mults.push_back(s.mult);
    }
    // The third failure in a row starts the doubling: 2, 4, 8, then 16 cut to 10, as ten 60 s
    // intervals fill the 10 min cap.
    EXPECT_EQ(mults, (std::vector<int>{1, 1, 2, 4, 8, 10, 10}));
    EXPECT_EQ(s.state, "degraded");
    EXPECT_EQ(s.lastErr, "snmp: timeout");
    EXPECT_EQ(s.consecMissed, 0);
    EXPECT_EQ(s.interval(60 * kSecond), 10 * kMinute);
    EXPECT_EQ(s.interval(5 * kMinute), 10 * kMinute);
    // A base already above the cap is never shortened to it.
    EXPECT_EQ(s.interval(15 * kMinute), 15 * kMinute);

    devState m;
    for (int i = 0; i < 3; i++) m.failure(true, Error(), 5 * kMinute);
    EXPECT_EQ(m.consecMissed, 3);
    EXPECT_EQ(m.mult, 2);  // the cap of a 5 min group
    m.failure(true, Error(), 5 * kMinute);
    EXPECT_EQ(m.mult, 2);
    // A 15 min group has no room to stretch, yet it still turns degraded.
    devState q;
    for (int i = 0; i < 3; i++) q.failure(false, Error(), 15 * kMinute);
    EXPECT_EQ(q.mult, 1);
    EXPECT_EQ(q.state, "degraded");
    EXPECT_EQ(maxMult(Duration(0)), 1);
}

TEST(Schedule, ICMPReachability) {
    struct step {
        bool ok;
        bool known, up;
    };
    // A first answer means up at once, but a device found down needs two answers in a row; an
    // answer between failures restarts the count of three.
    std::vector<std::vector<step>> runs = {
        {{true, true, true}},
        {{false, false, false}, {false, false, false}, {false, true, false}},
        {{false, false, false}, {false, false, false}, {false, true, false}, {true, true, false}, {true, true, true}},
        {{true, true, true},
         {false, true, true},
         {false, true, true},
         {true, true, true},
         {false, true, true},
         {false, true, true},
         {false, true, false}},
    };
    for (size_t r = 0; r < runs.size(); r++) {
        icmpState s;
        for (size_t i = 0; i < runs[r].size(); i++) {
            s.observe(runs[r][i].ok);
            EXPECT_EQ(s.known, runs[r][i].known) << "run " << r << " step " << i;
            EXPECT_EQ(s.up, runs[r][i].up) << "run " << r << " step " << i;
        }
    }
}

}  // namespace
}  // namespace orvo::poller

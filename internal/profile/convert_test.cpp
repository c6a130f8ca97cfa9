/*
 * Checks Convert() in two ways: a table of varbind and metric pairs with the expected value or
 * reason, and a count of heap allocations during the call. For the count, the program's global
 * operator new and delete are replaced, and the new one adds to a thread-local counter while a
 * thread-local switch is on. The switch is turned on only around the code being measured, since
 * the test library may allocate too.
 */
#include "profile/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {
// Counts the allocations of the current thread while switched on.
thread_local bool gCounting = false;
thread_local int gAllocations = 0;
}  // namespace

// Replaces the allocation function for the whole test program, so it has to keep the standard
// contract: a non-null pointer or std::bad_alloc.
void* operator new(std::size_t n) {
    if (gCounting) gAllocations++;
    // malloc(0) may return null, which would look like a failure, so a size of 0 asks for one
    // byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Must pair with the malloc above; the sized form below is needed as well, as the compiler may
// call either.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvo::profile {
namespace {

snmp::Varbind vb(uint8_t type, snmp::Value v) { return snmp::Varbind{"1.3.6.1.2.1.1.3.0", type, std::move(v)}; }

// The defaults give a metric with no not-available values and, as a scale of 0 means none, no
// scaling.
Metric metric(const char* type, const char* unit = "count", std::vector<double> na = {}, double scale = 0) {
    Metric m;
    m.Name = "m";
    m.Type = type;
    m.Unit = unit;
    m.NotAvailable = std::move(na);
    m.Scale = scale;
    return m;
}

TEST(Convert, ValuesAndReasons) {
    struct Case {
        const char* what;
        snmp::Varbind vb;
        Metric m;
        double value;  // when the reason is empty
        std::string_view reason;
    };
    // Where several rules apply, the rows fix their order. "not available before scale" has raw
    // 10, scale 0.1 and the list {1}: the result is 1, yet it passes, since the list is compared
    // with 10.
    const Case cases[] = {
        {"exception before text", vb(snmp::kNoSuchInstance, {}), metric("text", "text"), 0, "exception"},
        {"noSuchObject", vb(snmp::kNoSuchObject, {}), metric("gauge"), 0, "exception"},
        {"endOfMibView", vb(snmp::kEndOfMibView, {}), metric("counter64"), 0, "exception"},
        {"text metric", vb(snmp::kOctetString, std::string("eth0")), metric("text", "text"), 0, "text"},
        {"unverified metric", vb(snmp::kInteger, int64_t(3)), metric("unverified"), 0, "unverified"},

        {"gauge from INTEGER", vb(snmp::kInteger, int64_t(-40)), metric("gauge"), -40, ""},
        {"gauge from Gauge32", vb(snmp::kGauge32, uint32_t(4294967295u)), metric("gauge"), 4294967295.0, ""},
        {"gauge from Uinteger32", vb(snmp::kUinteger32, uint32_t(7)), metric("gauge"), 7, ""},
        {"TimeTicks in seconds", vb(snmp::kTimeTicks, uint32_t(12345)), metric("gauge", "seconds"), 123.45, ""},
        {"TimeTicks for a count", vb(snmp::kTimeTicks, uint32_t(12345)), metric("gauge", "count"), 0, "type_mismatch"},
        {"status from INTEGER", vb(snmp::kInteger, int64_t(2)), metric("status", "enum"), 2, ""},
        {"status from Gauge32", vb(snmp::kGauge32, uint32_t(2)), metric("status", "enum"), 0, "type_mismatch"},
        {"counter32 raw", vb(snmp::kCounter32, uint32_t(4000000000u)), metric("counter32"), 4000000000.0, ""},
        {"counter32 from Counter64", vb(snmp::kCounter64, uint64_t(1)), metric("counter32"), 0, "type_mismatch"},
        {"counter64 raw", vb(snmp::kCounter64, uint64_t(18446744073709551615ull)), metric("counter64"),
         18446744073709551615.0, ""},
        {"counter64 from Counter32", vb(snmp::kCounter32, uint32_t(1)), metric("counter64"), 0, "type_mismatch"},
        {"gauge from OCTET STRING", vb(snmp::kOctetString, std::string("12")), metric("gauge"), 0, "type_mismatch"},
        {"gauge from Counter32", vb(snmp::kCounter32, uint32_t(1)), metric("gauge"), 0, "type_mismatch"},
        {"INTEGER tag without a number", vb(snmp::kInteger, std::string("x")), metric("gauge"), 0, "type_mismatch"},
        {"Gauge32 tag holding a double", vb(snmp::kGauge32, 1.5), metric("gauge"), 0, "type_mismatch"},

        {"not available", vb(snmp::kInteger, int64_t(255)), metric("gauge", "celsius", {255}), 0, "not_available"},
        {"not available, most negative", vb(snmp::kInteger, int64_t(-2147483648)),
         metric("gauge", "dbm", {-2147483648.0}, 0.01), 0, "not_available"},
        {"not available is one of several", vb(snmp::kInteger, int64_t(-2)), metric("gauge", "count", {-1, -2, -3}), 0,
         "not_available"},
        {"other values pass", vb(snmp::kInteger, int64_t(254)), metric("gauge", "celsius", {255}), 254, ""},
        {"not available compares the raw ticks", vb(snmp::kTimeTicks, uint32_t(100)), metric("gauge", "seconds", {1}),
         1, ""},
        {"raw ticks not available", vb(snmp::kTimeTicks, uint32_t(100)), metric("gauge", "seconds", {100}), 0,
         "not_available"},
        {"not available before scale", vb(snmp::kInteger, int64_t(10)), metric("gauge", "volts", {1}, 0.1), 1, ""},
        {"scale", vb(snmp::kInteger, int64_t(253)), metric("gauge", "celsius", {}, 0.1), 25.3, ""},
        {"scale after the TimeTicks division", vb(snmp::kTimeTicks, uint32_t(500)), metric("gauge", "seconds", {}, 2),
         10, ""},
        {"kilobytes", vb(snmp::kInteger, int64_t(2048)), metric("gauge", "bytes", {}, 1024), 2097152, ""},
    };
    for (const auto& c : cases) {
        Converted got = Convert(c.vb, c.m);
        EXPECT_EQ(got.reason, c.reason) << c.what;
        EXPECT_EQ(got.ok, c.reason.empty()) << c.what;
        // A refused conversion must leave value at 0, whatever the row holds.
        EXPECT_DOUBLE_EQ(got.value, c.reason.empty() ? c.value : 0) << c.what;
    }
}

TEST(Convert, AllocatesNothing) {
    // Takes the longest path: 12345 matches none of the three values, is divided by 100 and
    // multiplied by 0.5.
    Metric m = metric("gauge", "seconds", {1, 2, 3}, 0.5);
    snmp::Varbind ticks = vb(snmp::kTimeTicks, uint32_t(12345));
    // Long enough to live on the heap, so a copy of the varbind inside Convert() would be counted.
    // It is built before counting starts.
    snmp::Varbind text = vb(snmp::kOctetString, std::string(100, 'x'));
    // The counter sees allocations at all.
    gCounting = true;
    std::string probe(100, 'y');
    gCounting = false;
    // Exactly one allocation shows that the replaced operator new is in use; without this check
    // the zero below would mean nothing.
    ASSERT_EQ(gAllocations, 1);
    gAllocations = 0;

    gCounting = true;
    Converted a = Convert(ticks, m);
    Converted b = Convert(text, m);
    // Off before the checks, which may allocate themselves.
    gCounting = false;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(b.reason, "type_mismatch");
    EXPECT_EQ(gAllocations, 0);
}

}  // namespace
}  // namespace orvo::profile

/*
 * Pins the exact text WriteSnmprec produces and checks that simagent::ParseRecording turns it back
 * into equal records. Hand-made records cover the single forms line by line, while the recording
 * built by Generic is checked by round trip alone. The last test covers failure, from a record
 * with an unsupported type and from a stream that refuses output.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fixturegen/fixturegen.h"

namespace orvo::fixturegen {
namespace {

using simagent::NewRecording;
using simagent::Octets;
using simagent::Record;
namespace tag = simagent;

// Takes the records by value so they can be moved into the recording while the caller keeps its
// own list to compare with.
std::string write(std::vector<Record> recs) {
    std::ostringstream out;
    Error err = WriteSnmprec(out, *NewRecording(std::move(recs)));
    EXPECT_FALSE(err) << err.message();
    return out.str();
}

TEST(WriteSnmprec, WritesEachFormAndReadsBack) {
    // Byte strings that hold a zero get an explicit length, since a plain literal would end at the
    // zero and lose the rest.
    std::vector<Record> recs = {
        {"1.3.6.1.1", tag::kTagOctetString, Octets{"plain text"}, {}},
        {"1.3.6.1.2", tag::kTagOctetString, Octets{" lead"}, {}},
        {"1.3.6.1.3", tag::kTagOctetString, Octets{"trail "}, {}},
        {"1.3.6.1.4", tag::kTagOctetString, Octets{"a|b"}, {}},
        {"1.3.6.1.5", tag::kTagOctetString, Octets{std::string("\x00\x7f\xff", 3)}, {}},
        {"1.3.6.1.6", tag::kTagOctetString, Octets{""}, {}},
        {"1.3.6.1.7", tag::kTagOpaque, Octets{"AB"}, {}},
        {"1.3.6.1.8", tag::kTagIpAddress, Octets{std::string("\xc0\x00\x02\x01", 4)}, {}},
        {"1.3.6.1.9", tag::kTagIpAddress, std::string("10.1.2.3"), {}},
        {"1.3.6.1.10", tag::kTagNull, {}, {}},
        {"1.3.6.1.11", tag::kTagOID, std::string("1.3.6.1.4.1.8072"), {}},
        {"1.3.6.1.12", tag::kTagInteger, int64_t(-42), {}},
        {"1.3.6.1.13", tag::kTagCounter32, uint32_t(4294967295u), {}},
        {"1.3.6.1.14", tag::kTagCounter64, uint64_t(18446744073709551615ull), {}},
        {"1.3.6.1.15", tag::kTagCounter32, {}, simagent::Dynamic{0.5, 7, 0, 90s}},
        {"1.3.6.1.16", tag::kTagCounter64, {}, simagent::Dynamic{1000000, 0, 1000, 1500ms}},
        {"1.3.6.1.17", tag::kTagGauge32, {}, simagent::Dynamic{1e-7, 0, 0, -5s}},
    };
    std::string text = write(recs);
    // Octets with an outer space, a bar or unprintable bytes go out in hex, marked by x after the
    // tag: " lead" becomes 206c656164. Rates avoid exponents, so 1e-7 is 0.0000001, and a zero
    // wrap or negative reset is left out.
    EXPECT_EQ(text,
              "1.3.6.1.1|4|plain text\n"
              "1.3.6.1.2|4x|206c656164\n"
              "1.3.6.1.3|4x|747261696c20\n"
              "1.3.6.1.4|4x|617c62\n"
              "1.3.6.1.5|4x|007fff\n"
              "1.3.6.1.6|4|\n"
              "1.3.6.1.7|68x|4142\n"
              "1.3.6.1.8|64x|c0000201\n"
              "1.3.6.1.9|64|10.1.2.3\n"
              "1.3.6.1.10|5|\n"
              "1.3.6.1.11|6|1.3.6.1.4.1.8072\n"
              "1.3.6.1.12|2|-42\n"
              "1.3.6.1.13|65|4294967295\n"
              "1.3.6.1.14|70|18446744073709551615\n"
              "1.3.6.1.15|65:numeric|rate=0.5,initial=7,reset_at=90\n"
              "1.3.6.1.16|70:numeric|rate=1000000,initial=0,wrap=1000,reset_at=1.5\n"
              "1.3.6.1.17|66:numeric|rate=0.0000001,initial=0\n");
    auto back = simagent::ParseRecording(text);
    ASSERT_TRUE(back) << back.error().message();
    // Must stop the test on a mismatch, because the loop below indexes the parsed records by the
    // input's length.
    ASSERT_EQ((*back)->Len(), recs.size());
    for (size_t i = 0; i < recs.size(); i++) {
        const Record& got = (*back)->Records()[i];
        Record want = recs[i];
        // Read back, an IpAddress is always its dotted quad; a reset that
        // never comes reads back as none.
        if (want.OID == "1.3.6.1.8") want.V = std::string("192.0.2.1");
        if (want.Dyn && want.Dyn->ResetAt < 0s) want.Dyn->ResetAt = 0s;
        EXPECT_EQ(got, want) << want.OID;
    }
}

TEST(WriteSnmprec, TheGenericFixtureReadsBackUnchanged) {
    // No record is adjusted before comparing, so Generic must produce values already in the form
    // the parser returns.
    for (bool animate : {false, true}) {
        auto rec = Generic({.Ports = 48, .HC = true, .Loopback = "lo0", .Serial = "SN1", .Animate = animate});
        std::ostringstream out;
        ASSERT_FALSE(WriteSnmprec(out, *rec));
        auto back = simagent::ParseRecording(out.str());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ((*back)->Records(), rec->Records());
    }
}

TEST(WriteSnmprec, RefusesUnknownTagsAndReportsStreamErrors) {
    std::ostringstream out;
    // 0x47 is the 71 in the message. A valid record stands first, so the empty output shows that
    // it is held back too.
    Error err = WriteSnmprec(out, *NewRecording({{"1.3.6.1.1", tag::kTagInteger, int64_t(1), {}},
                                                 {"1.3.6.1.2", 0x47, uint32_t(1), {}}}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "fixturegen: 1.3.6.1.2: unsupported type 71");
    EXPECT_EQ(out.str(), "");  // nothing flushed before the failure

    std::ostringstream bad;
    // With badbit set beforehand nothing can be written, so the error has to come from the
    // stream's state.
    bad.setstate(std::ios::badbit);
    err = WriteSnmprec(bad, *Generic({}));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "fixturegen: write failed");
}

}  // namespace
}  // namespace orvo::fixturegen

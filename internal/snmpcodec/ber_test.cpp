/*
 * Checks the BER layer from single values up to whole messages, mostly through tables that pair a
 * value with its bytes in hex. Writer output is compared with the expected bytes and often decoded
 * again, so encoder and decoder are held to the same rules. Writer puts each element in front of
 * those already written, while Reader runs forward, so elements come back in reverse order of
 * writing. OIDTexts keeps state between calls, so its tests depend on the order of the names and
 * on earlier input staying in memory. The last test wraps values in a complete response and sends
 * them through Decode.
 */
#include "snmpcodec/ber.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "snmpcodec/message.h"
#include "base/hex.h"
#include "snmpcodec/unhex_test.h"

namespace orvo::snmpcodec {
namespace {

std::string hex(std::string_view s) { return HexEncode(s, " "); }

// Integers are written in two's complement with the fewest bytes that keep the sign. 128 needs 00
// 80, since 80 alone reads as -128, and -129 needs ff 7f, since 7f alone reads as 127. The rows
// sit on both sides of these edges and at the ends of the 64-bit range.
TEST(Ber, EncodesIntegersMinimally) {
    struct Case {
        int64_t v;
        const char* want;
    } cases[] = {
        {0, "02 01 00"},
        {127, "02 01 7f"},
        {128, "02 02 00 80"},
        {256, "02 02 01 00"},
        {-1, "02 01 ff"},
        {-128, "02 01 80"},
        {-129, "02 02 ff 7f"},
        {INT32_MAX, "02 04 7f ff ff ff"},
        {INT64_MIN, "02 08 80 00 00 00 00 00 00 00"},
        {INT64_MAX, "02 08 7f ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        std::string buf;
        ber::Writer w(buf);
        w.Integer(0x02, c.v);
        EXPECT_EQ(hex(w.View()), c.want) << c.v;
        int64_t back = 0;
        // The offset of 2 skips the tag and a single length byte. That holds because the contents
        // are at most 8 bytes long, far below the 128 at which a length needs more bytes.
        ASSERT_TRUE(ber::DecodeInt(reinterpret_cast<const uint8_t*>(w.View().data()) + 2, w.View().size() - 2, back));
        EXPECT_EQ(back, c.v);
    }
}

// These types share the signed layout, so a value whose top bit is set gets a 00 in front: 255
// becomes 00 ff, and UINT64_MAX takes nine bytes.
TEST(Ber, EncodesUnsignedWithLeadingZero) {
    struct Case {
        uint8_t tag;
        uint64_t v;
        const char* want;
    } cases[] = {
        {0x41, 0, "41 01 00"},
        {0x41, 255, "41 02 00 ff"},
        {0x42, UINT32_MAX, "42 05 00 ff ff ff ff"},
        {0x46, UINT64_MAX, "46 09 00 ff ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        std::string buf;
        ber::Writer w(buf);
        w.Unsigned(c.tag, c.v);
        EXPECT_EQ(hex(w.View()), c.want);
    }
}

// Short contents with the top bit set are extended with ones up to the requested width: 80 at 32
// bits gives 0xffffff80, and 81 02 03 gives 0xff810203. One extra byte is accepted if it is a
// leading 00. An extra 01 overflows, and six bytes are too many for 32 bits even when all are
// zero.
TEST(Ber, DecodesUnsignedLeniently) {
    struct Case {
        const char* bytes;
        unsigned bits;
        bool ok;
        uint64_t v;
    } cases[] = {
        {"ff ff ff ff", 32, true, UINT32_MAX},  // written without its leading zero
        {"00 ff ff ff ff", 32, true, UINT32_MAX},
        {"80", 32, true, 0xffffff80},
        {"01 00 00 00 00", 32, false, 0},  // 33 bits
        {"00 00 00 00 00 00", 32, false, 0},
        {"", 32, false, 0},
        {"00 80 00 00 00 00 00 00 00", 64, true, uint64_t(1) << 63},
        {"01 00 00 00 00 00 00 00 00", 64, false, 0},
        {"ff ff ff ff ff ff ff ff", 64, true, UINT64_MAX},
        {"01 02 03 04 05 06 07", 64, true, 0x01020304050607},
        {"80 00 00 00 00 01", 64, true, 0xffff800000000001},
        {"00 e8 d4 a5 10 00", 64, true, 1000000000000},
        {"81 02 03", 32, true, 0xff810203},
        {"00 80 00 00 01", 32, true, 0x80000001},
        {"12 34", 32, true, 0x1234},
    };
    for (const auto& c : cases) {
        std::string b = unhex(c.bytes);
        uint64_t v = 0;
        bool ok = ber::DecodeUint(reinterpret_cast<const uint8_t*>(b.data()), b.size(), c.bits, v);
        EXPECT_EQ(ok, c.ok) << c.bytes;
        // The value is compared only after a success, so the 0 in the failing rows is just a
        // filler.
        if (ok) {
            EXPECT_EQ(v, c.v) << c.bytes;
        }
    }
    // Nine bytes fit an int64_t only when the first merely repeats the sign. 00 followed by eight
    // ff is 2^64 - 1, out of range, while nine ff are still -1.
    int64_t i;
    std::string nine = unhex("00 ff ff ff ff ff ff ff ff");
    EXPECT_FALSE(ber::DecodeInt(reinterpret_cast<const uint8_t*>(nine.data()), 9, i));
    std::string padded = unhex("ff ff ff ff ff ff ff ff ff");
    ASSERT_TRUE(ber::DecodeInt(reinterpret_cast<const uint8_t*>(padded.data()), 9, i));
    EXPECT_EQ(i, -1);
}

TEST(Ber, EncodesAndDecodesOIDs) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"1.3.6.1.2.1.1.1.0", "06 08 2b 06 01 02 01 01 01 00"},
        {".1.3.6.1.2.1.1.1.0", "06 08 2b 06 01 02 01 01 01 00"},
        {"1.3.6.1.4.1.4294967295", "06 0a 2b 06 01 04 01 8f ff ff ff 7f"},
        {"2.999.3", "06 03 88 37 03"},
        {"0.0", "06 01 00"},
        {"1.3.18446744073709551615", "06 0b 2b 81 ff ff ff ff ff ff ff ff 7f"},
    };
    for (const auto& c : cases) {
        std::string buf;
        ber::Writer w(buf);
        ASSERT_TRUE(w.OID(0x06, c.text)) << c.text;
        EXPECT_EQ(hex(w.View()), c.want) << c.text;
        std::string back;
        auto v = w.View();
        ASSERT_TRUE(ber::AppendOID(reinterpret_cast<const uint8_t*>(v.data()) + 2, v.size() - 2, back));
        // The bool serves as the start position: 1 skips a leading dot and 0 keeps the whole text,
        // because decoded names have no dot in front.
        EXPECT_EQ(back, std::string_view(c.text).substr(c.text[0] == '.'));
    }
    // Among the refused names, 3.1 has a first arc above 2, 1.40 a second arc that would run into
    // the range of 2.0, and the last an arc of 2^64. A refused name must leave the Writer empty,
    // not half written.
    for (const char* bad : {"", ".", "1..3", "1.3.", "3.1", "1.40", "x.1", "1.3.-6", "1.3.18446744073709551616"}) {
        std::string buf;
        ber::Writer w(buf);
        EXPECT_FALSE(w.OID(0x06, bad)) << bad;
        EXPECT_EQ(w.Len(), 0u);
    }
    std::string out;
    std::string truncated = unhex("2b 06 81");  // continuation bit on the last byte
    EXPECT_FALSE(ber::AppendOID(reinterpret_cast<const uint8_t*>(truncated.data()), truncated.size(), out));
    std::string huge = unhex("2b ff ff ff ff ff ff ff ff ff ff 7f");  // beyond 64 bits
    out.clear();
    EXPECT_FALSE(ber::AppendOID(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), out));
}

// The contents of the OID with this text.
std::string oidBytes(std::string_view text) {
    // The name is encoded as a full element and read back so that Reader strips the tag and
    // length, however many bytes the length takes. The contents are returned as a string of their
    // own because buf ends with this function. The checks are EXPECT since ASSERT cannot be used
    // in a function that returns a value.
    std::string buf;
    ber::Writer w(buf);
    EXPECT_TRUE(w.OID(0x06, text)) << text;
    ber::Reader r(reinterpret_cast<const uint8_t*>(w.View().data()), w.View().size());
    ber::TLV t;
    EXPECT_TRUE(r.Next(t));
    return std::string(t.View());
}

// Names decoded one after another reuse the text of the arcs they share
// with the name before; whatever the neighbours, each comes out whole.
TEST(Ber, OIDTextsReuseOnlyWhatIsShared) {
    struct Step {
        std::string bytes;
        const char* want;  // nullptr: the bytes are not a valid OID
    };
    // Starting from 11 characters, 120 arcs of 11 characters each give a text of 1331 characters,
    // encoded in 605 bytes.
    std::string longOID = "1.3.6.1.4.1";
    for (int i = 0; i < 120; i++) longOID += ".4294967295";  // beyond what is kept for reuse
    std::string longer = longOID + ".1";
    // The order of the rows is part of the test, as each name is decoded against the one before
    // it. Some rows point into longOID and longer, so those strings must not change from here on.
    std::vector<Step> steps = {
        // A walk of one column, its index a two-byte arc: the bytes share
        // the arc's first byte, which is not the end of a sub-identifier.
        {oidBytes("1.3.6.1.2.1.2.2.1.10.1000"), "1.3.6.1.2.1.2.2.1.10.1000"},
        {oidBytes("1.3.6.1.2.1.2.2.1.10.1001"), "1.3.6.1.2.1.2.2.1.10.1001"},
        {oidBytes("1.3.6.1.2.1.2.2.1.10.1024"), "1.3.6.1.2.1.2.2.1.10.1024"},
        {oidBytes("1.3.6.1.2.1.2.2.1.10.7"), "1.3.6.1.2.1.2.2.1.10.7"},
        {oidBytes("1.3.6.1.2.1.2.2.1.10.7.1"), "1.3.6.1.2.1.2.2.1.10.7.1"},
        {oidBytes("1.3.6.1.2.1.2.2.1.10.7.1"), "1.3.6.1.2.1.2.2.1.10.7.1"},
        {oidBytes("1.3.6.1.2.1.2.2.1.10"), "1.3.6.1.2.1.2.2.1.10"},
        // Columns in turn, as a GetBulk of several columns answers.
        {oidBytes("1.3.6.1.2.1.31.1.1.1.6.9999"), "1.3.6.1.2.1.31.1.1.1.6.9999"},
        {oidBytes("1.3.6.1.2.1.31.1.1.1.10.9999"), "1.3.6.1.2.1.31.1.1.1.10.9999"},
        {oidBytes("1.3.6.1.2.1.31.1.1.1.6.10000"), "1.3.6.1.2.1.31.1.1.1.6.10000"},
        {oidBytes("1.3.6.1.2.1.31.1.1.1.10.10000"), "1.3.6.1.2.1.31.1.1.1.10.10000"},
        {oidBytes("1.3.6.1.2.1.31.1.1.1.10.16383"), "1.3.6.1.2.1.31.1.1.1.10.16383"},
        {oidBytes("1.3.6.1.2.1.31.1.1.1.10.16384"), "1.3.6.1.2.1.31.1.1.1.10.16384"},
        // The first sub-identifier holds two arcs, and may take two bytes.
        {oidBytes("1.3"), "1.3"},
        {oidBytes("1.4"), "1.4"},
        {oidBytes("1.4.6"), "1.4.6"},
        {oidBytes("2.999.3"), "2.999.3"},
        {oidBytes("2.999.4"), "2.999.4"},
        {oidBytes("2.1000"), "2.1000"},
        {oidBytes("2.47"), "2.47"},
        {oidBytes("0.39"), "0.39"},
        {oidBytes("1.0"), "1.0"},
        {oidBytes("1.39.127.128"), "1.39.127.128"},
        {"", ""},
        // Large arcs, down to the last digit.
        {oidBytes("1.3.6.1.4.1.4294967295"), "1.3.6.1.4.1.4294967295"},
        {oidBytes("1.3.6.1.4.1.4294967294"), "1.3.6.1.4.1.4294967294"},
        {oidBytes("1.3.6.1.4.1.4294967294.0"), "1.3.6.1.4.1.4294967294.0"},
        {oidBytes("1.3.18446744073709551615"), "1.3.18446744073709551615"},
        {oidBytes("1.3.18446744073709551614.5"), "1.3.18446744073709551614.5"},
        // A bad name in between, which fails after writing some arcs,
        // forgets what came before it.
        {oidBytes("1.3.6.1.2.1.1.5.0"), "1.3.6.1.2.1.1.5.0"},
        {unhex("2b 06 01 02 01 02 02 01 85"), nullptr},
        {oidBytes("1.3.6.1.2.1.1.5.0"), "1.3.6.1.2.1.1.5.0"},
        {unhex("2b 06 01 02 01 01 ff ff ff ff ff ff ff ff ff 7f"), nullptr},
        {oidBytes("1.3.6.1.2.1.1.6.0"), "1.3.6.1.2.1.1.6.0"},
        {oidBytes(longOID), longOID.c_str()},
        {oidBytes("1.3.6.1.4.1.200"), "1.3.6.1.4.1.200"},
        {oidBytes(longer), longer.c_str()},
        {oidBytes(longOID), longOID.c_str()},
        {oidBytes("1.3.6.1.4.1.200.1"), "1.3.6.1.4.1.200.1"},
    };

    // One decoder serves all steps. A fresh one per step would have nothing to reuse and the test
    // would prove nothing.
    ber::OIDTexts names;
    for (const auto& st : steps) {
        std::string_view got;
        bool ok = names.Decode(reinterpret_cast<const uint8_t*>(st.bytes.data()), st.bytes.size(), got);
        std::string plain;
        // AppendOID keeps no text from earlier names, so it acts as the reference: both decoders
        // must accept and refuse the same bytes.
        EXPECT_EQ(ber::AppendOID(reinterpret_cast<const uint8_t*>(st.bytes.data()), st.bytes.size(), plain), ok);
        if (!st.want) {
            EXPECT_FALSE(ok) << hex(st.bytes);
            // The next step runs on the same decoder, which shows that a failure does not spoil
            // the name after it.
            continue;
        }
        ASSERT_TRUE(ok) << st.want;
        EXPECT_EQ(got, st.want);
        EXPECT_EQ(plain, st.want);
    }
}

// Random runs of names that keep some leading arcs of the one before,
// against texts written independently.
TEST(Ber, OIDTextsMatchTheirArcs) {
    // The fixed seed gives the same names on every run, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    // Picks arcs by size class so that one-byte, two-byte and ten-byte encodings all turn up
    // often. Plain 64-bit random numbers would almost never be small.
    auto arc = [&]() -> uint64_t {
        switch (rng() % 6) {
        case 0: return rng() % 10;
        case 1: return rng() % 128;
        case 2: return 100 + rng() % 20000;  // around the two-byte edges
        case 3: return rng() % (uint64_t(1) << 28);
        case 4: return UINT64_MAX - rng() % 3;
        default: return rng();
        }
    };
    std::vector<uint64_t> arcs = {1, 3, 6, 1, 2, 1};
    ber::OIDTexts names;
    std::vector<std::string> seen;  // the decoder reads the name before again
    // Reserving room for all 5000 names keeps the vector from reallocating. A move could shift the
    // bytes of short strings, which lie inside the string objects, while the decoder still refers
    // to the previous name.
    seen.reserve(5000);
    for (int i = 0; i < 5000; i++) {
        // Keeps between 1 and 40 leading arcs, never more than there are. With at most four added
        // below, names stay short while neighbours still share a prefix.
        arcs.resize(1 + rng() % std::min<size_t>(arcs.size(), 40));
        if (rng() % 8 == 0) arcs[0] = rng() % 3;
        // A name cut down to one arc gets at least one more, so arcs[1] exists for the checks
        // below and the name can be encoded.
        size_t add = rng() % 4 + (arcs.size() < 2);
        for (size_t k = 0; k < add; k++) arcs.push_back(arc());
        // Under first arcs 0 and 1 the second must stay below 40, so 127 becomes 7. This also
        // matters for an arc that was kept, since arcs[0] may just have changed.
        if (arcs[0] < 2 && arcs[1] >= 40) arcs[1] %= 40;
        // Under 2, the sum 80 + arcs[1] has to fit 64 bits, so anything above UINT64_MAX - 80 is
        // replaced.
        if (arcs[0] == 2 && arcs[1] > UINT64_MAX - 80) arcs[1] = 80;
        std::string text;
        for (uint64_t a : arcs) text += (text.empty() ? "" : ".") + std::to_string(a);
        std::string& b = seen.emplace_back(oidBytes(text));
        std::string_view got;
        if (rng() % 50 == 0) {
            // The last byte of a name has its top bit clear. Setting it announces another byte
            // that never comes.
            b.back() |= 0x80;  // cut short: fails, and is not remembered
            EXPECT_FALSE(names.Decode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), got)) << text;
            continue;
        }
        ASSERT_TRUE(names.Decode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), got)) << text;
        ASSERT_EQ(got, text);
    }
}

// Lengths from 128 up use the long form, a count byte followed by the length: 200 is 81 c8 and 300
// is 82 01 2c. The y string is written last and yet stands first in the view.
TEST(Ber, LengthsAndTags) {
    std::string buf;
    ber::Writer w(buf);
    w.Octets(0x04, std::string(300, 'x'));
    w.Octets(0x04, std::string(200, 'y'));
    auto v = w.View();
    EXPECT_EQ(hex(v.substr(0, 3)), "04 81 c8");
    // Offset 203 is the 3 header bytes and 200 contents bytes of the y element.
    EXPECT_EQ(hex(v.substr(203, 4)), "04 82 01 2c");

    ber::Reader r(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    ber::TLV t;
    ASSERT_TRUE(r.Next(t));
    EXPECT_EQ(t.Len, 200u);
    ASSERT_TRUE(r.Next(t));
    EXPECT_EQ(t.Len, 300u);
    EXPECT_TRUE(r.Empty());

    // Next has to refuse these without reading past the end. A length spread over five bytes is
    // refused even though its value is only 1. In 9f 78 the low five bits of 9f are all set, which
    // means the tag number follows in the next bytes.
    struct Case {
        const char* bytes;
        bool ok;
    } cases[] = {
        {"04 02 61", false},                 // length beyond the bytes
        {"04 80 61 00 00", false},           // indefinite length
        {"04 85 00 00 00 00 01 61", false},  // five length bytes
        {"04 84 ff ff ff ff 61", false},     // hostile length
        {"04", false},
        {"9f 78 04 3f 80 00 00", true},  // long-form tag
        {"9f 78", false},
        {"9f ff ff ff ff 7f 00", false},  // tag number too long
    };
    for (const auto& c : cases) {
        std::string b = unhex(c.bytes);
        ber::Reader rr(reinterpret_cast<const uint8_t*>(b.data()), b.size());
        ber::TLV tt;
        EXPECT_EQ(rr.Next(tt), c.ok) << c.bytes;
        if (c.ok) {
            // The only row expected to succeed has tag number 0x78, so the number is fixed here.
            // Another passing row would need its own expected number.
            EXPECT_EQ(tt.Number, 0x78u);
        }
    }
}

// Values of every kind inside one v2c response, as an agent writes them.
TEST(Ber, DecodesEveryValueKind) {
    // The C++ type of want matters as well as its value: a Counter64 (46) must come back as
    // uint64_t, the other counters as uint32_t. Opaque (44) is unwrapped to float or double for
    // the inner tags 9f 78 and 9f 79, and otherwise keeps its raw bytes. Kinds that are not
    // recognised give type 0 and no value, but do not fail the message.
    struct Case {
        const char* value;
        uint8_t type;
        Value want;
    } cases[] = {
        {"02 01 fb", 0x02, int64_t(-5)},
        {"04 03 61 62 63", 0x04, std::string("abc")},
        {"05 00", 0x05, std::monostate{}},
        {"06 03 2b 06 01", 0x06, std::string("1.3.6.1")},
        {"40 04 c0 00 02 01", 0x40, std::string("192.0.2.1")},
        {"40 10 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01", 0x40, std::string("2001:db8::1")},
        {"41 05 00 ff ff ff ff", 0x41, uint32_t(UINT32_MAX)},
        {"42 01 07", 0x42, uint32_t(7)},
        {"43 02 01 00", 0x43, uint32_t(256)},
        {"47 01 01", 0x47, uint32_t(1)},
        {"46 09 00 ff ff ff ff ff ff ff ff", 0x46, uint64_t(UINT64_MAX)},
        {"44 07 9f 78 04 3f c0 00 00", 0x44, 1.5f},
        {"44 0b 9f 79 08 3f f8 00 00 00 00 00 00", 0x44, 1.5},
        {"44 03 01 02 03", 0x44, std::string("\x01\x02\x03")},
        {"44 07 9f 76 04 00 00 00 01", 0x44, std::string("\x9f\x76\x04\x00\x00\x00\x01", 7)},
        {"80 00", 0x80, std::monostate{}},
        {"81 00", 0x81, std::monostate{}},
        {"82 00", 0x82, std::monostate{}},
        {"45 02 01 02", 0x00, std::monostate{}},  // NsapAddress: unknown to us
        {"9f 78 01 00", 0x00, std::monostate{}},
        {"30 00", 0x00, std::monostate{}},
    };
    // A response whose one varbind, 1.3.6.1, holds the value given in hex.
    auto response = [](const char* value) {
        // The message is built from the inside out because each header needs the size of what it
        // encloses. Lengths are written as one byte, which is right only below 128; the longest
        // value here, 18 bytes, makes a message of 46.
        std::string vb = unhex("06 03 2b 06 01") + unhex(value);
        vb = std::string("\x30", 1) + char(vb.size()) + vb;
        std::string list = std::string("\x30", 1) + char(vb.size()) + vb;
        // Request ID 1, then error status 0 and error index 0.
        std::string pdu = unhex("02 01 01 02 01 00 02 01 00") + list;
        pdu = std::string("\xa2", 1) + char(pdu.size()) + pdu;
        std::string msg = unhex("02 01 01 04 01 70") + pdu;
        return std::string("\x30", 1) + char(msg.size()) + msg;
    };
    for (const auto& c : cases) {
        const std::string msg = response(c.value);
        Message m;
        ASSERT_FALSE(Decode(msg, m)) << c.value;
        ASSERT_EQ(m.PDU.Varbinds.size(), 1u);
        EXPECT_EQ(m.PDU.Varbinds[0].OID, "1.3.6.1");
        EXPECT_EQ(m.PDU.Varbinds[0].Type, c.type) << c.value;
        EXPECT_EQ(m.PDU.Varbinds[0].V, c.want) << c.value;
    }
    // Unlike an unknown kind, a known kind with impossible contents fails the whole message: an
    // integer without bytes, six bytes for a 32-bit counter, ten for a 64-bit one, and an OID that
    // stops in the middle of an arc.
    for (const char* bad : {"02 00", "41 06 01 00 00 00 00 00", "46 0a 00 00 00 00 00 00 00 00 00 00", "06 01 81"}) {
        const std::string msg = response(bad);
        Message m;
        Error err = Decode(msg, m);
        EXPECT_TRUE(Is(err, ErrMalformed)) << bad << ": " << err.message();
    }
}

}  // namespace
}  // namespace orvo::snmpcodec

/*
 * Writes a recording as text, one "OID|tag|value" line per record in the recording's own order.
 * Lines gather in a buffer that goes to the stream in blocks. Octets that would not survive as
 * plain text are written in hex, and changing values as a list of parameters. An error can leave
 * earlier lines already written.
 */
#include "base/float.h"
#include "base/hex.h"
#include "fixturegen/fixturegen.h"

namespace orvo::fixturegen {

namespace {

// Bytes that stand as they are in a file: printable ASCII without '|',
// not starting or ending with a space (the reader keeps them, but other
// tools trim them).
bool printable(std::string_view b) {
    if (b.empty()) return true;
    if (b.front() == ' ' || b.back() == ' ') return false;
    for (unsigned char c : b)
        if (c < 0x20 || c > 0x7e || c == '|') return false;
    return true;
}

// Wrap and reset time appear only when set; the reset time is converted from nanoseconds to
// seconds.
std::string numeric(const Dynamic& d) {
    std::string s = "rate=" + FormatFloatF(d.Rate) + ",initial=" + std::to_string(d.Initial);
    if (d.Wrap != 0) s += ",wrap=" + std::to_string(d.Wrap);
    if (d.ResetAt.count() > 0) s += ",reset_at=" + FormatFloatF(double(d.ResetAt.count()) / 1e9);
    return s;
}

}  // namespace

Error WriteSnmprec(std::ostream& out, const Recording& rec) {
    std::string buf;
    buf.reserve(4096 + 256);
    auto flush = [&]() -> Error {
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        buf.clear();
        if (!out) return New("fixturegen: write failed");
        return Error();
    };
    for (const auto& r : rec.Records()) {
        if (!simagent::KnownTag(r.Type)) return Errorf("fixturegen: {}: unsupported type {}", r.OID, r.Type);
        std::string tag = std::to_string(r.Type), value;
        if (r.Dyn) {
            // A dynamic record is described by its parameters, and its stored value is ignored.
            tag += ":numeric";
            value = numeric(*r.Dyn);
        } else if (auto p = std::get_if<simagent::Octets>(&r.V)) {
            // Octets of another type always go out as hex, even if printable. A string such as "up
            // " also does, because of its trailing space, and becomes 757020.
            if (r.Type == simagent::kTagOctetString && printable(p->Bytes)) {
                value = p->Bytes;
            } else {
                tag += 'x';
                value = HexEncode(p->Bytes);
            }
        } else if (auto p = std::get_if<int64_t>(&r.V)) {
            value = std::to_string(*p);
        } else if (auto p = std::get_if<uint32_t>(&r.V)) {
            value = std::to_string(*p);
        } else if (auto p = std::get_if<uint64_t>(&r.V)) {
            value = std::to_string(*p);
        } else if (auto p = std::get_if<std::string>(&r.V)) {
            value = *p;
        }
        buf += r.OID;
        buf += '|';
        buf += tag;
        buf += '|';
        buf += value;
        buf += '\n';
        if (buf.size() >= 4096)
            if (Error err = flush()) return err;
    }
    if (Error err = flush()) return err;
    // The stream may still hold data of its own, so a late write failure only shows after this
    // flush.
    out.flush();
    if (!out) return New("fixturegen: write failed");
    return Error();
}

}  // namespace orvo::fixturegen

/*
 * Builds JSON text by appending to one string. Calls that write a key, a value or an opening
 * bracket first go through beforeValue, which adds the comma and line break the enclosing level
 * needs, or nothing right after a key. A stack with one entry per open bracket remembers whether
 * that level is still empty. Callers keep the grammar: an End matches an earlier Begin, and in an
 * object one value follows each key.
 */
#include "base/json.h"

#include <cmath>

#include "base/float.h"
#include "base/hex.h"
#include "base/quote.h"

namespace orvo {

namespace {

// Whether an ASCII byte is written as it is.
constexpr bool plainASCII(unsigned char c) {
    // DEL (0x7F) counts as plain; bytes from 0x80 up do not, so that they reach the UTF-8 decoder.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        // Runs of plain text (most of every answer) go in at once.
        size_t n = 0;
        while (n < s.size() && plainASCII(static_cast<unsigned char>(s[n]))) n++;
        out.append(s.data(), n);
        s.remove_prefix(n);
        if (s.empty()) break;
        unsigned char c = static_cast<unsigned char>(s[0]);
        if (c < 0x80) {
            s.remove_prefix(1);
            switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
            }
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                out += "\\u00";
                out += kHexDigits[c >> 4];
                out += kHexDigits[c & 15];
            } else {
                out += static_cast<char>(c);
            }
            continue;
        }
        auto d = DecodeRune(s);
        // Width 1 marks an invalid byte. A genuine U+FFFD in the text is three bytes wide and is
        // copied as it stands.
        if (d.rune == 0xFFFD && d.width == 1) {
            out += "\\ufffd";
        } else if (d.rune == 0x2028 || d.rune == 0x2029) {
            out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.data(), static_cast<size_t>(d.width));
        }
        s.remove_prefix(static_cast<size_t>(d.width));
    }
    out += '"';
}

void JsonWriter::newline() {
    if (indent_.empty()) return;
    out_ += '\n';
    for (size_t i = 0; i < stack_.size(); i++) out_ += indent_;
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // A value at the top level has no neighbours, so it gets neither comma nor line break.
    if (stack_.empty()) return;
    Level& l = stack_.back();
    if (!l.empty) out_ += ',';
    l.empty = false;
    newline();
}

JsonWriter& JsonWriter::open(char bracket, bool object) {
    beforeValue();
    out_ += bracket;
    // Pushed only after beforeValue, so that the comma before the bracket is counted on the parent
    // level.
    stack_.push_back({object, true});
    return *this;
}

// Needs an open level. The level is popped before the line break, so that the bracket is indented
// like the line that opened it; an empty one stays together as {} or [].
JsonWriter& JsonWriter::close(char bracket) {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty) newline();
    out_ += bracket;
    return *this;
}

JsonWriter& JsonWriter::BeginObject() { return open('{', true); }
JsonWriter& JsonWriter::EndObject() { return close('}'); }
JsonWriter& JsonWriter::BeginArray() { return open('[', false); }
JsonWriter& JsonWriter::EndArray() { return close(']'); }

JsonWriter& JsonWriter::Key(std::string_view k) {
    beforeValue();
    AppendJSONString(out_, k);
    out_ += indent_.empty() ? ":" : ": ";
    // Makes the next beforeValue return early, so the value stays beside its key.
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
    beforeValue();
    AppendJSONString(out_, s);
    return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
    beforeValue();
    out_ += std::to_string(v);
    return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
    beforeValue();
    out_ += std::to_string(v);
    return *this;
}

JsonWriter& JsonWriter::Double(double v) {
    beforeValue();
    out_ += std::isfinite(v) ? FormatFloatJSON(v) : "null";
    return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    beforeValue();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
    beforeValue();
    out_ += json;
    return *this;
}

}  // namespace orvo

// The JSON writer. orvo's JSON is compact, writes record fields in their
// declared order and map keys in ascending byte order (callers iterate a
// sorted map), escapes <, > and & as \u003c, \u003e and \u0026, writes a list
// that was never made as null and an empty one as [].
//
//   JsonWriter w;
//   w.BeginObject().Key("name").String(n).Key("tags").BeginArray();
//   for (auto& t : tags) w.String(t);
//   w.EndArray().EndObject();
//   std::string text = w.Take();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Appends s as a JSON string (quotes included). Invalid UTF-8 becomes
// U+FFFD; U+2028 and U+2029 are escaped.
void AppendJSONString(std::string& out, std::string_view s);

class JsonWriter {
public:
    // indent: empty for compact output, else the text of one level.
    explicit JsonWriter(std::string indent = {}) : indent_(std::move(indent)) {}

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view k);
    JsonWriter& String(std::string_view s);
    JsonWriter& Int(int64_t v);
    JsonWriter& Uint(uint64_t v);
    // A finite number in JSON's shortest form; NaN and infinities, which
    // JSON cannot hold, are written as null.
    JsonWriter& Double(double v);
    JsonWriter& Bool(bool v);
    JsonWriter& Null();
    // A value that is already JSON text.
    JsonWriter& Raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    void beforeValue();
    void newline();
    JsonWriter& open(char bracket, bool object);
    JsonWriter& close(char bracket);

    std::string out_;
    std::string indent_;
    struct Level {
        bool object;
        bool empty;
    };
    std::vector<Level> stack_;
    bool afterKey_ = false;
};

}  // namespace orvo

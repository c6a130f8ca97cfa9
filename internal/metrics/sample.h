// Samples: one value of one time series at one instant, their series key,
// their Prometheus text line, and the sink that takes them.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace orvo::metrics {

struct Label {
    std::string Name;
    std::string Value;  // any bytes

    friend bool operator==(const Label&, const Label&) = default;
};

// An immutable list of labels, shared by every copy: a series hands the same
// list to each of its samples, so copying a sample never copies its labels.
class LabelList {
public:
    LabelList() = default;
    explicit LabelList(std::vector<Label> v);

    size_t size() const { return p_ ? p_->size() : 0; }
    bool empty() const { return size() == 0; }
    const Label& operator[](size_t i) const { return (*p_)[i]; }
    std::vector<Label>::const_iterator begin() const { return vec().begin(); }
    std::vector<Label>::const_iterator end() const { return vec().end(); }
    const std::vector<Label>& vec() const;
    // Whether two lists are one shared list (not merely equal).
    bool SameAs(const LabelList& o) const { return p_ == o.p_; }

    friend bool operator==(const LabelList& a, const LabelList& b) { return a.vec() == b.vec(); }

private:
    std::shared_ptr<const std::vector<Label>> p_;
};

struct Sample {
    std::string Name;  // written unchanged, never validated or escaped
    LabelList Labels;  // sorted by name when made by New
    double Value = 0;
    Time TS;

    // The identity of the series: the name, then per label a 0x00 byte,
    // the label's name, "=" and its value. Nothing is escaped.
    std::string SeriesKey() const;
};

// The series key of a name and labels, as Sample::SeriesKey gives it.
std::string SeriesKey(std::string_view name, std::span<const Label> labels);

// The labels of a flat list of name/value texts, read in pairs from the
// front (a trailing single text is ignored), sorted by name.
std::vector<Label> SortedLabels(std::span<const std::string_view> pairs);
std::vector<Label> SortedLabels(std::span<const std::string> pairs);

// A sample of the given name, value and time with the labels of the pairs.
Sample New(std::string name, double value, Time ts, std::initializer_list<std::string_view> pairs = {});
Sample New(std::string name, double value, Time ts, std::span<const std::string> pairs);

// Appends one Prometheus text line for s to dst:
//   name{label="value",...} value milliseconds\n
// Label values are quoted as that format defines: backslash, double quote
// and line feed escaped, every other valid UTF-8 character kept, and each
// byte that is not valid UTF-8 replaced by U+FFFD, so the store keeps the
// value it was given.
void AppendPromText(std::string& dst, const Sample& s);

// Appends the quoted form of a label value (with its double quotes).
void AppendLabelValue(std::string& dst, std::string_view v);

// The value in its shortest round-trip form: plain for decimal exponents
// -4 to 5, otherwise scientific ("1e+06"); "NaN", "+Inf", "-Inf".
void AppendValue(std::string& dst, double v);

// The sample sink. Implementations accept calls from many threads at once.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Error Write(const Context& ctx, std::span<const Sample> samples) = 0;
};

// A Writer made of a function.
class WriterFunc : public Writer {
public:
    using Fn = std::function<Error(const Context&, std::span<const Sample>)>;
    explicit WriterFunc(Fn f) : f_(std::move(f)) {}
    Error Write(const Context& ctx, std::span<const Sample> samples) override { return f_(ctx, samples); }

private:
    Fn f_;
};

}  // namespace orvo::metrics

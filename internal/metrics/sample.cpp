/*
 * Builds samples from flat name/value texts and renders them as a series key or a Prometheus text
 * line. Construction sorts the labels and wraps them in a shared read-only list. The key and the
 * line both walk that list in its stored order, so sorting up front is what gives two samples with
 * the same distinct labels one key. The append functions only add to the caller's buffer, which
 * lets many lines gather in one string.
 */
#include "metrics/sample.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/float.h"
#include "base/quote.h"

namespace orvo::metrics {

LabelList::LabelList(std::vector<Label> v) {
    // An empty vector leaves p_ null, so a list built from no labels and a default one count as
    // the same list in SameAs.
    if (!v.empty()) p_ = std::make_shared<const std::vector<Label>>(std::move(v));
}

const std::vector<Label>& LabelList::vec() const {
    // Static because a reference to it is returned, and because begin() and end() call vec()
    // separately and must get iterators of one vector.
    static const std::vector<Label> empty;
    return p_ ? *p_ : empty;
}

std::string SeriesKey(std::string_view name, std::span<const Label> labels) {
    size_t n = name.size();
    // The 2 stands for the 0x00 byte and the "=": "up" with device=r1 needs 2 + (2 + 6 + 2) = 12
    // bytes.
    for (const auto& l : labels) n += 2 + l.Name.size() + l.Value.size();
    std::string k;
    k.reserve(n);
    k += name;
    for (const auto& l : labels) {
        k += '\0';
        k += l.Name;
        k += '=';
        k += l.Value;
    }
    return k;
}

std::string Sample::SeriesKey() const { return metrics::SeriesKey(Name, Labels.vec()); }

namespace {

template <class S>
std::vector<Label> sortedLabels(std::span<const S> pairs) {
    std::vector<Label> out;
    out.reserve(pairs.size() / 2);
    // Testing i + 1 rather than size() - 1 drops a trailing single text and stays correct for an
    // empty span, where the subtraction would wrap around.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2)
        out.push_back(Label{std::string(pairs[i]), std::string(pairs[i + 1])});
    // Names compare bytewise, so "B" comes before "a". Labels with equal names are kept, in the
    // order they were given.
    std::stable_sort(out.begin(), out.end(), [](const Label& a, const Label& b) { return a.Name < b.Name; });
    return out;
}

}  // namespace

std::vector<Label> SortedLabels(std::span<const std::string_view> pairs) { return sortedLabels(pairs); }
std::vector<Label> SortedLabels(std::span<const std::string> pairs) { return sortedLabels(pairs); }

Sample New(std::string name, double value, Time ts, std::initializer_list<std::string_view> pairs) {
    return Sample{std::move(name),
                  LabelList(SortedLabels(std::span<const std::string_view>(pairs.begin(), pairs.size()))), value, ts};
}

Sample New(std::string name, double value, Time ts, std::span<const std::string> pairs) {
    return Sample{std::move(name), LabelList(SortedLabels(pairs)), value, ts};
}

void AppendLabelValue(std::string& dst, std::string_view v) {
    dst += '"';
    size_t i = 0;
    while (i < v.size()) {
        // Copy the run of plain ASCII in one go; it is nearly every byte.
        size_t j = i;
        while (j < v.size()) {
            unsigned char c = static_cast<unsigned char>(v[j]);
            if (c >= 0x80 || c == '"' || c == '\\' || c == '\n') break;
            j++;
        }
        dst.append(v.data() + i, j - i);
        i = j;
        if (i >= v.size()) break;
        char c = v[i];
        if (c == '"' || c == '\\') {
            dst += '\\';
            dst += c;
            i++;
        } else if (c == '\n') {
            dst += "\\n";
            i++;
        } else {
            auto d = DecodeRune(v.substr(i));
            // Width 1 marks a byte that could not be decoded. A real U+FFFD in the input takes
            // three bytes and is copied by the other branch.
            if (d.rune == 0xFFFD && d.width == 1) {
                dst += "\xef\xbf\xbd";
            } else {
                dst.append(v.data() + i, static_cast<size_t>(d.width));
            }
            i += static_cast<size_t>(d.width);
        }
    }
    dst += '"';
}

void AppendValue(std::string& dst, double v) {
    if (std::isnan(v)) {
        dst += "NaN";
        return;
    }
    if (std::isinf(v)) {
        dst += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Whole numbers below a million are written plainly in the shortest
    // form too; most counters and states are such numbers.
    if (v == std::trunc(v) && std::fabs(v) < 1e6 && !(v == 0 && std::signbit(v))) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
        dst.append(buf, r.ptr);
        return;
    }
    AppendFloatG(dst, v);
}

void AppendPromText(std::string& dst, const Sample& s) {
    dst += s.Name;
    if (!s.Labels.empty()) {
        dst += '{';
        bool first = true;
        for (const auto& l : s.Labels) {
            if (!first) dst += ',';
            first = false;
            dst += l.Name;
            dst += '=';
            AppendLabelValue(dst, l.Value);
        }
        dst += '}';
    }
    dst += ' ';
    AppendValue(dst, s.Value);
    dst += ' ';
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, s.TS.UnixMilli());
    dst.append(buf, r.ptr);
    dst += '\n';
}

}  // namespace orvo::metrics

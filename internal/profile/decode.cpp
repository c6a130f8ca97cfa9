/*
 * Turns the text of one YAML profile into a Profile, or gives a message for the first fault.
 * decode() first runs the parser with a probe that builds nothing, to tell a text without a
 * document from one that holds null. It then loads the node tree and hands the root to Decoder,
 * whose methods go down mapping by mapping through fields() to leaf readers, which parse the raw
 * scalar text. A false return passes straight up through the callers, with the message left in the
 * shared member fault; the Profile may then be partly filled.
 */
#include "profile/decode.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "base/quote.h"

namespace orvo::profile {
namespace {

using YAML::Node;
using YAML::NodeType;

// yaml-cpp counts lines from 0, people from 1. A node without a position gives 0, which no real
// line has.
int lineOf(const Node& n) {
    YAML::Mark m = n.Mark();
    return m.is_null() ? 0 : m.line + 1;
}

// Takes an optional sign, then an optional 0x, 0o or 0b prefix, then digits. "-0x10" loses its
// sign, then its prefix, reads 10 in base 16 and gives -16. A leading zero alone does not mean
// octal: "010" is 10. On false, out is untouched.
bool parseInt(std::string_view s, int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // The length must exceed 2 so that a digit can follow the prefix. A bare "0x" stays decimal
    // and is refused below, because reading stops at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
    }
    if (base != 10) s.remove_prefix(2);
    if (s.empty()) return false;
    uint64_t mag = 0;
    // Reading into an unsigned type makes from_chars refuse a minus sign, so a second one, as in
    // "--5" or "0x-5", is an error.
    auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
    // Reading must reach the end of the text; otherwise "12a" would pass as 12.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    constexpr uint64_t kMaxPos = uint64_t(std::numeric_limits<int64_t>::max());
    if (neg) {
        if (mag > kMaxPos + 1) return false;
        // The magnitude 9223372036854775808 does not fit int64_t, so it cannot be cast and negated
        // like the others; it maps directly to the minimum.
        out = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
    } else {
        if (mag > kMaxPos) return false;
        out = static_cast<int64_t>(mag);
    }
    return true;
}

// YAML's float forms: decimal with optional fraction and exponent, the
// integer forms, and .inf / .nan.
bool parseFloat(std::string_view s, double& out) {
    static const std::set<std::string_view> inf{".inf", ".Inf", ".INF"};
    static const std::set<std::string_view> nan{".nan", ".NaN", ".NAN"};
    // Tested before the sign is taken off, so "-.nan" is not a number here, while "-.inf" is.
    if (nan.count(s)) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (inf.count(body)) {
        out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    int64_t i;
    // Covers the prefixed forms, such as "0x10" for 16, which the scan below would refuse. A
    // decimal integer too large for int64_t fails here and is still read as a double further down.
    if (parseInt(s, i)) {
        out = static_cast<double>(i);
        return true;
    }
    // Only digits, one point and an exponent: from_chars would also take
    // "inf", "nan" and hexadecimal forms.
    size_t k = 0, digits = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') k++, digits++;
    if (k < body.size() && body[k] == '.') {
        k++;
        while (k < body.size() && body[k] >= '0' && body[k] <= '9') k++, digits++;
    }
    // At least one digit is needed on either side of the point: "1." and ".5" pass, "." does not.
    if (digits == 0) return false;
    if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
        k++;
        if (k < body.size() && (body[k] == '+' || body[k] == '-')) k++;
        size_t e = 0;
        while (k < body.size() && body[k] >= '0' && body[k] <= '9') k++, e++;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (e == 0) return false;
    }
    if (k != body.size()) return false;
    // from_chars refuses a leading '+'.
    std::string_view num = s[0] == '+' ? s.substr(1) : s;
    auto r = std::from_chars(num.data(), num.data() + num.size(), out);
    return r.ec == std::errc() || r.ec == std::errc::result_out_of_range;
}

bool parseBool(std::string_view s, bool& out) {
    // YAML 1.1's words as well as 1.2's, for fields that are booleans.
    static const std::set<std::string_view> t{"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    // Words are matched exactly as listed: "tRUE" and "1" are in neither set and are refused.
    static const std::set<std::string_view> f{"n",     "N",     "no",  "No",  "NO", "false",
                                              "False", "FALSE", "off", "Off", "OFF"};
    if (t.count(s)) {
        out = true;
        return true;
    }
    if (f.count(s)) {
        out = false;
        return true;
    }
    return false;
}

// Walks the YAML tree into a Profile. Every function returns false after
// recording the first fault.
class Decoder {
public:
    std::string fault;

    // A null document is valid and leaves p as the caller passed it.
    bool profile(const Node& n, Profile& p) {
        if (n.IsNull()) return true;
        if (!n.IsMap()) return fail(n, "", "expected a mapping of profile keys");
        return fields(n, "", "profile",
                      {"name", "extends", "priority", "match", "snmp", "interfaces", "discovery_tables", "metrics",
                       "provenance"},
                      [&](const std::string& k, const Node& v, const std::string& path) {
                          if (k == "name") return text(v, path, p.Name);
                          if (k == "extends") return text(v, path, p.Extends);
                          if (k == "priority") return integer(v, path, p.Priority);
                          if (k == "match") return match(v, path, p.Match);
                          if (k == "snmp") return snmp(v, path, p.SNMP);
                          if (k == "interfaces") return interfaces(v, path, p.Interfaces);
                          if (k == "discovery_tables") return textList(v, path, p.DiscoveryTables);
                          if (k == "metrics") return metrics(v, path, p.Metrics);
                          // The last key needs no test, since fields() has already refused names
                          // outside the list. A key added to the list but not to the tests above
                          // would therefore land in Provenance.
                          return text(v, path, p.Provenance);
                      });
    }

private:
    bool fail(const Node& n, const std::string& path, const std::string& msg) {
        fault = "line " + std::to_string(lineOf(n)) + ": " + (path.empty() ? "" : path + ": ") + msg;
        return false;
    }

    // A mapping whose keys must all be known; fn decodes one value.
    template <class Fn>
    bool fields(const Node& n, const std::string& path, const char* what, std::initializer_list<std::string_view> known,
                Fn fn) {
        // Maps each key to the line where it first stood, for the message about a repeated key.
        std::map<std::string, int> seen;
        for (auto it = n.begin(); it != n.end(); ++it) {
            // The iterator yields a temporary pair: keep copies of the nodes.
            const Node k = it->first;
            const Node v = it->second;
            if (!k.IsScalar() && !k.IsNull()) return fail(k, path, "expected a text key");
            // A null key turns into empty text, which none of the lists of known keys holds, so it
            // is reported as unknown.
            std::string key = k.IsNull() ? std::string() : k.Scalar();
            bool ok = false;
            for (auto f : known) ok = ok || f == key;
            if (!ok) {
                fault = "line " + std::to_string(lineOf(k)) + ": unknown key " + Quote(key) + " in " + what;
                return false;
            }
            // emplace leaves an existing entry alone, so at still holds the line of the first
            // definition. Repeated keys are refused rather than letting one of them win.
            if (auto [at, fresh] = seen.emplace(key, lineOf(k)); !fresh) {
                fault = "line " + std::to_string(lineOf(k)) + ": key " + Quote(key) + " already defined at line " +
                        std::to_string(at->second);
                return false;
            }
            // The path grows on the way down: "snmp" at the top level, then "snmp.concurrency"
            // inside it.
            if (!fn(key, v, path.empty() ? key : path + "." + key)) return false;
        }
        return true;
    }

    // Null passes as an empty section. Callers check for null again and return before fields(), so
    // their target keeps its values.
    bool section(const Node& n, const std::string& path) {
        if (n.IsNull() || n.IsMap()) return true;
        return fail(n, path, "expected a mapping");
    }

    bool text(const Node& n, const std::string& path, std::string& out) {
        if (n.IsNull()) {
            out.clear();
            return true;
        }
        if (!n.IsScalar()) return fail(n, path, "expected a text value");
        // Takes the scalar as written, whatever it looks like: name: 123 gives the text "123".
        out = n.Scalar();
        return true;
    }

    // An empty value reads as zero (false).
    template <class T>
    bool scalar(const Node& n, const std::string& path, T& out, bool (*parse)(std::string_view, T&), const char* as) {
        if (n.IsNull()) {
            out = T{};
            return true;
        }
        // The kind of node is tested first, so parse only sees scalar text and a list or mapping
        // is named as such in the message.
        if (!n.IsScalar() || !parse(n.Scalar(), out)) return fail(n, path, "cannot read " + shown(n) + " as " + as);
        return true;
    }
    bool integer(const Node& n, const std::string& path, int64_t& out) {
        return scalar(n, path, out, parseInt, "an integer");
    }
    bool number(const Node& n, const std::string& path, double& out) {
        return scalar(n, path, out, parseFloat, "a number");
    }
    bool boolean(const Node& n, const std::string& path, bool& out) {
        return scalar(n, path, out, parseBool, "a boolean");
    }

    // An empty value leaves it unset.
    template <class T>
    bool optional(const Node& n, const std::string& path, std::optional<T>& out,
                  bool (Decoder::*read)(const Node&, const std::string&, T&)) {
        // Null clears the value instead of reading as zero, so the result can tell "not given"
        // from an explicit 0 or false.
        if (n.IsNull()) {
            out.reset();
            return true;
        }
        T v;
        // The reader is a member function of this class, so number() and boolean() serve optional
        // and plain fields with the same messages. out changes only after a successful read.
        if (!(this->*read)(n, path, v)) return false;
        out = v;
        return true;
    }
    bool optNumber(const Node& n, const std::string& path, std::optional<double>& out) {
        return optional(n, path, out, &Decoder::number);
    }
    bool optBool(const Node& n, const std::string& path, std::optional<bool>& out) {
        return optional(n, path, out, &Decoder::boolean);
    }

    // One scalar or a list of scalars.
    bool stringList(const Node& n, std::vector<std::string>& out) {
        out.clear();
        if (n.IsNull()) return true;
        if (n.IsScalar()) {
            out.push_back(n.Scalar());
            return true;
        }
        if (n.IsSequence()) {
            for (const auto& e : n) {
                // A null item becomes an empty string and is not dropped, so the list keeps its
                // length.
                if (e.IsNull()) {
                    out.emplace_back();
                } else if (e.IsScalar()) {
                    out.push_back(e.Scalar());
                } else {
                    fault = "expected a string or a list of strings";
                    return false;
                }
            }
            return true;
        }
        fault = "expected a string or a list of strings";
        return false;
    }

    // A YAML list of text; a single scalar is refused.
    bool textList(const Node& n, const std::string& path, std::vector<std::string>& out) {
        out.clear();
        if (n.IsNull()) return true;
        if (!n.IsSequence()) return fail(n, path, "expected a list");
        // Paths count items from 0: the second entry is reported as discovery_tables[1].
        size_t i = 0;
        for (const auto& e : n) {
            std::string s;
            if (!text(e, path + "[" + std::to_string(i++) + "]", s)) return false;
            out.push_back(std::move(s));
        }
        return true;
    }

    bool duration(const Node& n, const std::string& path, Duration& out) {
        if (n.IsNull()) {
            // An empty value is a duration of zero, in line with the numeric fields.
            out = Duration(0);
            return true;
        }
        if (!n.IsScalar()) return fail(n, path, "expected a duration");
        auto d = ParseDuration(n.Scalar());
        if (!d) {
            fault = "invalid duration " + Quote(n.Scalar());
            return false;
        }
        out = *d;
        return true;
    }

    static std::string shown(const Node& n) {
        if (n.IsScalar()) return Quote(n.Scalar());
        return n.IsSequence() ? "a list" : "a mapping";
    }

    bool match(const Node& n, const std::string& path, Match& m) {
        if (!section(n, path)) return false;
        if (n.IsNull()) return true;
        return fields(n, path, "match", {"sysObjectID", "sysDescr"},
                      [&](const std::string& k, const Node& v, const std::string&) {
                          // Both keys accept one scalar or a list, so a single sysObjectID need
                          // not be written as a list. The test picks the target, as only two keys
                          // can arrive here.
                          return stringList(v, k == "sysObjectID" ? m.SysObjectID : m.SysDescr);
                      });
    }

    bool snmp(const Node& n, const std::string& path, SNMP& s) {
        if (!section(n, path)) return false;
        if (n.IsNull()) return true;
        return fields(n, path, "snmp",
                      {"max_repetitions", "concurrency", "icmp_blocked", "table_row_limit", "table_timeout"},
                      [&](const std::string& k, const Node& v, const std::string& p) {
                          if (k == "max_repetitions") return integer(v, p, s.MaxRepetitions);
                          if (k == "concurrency") return integer(v, p, s.Concurrency);
                          // Read as an optional, so false in a profile stays distinct from a
                          // missing key; the integers beside it have no such third state.
                          if (k == "icmp_blocked") return optBool(v, p, s.ICMPBlocked);
                          if (k == "table_row_limit") return integer(v, p, s.TableRowLimit);
                          return duration(v, p, s.TableTimeout);
                      });
    }

    bool interfaces(const Node& n, const std::string& path, Interfaces& in) {
        if (!section(n, path)) return false;
        if (n.IsNull()) return true;
        return fields(n, path, "interfaces", {"exclude_ifname"},
                      [&](const std::string&, const Node& v, const std::string& p) {
                          // Null and an empty list differ: null leaves the field unset, while []
                          // sets it to a list with no entries.
                          if (v.IsNull()) {
                              in.ExcludeIfName.reset();
                              return true;
                          }
                          std::vector<std::string> list;
                          // Filled in a local first, so a fault in the middle of the list leaves
                          // ExcludeIfName as it was.
                          if (!textList(v, p, list)) return false;
                          in.ExcludeIfName = std::move(list);
                          return true;
                      });
    }

    bool metrics(const Node& n, const std::string& path, std::vector<Metric>& out) {
        out.clear();
        if (n.IsNull()) return true;
        if (!n.IsSequence()) return fail(n, path, "expected a list");
        size_t i = 0;
        for (const auto& e : n) {
            // A new Metric for each item, so keys missing from one item do not carry over from the
            // one before.
            Metric m;
            if (!metric(e, path + "[" + std::to_string(i++) + "]", m)) return false;
            out.push_back(std::move(m));
        }
        return true;
    }

    bool metric(const Node& n, const std::string& path, Metric& m) {
        // A null item is accepted and keeps its defaults; metrics() still appends it to the list.
        if (n.IsNull()) return true;
        if (!n.IsMap()) return fail(n, path, "expected a mapping");
        return fields(n, path, "metric",
                      {"name", "oid", "type", "unit", "interval", "scale", "index_label", "not_available", "enum",
                       "threshold", "imported", "table", "index_prefix", "optional", "enabled", "drop"},
                      [&](const std::string& k, const Node& v, const std::string& p) {
                          if (k == "name") return text(v, p, m.Name);
                          if (k == "oid") return text(v, p, m.OID);
                          if (k == "type") return text(v, p, m.Type);
                          if (k == "unit") return text(v, p, m.Unit);
                          if (k == "interval") return duration(v, p, m.Interval);
                          if (k == "scale") return number(v, p, m.Scale);
                          if (k == "index_label") return indexLabel(v, p, m.IndexLabel);
                          if (k == "not_available") return floatList(v, p, m.NotAvailable);
                          if (k == "enum") return enumMap(v, p, m.Enum);
                          if (k == "threshold") return optNumber(v, p, m.Threshold);
                          if (k == "imported") return text(v, p, m.Imported);
                          if (k == "table") return text(v, p, m.Table);
                          if (k == "index_prefix") return text(v, p, m.IndexPrefix);
                          if (k == "optional") return boolean(v, p, m.Optional);
                          if (k == "enabled") return optBool(v, p, m.Enabled);
                          // Reached only for drop, the one known key not tested above. A new key
                          // needs both an entry in the list and a test before this line.
                          return boolean(v, p, m.Drop);
                      });
    }

    bool indexLabel(const Node& n, const std::string& path, std::optional<IndexLabel>& out) {
        out.reset();
        if (!section(n, path)) return false;
        if (n.IsNull()) return true;
        // Filled apart from out, which is set only when the whole mapping has been read. An empty
        // mapping {} still sets it, with both texts empty; null leaves it unset.
        IndexLabel l;
        if (!fields(n, path, "index_label", {"column", "as"},
                    [&](const std::string& k, const Node& v, const std::string& p) {
                        return text(v, p, k == "column" ? l.Column : l.As);
                    }))
            return false;
        out = std::move(l);
        return true;
    }

    bool floatList(const Node& n, const std::string& path, std::vector<double>& out) {
        out.clear();
        if (n.IsNull()) return true;
        if (!n.IsSequence()) return fail(n, path, "expected a list of numbers");
        size_t i = 0;
        for (const auto& e : n) {
            double v;
            // number() reads a null item as 0, so an empty entry adds a 0 to the list.
            if (!number(e, path + "[" + std::to_string(i++) + "]", v)) return false;
            out.push_back(v);
        }
        return true;
    }

    bool enumMap(const Node& n, const std::string& path, std::map<int64_t, std::string>& out) {
        out.clear();
        if (n.IsNull()) return true;
        if (!n.IsMap()) return fail(n, path, "expected a mapping of integers to names");
        // Does not go through fields(), because the keys are data here and not a fixed set of
        // names.
        for (auto it = n.begin(); it != n.end(); ++it) {
            const Node key = it->first;
            const Node val = it->second;
            int64_t k;
            if (!key.IsScalar() || !parseInt(key.Scalar(), k))
                return fail(key, path, "key " + shown(key) + " is not an integer");
            std::string v;
            if (!text(val, path + "." + key.Scalar(), v)) return false;
            // Keys are compared as numbers, so 16 and 0x10 are the same entry and the later name
            // replaces the earlier one.
            out[k] = std::move(v);
        }
        return true;
    }
};

// Counts documents without building anything.
class DocumentProbe : public YAML::EventHandler {
public:
    // The handlers are empty because decode() needs only the result of HandleNextDocument(), not
    // the events themselves.
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

// On success out keeps its initial status. Exceptions derived from std::exception that come from
// parsing or decoding are turned into a fault here and do not reach the caller. After a fault p
// may hold the fields read so far, so it should not be used.
Decoded decode(std::string_view content, Profile& p) {
    Decoded out;
    try {
        {
            std::istringstream in{std::string(content)};
            YAML::Parser parser(in);
            DocumentProbe probe;
            // False for text without a document, such as one of comments only. YAML::Load() would
            // give a null node for it, just as for a bare "---", so only this pass can tell the
            // two apart.
            if (!parser.HandleNextDocument(probe)) {
                out.status = Decoded::kEmpty;
                return out;
            }
        }
        // The probe has consumed its own stream, so loading starts again from a new one.
        std::istringstream in{std::string(content)};
        // Loads the first document only; anything after a second "---" is not decoded.
        Node root = YAML::Load(in);
        Decoder d;
        if (!d.profile(root, p)) {
            out.status = Decoded::kFault;
            out.fault = d.fault;
        }
    } catch (const YAML::Exception& e) {
        out.status = Decoded::kFault;
        // Syntax errors carry a position counted from 0, so 1 is added to match the lines given by
        // fail().
        out.fault = e.mark.is_null() ? e.msg : "line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    } catch (const std::exception& e) {
        // YAML::Exception also derives from std::exception, so its handler has to stand first or
        // the line number would be lost.
        out.status = Decoded::kFault;
        out.fault = e.what();
    }
    return out;
}

}  // namespace orvo::profile

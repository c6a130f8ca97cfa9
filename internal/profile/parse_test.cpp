/*
 * Checks how profile YAML is turned into a Profile or into a list of errors. The input is given
 * inline, and the file name passed beside it matters too: it prefixes each message and has to
 * agree with the profile's name. The refusal table compares complete error text, so wording, order
 * and line numbers are all fixed by it. The remaining tests cover the accepted forms, the values
 * filled in from known symbols, and the differences between absent, null, empty and literal text
 * that later steps rely on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile/profile.h"

namespace orvo::profile {
namespace {

// Each error ends in a newline, so an empty result means there were no errors and the number of
// lines equals the number of errors.
std::string texts(const std::vector<FileError>& errs) {
    std::string out;
    for (const auto& e : errs) out += e.Text() + "\n";
    return out;
}

// A valid metric body to build faulty ones from.
const char* kHead = "name: x\nmetrics:\n";

// A refused file gives no profile at all, even when a single metric is at fault. The table
// compares the whole error list in one string, so an additional, missing or reordered message
// fails just like a wrong one.
TEST(Parse, RefusesFilesWithTheirMessages) {
    struct Case {
        const char* what;
        // Most rows use x.yaml together with name: x, because a differing name would add an error
        // of its own. The rows about the name use foo.yaml.
        const char* file;
        std::string content;
        std::string want;  // every error text, one per line
    };
    const Case cases[] = {
        {"empty file", "x.yaml", "", "x.yaml: empty profile\n"},
        {"only comments", "x.yaml", "# nothing here\n\n   \n", "x.yaml: empty profile\n"},
        {"unknown top-level key", "x.yaml", "name: x\ncolour: red\n",
         "x.yaml: line 2: unknown key \"colour\" in profile\n"},
        {"unknown metric key", "x.yaml", std::string(kHead) + "  - name: up\n    units: seconds\n",
         "x.yaml: line 4: unknown key \"units\" in metric\n"},
        {"unknown section key", "x.yaml", "name: x\nsnmp:\n  retries: 3\n",
         "x.yaml: line 3: unknown key \"retries\" in snmp\n"},
        {"unknown index_label key", "x.yaml",
         std::string(kHead) + "  - name: a\n    index_label: {column: ifIndex, as: iface, by: x}\n",
         "x.yaml: line 4: unknown key \"by\" in index_label\n"},
        {"repeated key", "x.yaml", "name: x\npriority: 1\npriority: 2\n",
         "x.yaml: line 3: key \"priority\" already defined at line 2\n"},
        {"text for an integer", "x.yaml", "name: x\npriority: high\n",
         "x.yaml: line 2: priority: cannot read \"high\" as an integer\n"},
        {"list for a number", "x.yaml", std::string(kHead) + "  - name: a\n    scale: [1]\n",
         "x.yaml: line 4: metrics[0].scale: cannot read a list as a number\n"},
        {"text for a boolean", "x.yaml", std::string(kHead) + "  - name: a\n    drop: maybe\n",
         "x.yaml: line 4: metrics[0].drop: cannot read \"maybe\" as a boolean\n"},
        {"enum key not an integer", "x.yaml", std::string(kHead) + "  - name: a\n    enum:\n      up: 1\n",
         "x.yaml: line 5: metrics[0].enum: key \"up\" is not an integer\n"},
        {"bare number as interval", "x.yaml", std::string(kHead) + "  - name: a\n    interval: 60\n",
         "x.yaml: invalid duration \"60\"\n"},
        {"mapping as sysDescr", "x.yaml", "name: x\nmatch:\n  sysDescr: {a: b}\n",
         "x.yaml: expected a string or a list of strings\n"},
        {"scalar as exclude_ifname", "x.yaml", "name: x\ninterfaces:\n  exclude_ifname: \"^lo\"\n",
         "x.yaml: line 3: interfaces.exclude_ifname: expected a list\n"},
        {"scalar as not_available", "x.yaml", std::string(kHead) + "  - name: a\n    not_available: 255\n",
         "x.yaml: line 4: metrics[0].not_available: expected a list of numbers\n"},
        {"scalar at the top", "x.yaml", "just text\n", "x.yaml: line 1: expected a mapping of profile keys\n"},
        {"mapping as name", "x.yaml", "name: {a: 1}\n", "x.yaml: line 1: name: expected a text value\n"},
        {"malformed", "x.yaml", "name: x\nmetrics: [a, b\n", "x.yaml: line 3: end of sequence flow not found\n"},

        {"no name", "foo.yaml", "priority: 1\n", "foo.yaml: name: required\n"},
        {"name differs from the file", "foo.yaml", "name: bar\n",
         "foo.yaml: name: \"bar\" must equal the file name \"foo\"\n"},
        {"negative priority", "x.yaml", "name: x\npriority: -1\n", "x.yaml: priority: must not be negative\n"},
        {"single-arc sysObjectID", "x.yaml", "name: x\nmatch:\n  sysObjectID: 1\n",
         "x.yaml: match.sysObjectID[0]: \"1\" is not a numeric OID\n"},
        {"one bad sysObjectID of two", "x.yaml", "name: x\nmatch:\n  sysObjectID: [1.3.6, abc]\n",
         "x.yaml: match.sysObjectID[1]: \"abc\" is not a numeric OID\n"},
        {"blank discovery table", "x.yaml", "name: x\ndiscovery_tables: [A::b, \"  \"]\n",
         "x.yaml: discovery_tables[1]: empty\n"},
        {"snmp out of range", "x.yaml",
         "name: x\nsnmp:\n  max_repetitions: 101\n  concurrency: 3\n  table_row_limit: -1\n  table_timeout: -1s\n",
         "x.yaml: snmp.max_repetitions: 101 out of range 1-100\n"
         "x.yaml: snmp.concurrency: 3 must be 1 or 2\n"
         "x.yaml: snmp.table_row_limit: must not be negative\n"
         "x.yaml: snmp.table_timeout: must not be negative\n"},
        {"negative max_repetitions", "x.yaml", "name: x\nsnmp:\n  max_repetitions: -1\n",
         "x.yaml: snmp.max_repetitions: -1 out of range 1-100\n"},
        {"bad patterns", "x.yaml", "name: x\nmatch:\n  sysDescr: \"(\"\ninterfaces:\n  exclude_ifname: [ok, \"a[\"]\n",
         "x.yaml: match.sysDescr[0]: bad regex: missing ): (\n"
         "x.yaml: interfaces.exclude_ifname[1]: bad regex: missing ]: [\n"},
        {"metric without anything", "x.yaml", std::string(kHead) + "  - name: a\n",
         "x.yaml: metrics[0](a).oid: required\n"
         "x.yaml: metrics[0](a).type: required\n"
         "x.yaml: metrics[0](a).unit: required\n"
         "x.yaml: metrics[0](a).interval: required\n"},
        {"metric without a name", "x.yaml",
         std::string(kHead) +
             "  - {name: a, oid: sysUpTime, interval: 60s}\n  - {name: b, oid: sysUpTime, interval: 60s}\n"
             "  - {name: c, oid: sysUpTime, interval: 60s}\n  - {oid: sysUpTime, interval: 1h}\n",
         "x.yaml: metrics[3].name: required\n"
         "x.yaml: metrics[3].interval: 1h0m0s is not one of 60s, 5m, 15m\n"},
        {"duplicate metric names", "x.yaml",
         std::string(kHead) +
             "  - {name: a, oid: sysUpTime, interval: 60s}\n  - {name: b, oid: sysUpTime, interval: 60s}\n"
             "  - {name: a, drop: true}\n",
         "x.yaml: metrics[2](a).name: duplicate of metrics[0]\n"},
        {"unknown oid, type and unit", "x.yaml",
         std::string(kHead) +
             "  - {name: a, oid: HOST-RESOURCES-MIB::ifName, type: float, unit: bananas, interval: 2m}\n",
         "x.yaml: metrics[0](a).oid: \"HOST-RESOURCES-MIB::ifName\" is neither a numeric OID nor a known symbol\n"
         "x.yaml: metrics[0](a).type: unknown type \"float\" (want counter64, counter32, gauge, status, text or "
         "unverified)\n"
         "x.yaml: metrics[0](a).unit: unknown unit \"bananas\"\n"
         "x.yaml: metrics[0](a).interval: 2m0s is not one of 60s, 5m, 15m\n"},
        {"unit is case-sensitive", "x.yaml",
         std::string(kHead) + "  - {name: a, oid: sysUpTime, unit: Seconds, interval: 60s}\n",
         "x.yaml: metrics[0](a).unit: unknown unit \"Seconds\"\n"},
        {"negative scale", "x.yaml", std::string(kHead) + "  - {name: a, oid: sysUpTime, interval: 60s, scale: -0.5}\n",
         "x.yaml: metrics[0](a).scale: must not be negative\n"},
        {"status without enum", "x.yaml",
         std::string(kHead) + "  - {name: a, oid: 1.3.6.1, type: status, unit: enum, interval: 60s}\n",
         "x.yaml: metrics[0](a).enum: required for type status\n"},
        {"enum on a gauge", "x.yaml",
         std::string(kHead) + "  - {name: a, oid: 1.3.6.1, type: gauge, unit: enum, interval: 60s, enum: {1: up}}\n",
         "x.yaml: metrics[0](a).enum: only allowed on type status (or unverified with imported: librenms)\n"},
        {"unverified alone", "x.yaml",
         std::string(kHead) + "  - {name: a, oid: 1.3.6.1, type: unverified, unit: count, interval: 60s}\n",
         "x.yaml: metrics[0](a).type: unverified is only accepted with imported: librenms\n"},
        {"unknown source", "x.yaml",
         std::string(kHead) +
             "  - {name: a, oid: 1.3.6.1, type: unverified, unit: count, interval: 60s, imported: zabbix}\n",
         "x.yaml: metrics[0](a).imported: unknown source \"zabbix\"\n"},
        {"index label faults", "x.yaml",
         std::string(kHead) +
             "  - {name: a, oid: 1.3.6.1, type: gauge, unit: count, interval: 60s, index_label: {as: row}, "
             "index_prefix: .1}\n",
         "x.yaml: metrics[0](a).index_label.column: required\n"
         "x.yaml: metrics[0](a).index_label.as: \"row\" must be iface or component\n"
         "x.yaml: metrics[0](a).index_prefix: \".1\" is not a dotted numeric OID fragment\n"},
        {"empty index_label", "x.yaml",
         std::string(kHead) + "  - {name: a, oid: 1.3.6.1, type: gauge, unit: count, interval: 60s, index_label: {}}\n",
         "x.yaml: metrics[0](a).index_label.column: required\n"
         "x.yaml: metrics[0](a).index_label.as: \"\" must be iface or component\n"},
        {"table without index_label", "x.yaml",
         std::string(kHead) + "  - {name: a, oid: 1.3.6.1, type: gauge, unit: count, interval: 60s, table: A::t}\n",
         "x.yaml: metrics[0](a).table: needs index_label\n"},
        {"index_prefix with a trailing dot", "x.yaml",
         std::string(kHead) +
             "  - {name: a, oid: 1.3.6.1, type: gauge, unit: count, interval: 60s, index_prefix: \"1.\"}\n",
         "x.yaml: metrics[0](a).index_prefix: \"1.\" is not a dotted numeric OID fragment\n"},
        {"faults in check order", "foo.yaml",
         "name: bar\npriority: -2\nmatch:\n  sysObjectID: x\n  sysDescr: \"(\"\nsnmp:\n  concurrency: 5\n"
         "discovery_tables: [\"\"]\nmetrics:\n  - {name: m, oid: sysUpTime}\n",
         "foo.yaml: priority: must not be negative\n"
         "foo.yaml: match.sysObjectID[0]: \"x\" is not a numeric OID\n"
         "foo.yaml: discovery_tables[0]: empty\n"
         "foo.yaml: snmp.concurrency: 5 must be 1 or 2\n"
         "foo.yaml: match.sysDescr[0]: bad regex: missing ): (\n"
         "foo.yaml: metrics[0](m).interval: required\n"
         "foo.yaml: name: \"bar\" must equal the file name \"foo\"\n"},
    };
    // Some rows fix less obvious rules. A metric is labelled by index and name, as in
    // metrics[0](a), and by index alone when it has no name. A dropped metric still takes part in
    // the duplicate check. In the last row the name mismatch is reported after all the other
    // faults, although name is the first key in the file. Durations are printed in a normal form,
    // so 2m appears as 2m0s.
    for (const auto& c : cases) {
        Parsed p = parse(c.file, c.content);
        // Errors and a profile must not come together, or a caller that looks only at the profile
        // would use a faulty file.
        EXPECT_FALSE(p.profile) << c.what;
        EXPECT_EQ(texts(p.errors), c.want) << c.what;
        // The file is also checked as a separate field, since the text comparison sees it only as
        // part of the message.
        for (const auto& e : p.errors) EXPECT_EQ(e.File, c.file) << c.what;
    }
}

// The counterpart of the refusal table: forms that lie close to a refused one and have to stay
// accepted.
TEST(Parse, AcceptsValidForms) {
    struct Case {
        const char* what;
        std::string content;
    };
    // Several rows mark the edge of a rule. A max_repetitions of 0 passes although the stated
    // range is 1-100, while -1 is refused. 1m, 60s and 300s are accepted because intervals are
    // compared as durations, not as written. A metric with drop: true may have an unknown unit and
    // a bad interval, since its other fields are not validated. Only the first YAML document is
    // read, so the unknown key colour after the separator causes no error.
    const Case cases[] = {
        {"leading-dot sysObjectID", "name: x\nmatch:\n  sysObjectID: .1.3.6.1.4.1.9\n"},
        {"sysDescr as one scalar", "name: x\nmatch:\n  sysDescr: \"^Linux \"\n"},
        {"sysDescr as a list", "name: x\nmatch:\n  sysDescr: [\"^Linux \", NX-OS]\n"},
        {"zero and absent settings", "name: x\nsnmp:\n  max_repetitions: 0\n  table_timeout: 0\n"},
        {"intervals", std::string(kHead) +
                          "  - {name: a, oid: sysUpTime, interval: 30s}\n  - {name: b, oid: sysUpTime, interval: 1m}\n"
                          "  - {name: c, oid: sysUpTime, interval: 60s}\n  - {name: d, oid: sysUpTime, interval: 300s}\n"
                          "  - {name: e, oid: sysUpTime, interval: 15m}\n"},
        {"dropped metric needs nothing else", std::string(kHead) + "  - name: ifOperStatus\n    drop: true\n"},
        {"dropped metric ignores its faults",
         std::string(kHead) + "  - {name: a, drop: true, unit: bananas, interval: 2m}\n"},
        {"librenms import with enum",
         std::string(kHead) +
             "  - {name: a, oid: 1.3.6.1, type: unverified, unit: enum, interval: 5m, imported: librenms, "
             "enum: {1: ok}}\n"},
        {"index prefix", std::string(kHead) + "  - {name: a, oid: ifHCInOctets, interval: 5m, index_prefix: \"1.4\", "
                                              "index_label: {column: ifIndex, as: iface}}\n"},
        {"later documents are not read", "name: x\n---\ncolour: red\n"},
        {"explicit document markers", "---\nname: x\n...\n"},
    };
    for (const auto& c : cases) {
        Parsed p = parse("x.yaml", c.content);
        EXPECT_TRUE(p.profile) << c.what;
        // The error text is compared as well, so a failure shows the messages and a profile that
        // arrives together with errors does not pass.
        EXPECT_EQ(texts(p.errors), "") << c.what;
    }
}

// A metric may name a symbol in place of a numeric OID. The symbol then supplies the OID and the
// type, and also the unit when none is written, which is why up can leave out both type and unit.
// A numeric OID has no such source, so raw has to state them itself.
TEST(Parse, ResolvesSymbols) {
    Parsed p = parse("x.yaml",
                     std::string(kHead) +
                         "  - {name: up, oid: sysUpTime, interval: 60s}\n"
                         "  - {name: up2, oid: SNMPv2-MIB::sysUpTime, unit: count, interval: 60s}\n"
                         "  - {name: nm, oid: IF-MIB::ifName, interval: 15m}\n"
                         "  - {name: raw, oid: .1.3.6.1.2.1.1.3.0, type: gauge, unit: seconds, interval: 60s}\n");
    // Later lines read through the optional and index the metrics, so a failed parse has to end
    // the test here.
    ASSERT_TRUE(p.profile) << texts(p.errors);
    // This reference points into p, which has to outlive it.
    const auto& m = p.profile->Metrics;
    // A scalar symbol resolves to its single instance, so the stored OID ends in .0 and can be
    // requested as it is.
    EXPECT_EQ(m[0].OID, "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(m[0].Type, "gauge");
    EXPECT_EQ(m[0].Unit, "seconds");
    EXPECT_EQ(m[0].Symbol, "sysUpTime");
    EXPECT_EQ(m[1].Unit, "count");  // written units stay
    // The symbol is kept as it was written, qualified or not, and is not reduced to one spelling.
    // Code that compares symbols has to allow for both forms.
    EXPECT_EQ(m[1].Symbol, "SNMPv2-MIB::sysUpTime");
    EXPECT_EQ(m[2].OID, "1.3.6.1.2.1.31.1.1.1.1");  // a column: no instance suffix
    EXPECT_EQ(m[2].Type, "text");
    // The leading dot of the written OID is removed, so raw and up end with the same OID.
    EXPECT_EQ(m[3].OID, "1.3.6.1.2.1.1.3.0");
    // The reverse lookup is not made: a numeric OID leaves Symbol empty even when a known symbol
    // has the same number.
    EXPECT_EQ(m[3].Symbol, "");
    EXPECT_EQ(p.profile->File, "x.yaml");
}

// Absent, null and empty differ where inheritance depends on it.
TEST(Parse, TellsAbsentNullAndEmptyApart) {
    struct Case {
        const char* what;
        std::string content;
        // Presence and length are separate columns because an empty list and an absent list both
        // have length 0.
        bool excludePresent;
        size_t excludeLen;
        // This has three states: unset, false and true. A plain bool would lose the difference
        // between unset and false.
        std::optional<bool> icmp;
    };
    // A key with no value, a section with no value and ~ are all YAML nulls and count as absent.
    // An empty list and a literal false count as written, so a profile can state them on purpose.
    // The last row also shows that yes is read as true for a boolean field.
    const Case cases[] = {
        {"absent", "name: x\n", false, 0, std::nullopt},
        {"null section", "name: x\ninterfaces:\nsnmp:\n", false, 0, std::nullopt},
        {"null values", "name: x\ninterfaces:\n  exclude_ifname:\nsnmp:\n  icmp_blocked: ~\n", false, 0, std::nullopt},
        {"empty list, false", "name: x\ninterfaces:\n  exclude_ifname: []\nsnmp:\n  icmp_blocked: false\n", true, 0,
         false},
        {"list, YAML 1.1 true", "name: x\ninterfaces:\n  exclude_ifname: [a, b]\nsnmp:\n  icmp_blocked: yes\n", true, 2,
         true},
    };
    for (const auto& c : cases) {
        Parsed p = parse("x.yaml", c.content);
        ASSERT_TRUE(p.profile) << c.what << ": " << texts(p.errors);
        const auto& ex = p.profile->Interfaces.ExcludeIfName;
        EXPECT_EQ(ex.has_value(), c.excludePresent) << c.what;
        // The length is read only when the list is present, since reading an empty optional is
        // undefined. A list missing by mistake has already failed the presence check above.
        if (ex) {
            EXPECT_EQ(ex->size(), c.excludeLen) << c.what;
        }
        // Both sides are optionals, so an unset value does not equal one that is set to false.
        EXPECT_EQ(p.profile->SNMP.ICMPBlocked, c.icmp) << c.what;
    }
}

// Words YAML 1.1 reads as booleans or numbers stay text where the format
// wants text; fields that are booleans take them.
TEST(Parse, KeepsTextAsWritten) {
    // The same kinds of word appear in text and boolean fields on purpose: on is a name at the top
    // but a true value for optional, and off is an enum label in one place and a false value for
    // enabled in another. The wanted type of the field decides the reading, not the look of the
    // word. The file is called on.yaml because the name has to match it.
    Parsed p =
        parse("on.yaml",
              "name: on\nextends: no\nprovenance: 1.50\nmetrics:\n"
              "  - {name: yes, oid: 1.3.6.1, type: status, unit: enum, interval: 60s, optional: on, enabled: off,\n"
              "     enum: {7: off, 0x10: y}, not_available: [-1, 2.5e3, 0x7f]}\n");
    // The references taken below point into p.profile, so the test must stop here if there is no
    // profile.
    ASSERT_TRUE(p.profile) << texts(p.errors);
    const Profile& pr = *p.profile;
    EXPECT_EQ(pr.Name, "on");
    EXPECT_EQ(pr.Extends, "no");
    // Reading this as a number and printing it again would lose the final zero and give 1.5.
    EXPECT_EQ(pr.Provenance, "1.50");
    const Metric& m = pr.Metrics[0];
    EXPECT_EQ(m.Name, "yes");
    EXPECT_TRUE(m.Optional);
    // Comparing the optional with false passes only when a value is present and false. An unset
    // Enabled would fail here, which a test for a false result through value_or could hide.
    EXPECT_EQ(m.Enabled, false);
    // Enum keys are read as integers while their labels stay text, so off is not turned into a
    // boolean. The at call throws for a missing key, where operator[] would add one and is not
    // available on a const map.
    EXPECT_EQ(m.Enum.at(7), "off");
    // The key 0x10 is read as hexadecimal, 16 in decimal.
    EXPECT_EQ(m.Enum.at(16), "y");
    // The numbers may be negative, in exponent form or hexadecimal: 2.5e3 gives 2500 and 0x7f
    // gives 127. Their order in the list is kept.
    EXPECT_EQ(m.NotAvailable, (std::vector<double>{-1, 2500, 127}));
}

}  // namespace
}  // namespace orvo::profile

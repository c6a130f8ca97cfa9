/*
 * Tests the draft command mostly from the outside: a fixture writes a small vendor MIB into a
 * temporary directory, runs profileNew on it and compares the text or the error message. Smaller
 * tests call listFlag, oidLess and renderDraft directly for cases that the MIB does not reach. One
 * test passes a draft on to the profile loader, to show that it is refused as written and accepted
 * once completed. The last one reads real MIB files and depends on an environment variable.
 */
#include "profile_new.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/quote.h"
#include "base/require_test.h"
#include "profile.h"
#include "profile/set.h"
#include "run_helper_test.h"

namespace orvo::cmd {
namespace {

using exectest::Outcome;
using exectest::orvo;

// Compared as a whole string, so any change to the subcommand list or its spacing has to be made
// here as well.
constexpr const char* kProfileUsage =
    "usage: orvo profile <subcommand> [flags]\n\nsubcommands:\n"
    "  new      compile MIB objects into draft profile metrics (--mib MODULE)\n"
    "  record   read-only SNMP walk of a device into a redacted .snmprec file\n"
    "  test     discovery plus one poll with the matching profile\n";

// The same usage text goes with three exit codes: 2 without a subcommand, 0 for help and 1 for an
// unknown name. "Record" with a capital R shows that subcommand names are matched by case.
TEST(ProfileCmd, Dispatch) {
    Outcome none = orvo({"profile"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, kProfileUsage);
    Outcome help = orvo({"profile", "help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, kProfileUsage);
    Outcome bad = orvo({"profile", "Record"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, std::string(kProfileUsage) + "orvo profile: profile: unknown subcommand \"Record\"\n");
}

// Set returns an error value, so EXPECT_FALSE means success. Later calls add to the list instead
// of replacing it, which is what makes the flag repeatable; blanks around items are trimmed and
// empty items dropped, so " c ,, " adds just c.
TEST(ListFlag, SplitsTrimsAndAppends) {
    std::vector<std::string> items;
    listFlag f(&items);
    EXPECT_FALSE(f.Set("a,b"));
    EXPECT_FALSE(f.Set(" c ,, "));
    EXPECT_FALSE(f.Set(""));
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(f.String(), "a,b,c");
}

TEST(OIDLess, NumericOrder) {
    // Text order would put 10 before 9, as '1' sorts before '9'; this pair fails if arcs are ever
    // compared as strings.
    EXPECT_TRUE(oidLess("1.3.6.1.2.1.2.2.1.9", "1.3.6.1.2.1.2.2.1.10"));
    EXPECT_FALSE(oidLess("1.3.6.1.2.1.2.2.1.10", "1.3.6.1.2.1.2.2.1.9"));
    EXPECT_TRUE(oidLess("1.3.6.1.2.1.2", "1.3.6.1.2.1.2.1"));
    // An ordering passed to the sort functions must not call a value less than itself.
    EXPECT_FALSE(oidLess("1.3.6", "1.3.6"));
    EXPECT_TRUE(oidLess("1.x.5", "1.1"));  // a non-numeric arc counts as 0
}

// Repeats the check of isDir, which sits in an unnamed namespace of the other source file and
// cannot be called from here.
bool isDirForTest(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Binary mode keeps line ends as given. Opening truncates an existing file, which lets a test
// rewrite a profile, and the temporary stream closes at the end of the statement, so the file is
// complete before anything reads it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each object is here for one rule. acmeState names the value 1 twice, acmeOld is obsolete, and
// the acmeUptime description is longer than the 100 bytes that are printed. fanLabel is declared
// before fanDescr but has the higher OID, so choosing by declaration order would pick the wrong
// label. psuTable has no text column at all, and portEntry reaches ifIndex only over two AUGMENTS
// links. Changing an object means changing the expected draft below.
constexpr const char* kVendorMIB = R"(ACME-MIB DEFINITIONS ::= BEGIN
IMPORTS enterprises, OBJECT-TYPE, Integer32, Counter64, TimeTicks FROM SNMPv2-SMI
        DisplayString FROM SNMPv2-TC;
acme OBJECT IDENTIFIER ::= { enterprises 99999 }
Tenths ::= TEXTUAL-CONVENTION DISPLAY-HINT "d-1" STATUS current DESCRIPTION "x" SYNTAX Integer32
acmeUptime OBJECT-TYPE SYNTAX TimeTicks MAX-ACCESS read-only STATUS current
  DESCRIPTION "The time since the box came up, in hundredths of a second, as measured by the agent's own clock; wraps."
  ::= { acme 1 }
acmePower OBJECT-TYPE SYNTAX Integer32 UNITS "Milliwatts" MAX-ACCESS read-only STATUS current ::= { acme 2 }
acmeTemp OBJECT-TYPE SYNTAX Tenths UNITS "hundredths of a degree" MAX-ACCESS read-only STATUS current ::= { acme 3 }
acmeState OBJECT-TYPE SYNTAX INTEGER { ok(1), bad(2), ok2(1) } UNITS "seconds" MAX-ACCESS read-only STATUS current ::= { acme 4 }
acmeOld OBJECT-TYPE SYNTAX Integer32 MAX-ACCESS read-only STATUS obsolete ::= { acme 5 }
acmeSignal OBJECT-TYPE SYNTAX Integer32 UNITS "dBm" MAX-ACCESS read-only STATUS current ::= { acme 6 }
fanTable OBJECT-TYPE SYNTAX SEQUENCE OF FanEntry MAX-ACCESS not-accessible STATUS current ::= { acme 10 }
fanEntry OBJECT-TYPE SYNTAX FanEntry MAX-ACCESS not-accessible STATUS current INDEX { fanIndex } ::= { fanTable 1 }
fanIndex OBJECT-TYPE SYNTAX Integer32 MAX-ACCESS not-accessible STATUS current ::= { fanEntry 1 }
fanSpeed OBJECT-TYPE SYNTAX Counter64 MAX-ACCESS read-only STATUS current ::= { fanEntry 2 }
fanLabel OBJECT-TYPE SYNTAX DisplayString MAX-ACCESS read-only STATUS current ::= { fanEntry 4 }
fanDescr OBJECT-TYPE SYNTAX DisplayString MAX-ACCESS read-only STATUS current ::= { fanEntry 3 }
psuTable OBJECT-TYPE SYNTAX SEQUENCE OF PsuEntry MAX-ACCESS not-accessible STATUS current ::= { acme 11 }
psuEntry OBJECT-TYPE SYNTAX PsuEntry MAX-ACCESS not-accessible STATUS current INDEX { psuIndex } ::= { psuTable 1 }
psuVolts OBJECT-TYPE SYNTAX Integer32 UNITS "millivolts" MAX-ACCESS read-only STATUS current ::= { psuEntry 2 }
portTable OBJECT-TYPE SYNTAX SEQUENCE OF PortEntry MAX-ACCESS not-accessible STATUS current ::= { acme 12 }
portEntry OBJECT-TYPE SYNTAX PortEntry MAX-ACCESS not-accessible STATUS current AUGMENTS { hop1 } ::= { portTable 1 }
portErrs OBJECT-TYPE SYNTAX Counter64 MAX-ACCESS read-only STATUS current ::= { portEntry 1 }
hop1 OBJECT-TYPE SYNTAX X MAX-ACCESS not-accessible STATUS current AUGMENTS { hop2 } ::= { acme 20 }
hop2 OBJECT-TYPE SYNTAX X MAX-ACCESS not-accessible STATUS current INDEX { ifIndex } ::= { acme 21 }
END
)";

// GoogleTest builds a new fixture object for each test, so every test gets its own directory and
// MIB file.
class ProfileNewTest : public ::testing::Test {
protected:
    // Must be declared before mibs, whose initializer uses it; members are initialized in the
    // order of declaration.
    exectest::TempDir dir;
    std::string mibs = dir / "mibs";
    void SetUp() override {
        ASSERT_FALSE(MkdirAll(mibs, 0755));
        // The file name shows up in the expected draft, because the first header line prints the
        // base name of the module's file.
        write(mibs + "/ACME-MIB.my", kVendorMIB);
    }
    // Returns what the command wrote to the stream, or its error. The fixture's MIB directory is
    // appended to every call, so a test passes only the flags it is about; with --out the returned
    // text is empty.
    Result<std::string> run(std::vector<std::string> args) {
        args.insert(args.end(), {"--mibs-dir", mibs});
        std::ostringstream out;
        if (Error e = profileNew(Context::Background(), args, out)) return e;
        return out.str();
    }
};

// Compares the complete draft, so order, spacing and comments are all fixed. Absent objects matter
// too: acmeOld is obsolete and fanIndex is not accessible. "Milliwatts" with a capital still finds
// its unit, and table 10 comes after scalar 6, as numeric order demands.
TEST_F(ProfileNewTest, DraftOfTheWholeModule) {
    auto text = run({"--mib", "ACME-MIB"});
    ASSERT_TRUE(text) << text.error().message();
    const std::string want = R"(# DRAFT compiled by `orvo profile new` from ACME-MIB (ACME-MIB.my).
# Save as draft-acme-mib.yaml. Replace every TODO (unit, interval, index_label) and add a match: section.
# The loader rejects TODO on purpose, so an unreviewed draft can never be polled.
name: draft-acme-mib
extends: generic
provenance: "drafted by orvo profile new from ACME-MIB; review before use"
metrics:
  # TimeTicks: the poller converts to seconds
  # The time since the box came up, in hundredths of a second, as measured by the agent's own clock; wra...
  - name: acmeUptime
    oid: 1.3.6.1.4.1.99999.1.0
    type: gauge
    unit: seconds
    interval: TODO
  - name: acmePower
    oid: 1.3.6.1.4.1.99999.2.0
    type: gauge
    unit: watts
    interval: TODO
    scale: 0.001
  # textual convention Tenths, DISPLAY-HINT "d-1"; the value has 1 implied decimal place(s), suggest scale: 0.1
  # UNITS "hundredths of a degree" is not in the unit vocabulary
  - name: acmeTemp
    oid: 1.3.6.1.4.1.99999.3.0
    type: gauge
    unit: TODO
    interval: TODO
  # UNITS "seconds" is not in the unit vocabulary
  - name: acmeState
    oid: 1.3.6.1.4.1.99999.4.0
    type: status
    unit: enum
    interval: TODO
    enum:
      1: "ok"
      2: "bad"
  - name: acmeSignal
    oid: 1.3.6.1.4.1.99999.6.0
    type: gauge
    unit: dbm
    interval: TODO
  - name: fanSpeed
    oid: 1.3.6.1.4.1.99999.10.1.2
    type: counter64
    unit: TODO
    interval: TODO
    index_label: { column: fanDescr, as: component }
  # textual convention DisplayString, DISPLAY-HINT "255a"
  - name: fanDescr
    oid: 1.3.6.1.4.1.99999.10.1.3
    type: text
    unit: text
    interval: TODO
    index_label: { column: fanDescr, as: component }
  # textual convention DisplayString, DISPLAY-HINT "255a"
  - name: fanLabel
    oid: 1.3.6.1.4.1.99999.10.1.4
    type: text
    unit: text
    interval: TODO
    index_label: { column: fanDescr, as: component }
  # no DisplayString column found in the table: set index_label.column
  - name: psuVolts
    oid: 1.3.6.1.4.1.99999.11.1.2
    type: gauge
    unit: volts
    interval: TODO
    scale: 0.001
    index_label: { column: TODO, as: component }
  - name: portErrs
    oid: 1.3.6.1.4.1.99999.12.1.1
    type: counter64
    unit: TODO
    interval: TODO
    index_label: { column: ifIndex, as: iface }
)";
    EXPECT_EQ(*text, want);
}

// fanSpeed needs fanDescr as its label, which was not asked for and is therefore added at the end.
// fanLabel is neither selected nor the best label, so it must stay out.
TEST_F(ProfileNewTest, SelectedColumnsBringTheirLabelColumnOnce) {
    auto text = run({"--mib", "ACME-MIB", "--objects", "fanSpeed", "--objects", "ACME-MIB::psuVolts"});
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_NE(text->find("  # added as the index_label column of the metrics above\n  - name: fanDescr\n"),
              std::string::npos)
        << *text;
    EXPECT_EQ(text->find("name: fanLabel"), std::string::npos);
    // With the whole table selected, fanDescr is already among the metrics, so nothing may be
    // added a second time.
    auto byTable = run({"--mib", "ACME-MIB", "--table", "fanTable"});
    ASSERT_TRUE(byTable);
    EXPECT_EQ(byTable->find("added as the index_label"), std::string::npos);
    EXPECT_EQ(byTable->find("fanIndex"), std::string::npos);  // not-accessible
    auto named = run({"--mib", "ACME-MIB", "--objects", "fanIndex"});
    ASSERT_TRUE(named);  // named objects are not tested for access
}

// The cases follow the order of the checks in profileNew, then those of the selection and the
// loader. Messages are compared in full, since they are what the user sees.
TEST_F(ProfileNewTest, Failures) {
    exectest::TempDir empty;
    struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"--mib", "ACME-MIB", "stray"}, "unexpected argument \"stray\""},
        {{}, "--mib is required"},
        {{"--mib", "ACME-MIB", "--table", "nope"},
         "ACME-MIB: no table \"nope\" (tables are fanTable, psuTable, portTable)"},
        {{"--mib", "ACME-MIB", "--objects", "fanTable"}, "ACME-MIB::fanTable is a table, not a scalar or table column"},
        {{"--mib", "ACME-MIB", "--objects", "nothing"}, "mib: not found: ACME-MIB::nothing"},
        {{"--mib", "NOPE"}, "mib: not found: module NOPE"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message(), c.want);
    }
    std::ostringstream out;
    // Calls the command directly, because run would append a valid directory. The module X does
    // not need to exist: the path is checked before anything is loaded.
    Error e = profileNew(Context::Background(), {"--mib", "X", "--mibs-dir", dir / "missing"}, out);
    EXPECT_EQ(e.message(), "--mibs-dir " + (dir / "missing") + ": not a directory");
    e = profileNew(Context::Background(), {"--mib", "X", "--data-dir", empty.path()}, out);
    // On a machine that has the system directory the search path is not empty, and the command
    // fails later with a different message, so the text is checked only where the directory is
    // absent.
    if (!isDirForTest("/usr/share/orvo/mibs")) {
        EXPECT_EQ(e.message(),
                  "no MIB directory found (looked in " + (empty / "mibs") + ", /usr/share/orvo/mibs); pass --mibs-dir");
    }
}

TEST_F(ProfileNewTest, TheLoaderRefusesTheDraftUntilItIsCompleted) {
    std::string out = dir / "draft.yaml";
    auto r = run({"--mib", "ACME-MIB", "--objects", "acmePower,acmeState", "--out", out});
    ASSERT_TRUE(r) << r.error().message();
    // With --out the draft goes to the file and nothing to the stream.
    EXPECT_EQ(*r, "");
    std::string profiles = dir / "profiles";
    ASSERT_FALSE(MkdirAll(profiles, 0755));
    auto text = ReadFile(out);
    ASSERT_TRUE(text);
    write(profiles + "/draft-acme-mib.yaml", *text);
    auto refused = profile::Load(profiles);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("\"TODO\""), std::string::npos) << refused.error().message();

    std::string done = *text;
    for (size_t p; (p = done.find("interval: TODO")) != std::string::npos;) done.replace(p, 14, "interval: 60s");
    // The line starts without indentation, so it closes the metrics list and opens a new top-level
    // key.
    done += "match:\n  sysObjectID: 1.3.6.1.4.1.99999\n";
    write(profiles + "/draft-acme-mib.yaml", done);
    auto accepted = profile::Load(profiles);
    EXPECT_TRUE(accepted) << accepted.error().message();
}

TEST(RenderDraft, DescriptionsAreCutAtACharacterBoundary) {
    mib::Module m;
    m.File = "/x/M.txt";
    mib::Object o;
    o.Name = "x";
    o.OID = "1.3";
    o.Kind = mib::KindColumn;
    // The two-byte character occupies bytes 99 and 100, so a plain cut after 100 bytes would keep
    // half of it. The cut has to move back to 99, leaving just the letters before the dots.
    o.Description = std::string(99, 'a') + "\xC3\xA9" + "tail";
    draftMetric d;
    d.obj = &o;
    d.typ = "gauge";
    d.unit = "TODO";
    // A scale this large must be printed as plain digits, not in exponent form.
    d.scale = 1048576;
    // Given out of order and with a quote and a backslash, to show that entries come out sorted by
    // number and properly escaped.
    d.enumv = {{2, "b\"q"}, {1, "a\\"}};
    std::string text = renderDraft("M", m, {d});
    EXPECT_NE(text.find("  # " + std::string(99, 'a') + "...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    scale: 1048576\n"), std::string::npos);
    EXPECT_NE(text.find("    enum:\n      1: \"a\\\\\"\n      2: \"b\\\"q\"\n"), std::string::npos) << text;
}

// Names are passed in a mixed order and in both spellings. In IF-MIB, ifDescr is column 2, ifType
// 3 and ifInOctets 10, so sorting OIDs as text would put ifInOctets first and fail the test.
TEST(ProfileNewIETF, IFMIBObjectsInNumericOrder) {
    const char* data = std::getenv("ORVO_MIB_TESTDATA");
    if (!data) SKIP_MISSING("ORVO_MIB_TESTDATA is not set (scripts/mib-testdata.sh)");
    mib::Loader l({data});
    auto text = draftProfile(l, "IF-MIB", "", {"ifInOctets", "ifDescr", "IF-MIB::ifType"});
    ASSERT_TRUE(text) << text.error().message();
    auto a = text->find("name: ifDescr"), b = text->find("name: ifType"), c = text->find("name: ifInOctets");
    EXPECT_TRUE(a < b && b < c) << *text;
    EXPECT_NE(text->find("index_label: { column: ifIndex, as: iface }"), std::string::npos);
    auto table = draftProfile(l, "IF-MIB", "ifTable", {});
    ASSERT_TRUE(table);
    EXPECT_LT(table->find("name: ifIndex"), table->find("name: ifDescr"));
    // A table named through the object list is refused for its kind; tables are selected only by
    // the table argument.
    auto bad = draftProfile(l, "IF-MIB", "", {"ifTable"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "IF-MIB::ifTable is a table, not a scalar or table column");
}

}  // namespace
}  // namespace orvo::cmd

/*
 * Runs short module texts through parse and compares the resulting modules, objects, types,
 * warnings and error messages with exact expectations. Inputs that should succeed go through
 * mustParse, and names condenses a module's objects into one string, so a single comparison covers
 * which objects exist, their order and their kinds. The failing inputs sit in a table of text and
 * message. Two large generated inputs check that deep nesting and binary noise are dealt with in
 * bounded time.
 */
#include "mib/parse.h"

#include <gtest/gtest.h>

namespace orvo::mib {
namespace {

// A failed parse is recorded with its message and yields an empty vector, so the test goes on; a
// size assertion must come before indexing if it is to stop there.
std::vector<std::unique_ptr<Module>> mustParse(const std::string& text, bool keepDesc = true) {
    auto r = parse("t.mib", text, keepDesc);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    return std::move(*r);
}

// Joins "name/kind" pairs with spaces in the order of Objects, for example "foo/node
// linkDown/notification". A name defined twice shows up twice.
std::string names(const Module& m) {
    std::string out;
    for (auto* o : m.Objects) out += (out.empty() ? "" : " ") + o->Name + "/" + std::string(String(o->Kind));
    return out;
}

TEST(Parse, ModulesAndImports) {
    // The text before the first module header must be ignored, and so must the braced OID after a
    // module name and the tagging words before ::=.
    auto mods = mustParse(R"(banner text ::= noise
A-MIB { iso 3 6 1 } DEFINITIONS ::= BEGIN
IMPORTS a, b FROM X c FROM Y { iso 1 }
foo OBJECT IDENTIFIER ::= { bar 1 }
END
B-MIB DEFINITIONS IMPLICIT TAGS ::= BEGIN
IMPORTS a, b;
EXPORTS everything;
x OBJECT IDENTIFIER ::= { iso(1) org(3) 6 }
END
)");
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0]->Name, "A-MIB");
    // The import list has no closing semicolon, so foo has to be recognised as the start of a
    // definition and not as one more imported name.
    ASSERT_EQ(mods[0]->Imports.size(), 2u);
    EXPECT_EQ(mods[0]->Imports[0].Module, "X");
    EXPECT_EQ(mods[0]->Imports[0].Names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(mods[0]->Imports[1].Module, "Y");
    EXPECT_EQ(names(*mods[0]), "foo/node");
    EXPECT_EQ(mods[1]->Name, "B-MIB");
    // Names that no FROM follows form no import group.
    EXPECT_TRUE(mods[1]->Imports.empty());
    ASSERT_EQ(mods[1]->Objects.size(), 1u);
    auto& d = mods[1]->Objects[0]->def;
    ASSERT_EQ(d.size(), 3u);
    // iso(1) fills both name and number, while the bare 6 further on leaves the name empty.
    EXPECT_EQ(d[0].name, "iso");
    EXPECT_TRUE(d[0].hasNum);
    EXPECT_EQ(d[1].num, 3);
    EXPECT_EQ(d[2].name, "");
    EXPECT_EQ(d[2].num, 6);
    EXPECT_TRUE(mods[1]->Warnings.empty());
}

TEST(Parse, ObjectTypesAndSyntax) {
    auto mods = mustParse(R"(M DEFINITIONS ::= BEGIN
ifTable OBJECT-TYPE
  SYNTAX SEQUENCE OF IfEntry
  MAX-ACCESS not-accessible
  STATUS current
  DESCRIPTION "A   list of
     interface entries."
  ::= { interfaces 2 }
ifEntry OBJECT-TYPE SYNTAX IfEntry MAX-ACCESS not-accessible STATUS current
  INDEX { IMPLIED ifIndex, INTEGER } ::= { ifTable 1 }
IfEntry ::= SEQUENCE { ifIndex InterfaceIndex, ifDescr DisplayString }
ifAdmin OBJECT-TYPE SYNTAX INTEGER { up(1), down(2), up2(1) } UNITS "  seconds "
  DEFVAL { { a, b } } ::= { ifEntry 7 }
small OBJECT-TYPE SYNTAX Integer32 (0..10) (1..5) ::= { m 1 }
str OBJECT-TYPE SYNTAX OCTET STRING (SIZE (0..255)) ::= { m 2 }
alt OBJECT-TYPE SYNTAX Integer32 (1 | 3..5) ::= { m 3 }
fixed OBJECT-TYPE SYNTAX SNMPv2-TC.DisplayString (SIZE (6)) ::= { m 4 }
bits OBJECT-TYPE SYNTAX BIT STRING { a(0), b(1) } ::= { m 5 }
tagged OBJECT-TYPE SYNTAX [APPLICATION 1] IMPLICIT INTEGER ::= { m 6 }
cpuLoad OBJECT-TYPE SYNTAX Integer32 ::= 5
grp OBJECT-GROUP OBJECTS { a, b } STATUS current ::= { m 9 }
comp MODULE-COMPLIANCE STATUS current MODULE MANDATORY-GROUPS { grp } ::= { m 10 }
caps AGENT-CAPABILITIES SUPPORTS X INCLUDES { y } VARIATION z ::= { m 11 }
ngrp NOTIFICATION-GROUP NOTIFICATIONS { t } ::= { m 12 }
ident MODULE-IDENTITY LAST-UPDATED "x" ::= { m 13 }
note NOTIFICATION-TYPE OBJECTS { a } STATUS current ::= { m 14 }
bare OBJECT-TYPE STATUS current ::= { m 15 }
aug OBJECT-TYPE SYNTAX X AUGMENTS { ifEntry, other } ::= { m 16 }
END
)");
    ASSERT_EQ(mods.size(), 1u);
    Module& m = *mods[0];
    // Missing on purpose are cpuLoad, whose value 5 is not in braces, and the group, compliance
    // and capabilities macros. IfEntry is a type assignment, so it appears in types instead.
    EXPECT_EQ(names(m),
              "ifTable/table ifEntry/row ifAdmin/scalar small/scalar str/scalar alt/scalar fixed/scalar bits/scalar "
              "tagged/scalar ident/node note/notification bare/scalar aug/row");
    auto* t = m.Lookup("ifTable");
    EXPECT_EQ(t->seqOf, "IfEntry");
    EXPECT_EQ(t->Access, "not-accessible");
    EXPECT_EQ(t->Description, "A list of interface entries.");
    EXPECT_EQ(m.Lookup("ifEntry")->Index, (std::vector<std::string>{"ifIndex"}));
    auto* a = m.Lookup("ifAdmin");
    ASSERT_TRUE(a->syn && a->syn->enumv);
    // up2(1) repeats the value 1, and the first label for a value is the one kept.
    EXPECT_EQ(*a->syn->enumv, (EnumMap{{1, "up"}, {2, "down"}}));
    EXPECT_EQ(a->Units, "seconds");
    // Of two constraints in a row, (0..10) (1..5), the later one replaces the earlier.
    EXPECT_EQ(m.Lookup("small")->syn->rng, "1..5");
    EXPECT_EQ(m.Lookup("str")->syn->size, "0..255");
    EXPECT_EQ(m.Lookup("str")->syn->name, "OCTET STRING");
    EXPECT_EQ(m.Lookup("alt")->syn->rng, "1|3..5");
    // The module qualifier before the dot is dropped.
    EXPECT_EQ(m.Lookup("fixed")->syn->name, "DisplayString");
    EXPECT_EQ(m.Lookup("fixed")->syn->size, "6");
    EXPECT_EQ(m.Lookup("bits")->syn->name, "BITS");
    // The tag in square brackets and the word IMPLICIT leave no trace in the type.
    EXPECT_EQ(m.Lookup("tagged")->syn->name, "INTEGER");
    EXPECT_EQ(m.Lookup("aug")->Augments, "ifEntry");
    EXPECT_EQ(m.types.at("IfEntry").syn.name, "SEQUENCE");
    // The warning gives the line of the object's name, counted from the line that holds the module
    // header. The object itself is still added, as a scalar.
    EXPECT_EQ(m.Warnings, (std::vector<std::string>{"line 27: bare has no SYNTAX"}));
}

TEST(Parse, TypesTrapsAndWarnings) {
    // This module has no END and holds a macro definition with a nested BEGIN and END, which must
    // be skipped without ending the module early.
    auto mods = mustParse(R"(M DEFINITIONS ::= BEGIN
IMPORTS OBJECT-TYPE FROM RFC-1212 a FROM B
foo OBJECT IDENTIFIER ::= { bar 1 }
OBJECT-TYPE MACRO ::= BEGIN TYPE NOTATION ::= value VALUE NOTATION ::= BEGIN x END END
T ::= TEXTUAL-CONVENTION DISPLAY-HINT "1d" STATUS current DESCRIPTION "d" SYNTAX OCTET STRING
T ::= TEXTUAL-CONVENTION DISPLAY-HINT "2d" SYNTAX Integer32 (0..9)
P ::= INTEGER
P ::= OCTET STRING
linkDown TRAP-TYPE ENTERPRISE myCompany VARIABLES { ifIndex } ::= 7
42
stray 43
foo OBJECT IDENTIFIER ::= { bar 2 }
)");
    Module& m = *mods[0];
    ASSERT_EQ(m.Imports.size(), 2u);
    EXPECT_EQ(m.Imports[0].Names, (std::vector<std::string>{"OBJECT-TYPE"}));
    // A later textual convention replaces an earlier one of the same name, while for the plain
    // type P below the first assignment stays.
    EXPECT_EQ(m.types.at("T").hint, "2d");
    EXPECT_TRUE(m.types.at("T").tc);
    EXPECT_EQ(m.types.at("T").syn.rng, "0..9");
    EXPECT_EQ(m.types.at("P").syn.name, "INTEGER");
    EXPECT_EQ(names(m), "foo/node linkDown/notification foo/node");
    auto* trap = m.Lookup("linkDown");
    ASSERT_EQ(trap->def.size(), 3u);
    EXPECT_EQ(trap->def[0].name, "myCompany");
    EXPECT_EQ(trap->def[1].num, 0);
    EXPECT_EQ(trap->def[2].num, 7);
    EXPECT_TRUE(trap->trap);
    // Both definitions of foo remain in Objects, but Lookup returns the first.
    EXPECT_EQ(m.Lookup("foo"), m.Objects[0]);
    // Only the identifier draws a stray token warning; the loose numbers 42 and 43 pass silently.
    EXPECT_EQ(m.Warnings, (std::vector<std::string>{"line 11: skipped stray token \"stray\"", "module has no END"}));
}

// Messages are compared whole, including the line. An error past the end is placed on the last
// token, a missing ::= of a macro use on the object's name, and an empty OID value on the token
// after its closing brace, here END on the third line.
TEST(Parse, Failures) {
    struct {
        std::string in, want;
    } cases[] = {
        {"nothing here", "t.mib: no MODULE DEFINITIONS found"},
        {"\"open", "t.mib: line 1: unterminated string"},
        {"1 DEFINITIONS ::= BEGIN END", "t.mib:1: cannot find module name before DEFINITIONS"},
        {"M DEFINITIONS ::= a b c d e f g h i j", "t.mib:1: module M: missing BEGIN"},
        {"M DEFINITIONS ::= BEGIN\nx OBJECT IDENTIFIER { 1 }", "t.mib:2: x: expected ::="},
        {"M DEFINITIONS ::= BEGIN\nx OBJECT IDENTIFIER ::= 1",
         "t.mib:2: expected { in OBJECT IDENTIFIER value, got \"1\""},
        {"M DEFINITIONS ::= BEGIN\nx OBJECT IDENTIFIER ::= { 1", "t.mib:2: unterminated OBJECT IDENTIFIER value"},
        {"M DEFINITIONS ::= BEGIN\nx OBJECT IDENTIFIER ::= { }\nEND", "t.mib:3: empty OBJECT IDENTIFIER value"},
        {"M DEFINITIONS ::= BEGIN\nx OBJECT IDENTIFIER ::= { a 99999999999999999999 }",
         "t.mib:2: bad sub-identifier \"99999999999999999999\""},
        {"M DEFINITIONS ::= BEGIN\nx OBJECT IDENTIFIER ::= { a \"s\" }",
         "t.mib:2: unexpected \"s\" in OBJECT IDENTIFIER value"},
        {"M DEFINITIONS ::= BEGIN\n\nx OBJECT-TYPE SYNTAX INTEGER", "t.mib:3: OBJECT-TYPE x: missing ::="},
        {"M DEFINITIONS ::= BEGIN\nt TRAP-TYPE ::= 3\nEND", "t.mib:2: TRAP-TYPE t: need ENTERPRISE and a number"},
        {"M DEFINITIONS ::= BEGIN\nT ::= TEXTUAL-CONVENTION STATUS", "t.mib:2: TEXTUAL-CONVENTION T: missing SYNTAX"},
        {"M DEFINITIONS ::= BEGIN\nx OBJECT-TYPE SYNTAX ( ::= { a 1 }", "t.mib:2: expected a type, got \"(\""},
    };
    for (const auto& c : cases) {
        auto r = parse("t.mib", c.in, true);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), c.want) << c.in;
    }
}

TEST(Parse, HostileInputFailsOrWarnsWithoutHanging) {
    // Deep nesting is counted, not recursed into.
    std::string deep = "M DEFINITIONS ::= BEGIN\nx OBJECT-TYPE SYNTAX INTEGER DEFVAL ";
    // At this depth a reader that called itself once per brace could exhaust the stack.
    deep += std::string(200000, '{');
    deep += std::string(200000, '}');
    deep += " ::= { a 1 }\nEND\n";
    auto r = parse("deep.mib", deep, true);
    ASSERT_TRUE(r) << r.error().message();
    // One object shows that the braces were matched up and the ::= behind them was found.
    EXPECT_EQ((*r)[0]->Objects.size(), 1u);

    std::string noise;
    // The fixed seed gives the same noise on each run, and unsigned arithmetic wraps by
    // definition. The top byte is taken because the low bits of such a generator repeat after
    // short periods.
    uint32_t x = 12345;
    for (int i = 0; i < 1 << 20; ++i) {
        x = x * 1103515245 + 12345;
        noise += char(x >> 24);
    }
    auto n = parse("noise.bin", noise, true);
    // Binary noise either has no module frame or fails with a located message.
    if (!n) {
        // Searching backwards from position 0 can match only there, so this tests that the message
        // starts with the file name.
        EXPECT_EQ(n.error().message().rfind("noise.bin", 0), 0u);
    }
}

TEST(Parse, DescriptionsDropped) {
    // The clause is present in the input, so an empty Description can only come from keepDesc
    // being false.
    auto mods = mustParse("M DEFINITIONS ::= BEGIN\nx OBJECT-TYPE SYNTAX INTEGER DESCRIPTION \"d\" ::= { a 1 }\nEND",
                          false);
    EXPECT_EQ(mods[0]->Objects[0]->Description, "");
}

}  // namespace
}  // namespace orvo::mib

/*
 * Checks the module name scan, the candidate order and whole loads against small MIB texts. Some
 * tests call the scan functions directly; the others build a Loader over a directory and compare
 * the OIDs, kinds, resolved types and error texts that come out. A directory tree is scanned once
 * per process, so the files must be written before the first lookup, and a module added later
 * would not be seen. For the same reason the tests that write files each use temporary directories
 * of their own.
 */
#include "mib/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/fs.h"
#include "base/tempdir_test.h"

namespace orvo::mib {
namespace {

// The path must contain a slash, since the part before the last one is created as a directory. A
// failed assertion here ends only this helper; the calling test goes on.
void write(const std::string& path, const std::string& text) {
    auto dir = path.substr(0, path.rfind('/'));
    ASSERT_FALSE(MkdirAll(dir, 0755));
    std::ofstream(path, std::ios::binary) << text;
}

// The 60 blanks push "::=" out of the window searched after the word, so that name is not found.
// "DEFINITIONSX" still counts, because only the byte before the word is checked for being part of
// a longer name.
TEST(Scan, ModuleNames) {
    struct {
        std::string in;
        std::vector<std::string> want;
    } cases[] = {
        {"IF-MIB DEFINITIONS ::= BEGIN", {"IF-MIB"}},
        {"-- IF-MIB DEFINITIONS ::= BEGIN\nREAL-MIB DEFINITIONS ::= BEGIN", {"REAL-MIB"}},
        {"IF-MIB DEFINITIONS\n  ::= BEGIN", {"IF-MIB"}},
        {"IF-MIB DEFINITIONS" + std::string(60, ' ') + "::= BEGIN", {}},
        {"MY-DEFINITIONS ::= BEGIN", {}},
        {"X DEFINITIONSX ::=", {"X"}},
        {"IF-MIB { iso org(3) dod(6) } DEFINITIONS ::= BEGIN", {"IF-MIB"}},
        {"BEGIN DEFINITIONS ::= x", {}},
        {"A DEFINITIONS ::= BEGIN END B DEFINITIONS ::= BEGIN END", {"A", "B"}},
    };
    for (const auto& c : cases) EXPECT_EQ(scanModuleNames(c.in), c.want) << c.in;
}

// Of the seven entries made under a, four must come back: the two Markdown files and the FIFO are
// dropped, while the link to a regular file stays.
TEST(Scan, CandidatesOrderedAndSpecialFilesSkipped) {
    testing::TempDir a("orvo-mib-a-"), b("orvo-mib-b-");
    const std::string hdr = "IF-MIB DEFINITIONS ::= BEGIN END\n";
    write(b / "IF-MIB", hdr);
    write(a / "y/IF-MIB", hdr);
    write(a / "x/IF-MIB", hdr);
    write(a / "vendor/deep/IF-MIB.txt", hdr);
    write(a / "README.md", hdr);
    write(a / "NOTES.MD", hdr);
    // Nothing ever writes to this FIFO, so opening it for reading would hang the test; the walk
    // has to drop it before the scan threads start.
    ASSERT_EQ(mkfifo((a / "pipe.mib").c_str(), 0644), 0);
    ASSERT_EQ(symlink((a / "x/IF-MIB").c_str(), (a / "link.mib").c_str()), 0);

    // The untidy ending checks that the path is cleaned: the substr below cuts off exactly
    // a.path(), so a stray "//./" would show up in the names.
    auto files = scanDir(a.path() + "//./");
    ASSERT_TRUE(files) << files.error().message();
    std::vector<std::string> seen;
    for (const auto& f : *files) seen.push_back(f.file.substr(a.path().size()));
    EXPECT_EQ(seen, (std::vector<std::string>{"/link.mib", "/vendor/deep/IF-MIB.txt", "/x/IF-MIB", "/y/IF-MIB"}));
    EXPECT_EQ((*files)[0].names, (std::vector<std::string>{"IF-MIB"}));

    // The file in b lies directly in its directory, yet must come last, because the search
    // directory outranks the depth. The repeated x/IF-MIB must be reduced to one.
    std::map<std::string, size_t> idx{{b / "IF-MIB", 1}};
    std::vector<std::string> cand{b / "IF-MIB", a / "y/IF-MIB", a / "vendor/deep/IF-MIB.txt", a / "x/IF-MIB",
                                  a / "x/IF-MIB"};
    for (auto& f : cand)
        if (!idx.count(f)) idx[f] = 0;
    sortCandidates(cand, idx);
    EXPECT_EQ(cand,
              (std::vector<std::string>{a / "x/IF-MIB", a / "y/IF-MIB", a / "vendor/deep/IF-MIB.txt", b / "IF-MIB"}));
}

// The missing directory is reported by the first Load, which builds the index, and the constructor
// has no way to return it. Only the prefix is compared, as the rest comes from the system's error
// text.
TEST(Scan, MissingDirectory) {
    Loader l({"/nonexistent/orvo-mibs"});
    auto r = l.Load("IF-MIB");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("mib: search path /nonexistent/orvo-mibs: ", 0), 0u) << r.error().message();
}

// Each module goes into a file of its own name, with the body starting on the second line. load
// records a failure and returns null, so callers assert on the pointer before using it.
class LoaderTest : public ::testing::Test {
protected:
    testing::TempDir dir{"orvo-mib-"};
    void mib(const std::string& name, const std::string& body) {
        write(dir / name, name + " DEFINITIONS ::= BEGIN\n" + body + "\nEND\n");
    }
    const Module* load(Loader& l, const std::string& name) {
        auto r = l.Load(name);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : nullptr;
    }
};

// A-MIB and B-MIB import each other, and their OIDs cross over: aRoot is mib-2.99, bObj in B-MIB
// is aRoot.50, and fromB back in A-MIB is bObj.4, which gives 1.3.6.1.2.1.99.50.4. SNMPv2-SMI is
// not in the directory, so mib-2 has to resolve without it.
TEST_F(LoaderTest, OIDsImportsAndKinds) {
    mib("A-MIB", R"(
IMPORTS mib-2, OBJECT-TYPE FROM SNMPv2-SMI bObj FROM B-MIB x FROM NOWHERE y FROM NOWHERE;
aRoot OBJECT IDENTIFIER ::= { mib-2 99 }
aTable OBJECT-TYPE SYNTAX SEQUENCE OF AEntry ::= { aRoot 1 }
aEntry OBJECT-TYPE SYNTAX AEntry INDEX { aIndex } ::= { aTable 1 }
AEntry ::= SEQUENCE { aIndex Integer32 }
aIndex OBJECT-TYPE SYNTAX Integer32 ::= { aEntry 1 }
aNoSyntax OBJECT-TYPE STATUS current ::= { aEntry 2 }
aScalar OBJECT-TYPE SYNTAX Gauge ::= { aRoot 2 }
aNode OBJECT-TYPE STATUS current ::= { aRoot 3 }
fromB OBJECT IDENTIFIER ::= { bObj 4 }
viaQualified OBJECT IDENTIFIER ::= { B-MIB.bObj 5 }
lost OBJECT IDENTIFIER ::= { foo 5 }
lostPart OBJECT IDENTIFIER ::= { mib-2 foo }
trap1 TRAP-TYPE ENTERPRISE aRoot ::= 7
)");
    mib("B-MIB", R"(
IMPORTS aRoot FROM A-MIB;
bObj OBJECT IDENTIFIER ::= { aRoot 50 }
)");
    Loader l({dir.path()});
    const Module* a = load(l, "A-MIB");
    ASSERT_TRUE(a);
    EXPECT_EQ(load(l, "A-MIB"), a);
    // NOWHERE is named by two import groups but must be listed once. Missing imports do not fail
    // the load.
    EXPECT_EQ(a->Missing, (std::vector<std::string>{"SNMPv2-SMI", "NOWHERE"}));
    auto oid = [&](const char* n) { return a->Lookup(n)->OID; };
    EXPECT_EQ(oid("aRoot"), "1.3.6.1.2.1.99");
    EXPECT_EQ(oid("aEntry"), "1.3.6.1.2.1.99.1.1");
    EXPECT_EQ(oid("fromB"), "1.3.6.1.2.1.99.50.4");
    EXPECT_EQ(oid("viaQualified"), "1.3.6.1.2.1.99.50.5");
    // A TRAP-TYPE gets a 0 between its enterprise and its number: aRoot, 0, 7.
    EXPECT_EQ(oid("trap1"), "1.3.6.1.2.1.99.0.7");
    // Objects whose OID cannot be computed are listed here and the module still loads.
    EXPECT_EQ(a->Unresolved, (std::vector<std::string>{"lost: lost: unknown parent \"foo\"",
                                                       "lostPart: lostPart: unknown component \"foo\""}));
    auto kind = [&](const char* n) { return std::string(String(a->Lookup(n)->Kind)); };
    EXPECT_EQ(kind("aTable"), "table");
    EXPECT_EQ(kind("aEntry"), "row");
    EXPECT_EQ(a->Lookup("aEntry")->Table, "aTable");
    EXPECT_EQ(kind("aIndex"), "column");
    EXPECT_EQ(a->Lookup("aIndex")->Table, "aTable");
    // Its parent is a row, and that alone makes it a column; aNode, equally without a SYNTAX,
    // hangs under a plain node and stays a node.
    EXPECT_EQ(kind("aNoSyntax"), "column");
    EXPECT_EQ(kind("aScalar"), "scalar");
    EXPECT_EQ(a->Lookup("aScalar")->BaseType, "Gauge32");
    EXPECT_EQ(kind("aNode"), "node");
    EXPECT_EQ(a->Lookup("aTable")->BaseType, "");
    EXPECT_EQ(kind("trap1"), "notification");

    auto b = l.Object("B-MIB::bObj");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ((*b)->OID, "1.3.6.1.2.1.99.50");
    // A bare name works now because A-MIB is already loaded.
    EXPECT_EQ((*l.Object("aIndex"))->OID, "1.3.6.1.2.1.99.1.1.1");

    struct {
        std::string name, want;
    } fails[] = {
        {"nothere", "mib: not found: nothere (not in a loaded module; use MODULE::name)"},
        {"NOPE::x", "mib: not found: module NOPE"},
        {"A-MIB::zzz", "mib: not found: A-MIB::zzz"},
        {"A-MIB::lost", "mib: A-MIB::lost: OID unresolved: lost: unknown parent \"foo\""},
    };
    for (const auto& f : fails) {
        auto r = l.Object(f.name);
        ASSERT_FALSE(r) << f.name;
        EXPECT_EQ(r.error().message(), f.want);
        // The last case finds the object but has no OID for it, so its error must not count as not
        // found.
        EXPECT_EQ(Is(r.error(), ErrMIBNotFound), f.want.rfind("mib: not found", 0) == 0) << f.name;
    }
}

// The bare lookup runs while no module is loaded and must fail, even though a file in the
// directory defines the name. After the load both objects report the same cycle, which is named
// after the first of them.
TEST_F(LoaderTest, CircularDefinitionsAndBareNames) {
    mib("C-MIB", R"(
one OBJECT IDENTIFIER ::= { two 1 }
two OBJECT IDENTIFIER ::= { one 2 }
)");
    Loader l({dir.path()});
    auto bare = l.Object("one");
    ASSERT_FALSE(bare);
    EXPECT_TRUE(Is(bare.error(), ErrMIBNotFound));
    const Module* c = load(l, "C-MIB");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Unresolved,
              (std::vector<std::string>{"one: circular definition of one", "two: circular definition of one"}));
}

TEST_F(LoaderTest, LongParentChainsAndImportChains) {
    // A chain far longer than any call stack would hold, written child
    // first so that the first object computed needs the whole chain.
    std::string body;
    // Counting down puts n99999 first in the file and n0 last.
    for (int i = 99999; i >= 1; --i)
        body += "n" + std::to_string(i) + " OBJECT IDENTIFIER ::= { n" + std::to_string(i - 1) + " 1 }\n";
    body += "n0 OBJECT IDENTIFIER ::= { mib-2 1 }\n";
    mib("CHAIN-MIB", body);
    // I0 imports I1 and so on up to I299, which imports an I300 that does not exist. Loading I0
    // has to stop at the nesting limit well before that end.
    for (int i = 0; i < 300; ++i) mib("I" + std::to_string(i), "IMPORTS x FROM I" + std::to_string(i + 1) + ";\n");
    Loader l({dir.path()});
    const Module* m = load(l, "CHAIN-MIB");
    ASSERT_TRUE(m);
    // mib-2 has 6 arcs: n121 is the last within SNMP's 128.
    EXPECT_EQ(std::count(m->Lookup("n121")->OID.begin(), m->Lookup("n121")->OID.end(), '.'), 127);
    // n0 has 7 arcs, so n121 has 128, written with 127 dots, and n122 would have 129.
    EXPECT_EQ(m->Lookup("n122")->OID, "");
    EXPECT_EQ(m->Lookup("n122")->rerr.message(), "n122: OID has more than 128 sub-identifiers");
    // A descendant carries the error of the first object over the limit, not one of its own.
    EXPECT_EQ(m->Lookup("n99999")->rerr.message(), "n122: OID has more than 128 sub-identifiers");
    auto deep = l.Load("I0");
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message().find("imports nested too deeply"), std::string::npos);
}

TEST_F(LoaderTest, SyntaxResolution) {
    mib("SNMPv2-TC", R"(
DisplayString ::= TEXTUAL-CONVENTION DISPLAY-HINT "255a" STATUS current DESCRIPTION "" SYNTAX OCTET STRING (SIZE (0..255))
TruthValue ::= TEXTUAL-CONVENTION STATUS current DESCRIPTION "" SYNTAX INTEGER { true(1), false(2) }
)");
    // MyType reaches INTEGER through MyOther, Self leads only to itself, and PhysAddress is
    // neither defined nor imported here, so it must come from the built-in table.
    mib("T-MIB", R"(
IMPORTS DisplayString, TruthValue FROM SNMPv2-TC;
MyType ::= MyOther
MyOther ::= INTEGER { a(1) }
Self ::= Self
InterfaceIndex ::= TEXTUAL-CONVENTION DISPLAY-HINT "d" SYNTAX Integer32 (1..2147483647)
r OBJECT IDENTIFIER ::= { mib-2 1 }
dstr OBJECT-TYPE SYNTAX DisplayString ::= { r 1 }
dstr32 OBJECT-TYPE SYNTAX DisplayString (SIZE (0..32)) ::= { r 2 }
truth OBJECT-TYPE SYNTAX TruthValue ::= { r 3 }
ifx OBJECT-TYPE SYNTAX InterfaceIndex ::= { r 4 }
chain OBJECT-TYPE SYNTAX MyType ::= { r 5 }
unknown OBJECT-TYPE SYNTAX FooBar ::= { r 6 }
self OBJECT-TYPE SYNTAX Self ::= { r 7 }
cnt OBJECT-TYPE SYNTAX Counter ::= { r 8 }
phys OBJECT-TYPE SYNTAX PhysAddress ::= { r 9 }
)");
    mib("U-MIB", R"(
r OBJECT IDENTIFIER ::= { mib-2 2 }
dstr OBJECT-TYPE SYNTAX DisplayString ::= { r 1 }
truth OBJECT-TYPE SYNTAX TruthValue ::= { r 3 }
)");
    {
        // A separate loader, because loaded types are kept per loader: SNMPv2-TC lies in the same
        // directory, but U-MIB does not import it, so it must not be used here.
        Loader bare({dir.path()});
        // U-MIB alone: the built-in conventions, without their sizes or labels.
        const Module* u = load(bare, "U-MIB");
        ASSERT_TRUE(u);
        EXPECT_EQ(u->Lookup("dstr")->BaseType, "OCTET STRING");
        EXPECT_EQ(u->Lookup("dstr")->DisplayHint, "255a");
        EXPECT_EQ(u->Lookup("dstr")->Size, "");
        EXPECT_FALSE(u->Lookup("truth")->Enum.has_value());
    }
    Loader l({dir.path()});
    const Module* t = load(l, "T-MIB");
    ASSERT_TRUE(t);
    // dstr32 keeps its own size of 0..32 over the convention's 0..255, yet still takes the hint
    // from the convention. unknown and self end without a base type but keep the written name as
    // their TC.
    struct {
        const char* name;
        const char *base, *tc, *hint, *rng, *size;
    } cases[] = {
        {"dstr", "OCTET STRING", "DisplayString", "255a", "", "0..255"},
        {"dstr32", "OCTET STRING", "DisplayString", "255a", "", "0..32"},
        {"truth", "INTEGER", "TruthValue", "", "", ""},
        {"ifx", "Integer32", "InterfaceIndex", "d", "1..2147483647", ""},
        {"chain", "INTEGER", "MyType", "", "", ""},
        {"unknown", "", "FooBar", "", "", ""},
        {"self", "", "Self", "", "", ""},
        {"cnt", "Counter32", "", "", "", ""},
        {"phys", "OCTET STRING", "PhysAddress", "1x:", "", ""},
    };
    for (const auto& c : cases) {
        const Object* o = t->Lookup(c.name);
        EXPECT_EQ(o->BaseType, c.base) << c.name;
        EXPECT_EQ(o->TC, c.tc) << c.name;
        EXPECT_EQ(o->DisplayHint, c.hint) << c.name;
        EXPECT_EQ(o->Range, c.rng) << c.name;
        EXPECT_EQ(o->Size, c.size) << c.name;
    }
    EXPECT_EQ(*t->Lookup("truth")->Enum, (EnumMap{{1, "true"}, {2, "false"}}));
    EXPECT_EQ(*t->Lookup("chain")->Enum, (EnumMap{{1, "a"}}));
    // A module that uses a type without importing it sees any loaded one.
    const Module* u = load(l, "U-MIB");
    // T-MIB brought in SNMPv2-TC, so the size missing in the first loader is there now.
    EXPECT_EQ(u->Lookup("dstr")->Size, "0..255");
}

TEST_F(LoaderTest, UnparsableCandidateReportsItsError) {
    write(dir / "BROKEN", "BROKEN DEFINITIONS ::= BEGIN\nx OBJECT IDENTIFIER ::= { }\nEND\n");
    Loader l({dir.path()});
    auto r = l.Load("BROKEN");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), dir / "BROKEN" + ":3: empty OBJECT IDENTIFIER value");
}

}  // namespace
}  // namespace orvo::mib

namespace orvo::mib {
namespace {

// Puts one DESCRIPTION of 50 MiB into a module and checks that the definition after it still
// parses, which shows that the end of the string was found.
TEST(LoaderHostile, AFiftyMegabyteModuleLoads) {
    testing::TempDir dir("orvo-mib-big-");
    {
        std::ofstream f(dir / "BIG-MIB", std::ios::binary);
        f << "BIG-MIB DEFINITIONS ::= BEGIN\nbig OBJECT-TYPE SYNTAX Integer32 MAX-ACCESS read-only STATUS current\n"
             "DESCRIPTION \"";
        std::string chunk(1 << 20, 'x');
        // A blank every 64 bytes makes the text a run of words instead of one huge one.
        for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = ' ';
        for (int i = 0; i < 50; ++i) f << chunk;
        f << "\" ::= { mib-2 7 }\nEND\n";
    }
    Loader l({dir.path()});
    auto m = l.Load("BIG-MIB");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->Lookup("big")->OID, "1.3.6.1.2.1.7");
    // The limit leaves a mebibyte of slack below the 50 written, so it catches a text that was cut
    // short without fixing the exact length.
    EXPECT_GT((*m)->Lookup("big")->Description.size(), size_t(49) << 20);
}

}  // namespace
}  // namespace orvo::mib

// Layers point one way: every #include "part/file.h" of a file must name a
// header of a target that the file's own target links, directly or through
// others. The targets, their files and their links come from the graph that
// CMake writes at configure time (cmake/orvo.cmake), so a new part or a new
// link needs no edit here.
//
// Which target owns a header of internal/<part>/:
//   - the target that lists it among its sources;
//   - else, for <name>_test.h, the part's test program <part>_test (test
//     helpers, never part of a library);
//   - else the target that builds <name>.cpp beside it;
//   - else the part's library orvo_<part>.
//
// A part's private headers are those named internal.h, <name>_internal.h or
// <name>_impl.h, and every header of the part that includes one: only the
// part's own files (internal/<part>/ and below, its tests among them) may
// include them. Every file under internal/, cmd/, bench/ and fuzz/ is
// checked, built or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Graph {
    std::map<std::string, std::set<std::string>> deps;      // target -> direct links
    std::map<std::string, std::vector<std::string>> files;  // target -> source files
    std::set<std::string> testing;                          // test helper targets
};

Graph readGraph(std::istream& in) {
    Graph g;
    std::string line, cur;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        if (line == "testing" && !cur.empty()) g.testing.insert(cur);
        if (sp == std::string::npos) continue;
        std::string kind = line.substr(0, sp), val = line.substr(sp + 1);
        if (kind == "target") {
            cur = val;
            g.deps[cur];
            g.files[cur];
        } else if (kind == "dep" && !cur.empty()) {
            g.deps[cur].insert(val);
        } else if (kind == "src" && !cur.empty()) {
            g.files[cur].push_back(fs::path(val).lexically_normal().string());
        }
    }
    return g;
}

// The quoted includes of a file that name a directory: {"snmp", "snmp/oid.h"}.
std::vector<std::pair<std::string, std::string>> includes(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] != '#') continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0) continue;
        size_t open = line.find('"', i + 7);
        if (open == std::string::npos) continue;
        size_t close = line.find('"', open + 1);
        if (close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        size_t slash = name.find('/');
        if (slash == std::string::npos) continue;
        out.emplace_back(name.substr(0, slash), name);
    }
    return out;
}

bool privateName(const fs::path& header) {
    const std::string stem = header.stem().string();
    return stem == "internal" || stem.ends_with("_internal") || stem.ends_with("_impl");
}

class Checker {
public:
    Checker(Graph g, fs::path root)
        : g_(std::move(g)), root_(root.lexically_normal()), internal_((root / "internal").lexically_normal()) {
        for (const auto& [t, files] : g_.files)
            for (const auto& f : files) owners_[f].insert(t);
    }

    // One line per include that crosses to a target not linked.
    std::vector<std::string> Run() {
        std::vector<std::string> out;
        std::map<std::string, std::set<std::string>> checked;  // file -> targets it was checked for
        auto checkFile = [&](const std::string& file, const std::string& target) {
            if (!checked[file].insert(target).second) return;
            const auto& reach = closure(target);
            for (const auto& [part, name] : includes(file)) {
                fs::path header = (internal_ / name).lexically_normal();
                if (!fs::is_directory(internal_ / part)) continue;  // not one of ours
                std::string owner = ownerOf(header, part);
                if (owner.empty()) {
                    out.push_back(file + ": includes \"" + name + "\", which no target builds");
                } else if (!reach.count(owner)) {
                    out.push_back(file + ": includes \"" + name + "\" of " + owner + ", but " + target +
                                  " does not link it");
                }
            }
        };
        for (const auto& [t, files] : g_.files) {
            for (const auto& f : files) {
                if (f.size() < 2 || (f.ends_with(".cpp") || f.ends_with(".h")) == false) continue;
                checkFile(f, t);
            }
        }
        // Headers are checked as part of the target that owns them.
        if (fs::is_directory(internal_)) {
            for (const auto& dir : fs::directory_iterator(internal_)) {
                if (!dir.is_directory()) continue;
                std::string part = dir.path().filename().string();
                for (const auto& e : fs::directory_iterator(dir.path())) {
                    if (e.path().extension() != ".h") continue;
                    std::string h = e.path().lexically_normal().string();
                    std::string owner = ownerOf(h, part);
                    if (!owner.empty()) checkFile(h, owner);
                }
            }
        }
        // Another part's private header, directly or through its own headers.
        for (const char* top : {"internal", "cmd", "bench", "fuzz"}) {
            if (!fs::is_directory(root_ / top)) continue;
            for (const auto& e : fs::recursive_directory_iterator(root_ / top)) {
                const auto ext = e.path().extension();
                if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
                const std::string file = e.path().lexically_normal().string();
                const std::string own = partOf(e.path());
                for (const auto& [part, name] : includes(file)) {
                    if (part == own || !fs::is_directory(internal_ / part)) continue;
                    const std::string reached = privateReached(name);
                    if (reached == name)
                        out.push_back(file + ": includes \"" + name + "\", a private header of " + part);
                    else if (!reached.empty())
                        out.push_back(file + ": includes \"" + name + "\", which includes \"" + reached +
                                      "\", a private header of " + part);
                }
            }
        }
        // What orvo links, directly or through others, holds no test helper.
        if (g_.deps.count("orvo"))
            for (const auto& t : closure("orvo"))
                if (g_.testing.count(t)) out.push_back("orvo links the test helpers " + t);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    // The part of a file under internal/<part>/; empty for any other file.
    std::string partOf(const fs::path& file) const {
        const fs::path rel = file.lexically_normal().lexically_relative(internal_);
        if (rel.empty() || *rel.begin() == "..") return "";
        return std::next(rel.begin()) == rel.end() ? "" : rel.begin()->string();
    }

    // The private header that "part/file.h" is, or includes through other
    // headers of its part; empty when none.
    std::string privateReached(const std::string& name) {
        if (auto it = reached_.find(name); it != reached_.end()) return it->second;
        const std::string part = name.substr(0, name.find('/'));
        std::set<std::string> seen{name};
        std::vector<std::string> todo{name};
        std::string found;
        while (!todo.empty() && found.empty()) {
            std::string cur = todo.back();
            todo.pop_back();
            if (privateName(cur)) {
                found = cur;
                break;
            }
            auto [it, fresh] = headerIncludes_.try_emplace(cur);
            if (fresh) it->second = includes(internal_ / cur);
            for (const auto& [p, inc] : it->second)
                if (p == part && seen.insert(inc).second) todo.push_back(inc);
        }
        return reached_[name] = found;
    }

    std::string ownerOf(const fs::path& header, const std::string& part) {
        std::string h = header.string();
        if (auto it = owners_.find(h); it != owners_.end()) return *it->second.begin();
        std::string stem = header.stem().string();
        if (stem.ends_with("_test")) return g_.deps.count(part + "_test") ? part + "_test" : "";
        fs::path cpp = header;
        cpp.replace_extension(".cpp");
        if (auto it = owners_.find(cpp.string()); it != owners_.end()) return *it->second.begin();
        return g_.deps.count("orvo_" + part) ? "orvo_" + part : "";
    }

    const std::set<std::string>& closure(const std::string& t) {
        if (auto it = closures_.find(t); it != closures_.end()) return it->second;
        std::set<std::string> seen{t};
        std::vector<std::string> todo{t};
        while (!todo.empty()) {
            std::string cur = todo.back();
            todo.pop_back();
            for (const auto& d : g_.deps[cur])
                if (seen.insert(d).second) todo.push_back(d);
        }
        return closures_[t] = std::move(seen);
    }

    Graph g_;
    fs::path root_, internal_;
    std::map<std::string, std::string> reached_;  // "part/file.h" -> private header it reaches
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> headerIncludes_;
    std::map<std::string, std::set<std::string>> owners_;
    std::map<std::string, std::set<std::string>> closures_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(Layering, EveryIncludeNamesALinkedTarget) {
    const char* graph = std::getenv("ORVO_TARGET_GRAPH");
    const char* src = std::getenv("ORVO_SOURCE_DIR");
    ASSERT_TRUE(graph && src) << "ORVO_TARGET_GRAPH and ORVO_SOURCE_DIR must be set";
    std::ifstream in(graph);
    ASSERT_TRUE(in) << "cannot read " << graph;
    Graph g = readGraph(in);
    ASSERT_TRUE(g.deps.count("orvo")) << graph << " does not list the executable";
    ASSERT_TRUE(g.deps.count("orvo_base")) << graph << " does not list the base toolkit";
    auto bad = Checker(std::move(g), src).Run();
    EXPECT_TRUE(bad.empty()) << joined(bad);
}

// A small tree: low <- mid <- high, each with a test program.
class LayeringFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("layering_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        for (const char* part : {"low", "mid", "high", "loose"}) fs::create_directories(root_ / "internal" / part);
        fs::create_directories(root_ / "cmd" / "tool");
        write("internal/low/low.h", "#pragma once\n");
        write("internal/low/low.cpp", "#include \"low/low.h\"\n#include <vector>\n");
        write("internal/low/helper_test.h", "#include \"low/low.h\"\n");
        write("internal/low/low_test.cpp", "#include \"low/helper_test.h\"\n");
        write("internal/mid/mid.h", "#pragma once\n#include \"low/low.h\"\n");
        write("internal/mid/mid.cpp", "#include \"mid/mid.h\"\n");
        write("internal/mid/fake.h", "#pragma once\n");
        write("internal/mid/fake.cpp", "#include \"mid/fake.h\"\n");
        write("internal/mid/mid_test.cpp", "#include \"mid/fake.h\"\n");
        write("internal/loose/loose.h", "#pragma once\n");
        write("internal/high/high.cpp", "  #  include \"mid/mid.h\" // comment\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
    std::string p(const std::string& rel) { return (root_ / rel).lexically_normal().string(); }

    // The graph as CMake would write it, with extra lines appended.
    std::vector<std::string> run(const std::string& extra = "") {
        std::string text = "target orvo_low\nsrc " + p("internal/low/low.cpp") +
                           "\n"
                           "target low_test\nsrc " +
                           p("internal/low/low_test.cpp") +
                           "\ndep orvo_low\n"
                           "target orvo_mid\nsrc " +
                           p("internal/mid/mid.cpp") +
                           "\ndep orvo_low\n"
                           "target orvo_mid_testing\ntesting\nsrc " +
                           p("internal/mid/fake.cpp") +
                           "\ndep orvo_mid\n"
                           "target mid_test\nsrc " +
                           p("internal/mid/mid_test.cpp") +
                           "\ndep orvo_mid\ndep orvo_mid_testing\n"
                           "target orvo_high\nsrc " +
                           p("internal/high/high.cpp") +
                           "\ndep orvo_mid\n"
                           "target orvo\ndep orvo_high\n" +
                           extra;
        std::istringstream in(text);
        return Checker(readGraph(in), root_).Run();
    }

    fs::path root_;
};

TEST_F(LayeringFixture, ADownwardTreePasses) { EXPECT_EQ(run(), std::vector<std::string>{}); }

TEST_F(LayeringFixture, FindsEachKindOfCrossing) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;
        std::string want;  // a part of the one report
    } cases[] = {
        // A library source reaching up to a part above it.
        {"back edge in a source", "internal/low/low.cpp", "#include \"mid/mid.h\"\n",
         "includes \"mid/mid.h\" of orvo_mid, but orvo_low does not link it"},
        // The same from a header: headers are checked as their target's.
        {"back edge in a header", "internal/low/low.h", "#include \"high/high.h\"\n",
         "low/low.h: includes \"high/high.h\" of orvo_high, but orvo_low does not link it"},
        // A directory of internal/ that is no target's.
        {"part without a target", "internal/low/low.cpp", "#include \"loose/loose.h\"\n",
         "includes \"loose/loose.h\", which no target builds"},
        // Product code taking a test helper, or another part's test double.
        {"product includes a test header", "internal/mid/mid.cpp", "#include \"low/helper_test.h\"\n",
         "of low_test, but orvo_mid does not link it"},
        {"product includes a testing target's header", "internal/high/high.cpp", "#include \"mid/fake.h\"\n",
         "of orvo_mid_testing, but orvo_high does not link it"},
        // A test program using another part's test double without linking it.
        {"test without the testing target", "internal/low/low_test.cpp", "#include \"mid/fake.h\"\n",
         "of orvo_mid_testing, but low_test does not link it"},
        // Another part's private header, though its library is linked, and
        // from a file outside internal/ that no target lists.
        {"private header of a linked part", "internal/high/high.cpp", "#include \"mid/internal.h\"\n",
         ": includes \"mid/internal.h\", a private header of mid"},
        {"private header from a command", "cmd/tool/main.cpp", "#include \"low/store_impl.h\"\n",
         ": includes \"low/store_impl.h\", a private header of low"},
    };
    for (const auto& c : cases) {
        SetUp();
        write(c.file, c.text);
        auto bad = run();
        ASSERT_EQ(bad.size(), 1u) << c.name << "\n" << joined(bad);
        EXPECT_NE(bad[0].find(c.want), std::string::npos) << c.name << ": " << bad[0];
        EXPECT_EQ(bad[0].rfind(p(c.file), 0), 0u) << c.name << ": " << bad[0];
    }
}

TEST_F(LayeringFixture, PrivateHeadersStayInTheirPart) {
    // The part itself, its tests and its subfolders may include them.
    write("internal/mid/mid.cpp", "#include \"mid/mid.h\"\n#include \"mid/internal.h\"\n");
    write("internal/mid/mid_test.cpp", "#include \"mid/fake.h\"\n#include \"mid/cache_impl.h\"\n");
    fs::create_directories(root_ / "internal" / "mid" / "tool");
    write("internal/mid/tool/main.cpp", "#include \"mid/parse_internal.h\"\n");
    EXPECT_EQ(run(), std::vector<std::string>{});

    // A header that includes one is private too, however deep, and
    // through a cycle of includes.
    write("internal/mid/mid.h", "#pragma once\n#include \"mid/detail.h\"\n");
    write("internal/mid/detail.h", "#pragma once\n#include \"mid/mid.h\"\n#include \"mid/more.h\"\n");
    write("internal/mid/more.h", "#pragma once\n#include \"mid/detail.h\"\n#include \"mid/internal.h\"\n");
    EXPECT_EQ(run(), std::vector<std::string>{p("internal/high/high.cpp") +
                                              ": includes \"mid/mid.h\", which includes \"mid/internal.h\", a "
                                              "private header of mid"});
}

TEST_F(LayeringFixture, TheExecutableLinksNoTestHelpers) {
    // Even without an include that needs them.
    EXPECT_EQ(run("target orvo_extra\ndep orvo_mid_testing\ntarget orvo\ndep orvo_extra\n"),
              std::vector<std::string>{"orvo links the test helpers orvo_mid_testing"});
}

TEST_F(LayeringFixture, LinksCountThroughOtherTargets) {
    // high reaches low only through mid.
    write("internal/high/high.cpp", "#include \"low/low.h\"\n");
    EXPECT_EQ(run(), std::vector<std::string>{});
    // A new part that the check has never heard of, linked properly.
    fs::create_directories(root_ / "internal" / "top");
    write("internal/top/top.cpp", "#include \"high/high.h\"\n#include \"low/low.h\"\n");
    write("internal/high/high.h", "#pragma once\n");
    EXPECT_EQ(run("target orvo_top\nsrc " + p("internal/top/top.cpp") + "\ndep orvo_high\n"),
              std::vector<std::string>{});
}

}  // namespace

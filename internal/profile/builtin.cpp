/*
 * Serves the built-in profiles as a read-only Layer over bytes linked into the executable. One
 * macro list drives both the declarations of the begin and end symbols and the table of names and
 * contents, so the two cannot drift apart. List() and Read() both walk that table, which is built
 * once on first use and shared after that.
 */
#include <array>
#include <string_view>

#include "profile/set.h"

// The built-in profile files, put into the executable by the build.
#define ORVO_BUILTIN_PROFILES(X)                   \
    X(apc_ups, "apc-ups.yaml")                     \
    X(arista_eos, "arista-eos.yaml")               \
    X(cisco_ios, "cisco-ios.yaml")                 \
    X(cisco_nxos, "cisco-nxos.yaml")               \
    X(fortigate, "fortigate.yaml")                 \
    X(generic, "generic.yaml")                     \
    X(juniper_junos, "juniper-junos.yaml")         \
    X(linux_netsnmp, "linux-netsnmp.yaml")         \
    X(mikrotik_routeros, "mikrotik-routeros.yaml") \
    X(pfsense, "pfsense.yaml")                     \
    X(printer, "printer.yaml")                     \
    X(ubiquiti_edgeos, "ubiquiti-edgeos.yaml")     \
    X(windows_snmp, "windows-snmp.yaml")

#define DECLARE(sym, file) extern "C" const unsigned char orvo_profile_##sym##_begin[], orvo_profile_##sym##_end[];
ORVO_BUILTIN_PROFILES(DECLARE)
#undef DECLARE

namespace orvo::profile {
namespace {

struct builtinFile {
    std::string_view name;
    // The length comes from end minus begin, so the bytes need no terminating zero; the view stays
    // valid as long as the program runs.
    std::string_view content;
};

const std::array<builtinFile, 13>& builtinFiles() {
#define ENTRY(sym, file)                                                                          \
    builtinFile{file, std::string_view(reinterpret_cast<const char*>(orvo_profile_##sym##_begin), \
                                       static_cast<size_t>(orvo_profile_##sym##_end - orvo_profile_##sym##_begin))},
    // The size 13 must follow the macro list: more entries do not compile, while fewer leave
    // entries with an empty name at the end, which List() would report.
    static const std::array<builtinFile, 13> files{{ORVO_BUILTIN_PROFILES(ENTRY)}};
#undef ENTRY
    return files;
}

class builtinLayer : public Layer {
public:
    Result<std::vector<Entry>> List() const override {
        std::vector<Entry> out;
        for (const auto& f : builtinFiles()) out.push_back({std::string(f.name), false});
        return out;
    }

    Result<std::string> Read(const std::string& name) const override {
        for (const auto& f : builtinFiles())
            if (f.name == name) return std::string(f.content);
        return New("open " + name + ": file does not exist");
    }
};

}  // namespace

const Layer& BuiltinLayer() {
    static const builtinLayer layer;
    return layer;
}

}  // namespace orvo::profile

// `orvo profile`: the dispatcher of the profile subcommands.
#include "profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <iostream>

#include "base/fs.h"
#include "base/oserror.h"
#include "base/quote.h"
#include "cli.h"

namespace orvo::cmd {
namespace {

constexpr std::string_view kProfileUsage =
    "usage: orvo profile <subcommand> [flags]\n"
    "\n"
    "subcommands:\n"
    "  new      compile MIB objects into draft profile metrics (--mib MODULE)\n"
    "  record   read-only SNMP walk of a device into a redacted .snmprec file\n"
    "  test     discovery plus one poll with the matching profile\n";

}  // namespace

std::string listFlag::String() const {
    std::string out;
    for (const auto& s : *items_) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Appends to the list without clearing it, so repeated flags accumulate. No value is refused: one
// of only commas and spaces adds nothing.
Error listFlag::Set(std::string_view value) {
    size_t start = 0;
    // For "a, ,b" start goes 0, 2, 4 and the pieces are "a", " " and "b", the middle one dropped;
    // the last piece ends at size 5, so start becomes 6 and the loop stops.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view piece = TrimSpace(value.substr(start, comma - start));
        if (!piece.empty()) items_->emplace_back(piece);
        start = comma + 1;
    }
    return {};
}

// The flags write straight into c, so it must outlive the parsing of fs. The defaults named in the
// help texts are not set here: an omitted flag has the empty string as its default.
void credentialFlags(flags::FlagSet& fs, snmp::Credential& c, const std::string& privProtos) {
    fs.StringVar(&c.Community, "community", "", "v1/v2c community");
    fs.StringVar(&c.V3User, "v3-user", "", "SNMPv3 user name");
    fs.StringVar(&c.V3AuthProto, "v3-auth-proto", "",
                 "SNMPv3 auth protocol: MD5, SHA, SHA224, SHA256, SHA384, SHA512 (default SHA256)");
    fs.StringVar(&c.V3AuthPass, "v3-auth-pass", "", "SNMPv3 authentication passphrase");
    fs.StringVar(&c.V3PrivProto, "v3-priv-proto", "", "SNMPv3 privacy protocol: " + privProtos + " (default AES)");
    fs.StringVar(&c.V3PrivPass, "v3-priv-pass", "", "SNMPv3 privacy passphrase");
    fs.StringVar(&c.V3Context, "v3-context", "", "SNMPv3 context name");
}

Error writeOutFile(const std::string& path, std::string_view text) {
    // Truncation happens at open, so a write that fails later has already lost the old content.
    // The mode applies only to a new file, less the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return PathError("open", path, errno);
    Error e = WriteFd(fd, path, text);
    // Closes even after a failed write, so the descriptor does not leak, but reports the close
    // error only when the write succeeded: the first error wins.
    if (close(fd) != 0 && !e) e = PathError("close", path, errno);
    return e;
}

Error profileCmd(const Context& ctx, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::cerr << kProfileUsage << std::flush;
        // Ends the process at once with status 2, without running destructors or exit handlers,
        // hence the explicit flush above.
        _exit(2);
    }
    const std::string& sub = args[0];
    if (helpRequest(sub)) {
        std::cerr << kProfileUsage << std::flush;
        return {};
    }
    // Drops the subcommand's name, so each handler sees only its own arguments.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (sub == "new") return profileNew(ctx, rest, std::cout);
    if (sub == "record") return profileRecord(ctx, rest, std::cout);
    if (sub == "test") return profileTest(ctx, rest, std::cout);
    std::cerr << kProfileUsage << std::flush;
    return New("profile: unknown subcommand " + Quote(sub));
}

namespace {
const bool kRegistered = Register("profile", "test, record and draft device profiles", profileCmd);
}  // namespace

}  // namespace orvo::cmd

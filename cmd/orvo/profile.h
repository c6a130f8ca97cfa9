// The profile command's shared pieces: the subcommand dispatcher, the
// repeatable list flag, and the subcommands' entries.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "flags/flags.h"
#include "snmp/snmp.h"

namespace orvo::cmd {

// A repeatable flag whose values are split at commas, trimmed, and
// appended without the empty pieces.
class listFlag : public flags::Value {
public:
    explicit listFlag(std::vector<std::string>* items) : items_(items) {}
    std::string String() const override;
    Error Set(std::string_view value) override;
    std::string_view Kind() const override { return "value"; }

private:
    std::vector<std::string>* items_;
};

Error profileCmd(const Context& ctx, const std::vector<std::string>& args);
Error profileNew(const Context& ctx, const std::vector<std::string>& args, std::ostream& out);
// Defines the credential flags shared by profile record and profile test;
// privProtos lists the privacy protocols the usage names.
void credentialFlags(flags::FlagSet& fs, snmp::Credential& c, const std::string& privProtos);

// Writes text to path, created or truncated with mode 0644.
Error writeOutFile(const std::string& path, std::string_view text);

// Completes c.Version from --version and checks the credential.
Error resolveCredential(const std::string& version, snmp::Credential& c);
Error profileTest(const Context& ctx, const std::vector<std::string>& args, std::ostream& out);
Error profileRecord(const Context& ctx, const std::vector<std::string>& args, std::ostream& out);

}  // namespace orvo::cmd

// net-snmp's snmpd as a test peer: started on a free loopback port with a
// configuration and a persistent folder of its own, never the machine's.
//
//   auto agent = snmptest::Snmpd::Start(ctx, cfg);
//   if (!agent) ...;
//   dial 127.0.0.1 or ::1 at (*agent)->Port();
//
// Tests that need it skip when snmpd is missing (see Available), and fail
// instead under CI=true (see Required).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "snmptest/process.h"

namespace orvo::snmptest {

// An SNMPv3 user, with net-snmp's protocol names: authentication MD5, SHA,
// SHA-224, SHA-256, SHA-384, SHA-512; privacy DES, AES, AES-192, AES-256,
// AES-192-C, AES-256-C. Empty AuthProto: noAuthNoPriv; empty PrivProto:
// no privacy.
struct User {
    std::string Name;
    std::string AuthProto;
    std::string AuthPass;
    std::string PrivProto;
    std::string PrivPass;
};

struct Config {
    // Text from which snmpd builds its engine id (80 00 1f 88 04 + text).
    std::string EngineID = "orvo-test";
    // Read-only community for 127.0.0.1 and ::1; empty for none.
    std::string Community = "public";
    std::vector<User> Users;
    // Further snmpd.conf lines.
    std::vector<std::string> Extra;
};

// The engine id (raw bytes), boots and time an agent reports.
struct EngineInfo {
    std::string ID;
    uint32_t Boots = 0;
    uint32_t Time = 0;
};

// Whether the snmpd executable and net-snmp's tools are present.
bool Available();

// The engine id snmpd derives from a configured text.
std::string EngineIDFor(const std::string& text);

// Runs one of net-snmp's tools (snmpget, snmptrap, ...) with args, with no
// agent of ours: isolated from the machine's configuration, its
// configuration and persistent state in a fresh temporary folder that is
// removed afterwards. Fails when it exits with a non-zero status, with its
// error output in the text.
Result<std::string> RunTool(const Context& ctx, const std::string& tool, const std::vector<std::string>& args);

class Snmpd {
public:
    // Starts snmpd in a fresh temporary folder on a free port of 127.0.0.1
    // and [::1], and returns once it answers, or fails when ctx ends first.
    // The agent is stopped when the calling thread ends.
    static Result<std::unique_ptr<Snmpd>> Start(const Context& ctx, Config cfg);
    // Stops the agent and removes its folder.
    ~Snmpd();
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

    int Port() const { return port_; }
    // "127.0.0.1:PORT"
    std::string Addr4() const;
    // "udp6:[::1]:PORT", for net-snmp's tools
    std::string Addr6Tool() const;
    const std::string& Dir() const { return dir_; }
    const Config& Conf() const { return cfg_; }

    // Stops the agent (its persistent state is written out).
    Error Stop(const Context& ctx);
    // Stops it and starts it again on the same port and persistent folder,
    // with cfg (for instance another engine id), then waits until it
    // answers. The engine boots grow by one.
    Error Restart(const Context& ctx, Config cfg);
    Error Restart(const Context& ctx) { return Restart(ctx, cfg_); }
    // Stops it, clears its persistent state and starts it afresh with cfg on
    // the same port: another agent at the same address. (snmpd keeps users
    // localised to an engine id it had before, and would still answer
    // requests that name that id.)
    Error Replace(const Context& ctx, Config cfg);

    // Engine discovery over IPv4: an SNMPv3 request without engine id,
    // answered by a Report that carries the agent's engine parameters.
    Result<EngineInfo> Probe(const Context& ctx) const;

    // Runs one of net-snmp's tools (snmpget, snmpbulkwalk, ...) with args,
    // isolated from the machine's configuration. Fails when it exits with a
    // non-zero status, with its error output in the text.
    Result<std::string> Tool(const Context& ctx, const std::string& tool, const std::vector<std::string>& args) const;

    // The snmpd log (its standard output) so far.
    std::string Log() const;

private:
    Snmpd() = default;
    Error launch(const Context& ctx);
    Error writeConfig() const;
    std::vector<std::string> env() const;

    Config cfg_;
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

}  // namespace orvo::snmptest

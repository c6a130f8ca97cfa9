// SNMP sessions: every request of the system goes through a Session opened
// by Dial to one agent on one of three paths ("poll", "trap",
// "discovery"), with Get, Walk and Close.
//
//   auto s = snmp::Dial(ctx, "discovery", target);
//   if (!s) return s.error();
//   auto vbs = (*s)->Get(ctx, {"1.3.6.1.2.1.1.3.0"});
//   auto err = (*s)->Walk(ctx, "1.3.6.1.2.1.2.2.1.2", 0, [&](const snmp::Varbind& vb) { ...; return Error(); });
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "clock/clock.h"
#include "selfmon/registry.h"
#include "base/netaddr.h"
#include "snmp/errors.h"
#include "snmp/varbind.h"

namespace orvo::snmpcodec {
class Client;
}

namespace orvo::snmp {

// How to talk to an agent. All text.
struct Credential {
    std::string Version;  // "1", "2c" or "3" (no leading v)
    std::string Community;
    std::string V3User;
    std::string V3AuthProto;  // see ParseAuthProto
    std::string V3AuthPass;   // empty: no authentication
    std::string V3PrivProto;  // see ParsePrivProto
    std::string V3PrivPass;   // empty: no privacy
    std::string V3Context;
};

struct Target {
    AddrPort Addr;  // port 0 means 161
    Credential Cred;
    Duration Timeout{0};                  // one answer's wait; zero or negative: 2 s
    int Retries = 0;                      // further attempts; 0: 2, negative: none
    int MaxVarbinds = 0;                  // per request; zero or negative: 40; at most 60
    std::shared_ptr<clock::Clock> Clock;  // empty: the wall clock
};

// The paths a session can be opened on; each has its own counters.
inline constexpr std::string_view kPathPoll = "poll";
inline constexpr std::string_view kPathTrap = "trap";
inline constexpr std::string_view kPathDiscovery = "discovery";

// Defaults and caps of Target.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(2);
inline constexpr int kDefaultRetries = 2;
inline constexpr int kDefaultMaxVarbinds = 40;
inline constexpr int kMaxVarbinds = 60;
inline constexpr int kDefaultMaxRepetitions = 25;

using Visit = std::function<Error(const Varbind&)>;

// One SNMP session with one agent. It serves one request at a time: it holds
// no lock, so its calls (Get, Walk, Close) must not overlap; a caller that
// shares a session between threads serialises them itself. Separate sessions
// (of one agent or of many) run in parallel; they share only the engine
// cache and the key caches, which lock for themselves.
class Session {
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Reads the OIDs (dotted, a leading dot allowed): one varbind per OID,
    // in the order asked, fetched in requests of at most the target's
    // varbind limit. SNMPv1 agents' noSuchName answers become noSuchObject
    // varbinds.
    Result<std::vector<Varbind>> Get(const Context& ctx, const std::vector<std::string>& oids);

    // Calls visit once per variable under root, in increasing OID order,
    // with GetBulk (SNMPv2c, SNMPv3; maxRepetitions zero or negative means
    // 25) or GetNext (SNMPv1). Walking a scalar instance such as
    // sysUpTime.0 delivers that one value. Not allowed on the poll path.
    Error Walk(const Context& ctx, std::string_view root, int maxRepetitions, const Visit& visit);

    // Closes the socket; the session is unusable afterwards.
    Error Close();

    // Settings after defaults, for callers and tests.
    const std::string& Path() const { return path_; }
    int MaxVarbinds() const { return max_; }
    Duration Timeout() const;
    int Retries() const;
    // Engine-cache key: the target's address and port as passed to Dial.
    const std::string& Key() const { return key_; }
    // The SNMPv3 message flags in use (0 for SNMPv1 and SNMPv2c).
    uint8_t MsgFlags() const;
    // Whether the SNMPv3 engine parameters came from the engine cache and
    // no request has succeeded since.
    bool Seeded() const { return seeded_; }

private:
    friend Result<std::unique_ptr<Session>> Dial(const Context& ctx, std::string_view path, const Target& target);
    enum pduType : int { getPDU = 0, getNextPDU = 1, getBulkPDU = 2 };
    struct answer;

    Session();
    Result<answer> do_(const Context& ctx, pduType kind, const std::vector<std::string>& oids, int maxRepetitions);
    Result<answer> send(pduType kind, const std::vector<std::string>& oids, int maxRepetitions);
    Error readChunk(const Context& ctx, const std::vector<std::string>& oids, std::vector<Varbind>& out);
    Error leafFallback(const Context& ctx, const std::string& root, const Visit& visit);
    void sent();
    void remember();
    void forget();

    std::unique_ptr<snmpcodec::Client> g_;
    std::string path_;
    bool v1_ = false;
    bool v3_ = false;
    int max_ = 0;
    std::shared_ptr<clock::Clock> clk_;
    std::string key_;
    bool seeded_ = false;
    pduType cur_ = getPDU;
    std::array<selfmon::Counter, 3> ctr_;
};

// Opens a session on path to target's agent. ctx is consulted only while
// dialling.
Result<std::unique_ptr<Session>> Dial(const Context& ctx, std::string_view path, const Target& target);

}  // namespace orvo::snmp

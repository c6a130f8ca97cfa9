// SNMPv3: the protocol names credentials may carry, and the process-wide
// cache of agents' engine parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "snmpcodec/usm.h"

namespace orvo::snmp {

using snmpcodec::AuthProtocol;
using snmpcodec::kMinPassPhrase;
using snmpcodec::PrivProtocol;

// MD5; SHA, SHA1, SHA-1; SHA224, SHA-224; SHA256, SHA-256 (and the empty
// name); SHA384, SHA-384; SHA512, SHA-512, in any case. Else
// `snmp: unknown auth protocol "name"`.
Result<AuthProtocol> ParseAuthProto(std::string_view name);

// AES, AES128, AES-128 (and the empty name); DES; AES192, AES256 (the
// Blumenthal key extension); AES192C, AES256C (the Reeder key extension),
// in any case. Else `snmp: unknown privacy protocol "name"`.
Result<PrivProtocol> ParsePrivProto(std::string_view name);

// The names the two parsers take, each as listed above and in lower case
// (other mixes of case parse too); the empty name among them.
std::vector<std::string> AuthProtoSpellings();
std::vector<std::string> PrivProtoSpellings();

// One agent's engine as last seen.
struct engineState {
    std::string id;  // authoritative engine id
    uint32_t boots = 0;
    uint32_t time = 0;  // seconds, when recorded
    Time at;            // when recorded, by the recording session's clock
};

// The engine parameters of every agent reached over SNMPv3 in this process,
// keyed by address and port ("192.0.2.1:161", "[2001:db8::1]:161"). Shared
// by every session whatever its path or user: the engine belongs to the
// agent. Any thread; each call holds one lock for a lookup.
class EngineCache {
public:
    EngineCache();
    ~EngineCache();
    std::optional<engineState> Load(std::string_view key) const;
    void Store(std::string_view key, engineState st);
    void Delete(std::string_view key);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

EngineCache& engineCache();

}  // namespace orvo::snmp

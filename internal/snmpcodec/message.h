// SNMP messages of versions 1, 2c and 3: encoding, decoding, trap decoding
// and the agent side (requests decoded against a table of users).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "snmpcodec/errors.h"
#include "snmpcodec/usm.h"
#include "snmpcodec/varbind.h"

namespace orvo::snmpcodec {

enum class Version : uint8_t { V1 = 0, V2c = 1, V3 = 3 };

enum class PduType : uint8_t {
    GetRequest = 0xA0,
    GetNextRequest = 0xA1,
    GetResponse = 0xA2,
    SetRequest = 0xA3,
    Trap = 0xA4,  // SNMPv1 Trap-PDU
    GetBulkRequest = 0xA5,
    InformRequest = 0xA6,
    SNMPv2Trap = 0xA7,
    Report = 0xA8,
};

// Error statuses the codec and the agent side use by name.
inline constexpr int32_t kNoError = 0;
inline constexpr int32_t kTooBig = 1;
inline constexpr int32_t kNoSuchName = 2;
inline constexpr int32_t kGenErr = 5;
inline constexpr int32_t kNotWritable = 17;

inline constexpr int32_t kSecurityModelUSM = 3;

// The USM statistics objects that Reports carry (no leading dot).
inline constexpr std::string_view kUsmStatsUnsupportedSecLevels = "1.3.6.1.6.3.15.1.1.1.0";
inline constexpr std::string_view kUsmStatsNotInTimeWindows = "1.3.6.1.6.3.15.1.1.2.0";
inline constexpr std::string_view kUsmStatsUnknownUserNames = "1.3.6.1.6.3.15.1.1.3.0";
inline constexpr std::string_view kUsmStatsUnknownEngineIDs = "1.3.6.1.6.3.15.1.1.4.0";
inline constexpr std::string_view kUsmStatsWrongDigests = "1.3.6.1.6.3.15.1.1.5.0";
inline constexpr std::string_view kUsmStatsDecryptionErrors = "1.3.6.1.6.3.15.1.1.6.0";

struct Pdu {
    PduType Type = PduType::GetRequest;
    int32_t RequestID = 0;
    int32_t ErrorStatus = 0;
    int32_t ErrorIndex = 0;
    // GetBulkRequest only; they take the places of ErrorStatus and ErrorIndex.
    int32_t NonRepeaters = 0;
    int32_t MaxRepetitions = 0;
    std::vector<Varbind> Varbinds;
    // When not empty, encoded instead of Varbinds: the contents of the
    // varbind list, already encoded (see AppendRequestVarbind).
    std::string_view RawVarbinds;

    // SNMPv1 Trap-PDU only.
    std::string Enterprise;    // OID text
    std::string AgentAddress;  // dotted quad
    int32_t GenericTrap = 0;
    int32_t SpecificTrap = 0;
    uint32_t Timestamp = 0;  // TimeTicks
};

struct Message {
    Version Ver = Version::V2c;
    std::string Community;  // versions 1 and 2c

    // Version 3.
    int32_t MsgID = 0;
    int32_t MaxSize = 65507;  // msgMaxSize; 0 after decoding v1 or v2c
    uint8_t Flags = 0;        // MsgFlags
    int32_t SecurityModel = kSecurityModelUSM;
    UsmParams Usm;
    std::string ContextEngineID;
    std::string ContextName;

    Pdu PDU;
};

// Encodes m. For version 3 the message is authenticated with m.Usm.AuthKey
// when Flags has the auth flag, and its scoped PDU encrypted with
// m.Usm.PrivKey when it has the privacy flag, m.Usm.PrivParams (8 bytes)
// being the salt (a fresh random salt when empty). Varbind values are
// encoded by Type from the value kinds of Varbind; NULL, the exceptions and
// type 0 carry no value.
Result<std::string> Encode(const Message& m);
// The same into out, reusing its storage.
Error EncodeTo(const Message& m, std::string& out);

// Where version-3 decoding finds the keys of a message's user: the
// parameters (protocols and keys localised to engineID) or an error
// (ErrUnknownUserName for a user it does not know).
class KeySource {
public:
    virtual ~KeySource() = default;
    virtual Result<const UsmParams*> Keys(std::string_view user, std::string_view engineID) = 0;
    // A source may leave PrivKey empty (with Priv set) when deriving it is
    // costly; it is then asked here, only for a message whose digest
    // verified, to fill params.PrivKey.
    virtual Error PrivKey(std::string_view user, std::string_view engineID, UsmParams& params) {
        (void)user, (void)engineID, (void)params;
        return New("no privacy key");
    }
};

// Decodes one message into out (reusing its storage). A version-3 message
// with authentication is verified and, with privacy, decrypted with the
// keys from keys; without a key source only noAuthNoPriv messages decode.
// On success out.Usm carries the wire parameters plus the protocols and
// keys that were used.
Error Decode(std::span<const uint8_t> data, Message& out, KeySource* keys = nullptr);
inline Error Decode(std::string_view data, Message& out, KeySource* keys = nullptr) {
    return Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), out, keys);
}
// The same with the varbinds decoded in place into views (out.PDU.Varbinds
// is left empty): names and values are checked as Decode checks them, not
// copied. The views point into data, or for an encrypted message into a
// buffer of this thread's that the next decoding here reuses.
Error Decode(std::span<const uint8_t> data, Message& out, KeySource* keys, std::vector<VarbindView>& views);

// The value of a view as Varbind holds it (Type and V; the name is not
// touched); false when its contents are malformed.
bool DecodeValue(const VarbindView& v, Varbind& out);
// A view as a Varbind: its dotted name and its value.
Error ToVarbind(const VarbindView& v, Varbind& out);
// Appends one varbind of a request, the name with a NULL value, for dotted
// text (one leading dot allowed); false (nothing appended) when it is not
// a valid OID.
bool AppendRequestVarbind(std::string& out, std::string_view oid);
// The same for a name already encoded (its contents).
void AppendRequestVarbind(std::string& out, std::span<const uint8_t> name);
// The id an answer to one of our requests carries, read without decoding
// the rest: the message id of an SNMPv3 message, else the PDU's
// request-id. False for bytes that are no SNMP message.
bool AnswerKey(std::span<const uint8_t> data, int32_t& key);

// Agent side: decodes a request with the users of table (which may be
// nullptr when the agent has no SNMPv3). An unknown user, a failed
// authentication or decryption, or a security level the user lacks fails.
// The decoded Usm carries the user's protocols and keys, so that a
// response built from it is protected as the user expects.
Error DecodeRequest(std::span<const uint8_t> data, const UserTable* table, Message& out);

// Builds the response to a request: same version, community, message id,
// context, request id and (for version 3) user and keys; PDU type
// GetResponse, no varbinds, flags without Reportable. The caller fills the
// varbinds, sets the USM engine fields and the salt.
Message ResponseTo(const Message& request);

// Decodes a received trap: SNMPv1 Trap, SNMPv2 Trap or InformRequest of
// any version. A version-3 trap needs user (else it fails); its
// authentication is verified and its PDU decrypted with user's keys
// localised to the message's authoritative engine id; the privacy key is
// derived only once the digest verified, so forged traps naming ever new
// engine ids cost no key derivation. A noAuthNoPriv
// version-3 trap decodes without checks: the caller compares the user name
// and the flags with what it expects.
Result<Message> DecodeTrap(std::span<const uint8_t> data, const UsmUser* user);

// The Response an InformRequest needs (same request id and varbinds),
// protected like the inform.
Result<std::string> InformResponse(const Message& inform);

// Dotted OID text (one leading dot allowed) to arcs and back.
Result<std::vector<uint64_t>> ParseOID(std::string_view text);

}  // namespace orvo::snmpcodec

/*
 * Turns a stored credential and an address into a dialable target without validating either; a bad
 * version comes to light only in Dial.
 */
#include "snmptarget/snmptarget.h"

namespace orvo::snmptarget {

snmp::Target For(const Addr& address, uint16_t port, const store::SNMPCredential& cred,
                 std::shared_ptr<clock::Clock> clk) {
    snmp::Target t;
    t.Addr = AddrPort{address, port == 0 ? uint16_t{161} : port};
    std::string_view v = cred.Version;
    // The emptiness test must come first, since v[0] needs a character. "vv3" becomes "v3"; "V2c"
    // stays.
    if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
    t.Cred.Version = std::string(v);
    t.Cred.Community = cred.Community;
    t.Cred.V3User = cred.V3User;
    t.Cred.V3AuthProto = cred.V3AuthProto;
    t.Cred.V3AuthPass = cred.V3AuthPass;
    t.Cred.V3PrivProto = cred.V3PrivProto;
    t.Cred.V3PrivPass = cred.V3PrivPass;
    t.Cred.V3Context = cred.V3Context;
    t.Clock = std::move(clk);
    return t;
}

}  // namespace orvo::snmptarget

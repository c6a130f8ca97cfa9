// The codec's OID text helpers, under the session layer's names.
#pragma once

#include "snmpcodec/oid.h"

namespace orvo::snmp {

using snmpcodec::OIDBelow;
using snmpcodec::OIDLess;
using snmpcodec::TrimDot;

}  // namespace orvo::snmp

// The codec's variable binding and BER tags, under the session layer's
// names: callers of the session layer say snmp::Varbind, snmp::kCounter64.
#pragma once

#include "snmpcodec/varbind.h"

namespace orvo::snmp {

using snmpcodec::Value;
using snmpcodec::Varbind;

using snmpcodec::kCounter32;
using snmpcodec::kCounter64;
using snmpcodec::kEndOfMibView;
using snmpcodec::kGauge32;
using snmpcodec::kInteger;
using snmpcodec::kIpAddress;
using snmpcodec::kNoSuchInstance;
using snmpcodec::kNoSuchObject;
using snmpcodec::kNull;
using snmpcodec::kObjectIdentifier;
using snmpcodec::kOctetString;
using snmpcodec::kOpaque;
using snmpcodec::kTimeTicks;
using snmpcodec::kUinteger32;

}  // namespace orvo::snmp

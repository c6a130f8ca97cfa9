// For tests against net-snmp: REQUIRE_NETSNMP() at the top of a test skips
// it when snmpd or the tools are missing, and fails it instead under CI=true.
#pragma once

#include <gtest/gtest.h>

#include "base/require_test.h"
#include "snmptest/snmpd.h"

#define REQUIRE_NETSNMP()                                                                            \
    do {                                                                                             \
        if (!::orvo::snmptest::Available()) SKIP_MISSING("snmpd or net-snmp's tools not installed"); \
    } while (0)

// For tests against net-snmp: REQUIRE_NETSNMP() at the top of a test skips
// it when snmpd or the tools are missing, and fails it instead under CI=true.
#pragma once

#include <gtest/gtest.h>

#include "snmptest/snmpd.h"

#define REQUIRE_NETSNMP()                                                                        \
    do {                                                                                         \
        if (!::orvo::snmptest::Available()) {                                                    \
            if (::orvo::snmptest::Required()) FAIL() << "snmpd and net-snmp's tools are needed"; \
            GTEST_SKIP() << "snmpd or net-snmp's tools not installed";                           \
        }                                                                                        \
    } while (0)

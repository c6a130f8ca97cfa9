/*
 * Checks the symbol lookup with two tables of cases: which spellings of a name are found, and
 * which defaults and instance OID the found entries carry. Both tests go through LookupSymbol
 * alone, so they cover the index and the table together.
 */
#include "profile/symbols.h"

#include <gtest/gtest.h>

namespace orvo::profile {
namespace {

TEST(LookupSymbol, NamesPlainAndQualified) {
    struct Case {
        const char* text;
        const char* wantName;  // nullptr: not found
    };
    const Case cases[] = {
        {"sysUpTime", "sysUpTime"},
        {"SNMPv2-MIB::sysUpTime", "sysUpTime"},
        {"HOST-RESOURCES-MIB::sysUpTime", nullptr},
        {"::sysUpTime", nullptr},
        {"SNMPv2-MIB::", nullptr},
        {"sysuptime", nullptr},
        {"", nullptr},
        {"Printer-MIB::prtMarkerLifeCount", "prtMarkerLifeCount"},
        {"PRINTER-MIB::prtMarkerLifeCount", nullptr},
        {"IF-MIB::ifName", "ifName"},
        {"cpmCPUTotalPhysicalIndex", "cpmCPUTotalPhysicalIndex"},
        {"1.3.6.1.2.1.1.3", nullptr},
        {"IF-MIB::IF-MIB::ifName", nullptr},
    };
    for (const auto& c : cases) {
        const Symbol* s = LookupSymbol(c.text);
        // A null wantName marks a spelling that must fail. The loop then moves on, since there is
        // no entry to compare.
        if (!c.wantName) {
            EXPECT_EQ(s, nullptr) << c.text;
            continue;
        }
        // ASSERT leaves the test when the lookup fails, so the null pointer is not read on the
        // next line.
        ASSERT_NE(s, nullptr) << c.text;
        EXPECT_EQ(s->Name, c.wantName);
    }
}

TEST(LookupSymbol, EntriesCarryTheirDefaults) {
    struct Case {
        const char* name;
        const char* mib;
        const char* oid;
        const char* type;
        const char* unit;
        bool scalar;
        // Equals oid for a column, and oid with ".0" added for a scalar.
        const char* instance;
    };
    const Case cases[] = {
        {"sysUpTime", "SNMPv2-MIB", "1.3.6.1.2.1.1.3", "gauge", "seconds", true, "1.3.6.1.2.1.1.3.0"},
        {"ifName", "IF-MIB", "1.3.6.1.2.1.31.1.1.1.1", "text", "text", false, "1.3.6.1.2.1.31.1.1.1.1"},
        {"ifHCInOctets", "IF-MIB", "1.3.6.1.2.1.31.1.1.1.6", "counter64", "octets", false, "1.3.6.1.2.1.31.1.1.1.6"},
        {"memAvailReal", "UCD-SNMP-MIB", "1.3.6.1.4.1.2021.4.6", "gauge", "bytes", true, "1.3.6.1.4.1.2021.4.6.0"},
        {"lldpRemSysName", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.9", "text", "text", false, "1.0.8802.1.1.2.1.4.1.1.9"},
        {"upsBatteryStatus", "UPS-MIB", "1.3.6.1.2.1.33.1.2.1", "status", "enum", true, "1.3.6.1.2.1.33.1.2.1.0"},
        {"cpmCPUTotalPhysicalIndex", "CISCO-PROCESS-MIB", "1.3.6.1.4.1.9.9.109.1.1.1.1.2", "gauge", "count", false,
         "1.3.6.1.4.1.9.9.109.1.1.1.1.2"},
    };
    for (const auto& c : cases) {
        const Symbol* s = LookupSymbol(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        // The entry's side is a string_view, so these comparisons look at the characters and not
        // at the addresses.
        EXPECT_EQ(s->MIB, c.mib) << c.name;
        EXPECT_EQ(s->OID, c.oid) << c.name;
        EXPECT_EQ(s->Type, c.type) << c.name;
        EXPECT_EQ(s->Unit, c.unit) << c.name;
        EXPECT_EQ(s->Scalar, c.scalar) << c.name;
        EXPECT_EQ(s->InstanceOID(), c.instance) << c.name;
    }
}

}  // namespace
}  // namespace orvo::profile

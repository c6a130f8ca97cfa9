/*
 * Maps the name of a MIB object to its numeric OID and to the metric type and unit that a profile
 * gets when it states none. The data is one constant table, and a hash index over it is built on
 * the first lookup. LookupSymbol splits off an optional module name, finds the object name in the
 * index and then compares the module. InstanceOID turns the entry it returns into the OID to read.
 * Results are pointers into the table, so they stay valid for the whole run and the caller never
 * frees them.
 */
#include "profile/symbols.h"

#include <array>
#include <unordered_map>

namespace orvo::profile {
namespace {

// Short forms for the last column of the table, which says whether the object is a scalar. It
// decides what InstanceOID returns: a column marked yes by mistake would get a ".0" that names no
// row of its table, and a scalar marked no would lose the instance it is read by.
constexpr bool yes = true, no = false;

// Objects whose values are text carry type and unit text; TimeTicks objects
// are gauges in seconds so that conversion turns hundredths into seconds.
constexpr std::array<Symbol, 80> symbolTable{{
    {"sysDescr", "SNMPv2-MIB", "1.3.6.1.2.1.1.1", "text", "text", yes},
    {"sysObjectID", "SNMPv2-MIB", "1.3.6.1.2.1.1.2", "text", "text", yes},
    {"sysUpTime", "SNMPv2-MIB", "1.3.6.1.2.1.1.3", "gauge", "seconds", yes},
    {"sysContact", "SNMPv2-MIB", "1.3.6.1.2.1.1.4", "text", "text", yes},
    {"sysName", "SNMPv2-MIB", "1.3.6.1.2.1.1.5", "text", "text", yes},
    {"sysLocation", "SNMPv2-MIB", "1.3.6.1.2.1.1.6", "text", "text", yes},
    {"sysServices", "SNMPv2-MIB", "1.3.6.1.2.1.1.7", "gauge", "count", yes},
    {"ifIndex", "IF-MIB", "1.3.6.1.2.1.2.2.1.1", "gauge", "count", no},
    {"ifDescr", "IF-MIB", "1.3.6.1.2.1.2.2.1.2", "text", "text", no},
    {"ifType", "IF-MIB", "1.3.6.1.2.1.2.2.1.3", "gauge", "enum", no},
    {"ifSpeed", "IF-MIB", "1.3.6.1.2.1.2.2.1.5", "gauge", "bps", no},
    {"ifPhysAddress", "IF-MIB", "1.3.6.1.2.1.2.2.1.6", "text", "text", no},
    {"ifAdminStatus", "IF-MIB", "1.3.6.1.2.1.2.2.1.7", "status", "enum", no},
    {"ifOperStatus", "IF-MIB", "1.3.6.1.2.1.2.2.1.8", "status", "enum", no},
    {"ifInOctets", "IF-MIB", "1.3.6.1.2.1.2.2.1.10", "counter32", "octets", no},
    {"ifInDiscards", "IF-MIB", "1.3.6.1.2.1.2.2.1.13", "counter32", "packets", no},
    {"ifInErrors", "IF-MIB", "1.3.6.1.2.1.2.2.1.14", "counter32", "errors", no},
    {"ifOutOctets", "IF-MIB", "1.3.6.1.2.1.2.2.1.16", "counter32", "octets", no},
    {"ifOutDiscards", "IF-MIB", "1.3.6.1.2.1.2.2.1.19", "counter32", "packets", no},
    {"ifOutErrors", "IF-MIB", "1.3.6.1.2.1.2.2.1.20", "counter32", "errors", no},
    {"ifName", "IF-MIB", "1.3.6.1.2.1.31.1.1.1.1", "text", "text", no},
    {"ifHCInOctets", "IF-MIB", "1.3.6.1.2.1.31.1.1.1.6", "counter64", "octets", no},
    {"ifHCOutOctets", "IF-MIB", "1.3.6.1.2.1.31.1.1.1.10", "counter64", "octets", no},
    {"ifHighSpeed", "IF-MIB", "1.3.6.1.2.1.31.1.1.1.15", "gauge", "bps", no},
    {"ifAlias", "IF-MIB", "1.3.6.1.2.1.31.1.1.1.18", "text", "text", no},
    {"ifCounterDiscontinuityTime", "IF-MIB", "1.3.6.1.2.1.31.1.1.1.19", "gauge", "seconds", no},
    {"hrSystemUptime", "HOST-RESOURCES-MIB", "1.3.6.1.2.1.25.1.1", "gauge", "seconds", yes},
    {"hrDeviceIndex", "HOST-RESOURCES-MIB", "1.3.6.1.2.1.25.3.2.1.1", "gauge", "count", no},
    {"hrProcessorLoad", "HOST-RESOURCES-MIB", "1.3.6.1.2.1.25.3.3.1.2", "gauge", "percent", no},
    {"hrStorageType", "HOST-RESOURCES-MIB", "1.3.6.1.2.1.25.2.3.1.2", "text", "text", no},
    {"hrStorageDescr", "HOST-RESOURCES-MIB", "1.3.6.1.2.1.25.2.3.1.3", "text", "text", no},
    {"hrStorageAllocationUnits", "HOST-RESOURCES-MIB", "1.3.6.1.2.1.25.2.3.1.4", "gauge", "bytes", no},
    {"hrStorageSize", "HOST-RESOURCES-MIB", "1.3.6.1.2.1.25.2.3.1.5", "gauge", "count", no},
    {"hrStorageUsed", "HOST-RESOURCES-MIB", "1.3.6.1.2.1.25.2.3.1.6", "gauge", "count", no},
    {"memTotalSwap", "UCD-SNMP-MIB", "1.3.6.1.4.1.2021.4.3", "gauge", "bytes", yes},
    {"memAvailSwap", "UCD-SNMP-MIB", "1.3.6.1.4.1.2021.4.4", "gauge", "bytes", yes},
    {"memTotalReal", "UCD-SNMP-MIB", "1.3.6.1.4.1.2021.4.5", "gauge", "bytes", yes},
    {"memAvailReal", "UCD-SNMP-MIB", "1.3.6.1.4.1.2021.4.6", "gauge", "bytes", yes},
    {"laNames", "UCD-SNMP-MIB", "1.3.6.1.4.1.2021.10.1.2", "text", "text", no},
    {"laLoadInt", "UCD-SNMP-MIB", "1.3.6.1.4.1.2021.10.1.5", "gauge", "ratio", no},
    {"entPhysicalDescr", "ENTITY-MIB", "1.3.6.1.2.1.47.1.1.1.1.2", "text", "text", no},
    {"entPhysicalClass", "ENTITY-MIB", "1.3.6.1.2.1.47.1.1.1.1.5", "gauge", "enum", no},
    {"entPhysicalName", "ENTITY-MIB", "1.3.6.1.2.1.47.1.1.1.1.7", "text", "text", no},
    {"entPhysicalSerialNum", "ENTITY-MIB", "1.3.6.1.2.1.47.1.1.1.1.11", "text", "text", no},
    {"entPhySensorType", "ENTITY-SENSOR-MIB", "1.3.6.1.2.1.99.1.1.1.1", "gauge", "enum", no},
    {"entPhySensorScale", "ENTITY-SENSOR-MIB", "1.3.6.1.2.1.99.1.1.1.2", "gauge", "enum", no},
    {"entPhySensorPrecision", "ENTITY-SENSOR-MIB", "1.3.6.1.2.1.99.1.1.1.3", "gauge", "count", no},
    {"entPhySensorValue", "ENTITY-SENSOR-MIB", "1.3.6.1.2.1.99.1.1.1.4", "gauge", "count", no},
    {"entPhySensorOperStatus", "ENTITY-SENSOR-MIB", "1.3.6.1.2.1.99.1.1.1.5", "gauge", "enum", no},
    {"ipIfStatsHCInOctets", "IP-MIB", "1.3.6.1.2.1.4.31.3.1.6", "counter64", "octets", no},
    {"ipIfStatsHCOutOctets", "IP-MIB", "1.3.6.1.2.1.4.31.3.1.33", "counter64", "octets", no},
    {"upsBatteryStatus", "UPS-MIB", "1.3.6.1.2.1.33.1.2.1", "status", "enum", yes},
    {"upsEstimatedMinutesRemaining", "UPS-MIB", "1.3.6.1.2.1.33.1.2.3", "gauge", "minutes", yes},
    {"upsEstimatedChargeRemaining", "UPS-MIB", "1.3.6.1.2.1.33.1.2.4", "gauge", "percent", yes},
    {"upsInputLineIndex", "UPS-MIB", "1.3.6.1.2.1.33.1.3.3.1.1", "gauge", "count", no},
    {"upsInputVoltage", "UPS-MIB", "1.3.6.1.2.1.33.1.3.3.1.3", "gauge", "volts", no},
    {"upsOutputSource", "UPS-MIB", "1.3.6.1.2.1.33.1.4.1", "status", "enum", yes},
    {"upsOutputLineIndex", "UPS-MIB", "1.3.6.1.2.1.33.1.4.4.1.1", "gauge", "count", no},
    {"upsOutputVoltage", "UPS-MIB", "1.3.6.1.2.1.33.1.4.4.1.2", "gauge", "volts", no},
    {"upsOutputPercentLoad", "UPS-MIB", "1.3.6.1.2.1.33.1.4.4.1.5", "gauge", "percent", no},
    {"prtMarkerLifeCount", "Printer-MIB", "1.3.6.1.2.1.43.10.2.1.4", "counter32", "count", no},
    {"prtMarkerSuppliesDescription", "Printer-MIB", "1.3.6.1.2.1.43.11.1.1.6", "text", "text", no},
    {"prtMarkerSuppliesMaxCapacity", "Printer-MIB", "1.3.6.1.2.1.43.11.1.1.8", "gauge", "count", no},
    {"prtMarkerSuppliesLevel", "Printer-MIB", "1.3.6.1.2.1.43.11.1.1.9", "gauge", "count", no},
    {"prtAlertSeverityLevel", "Printer-MIB", "1.3.6.1.2.1.43.18.1.1.2", "status", "enum", no},
    {"lldpRemTimeMark", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.1", "gauge", "count", no},
    {"lldpRemLocalPortNum", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.2", "gauge", "count", no},
    {"lldpRemIndex", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.3", "gauge", "count", no},
    {"lldpRemChassisIdSubtype", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.4", "gauge", "enum", no},
    {"lldpRemChassisId", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.5", "text", "text", no},
    {"lldpRemPortIdSubtype", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.6", "gauge", "enum", no},
    {"lldpRemPortId", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.7", "text", "text", no},
    {"lldpRemPortDesc", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.8", "text", "text", no},
    {"lldpRemSysName", "LLDP-MIB", "1.0.8802.1.1.2.1.4.1.1.9", "text", "text", no},
    {"pethPsePortDetectionStatus", "POWER-ETHERNET-MIB", "1.3.6.1.2.1.105.1.1.1.6", "status", "enum", no},
    {"bgpPeerState", "BGP4-MIB", "1.3.6.1.2.1.15.3.1.2", "status", "enum", no},
    {"bgpPeerFsmEstablishedTime", "BGP4-MIB", "1.3.6.1.2.1.15.3.1.16", "gauge", "seconds", no},
    {"jnxOperatingDescr", "JUNIPER-MIB", "1.3.6.1.4.1.2636.3.1.13.1.5", "text", "text", no},
    {"ciscoMemoryPoolName", "CISCO-MEMORY-POOL-MIB", "1.3.6.1.4.1.9.9.48.1.1.1.2", "text", "text", no},
    {"cpmCPUTotalPhysicalIndex", "CISCO-PROCESS-MIB", "1.3.6.1.4.1.9.9.109.1.1.1.1.2", "gauge", "count", no},
}};

// The index is made once, on the first call, and the language makes concurrent first calls wait
// for it. It is never deleted, so lookups made while static objects are being destroyed at exit
// still find it. Its keys are views of the string literals in the table, so no name is copied.
const std::unordered_map<std::string_view, const Symbol*>& symbolsByName() {
    static const auto* m = [] {
        auto* idx = new std::unordered_map<std::string_view, const Symbol*>();
        // Every slot of the array is indexed, so the array's declared size must equal its number
        // of rows. With 81 for 80 rows, the spare slot would have an empty name and a lookup of
        // empty text would find it. Names must also be unique across modules: emplace keeps the
        // first entry of a name, so a second one from another MIB could not be found even when
        // qualified by its module.
        for (const auto& s : symbolTable) idx->emplace(s.Name, &s);
        return idx;
    }();
    return *m;
}

}  // namespace

// For sysUpTime this gives 1.3.6.1.2.1.1.3.0, and for the column ifName 1.3.6.1.2.1.31.1.1.1.1 as
// it stands in the table.
std::string Symbol::InstanceOID() const {
    std::string s(OID);
    // SNMP reads a scalar at instance 0. The rows of a column have an index each, which is not
    // known here.
    if (Scalar) s += ".0";
    return s;
}

const Symbol* LookupSymbol(std::string_view text) {
    std::string_view mib;
    std::string_view name = text;
    // Kept apart from mib because a module can be written but empty. In "::sysUpTime" mib is empty
    // just as for a plain name, yet the text must fail the module check and not pass as
    // "sysUpTime".
    bool qualified = false;
    // Only the first "::" splits the text. "IF-MIB::IF-MIB::ifName" leaves "IF-MIB::ifName" as the
    // name, which no entry has. Text without a separator, a numeric OID included, is looked up
    // whole.
    if (auto p = text.find("::"); p != std::string_view::npos) {
        mib = text.substr(0, p);
        name = text.substr(p + 2);
        qualified = true;
    }
    const auto& idx = symbolsByName();
    auto it = idx.find(name);
    // The match is exact and depends on case, so "sysuptime" is not found. A numeric OID ends here
    // too, and the validator relies on that null result to go on and read the text as a number.
    if (it == idx.end()) return nullptr;
    // A known name under the wrong module counts as unknown: "HOST-RESOURCES-MIB::sysUpTime" fails
    // because the entry belongs to SNMPv2-MIB.
    if (qualified && it->second->MIB != mib) return nullptr;
    return it->second;
}

}  // namespace orvo::profile

/*
 * Turns one varbind into a double in a fixed order: refuse exceptions and metric types that give
 * no number, match the SNMP tag against the metric type, read the number, compare it with the
 * not-available values, then divide and scale.
 */
#include "profile/convert.h"

namespace orvo::profile {

Converted Convert(const snmp::Varbind& vb, const Metric& m) {
    auto refuse = [](std::string_view why) { return Converted{0, false, why}; };
    if (vb.Exception()) return refuse(kReasonException);
    if (m.Type == kText) return refuse(kReasonText);
    if (m.Type == kUnverified) return refuse(kReasonUnverified);

    double divisor;
    const uint8_t t = vb.Type;
    if (m.Type == kGauge && (t == snmp::kInteger || t == snmp::kGauge32 || t == snmp::kUinteger32)) {
        divisor = 1;
    } else if (m.Type == kGauge && t == snmp::kTimeTicks && m.Unit == "seconds") {
        divisor = 100;  // hundredths of a second
    } else if ((m.Type == kStatus && t == snmp::kInteger) || (m.Type == kCounter32 && t == snmp::kCounter32) ||
               (m.Type == kCounter64 && t == snmp::kCounter64)) {
        divisor = 1;
    } else {
        return refuse(kReasonTypeMismatch);
    }

    // The tag does not prove what the variant holds: an INTEGER tag with a string in it ends as a
    // type mismatch.
    double raw;
    if (auto p = std::get_if<uint32_t>(&vb.V))
        raw = static_cast<double>(*p);
    else if (auto p = std::get_if<int64_t>(&vb.V))
        raw = static_cast<double>(*p);
    else if (auto p = std::get_if<uint64_t>(&vb.V))
        raw = static_cast<double>(*p);
    else
        return refuse(kReasonTypeMismatch);

    // Compared before dividing and scaling: 100 ticks against a list of {1} pass and give 1
    // second.
    for (double na : m.NotAvailable)
        if (raw == na) return refuse(kReasonNotAvailable);
    double v = raw / divisor;
    if (m.Scale != 0) v *= m.Scale;
    return Converted{v, true, {}};
}

}  // namespace orvo::profile

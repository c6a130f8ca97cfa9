// The report of a profile test.
#include <fmt/format.h>

#include "base/float.h"
#include "base/tabwriter.h"
#include "cliout/cliout.h"
#include "profiletest/profiletest.h"

namespace orvo::profiletest {

// The header fields print first, then the trouble lines, and the metrics and PDU sections only
// when Poll is set. No single write is checked here; the caller learns of a failed write from the
// w.Err() returned at the end.
Error Outcome::Print(std::ostream& out) const {
    cliout::Writer w = cliout::New(out);
    w.Printf("sysName      {}\n", SysName);
    w.Printf("sysObjectID  {}\n", SysObjectID);
    w.Printf("sysDescr     {}\n", SysDescr);
    int excluded = 0;
    for (const auto& i : Interfaces) excluded += i.Excluded ? 1 : 0;
    w.Printf("profile      {}\n", Profile);
    w.Printf("interfaces   {} ({} excluded)\n", Interfaces.size(), excluded);
    w.Printf("components   {}\n", Components);
    // A table with status "ok" prints nothing, so a line here means a table to look at.
    for (const auto& t : Report.Tables)
        if (t.Status != "ok") w.Printf("table {}: {} {}\n", t.Name, t.Status, t.Detail);
    for (const auto& warn : Warnings) w.Printf("warning      {}\n", warn);
    for (const auto& i : Interfaces)
        if (i.Unreliable) w.Printf("unreliable   {} (32-bit counters at {} bit/s)\n", i.Name, i.SpeedBPS);
    if (Poll) {
        w.Printf("\nmetrics:\n");
        // Rows gather in tw and reach w only through Flush, which therefore has to come before the
        // next heading is printed.
        TabWriter tw(2, 2);
        tw.Write("  METRIC\tUNIT\tTYPE\tEVERY\tSAMPLES\tEXAMPLE\t\n");
        for (const auto& m : Poll->Metrics) {
            // The dash stays when there are no samples, so m.Example is read only when Samples is
            // above 0.
            std::string example = "-";
            if (m.Samples > 0) {
                example = FormatFloatG(m.Example);
                if (!m.ExampleLabel.empty()) example += " {" + m.Kind + "=" + m.ExampleLabel + "}";
            }
            // The mismatch note shares the last cell with the example, so a row has six cells with
            // or without it.
            std::string mism;
            if (m.Mismatches > 0)
                mism = fmt::format("  TYPE MISMATCH x{} (device sent {})", m.Mismatches, m.MismatchSNMPType);
            tw.Write(fmt::format("  {}\t{}\t{}\t{}\t{}\t{}{}\t\n", m.Name, m.Unit, m.Type, FormatDuration(m.Interval),
                                 m.Samples, example, mism));
        }
        w.Write(tw.Flush());
        w.Printf("\nPDUs per cycle:\n");
        for (const auto& g : Poll->Groups) {
            // The line is left open so that a group's error can follow on it before the newline.
            w.Printf("  {:<5} {} PDU(s) for {} varbinds, {} samples, {} skipped, {} mismatched",
                     FormatDuration(g.Interval), g.PDUs, g.Varbinds, g.Samples, g.Skipped, g.Mismatched);
            if (!g.Err.empty()) w.Printf(", ERROR: {}", g.Err);
            w.Printf("\n");
        }
        w.Printf("  total {} PDUs; {} GETBULK/GETNEXT on the poll path; {} type mismatches\n", Poll->TotalPDUs,
                 Poll->WalkPDUs, Poll->Mismatches);
    }
    return w.Err();
}

// An empty result means either no poll or no mismatches; the two are not told apart.
std::string Outcome::MismatchSummary() const {
    std::string out;
    if (!Poll) return out;
    for (const auto& m : Poll->Metrics)
        if (m.Mismatches > 0)
            out += fmt::format("{}: {} mismatch(es), device sent {}\n", m.Name, m.Mismatches, m.MismatchSNMPType);
    return out;
}

}  // namespace orvo::profiletest

#include "base/tabwriter.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(TabWriter, ColumnsPerBlock) {
    TabWriter w(2, 2);
    w.Write("  METRIC\tUNIT\tTYPE\t\n");
    w.Write("  ifHCInOctets\toctets\tcounter64\t\n");
    w.Write("  x\t\xC3\xA9\tgauge\t\n");
    EXPECT_EQ(w.Flush(),
              "  METRIC        UNIT    TYPE       \n"
              "  ifHCInOctets  octets  counter64  \n"
              "  x             \xC3\xA9       gauge      \n");
    // A line without the column ends the block; text after the last tab
    // stands as it is.
    w.Write("a\tb\ntail\nlonger\tc\n");
    EXPECT_EQ(w.Flush(), "a  b\ntail\nlonger  c\n");
}

}  // namespace
}  // namespace orvo

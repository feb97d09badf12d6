// SPDX-License-Identifier: MIT
// kvq's progress bar line at every terminal width: never wider than the
// terminal, and what gives way first where it is narrow.

#include "cli/progress_bar.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrix::cli {
namespace {

// The 200 KiB on top of 15 MiB makes 15.195 MiB, shown as 15.2; over 4 seconds that is 3.8 MiB/s,
// and the remaining 104.8 MiB take about 27.6 seconds, shown as 0:28.
ProgressFigures Midway() {
  ProgressFigures figures;
  figures.position = 120;
  figures.maximum = 340;
  figures.bytes_done = 15 * 1024 * 1024 + 200 * 1024;
  figures.bytes_total = 120 * 1024 * 1024;
  figures.seconds = 4;
  return figures;
}

TEST(ProgressBarTest, FitsEveryWidth) {
  ProgressFigures finished = Midway();
  finished.position = finished.maximum;
  finished.bytes_done = finished.bytes_total;
  for (const ProgressFigures& figures : {Midway(), finished, ProgressFigures{}}) {
    for (int columns = 0; columns <= 300; ++columns) {
      const std::string line = ProgressLine(figures, columns);
      // The last column stays free. Zero columns is handled apart because -1 cast to size_t would
      // be huge and let any line pass.
      EXPECT_LE(line.size(), static_cast<size_t>(columns > 0 ? columns - 1 : 0)) << columns << ": " << line;
    }
  }
}

TEST(ProgressBarTest, WideShowsEverything) {
  EXPECT_EQ(ProgressLine(Midway(), 100),
            "[##############...........................] 120/340 packages,  15.2/120.0 MiB, 0:28 left, 3.8 MiB/s");
}

// Each field needs the bar's narrowest 10 columns beside it, or it gives way.
TEST(ProgressBarTest, RateGoesFirstThenTimeLeftThenBytesThenBar) {
  // The texts take 56 columns and the brackets 2, so 68 usable columns leave exactly 10 for the
  // bar; 120/340 of 10 is 3.5, cut to 3 marks.
  EXPECT_EQ(ProgressLine(Midway(), 69), "[###.......] 120/340 packages,  15.2/120.0 MiB, 0:28 left, 3.8 MiB/s");
  EXPECT_EQ(ProgressLine(Midway(), 68), "[#######.............] 120/340 packages,  15.2/120.0 MiB, 0:28 left");
  EXPECT_EQ(ProgressLine(Midway(), 57), "[#######.............] 120/340 packages,  15.2/120.0 MiB");
  EXPECT_EQ(ProgressLine(Midway(), 46), "[#########.................] 120/340 packages");
  // Only 9 columns would remain for the bar here, so it goes, brackets included.
  EXPECT_EQ(ProgressLine(Midway(), 29), "120/340 packages");
  EXPECT_EQ(ProgressLine(Midway(), 10), "120/340 p");
}

TEST(ProgressBarTest, NoRateBeforeHalfASecond) {
  ProgressFigures figures = Midway();
  figures.seconds = 0.2;
  // At 80 columns the rate would fit, so only the short time can hide it.
  EXPECT_EQ(ProgressLine(figures, 80).find("/s"), std::string::npos);
}

TEST(ProgressBarTest, ByteTexts) {
  EXPECT_EQ(ByteText(0), "0 B");
  EXPECT_EQ(ByteText(1023), "1023 B");
  EXPECT_EQ(ByteText(1024), "1.0 KiB");
  // The ull suffix matters: 3 << 30 overflows a 32-bit int.
  EXPECT_EQ(ByteText(3ull << 30), "3.0 GiB");
}

}  // namespace
}  // namespace kestrix::cli

/*
 * Checks how bytes and seconds become a rate in steps of 1024, both as text and as a number with a
 * unit index.
 */
#include "log/rate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace drav {
namespace {

TEST(Rates, TextAndUnit)
{
  struct row {
    std::int64_t bytes;
    double seconds;
    const char* text;
  };
  // 102348 / 1024 is 99.949, just short of where one decimal would round up to 100.0.
  const row rows[] = {
      {1536, 1, "1.50 KB/s"},
      {500, 0.5, "1000 B/s"},
      {10, 1, "10.0 B/s"},
      {5, 1, "5.00 B/s"},
      {50, 0, "1000 B/s"},  // no time at all counts as half the granularity
      {3 * 1048576, 2, "1.50 MB/s"},
      {1048576, 1, "1.00 MB/s"},
      {std::int64_t{5} << 30, 1, "5.00 GB/s"},
      {102348, 1, "99.9 KB/s"},
      {1023, 1, "1023 B/s"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(rate_text(r.bytes, r.seconds), r.text);
  }
  int unit = -1;
  EXPECT_DOUBLE_EQ(rate_value(2048, 1, unit), 2.0);
  EXPECT_EQ(unit, 1);
}

}  // namespace
}  // namespace drav

/*
 * Tests the formatting and reading of numbers, size and date conversion, Base64, comma lists and
 * printf-style building. Most cases are tables of inputs with expected results, and SCOPED_TRACE
 * names the row in a failure. The readers report how many bytes they used, which tells a real zero
 * from text without a number.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>

namespace drav {
namespace {

TEST(Decimal, WritesAndMeasures)
{
  struct row {
    std::int64_t n;
    const char* text;
  };
  const row rows[] = {{0, "0"},
                      {7, "7"},
                      {-5, "-5"},
                      {1000, "1000"},
                      {INT64_MIN, "-9223372036854775808"},
                      {INT64_MAX, "9223372036854775807"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // Room for the longest case: INT64_MIN takes 20 characters and the terminator one more.
    char buf[24];
    char* end = write_decimal(buf, r.n);
    EXPECT_STREQ(buf, r.text);
    // The returned pointer stands on the terminator, so the difference is the length without it.
    EXPECT_EQ(end - buf, static_cast<long>(std::strlen(r.text)));
    EXPECT_EQ(decimal_width(r.n), static_cast<int>(std::strlen(r.text)));
  }
}

TEST(Decimal, TextsStayApart)
{
  // Keeps three results alive at once: if they shared one buffer, a and b would read like c.
  std::string a = decimal_text(1);
  std::string b = decimal_text(22);
  std::string c = decimal_text(INT64_MIN);
  EXPECT_EQ(a, "1");
  EXPECT_EQ(b, "22");
  EXPECT_EQ(c, "-9223372036854775808");
}

TEST(Decimal, GroupedInCLocale)
{
  EXPECT_EQ(grouped_decimal(1234567), "1,234,567");
  EXPECT_EQ(grouped_decimal(999), "999");
  EXPECT_EQ(grouped_decimal(-1234), "-1,234");
  EXPECT_EQ(grouped_decimal(INT64_MIN), "-9,223,372,036,854,775,808");
}

TEST(HumanSize, Table)
{
  struct row {
    std::int64_t n;
    const char* text;
  };
  // One decimal shows below ten units and none from there on, so 10240 is "10K". Rounding does not
  // move on to the next unit: 1048575 is just under 1024 K and gives "1024K", not "1.0M".
  const row rows[] = {{0, "0"},       {1023, "1023"},     {1024, "1.0K"},    {1536, "1.5K"},
                      {10240, "10K"}, {1048575, "1024K"}, {1048576, "1.0M"}, {INT64_MAX, "8.0E"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(human_size(r.n), r.text);
  }
}

TEST(ShortDecimal, Table)
{
  struct row {
    double x;
    const char* text;
  };
  const row rows[] = {{12.3, "12"},      {1.23, "1.2"}, {0.0123, "0.01"},
                      {0.0007, "0.001"}, {0.0001, "0"}, {-1.23, "-1.2"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(short_decimal(r.x), r.text);
  }
}

TEST(UtcToEpoch, Table)
{
  struct row {
    int year, mon, mday, hour, min, sec;
    std::time_t want;
  };
  // Months count from 0, as in tm_mon. Both -1 rows are refusals: 31 December 1969 would be
  // -86400, and month 12 lies past December. A day too large is carried over instead, so 32
  // January is 31 days after the epoch.
  const row rows[] = {{1970, 0, 1, 0, 0, 0, 0},
                      {2000, 2, 1, 0, 0, 0, 951868800},
                      {1969, 11, 31, 0, 0, 0, -1},
                      {2000, 12, 1, 0, 0, 0, -1},
                      {1994, 10, 6, 8, 49, 37, 784111777},
                      {1970, 0, 32, 0, 0, 0, 31 * 86400}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.year);
    struct tm t {};
    t.tm_year = r.year - 1900;
    t.tm_mon = r.mon;
    t.tm_mday = r.mday;
    t.tm_hour = r.hour;
    t.tm_min = r.min;
    t.tm_sec = r.sec;
    EXPECT_EQ(utc_to_epoch(t), r.want);
  }
}

TEST(Base64, Table)
{
  EXPECT_EQ(encode_base64("abc"), "YWJj");
  EXPECT_EQ(encode_base64("ab"), "YWI=");
  EXPECT_EQ(encode_base64("a"), "YQ==");
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(CommaList, SplitsAndAppends)
{
  // The blank after a comma goes, the one before it stays, hence "b ".
  std::vector<std::string> want = {"a", "b ", "c"};
  EXPECT_EQ(split_comma_list("a, b ,c"), want);
  EXPECT_TRUE(split_comma_list("").empty());
  EXPECT_TRUE(split_comma_list(nullptr).empty());
  std::vector<std::string> empties = {"a", "", ""};
  EXPECT_EQ(split_comma_list("a,,"), empties);
  auto a = split_comma_list("x");
  append_string_list(a, split_comma_list("y,z"));
  std::vector<std::string> joined = {"x", "y", "z"};
  EXPECT_EQ(a, joined);
}
// The gauge built its lines with a copy that cut every piece at 255 bytes.
TEST(TextPrintf, NoLengthLimitAndAppendKeepsWhatIsThere)
{
  std::string long_name(300, 'x');
  EXPECT_EQ(text_printf("<%s>", long_name.c_str()), "<" + long_name + ">");
  EXPECT_EQ(text_printf("%s", ""), "");
  std::string out = "head ";
  append_format(out, "%d %s", 42, long_name.c_str());
  EXPECT_EQ(out, "head 42 " + long_name);
  EXPECT_EQ(out.size(), std::strlen(out.c_str()));  // no terminator left inside
}

// The byte counts of FTP replies and Content-Length were read with strtoll;
// the same texts must give the same numbers.
TEST(LeadingInteger, ReadsAsTheCLibraryDoes)
{
  struct row {
    const char* text;
    std::int64_t value;
    std::size_t used;
    bool overflow;
  };
  // The used count takes in leading blanks and the sign: " \t+42x" gives 2 + 1 + 2 = 5. A sign
  // without digits counts as nothing used. On overflow the value stops at the limit, but the
  // digits are still all used, 1 + 20 in the last row.
  const row rows[] = {
      {"1234 bytes", 1234, 4, false},
      {" \t+42x", 42, 5, false},
      {"-7", -7, 2, false},
      {"-0", 0, 2, false},
      {"", 0, 0, false},
      {"bytes", 0, 0, false},
      {"+-5", 0, 0, false},
      {"- 5", 0, 0, false},
      {"9223372036854775807", INT64_MAX, 19, false},
      {"9223372036854775808 bytes", INT64_MAX, 19, true},
      {"-99999999999999999999", INT64_MIN, 21, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    leading_integer n = read_leading_integer(r.text);
    EXPECT_EQ(n.value, r.value);
    EXPECT_EQ(n.used, r.used);
    EXPECT_EQ(n.overflow, r.overflow);
  }
}

// The expiry field of cookie files was read with strtod.
TEST(LeadingDouble, ReadsDecimalFormsAsTheCLibraryDoes)
{
  struct row {
    const char* text;
    double value;
    std::size_t used;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow gives an infinity and underflow zero, both with the whole text used, so "1e-999"
  // differs from "x1" in the count alone.
  const row rows[] = {
      {"1700000000", 1700000000, 10},
      {" 1.5s", 1.5, 4},
      {"+2e3", 2000, 4},
      {"-0.25", -0.25, 5},
      {"", 0, 0},
      {"x1", 0, 0},
      {"+-1", 0, 0},
      {"inf", inf, 3},
      {"-1e999", -inf, 6},
      {"1e-999", 0, 6},
      {".5", 0.5, 2},
      {"5.", 5, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    double v = 0;
    EXPECT_EQ(read_leading_double(r.text, v), r.used);
    // Without a number the test leaves open what v holds; callers have to go by the count.
    if (r.used != 0) {
      EXPECT_EQ(v, r.value);
    }
  }
}

}  // namespace
}  // namespace drav

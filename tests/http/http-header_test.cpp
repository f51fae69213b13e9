#include "http/http-header.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>

namespace drav {
namespace {

TEST(HttpResponse, ContentRange)
{
  struct row {
    const char* text;
    bool ok;
  };
  const row rows[] = {
      {"bytes 100-199/1000", true},
      {"bytes: 100-199/1000", true},
      {"100-199/1000", true},
      {"BYTES 100-199/1000", true},
      {"bytes 100-199/*", false},
      {"bytes ", false},
      {"bytes 100-/1000", false},
      {"bytes -199/1000", false},
      {"bytes 99999999999999999999-1/2", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    content_range cr;
    ASSERT_EQ(parse_range_header(r.text, cr), r.ok);
    if (r.ok) {
      EXPECT_EQ(cr.first, 100);
      EXPECT_EQ(cr.last, 199);
      EXPECT_EQ(cr.total, 1000);
    }
  }
}

// A range is usable only when it lies inside its total: every sum the
// resume makes of it then stays within 64 bits.
TEST(HttpRange, BoundsAndRefusedRanges)
{
  struct row {
    const char* text;
    bool ok;
    std::int64_t first, last, total;
  };
  const row rows[] = {
      {"bytes 0-9223372036854775806/9223372036854775807", true, 0, 9223372036854775806,
       9223372036854775807},
      {"bytes 9-9/10", true, 9, 9, 10},
      {"bytes 5-4/10", false, 0, 0, 0},
      {"bytes 0-10/10", false, 0, 0, 0},
      {"bytes 0-0/0", false, 0, 0, 0},
      {"bytes 0-9223372036854775807/9223372036854775807", false, 0, 0, 0},
      {"bytes 0-1/9223372036854775808", false, 0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    content_range cr;
    ASSERT_EQ(parse_range_header(r.text, cr), r.ok);
    if (r.ok) {
      EXPECT_EQ(cr.first, r.first);
      EXPECT_EQ(cr.last, r.last);
      EXPECT_EQ(cr.total, r.total);
    }
  }

  struct refused {
    const char* text;
    std::int64_t total;  // -1: not the refused form
  };
  const refused forms[] = {
      {"bytes */10", 10},
      {"*/0", 0},
      {"bytes: */9223372036854775807", 9223372036854775807},
      {"bytes */", -1},
      {"bytes */-1", -1},
      {"bytes */99999999999999999999", -1},
      {"bytes 0-9/10", -1},
      {"bytes *", -1},
  };
  for (const refused& r : forms) {
    SCOPED_TRACE(r.text);
    std::int64_t total = -1;
    EXPECT_EQ(parse_unsatisfied_range(r.text, total), r.total != -1);
    EXPECT_EQ(total, r.total);
  }
}

TEST(HttpParams, NextHeaderParam)
{
  struct row {
    const char* text;
    char sep;
    const char* expected;  // name=value pairs joined by '|', "!" after a failure
  };
  const row rows[] = {
      {"attachment; filename=\"a b.txt\"", ';', "attachment|filename=a b.txt"},
      {"a=1 ; b = 2 ;c", ';', "a=1|b=2|c"},
      {"realm=\"r\", nonce=\"n\" , opaque=o", ',', "realm=r|nonce=n|opaque=o"},
      {"x=\"unterminated", ';', "!"},
      {"=v", ';', "!"},
      {"a b", ';', "!"},
      {"", ';', ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string got;
    std::size_t pos = 0;
    header_param p;
    std::string_view text = r.text;
    for (int guard = 0; guard < 10; ++guard) {
      std::size_t before = pos;
      if (!next_header_param(text, pos, p, r.sep)) {
        // A syntax error leaves unread text behind; the plain end does not.
        std::size_t rest = before;
        while (rest < text.size() && text[rest] == ' ')
          ++rest;
        if (rest < text.size())
          got += got.empty() ? "!" : "|!";
        break;
      }
      if (!got.empty())
        got += '|';
      got += std::string(p.name);
      if (p.has_value)
        got += "=" + std::string(p.value);
    }
    EXPECT_EQ(got, r.expected);
  }
}

TEST(HttpParams, ContentDispositionNamesStayInsideTheDirectory)
{
  struct row {
    const char* value;
    const char* expected;  // null: no name
  };
  const row rows[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"C:\\\\x\\\\evil.exe\"", "evil.exe"},
      {"attachment; filename=\"/tmp/\"; filename=\"second\"", "second"},
      {"attachment; filename=\"..\"", nullptr},
      {"attachment; filename=\"a/..\"", nullptr},
      {"attachment; filename=\".\"", nullptr},
      {"attachment; filename=\".bashrc\"", nullptr},
      {"attachment; filename=\"a\x01z\"", nullptr},
      {"attachment; filename=\"\"", nullptr},
      {"inline", nullptr},
      // The extended form wins wherever it stands; the plain rules hold for
      // what it decodes to, and a bad one gives way to the plain name.
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt",
       "\xe2\x82\xac rates.txt"},
      {"attachment; filename*=utf-8'en'na%C3%AFve.txt; filename=plain", "na\xc3\xafve.txt"},
      {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"attachment; filename*=UTF-8''%2E%2E; filename=\"safe\"", "safe"},
      {"attachment; filename*=UTF-8''.profile", nullptr},
      {"attachment; filename*=UTF-8''a%00b", nullptr},
      {"attachment; filename*=UTF-8''a%0Ab", nullptr},
      {"attachment; filename*=UTF-8''%C0%AFx; filename=\"f\"", "f"},
      {"attachment; filename*=UTF-8''%ED%A0%80x", nullptr},
      {"attachment; filename*=UTF-8''%F4%90%80%80", nullptr},
      {"attachment; filename*=UTF-8''%E2%82", nullptr},
      {"attachment; filename*=UTF-8''bad%2", nullptr},
      {"attachment; filename*=UTF-8''bad%zz", nullptr},
      {"attachment; filename*=ISO-8859-1''caf%E9; filename=\"cafe\"", "cafe"},
      {"attachment; filename*=UTF-8", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    std::optional<std::string> name = content_disposition_name(r.value);
    if (r.expected) {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, r.expected);
    } else {
      EXPECT_FALSE(name.has_value()) << *name;
    }
  }
}

TEST(HttpParams, RetryAfterInSecondsOrAsADate)
{
  const std::time_t date = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_NE(date, -1);
  struct row {
    const char* value;
    long expected;
  };
  const row rows[] = {
      {"120", 120},
      {" 5 ", 5},
      {"0", 0},
      {"5s", -1},
      {"", -1},
      {"-1", -1},
      {"1.5", -1},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"soon", -1},
      {"007", 7},
      {"+5", -1},
      {"5 5", -1},
      {"31535999", 31535999},
      // Past a year every wait reads as a year, however many digits.
      {"31536001", 86400L * 365},
      {"9223372036854775808", 86400L * 365},
  };
  for (const row& r : rows)
    EXPECT_EQ(retry_after_seconds(r.value, date), r.expected) << r.value;
  EXPECT_EQ(retry_after_seconds("99999999999999999999999", date), 86400L * 365);
}

TEST(HttpParams, ConnectionTokens)
{
  EXPECT_TRUE(header_has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(header_has_token(" Close ", "close"));
  EXPECT_FALSE(header_has_token("closed", "close"));
  EXPECT_FALSE(header_has_token("", "close"));
  EXPECT_TRUE(header_has_token("a,,close", "close"));
}

TEST(HttpDates, AllFormatsGiveTheSameMoment)
{
  struct row {
    const char* text;
    std::time_t expected;
  };
  const row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0200", 784111777},
      {"Sun, 06 Nov 1994 08:49:37", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", 784111777},  // "GMT" ends the check
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 junk", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_http_date(r.text), r.expected);
  }
}

TEST(HttpDates, EnglishNamesUnderAnotherLocale)
{
  const char* before = std::setlocale(LC_TIME, nullptr);
  std::string saved = before ? before : "C";
  bool switched = std::setlocale(LC_TIME, "de_DE.UTF-8") || std::setlocale(LC_TIME, "fr_FR.UTF-8");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  if (switched) {
    EXPECT_STRNE(std::setlocale(LC_TIME, nullptr), "C");  // restored afterwards
  }
  std::setlocale(LC_TIME, saved.c_str());
}

}  // namespace
}  // namespace drav

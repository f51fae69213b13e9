#include "http/http-header.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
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

// What the C library's strptime makes of TEXT under the formats dates come
// in, the way every date was read before the common form got a reader of
// its own: that reader must agree with it on every text.
std::time_t date_by_strptime(const char* text)
{
  static const char* const formats[] = {"%a, %d %b %Y %T", "%A, %d-%b-%y %T", "%a %b %d %T %Y",
                                        "%a, %d-%b-%Y %T"};
  locale_t c_time = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  locale_t saved = uselocale(c_time);
  std::time_t result = -1;
  for (const char* format : formats) {
    struct tm t = {};
    const char* rest = strptime(text, format, &t);
    if (!rest)
      continue;
    while (*rest == ' ' || *rest == '\t')
      ++rest;
    if (*rest == '\0' || std::strncmp(rest, "GMT", 3) == 0 ||
        ((*rest == '+' || *rest == '-') && rest[1] >= '0' && rest[1] <= '9')) {
      result = t.tm_year + 1900 < 1970 ? -1 : timegm(&t);
      break;
    }
  }
  uselocale(saved);
  freelocale(c_time);
  return result;
}

TEST(HttpDates, CommonFormAgreesWithTheGeneralReader)
{
  const char* const edges[] = {
      "Sun, 06 Nov 1994 08:49:60 GMT",  "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Nov 1994 08:49:62 GMT",  "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 32 Nov 1994 08:49:37 GMT",  "Sun, 31 Feb 1994 08:49:37 GMT",
      "sun, 06 nov 1994 08:49:37 GMT",  "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",  "Sun, 06 Nov 1969 23:59:59 GMT",
      "Sun, 06 Nov 1994 08:49:37GMT",   "Sun, 06 Nov 1994 08:49:37 -0100",
      "Xyz, 06 Nov 1994 08:49:37 GMT",  "Sun, 06 Nox 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:3",       "Sun, 06 Nov 19a4 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMTX", "Sun, 29 Feb 2000 23:59:59 GMT",
      "Thu, 01 Jan 1970 00:00:00 GMT",  "Fri, 31 Dec 9999 23:59:59 GMT",
  };
  for (const char* text : edges)
    EXPECT_EQ(parse_http_date(text), date_by_strptime(text)) << text;

  // Every one-character change of a common date, drawn from characters that
  // matter to either reader.
  const std::string base = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string alphabet = "0123456789 ,:-+SunNovGMTxa\t";
  std::mt19937 random(1994);
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes; ++c)
      text[random() % text.size()] = alphabet[random() % alphabet.size()];
    ASSERT_EQ(parse_http_date(text.c_str()), date_by_strptime(text.c_str())) << text;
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

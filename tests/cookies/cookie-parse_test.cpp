/*
 * Checks the cookie date parser and the Set-Cookie parser against tables of inputs and expected
 * results. The date rows expect a time or a refusal. The attribute rows go through describe(),
 * which turns a parsed cookie into one string, so an attribute that should be absent fails the
 * comparison as surely as a wrong one. The last test expects a status and the offset at which the
 * header was refused.
 */
#include "cookies/cookie-parse.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

TEST(CookieDate, TokensInAnyOrderAndTheLimitsOfEachField)
{
  struct row {
    const char* text;
    // As -1 is the mark for a refusal, no row can expect the second before 1970; 0 is an ordinary
    // date and has rows of its own.
    std::int64_t want;  // -1: no date
  };
  // The row with GMT-0500 expects 1197449047, which is 08:44:07 in UTC: the offset is not applied.
  // In the row with two of everything, 01 is the day and 02 the year, giving 1 January 2002.
  const row rows[] = {
      // The three forms HTTP knows.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      // What servers send beyond them.
      {"1-Jan-2003 00:00:00 GMT", 1041379200},
      {"Wed Dec 12 2007 08:44:07 GMT-0500 (EST)", 1197449047},
      {"2003 00:00:00 Jan 1", 1041379200},
      {"1 JANUARY 2003 00:00:00", 1041379200},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"01 Jan 2003 1:2:3", 1041382923},
      {"01 Jan 2003 00:00:00xyz", 1041379200},  // a non-digit ends a field
      {"29 Feb 2004 00:00:00", 1078012800},
      {"31 Dec 9999 23:59:59", 253402300799},
      {"01 Jan 1601 00:00:00", -11644473600},
      // Two-digit years: 70-99 are 19xx, 00-69 20xx.
      {"01 Jan 69 00:00:00", 3124224000},
      {"01 Jan 70 00:00:00", 0},
      {"01 Jan 00 00:00:00", 946684800},
      // The first token of each kind counts: "02" is the year here.
      {"01 02 Jan Feb 2003 2004 00:00:00 01:01:01", 1009843200},
      // Fields out of range, missing, or too long.
      {"Wed, 01 Jan 2003 00: 00:00 GMT", -1},
      {"Wed, 01 Jan 2003", -1},
      {"01 Jan 00:00:00", -1},
      {"Jan 2003 00:00:00", -1},
      {"01 2003 00:00:00", -1},
      {"30 Feb 2003 00:00:00", -1},
      {"29 Feb 2003 00:00:00", -1},
      {"32 Jan 2003 00:00:00", -1},
      {"00 Jan 2003 00:00:00", -1},
      {"01 Jan 2003 24:00:00", -1},
      {"01 Jan 2003 23:60:00", -1},
      {"01 Jan 2003 23:59:60", -1},
      {"01 Jan 1600 00:00:00", -1},
      {"01 Jan 2003 000:00:00", -1},
      {"01 Jan 20031 00:00:00", -1},
      {"001 Jan 2003 00:00:00", -1},
      {"Ja 01 2003 00:00:00", -1},
      {"", -1},
      {"GMT", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::optional<std::time_t> got = parse_cookie_date(r.text);
    if (r.want == -1) {
      // The message is evaluated only when the check fails, that is when got holds a value, so the
      // dereference is valid.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      EXPECT_EQ(got.value_or(-1), r.want);
    }
  }
}

// Writes the attributes in a fixed order, whatever their order in the header. The optionals are
// tested for presence, not value: an empty domain shows as domain=[] and a Max-Age of 0 as
// max-age=0, while an absent one leaves no trace.
std::string describe(const set_cookie& c)
{
  std::string out = "[" + c.name + "]=[" + c.value + "]";
  if (c.domain)
    out += " domain=[" + *c.domain + "]";
  if (c.path)
    out += " path=[" + *c.path + "]";
  if (c.max_age)
    out += " max-age=" + std::to_string(*c.max_age);
  if (c.expires)
    out += " expires=" + std::to_string(*c.expires);
  if (c.secure)
    out += " secure";
  if (c.http_only)
    out += " httponly";
  if (c.same_site != same_site_rule::unset)
    out += c.same_site == same_site_rule::strict ? " strict"
           : c.same_site == same_site_rule::lax  ? " lax"
                                                 : " none";
  return out;
}

TEST(SetCookieParse, AttributesAsTheyCome)
{
  struct row {
    const char* text;
    const char* want;
  };
  // Bad values differ in effect: a bad Max-Age or Expires leaves the earlier one standing, a bad
  // Path leaves an empty path, and an unknown SameSite goes back to unset. Quotes do not protect a
  // semicolon and stay in the value, so a quoted "/" does not begin with a slash and counts as a
  // bad path. Max-Age is held within 2^40 = 1099511627776 either way.
  const row rows[] = {
      {"a=1", "[a]=[1]"},
      {" a b \t= x y ;", "[a b]=[x y]"},
      {"a==1=", "[a]=[=1=]"},
      {"a=", "[a]=[]"},
      {"a=\"x; y\"", "[a]=[\"x]"},
      {"a=\"x\"; path=\"/\"", "[a]=[\"x\"] path=[]"},
      // Unknown, empty and valueless attributes are ignored one by one.
      {"a=1;;; =x; Path; foo=bar; Secure qux", "[a]=[1] path=[]"},
      {"a=1; Domain=", "[a]=[1]"},
      {"a=1; Domain=.EXAMPLE.com", "[a]=[1] domain=[example.com]"},
      {"a=1; Domain=.", "[a]=[1] domain=[]"},
      {"a=1; Domain=..x", "[a]=[1] domain=[.x]"},
      {"a=1; domain=a.example; DOMAIN=b.example", "[a]=[1] domain=[b.example]"},
      // A later bad Path sends the cookie back to the default path.
      {"a=1; path=/x; path=y", "[a]=[1] path=[]"},
      {"a=1; path = /x y ", "[a]=[1] path=[/x y]"},
      {"a=1; Max-Age=10", "[a]=[1] max-age=10"},
      {"a=1; Max-Age=-5", "[a]=[1] max-age=-5"},
      {"a=1; Max-Age=0; max-age=x; max-age=+1; max-age=1.5; max-age=-; max-age=",
       "[a]=[1] max-age=0"},
      {"a=1; max-age=99999999999999999999999", "[a]=[1] max-age=1099511627776"},
      {"a=1; max-age=-99999999999999999999999", "[a]=[1] max-age=-1099511627776"},
      {"a=1; max-age=1099511627775", "[a]=[1] max-age=1099511627775"},
      {"a=1; max-age=007; max-age=1 2", "[a]=[1] max-age=7"},
      {"a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT", "[a]=[1] expires=784111777"},
      {"a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT; expires=soon", "[a]=[1] expires=784111777"},
      {"a=1; secure=no; HTTPONLY", "[a]=[1] secure httponly"},
      {"a=1; SameSite=lax", "[a]=[1] lax"},
      {"a=1; SameSite=Strict; samesite=bogus", "[a]=[1]"},
      {"a=1; samesite=NONE", "[a]=[1] none"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // A new object for each row keeps one row's attributes out of the next.
    set_cookie c;
    ASSERT_EQ(parse_set_cookie(r.text, c), set_cookie_status::ok);
    EXPECT_EQ(describe(c), r.want);
  }
}

TEST(SetCookieParse, WhatRefusesTheWholeHeader)
{
  using namespace std::string_view_literals;
  // One less than the limit, so that with the one-letter name "a" the two together just reach it;
  // the row that adds another "v" is one over.
  std::string long_value(cookie_max_name_value - 1, 'v');
  struct row {
    std::string text;
    set_cookie_status want;
    std::size_t position;
  };
  // The offset is where the pair ends for a missing equals sign (3 in "abc; x=1", whose later
  // equals sign does not count), the equals sign for an empty name, and the character itself for a
  // control character. For the pair that is too long it is the end of the text: "a=", the value
  // and one more "v" make size + 3. The row with a NUL gives its length, 5, because the string
  // would otherwise end at the NUL.
  const row rows[] = {
      {"a", set_cookie_status::no_equals, 1},
      {"abc; x=1", set_cookie_status::no_equals, 3},
      {"", set_cookie_status::no_equals, 0},
      {"=1", set_cookie_status::empty_name, 0},
      {" \t=1; path=/", set_cookie_status::empty_name, 2},
      {"a=1\r\nX-Evil: 1", set_cookie_status::control_char, 3},
      {"a=1; path=/\x01", set_cookie_status::control_char, 11},
      {std::string("a=1\0b", 5), set_cookie_status::control_char, 3},
      {"a=1\x7f", set_cookie_status::control_char, 3},
      {"a=" + long_value + "v", set_cookie_status::too_long, long_value.size() + 3},
      {"a=" + long_value, set_cookie_status::ok, 0},
      {"a=1\tb", set_cookie_status::ok, 0},
      {"a=\xc3\xa9", set_cookie_status::ok, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 40));
    set_cookie c;
    std::size_t position = 0;
    EXPECT_EQ(parse_set_cookie(r.text, c, &position), r.want);
    // The 0 in the accepted rows only fills the field and is not compared.
    if (r.want != set_cookie_status::ok) {
      EXPECT_EQ(position, r.position);
    }
  }
  // An attribute value beyond its limit is ignored, the cookie kept.
  set_cookie c;
  // The slash makes the value one longer than the limit. Unlike a bad Path, which leaves an empty
  // path, this one leaves none at all.
  std::string path = "a=1; path=/" + std::string(cookie_max_attribute_value, 'p');
  ASSERT_EQ(parse_set_cookie(path, c), set_cookie_status::ok);
  EXPECT_FALSE(c.path.has_value());
}

}  // namespace
}  // namespace drav

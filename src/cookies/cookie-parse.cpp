/*
 * Turns a Set-Cookie value into a set_cookie record, and a cookie date into seconds since 1970,
 * keeping no state between calls. The header parser refuses control bytes anywhere in the text,
 * then cuts the name-value pair off at the first ";" and hands each later piece to the attribute
 * code, which writes into the same record. An Expires value goes on to the date parser, which
 * offers each token to the time, day, month and year matchers in that order. Only control bytes
 * and a bad pair make a header fail; an unreadable attribute leaves the record as it was.
 */
#include "cookies/cookie-parse.h"

#include <algorithm>
#include <limits>

#include "support/ascii.h"
#include "support/text.h"

namespace drav {

namespace {

// ---------------------------------------------------------------------------
// Cookie dates. Servers have sent every date format imaginable; the
// algorithm picks a time, a day, a month and a year out of the tokens in
// whatever order they come, and ignores the rest (weekday, zone, comments).

bool is_date_delimiter(unsigned char c)
{
  // The colon (0x3a) is left out so that "08:49:37" stays one token, while "-" splits "06-Nov-94"
  // into three. Bytes from 0x80 up belong to tokens.
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

// Reads MIN to MAX digits at POS; -1 when fewer than MIN are there.
int read_digits(std::string_view token, std::size_t& pos, std::size_t min, std::size_t max)
{
  // Cutting the view to MAX bytes keeps a longer run from being read whole; its remaining digits
  // are left for digits_end_at to notice. POS moves only on success.
  digit_run run = read_digit_run(token.substr(pos, max));
  if (run.digits < min || !run.value)
    return -1;
  pos += run.digits;
  return static_cast<int>(*run.value);
}

// The digits read so far must end the token or be followed by a non-digit.
bool digits_end_at(std::string_view token, std::size_t pos)
{
  return pos == token.size() || !c_isdigit(token[pos]);
}

// All three parts are required and text after the seconds is tolerated: "8:49:37GMT" matches,
// "08:49" does not. A failed match may already have changed H, M or S, so callers pass scratch
// variables.
bool match_time(std::string_view token, int& h, int& m, int& s)
{
  std::size_t pos = 0;
  h = read_digits(token, pos, 1, 2);
  if (h < 0 || pos == token.size() || token[pos++] != ':')
    return false;
  m = read_digits(token, pos, 1, 2);
  if (m < 0 || pos == token.size() || token[pos++] != ':')
    return false;
  s = read_digits(token, pos, 1, 2);
  return s >= 0 && digits_end_at(token, pos);
}

// With MAX 2, "1994" reads as 19 followed by a digit and is refused, which leaves it for the year;
// "6th" gives 6.
bool match_number(std::string_view token, std::size_t min, std::size_t max, int& value)
{
  std::size_t pos = 0;
  value = read_digits(token, pos, min, max);
  return value >= 0 && digits_end_at(token, pos);
}

bool match_month(std::string_view token, int& month)
{
  static constexpr std::string_view names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3)
    return false;
  // Only the first three letters count, so "November" gives 11 as "nov" does.
  for (int i = 0; i < 12; ++i)
    if (ascii_iequals(token.substr(0, 3), names[i])) {
      month = i + 1;
      return true;
    }
  return false;
}

bool is_leap(int year)
{
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// MONTH must be 1 to 12, as it indexes the table.
int days_in_month(int year, int month)
{
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d)
{
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy =
      (153u * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// ---------------------------------------------------------------------------
// Set-Cookie.

std::string_view trim_blanks(std::string_view s)
{
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool is_control(unsigned char c)
{
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Delta-seconds are bounded well inside any time_t arithmetic.
constexpr std::int64_t max_age_limit = std::int64_t{1} << 40;

// Takes an optional "-" and then nothing but digits: "-", "+5" and "12x" give none.
std::optional<std::int64_t> read_max_age(std::string_view v)
{
  if (v.empty() || !(c_isdigit(v.front()) || v.front() == '-'))
    return std::nullopt;
  bool negative = v.front() == '-';
  std::string_view digits = negative ? v.substr(1) : v;
  digit_run run = read_digit_run(digits);
  if (run.digits == 0 || run.digits != digits.size())
    return std::nullopt;
  // A run of digits with no value counts as too large and saturates at the limit, as any larger
  // number does.
  std::int64_t n = run.value ? std::min(max_age_limit, *run.value) : max_age_limit;
  return negative ? -n : n;
}

void apply_attribute(set_cookie& out, std::string_view name, std::string_view value)
{
  // The limit comes before the name is looked at, so even a Secure with an overlong value is
  // ignored.
  if (value.size() > cookie_max_attribute_value)
    return;
  if (ascii_iequals(name, "expires")) {
    if (std::optional<std::time_t> when = parse_cookie_date(value))
      out.expires = when;
  } else if (ascii_iequals(name, "max-age")) {
    if (std::optional<std::int64_t> age = read_max_age(value))
      out.max_age = age;
  } else if (ascii_iequals(name, "domain")) {
    // An empty Domain leaves an earlier one standing, whereas "Domain=." replaces it with an empty
    // string.
    if (value.empty())
      return;
    if (value.front() == '.')
      value.remove_prefix(1);
    std::string d(value);
    for (char& c : d)
      c = c_tolower(c);
    out.domain = std::move(d);
  } else if (ascii_iequals(name, "path")) {
    // An unusable path is stored as an empty string, not skipped, so it also overrides an earlier
    // Path.
    out.path.emplace(value.empty() || value.front() != '/' ? std::string_view() : value);
  } else if (ascii_iequals(name, "secure")) {
    out.secure = true;
  } else if (ascii_iequals(name, "httponly")) {
    out.http_only = true;
  } else if (ascii_iequals(name, "samesite")) {
    out.same_site = ascii_iequals(value, "strict") ? same_site_rule::strict
                    : ascii_iequals(value, "lax")  ? same_site_rule::lax
                    : ascii_iequals(value, "none") ? same_site_rule::none
                                                   : same_site_rule::unset;
  }
}

}  // namespace

std::optional<std::time_t> parse_cookie_date(std::string_view text)
{
  bool have_time = false, have_day = false, have_month = false, have_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_date_delimiter(static_cast<unsigned char>(text[pos])))
      ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[pos])))
      ++pos;
    std::string_view token = text.substr(start, pos - start);
    if (token.empty())
      break;
    int h, m, s, n;
    // A filled slot lets later tokens fall through: in "06 Nov 94" the 06 becomes the day, so 94
    // can only be the year.
    if (!have_time && match_time(token, h, m, s)) {
      have_time = true;
      hour = h, minute = m, second = s;
    } else if (!have_day && match_number(token, 1, 2, n)) {
      have_day = true;
      day = n;
    } else if (!have_month && match_month(token, n)) {
      have_month = true;
      month = n;
    } else if (!have_year && match_number(token, 2, 4, n)) {
      have_year = true;
      year = n;
    }
  }
  // Two-digit years turn at 70: 94 becomes 1994 and 69 becomes 2069. Years 100 to 1600 stay as
  // they are and fail the range check.
  if (year >= 70 && year <= 99)
    year += 1900;
  else if (year >= 0 && year <= 69)
    year += 2000;
  // Must precede the range check, since a missing month is still 0 and would index before the
  // month table.
  if (!have_time || !have_day || !have_month || !have_year)
    return std::nullopt;
  if (day < 1 || day > days_in_month(year, month) || year < 1601 || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  // The day count is 64 bits wide, so the product is too. "06 Nov 1994 08:49:37" is day 9075 plus
  // 31777 seconds, 784111777.
  std::int64_t seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<std::time_t>(seconds);
}

set_cookie_status parse_set_cookie(std::string_view text, set_cookie& out, std::size_t* position)
{
  auto fail = [position](set_cookie_status status, std::size_t at) {
    if (position)
      *position = at;
    return status;
  };
  // OUT is cleared first and filled only after the pair has passed, so a refused header leaves it
  // in its default state.
  out = set_cookie();
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_control(static_cast<unsigned char>(text[i])))
      return fail(set_cookie_status::control_char, i);

  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  // The first "=" divides the pair: "a=b=c" has the value "b=c".
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos)
    return fail(set_cookie_status::no_equals, pair.size());
  std::string_view name = trim_blanks(pair.substr(0, eq));
  std::string_view value = trim_blanks(pair.substr(eq + 1));
  if (name.empty())
    return fail(set_cookie_status::empty_name, eq);
  if (name.size() + value.size() > cookie_max_name_value)
    return fail(set_cookie_status::too_long, pair.size());
  out.name.assign(name);
  out.value.assign(value);

  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the ";"
    std::size_t next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    // REST keeps its leading ";", which the next pass removes, so every pass shortens it, even for
    // the empty piece in ";;".
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    std::size_t av_eq = av.find('=');
    std::string_view av_name = trim_blanks(av.substr(0, av_eq));
    // Without the npos test, av_eq + 1 would wrap to 0 and a bare "Secure" would get its own name
    // as value.
    std::string_view av_value =
        av_eq == std::string_view::npos ? std::string_view() : trim_blanks(av.substr(av_eq + 1));
    apply_attribute(out, av_name, av_value);
  }
  return set_cookie_status::ok;
}

}  // namespace drav

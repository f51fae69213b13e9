/*
 * Turns numbers, sizes and times into text and back, and holds the Base64, markup, printf and
 * comma-list helpers. The functions keep no state between calls; what varies from outside is the
 * locale, read for digit grouping, and the time zone behind the local times. Integer output rests
 * on write_decimal, and the printf forms all end in append_vformat. The readers take a prefix of
 * the text and report how many characters it used, so a caller can go on from there or insist that
 * nothing is left.
 */
#include "support/text.h"

#include <charconv>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "support/ascii.h"
#include "support/i18n.h"

namespace drav {
namespace {

// The locale's thousands separator and grouping rule, read at each use: the
// locale is set once at start-up, and reading it costs less than keeping it.
struct digit_grouping {
  std::string sep;
  // Each byte is the size of one group, counted from the right; the last one repeats.
  std::string rule;
};

digit_grouping read_grouping()
{
  digit_grouping g;
  const struct lconv* lc = std::localeconv();
  if (lc && lc->thousands_sep && *lc->thousands_sep) {
    g.sep = lc->thousands_sep;
    g.rule = lc->grouping ? lc->grouping : "";
  } else {
    // Reached when the locale names no separator, as in the "C" locale. The separator must differ
    // from the decimal point, so a decimal comma selects "." here. The rule below is a single byte
    // of value 3.
    bool comma_point = lc && lc->decimal_point && std::strcmp(lc->decimal_point, ",") == 0;
    g.sep = comma_point ? "." : ",";
    g.rule = "\3";
  }
  return g;
}

}  // namespace

char* write_decimal(char* out, std::int64_t n)
{
  // Digits come out lowest first, so they are collected here and copied to OUT backwards. A 64-bit
  // value has at most 19 of them.
  char digits[24];
  int len = 0;
  bool negative = n < 0;
  if (negative) {
    // Split off the last digit first so that the most negative value negates.
    int last = static_cast<int>(-(n % 10));
    n = -(n / 10);
    digits[len++] = static_cast<char>('0' + last);
    // For -1 to -9 nothing is left after the split; entering the loop would add a zero and turn -5
    // into "-05".
    if (n == 0)
      goto done;
  }
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
done:
  if (negative)
    *out++ = '-';
  while (len > 0)
    *out++ = digits[--len];
  *out = '\0';
  return out;
}

std::string decimal_text(std::int64_t n)
{
  char buf[24];
  char* end = write_decimal(buf, n);
  return std::string(buf, end);
}

int decimal_width(std::int64_t n)
{
  int width = n < 0 ? 1 : 0;
  // Runs at least once, so 0 has width 1. Division truncates towards zero, so negative values end
  // the loop too without being negated.
  do {
    ++width;
    n /= 10;
  } while (n != 0);
  return width;
}

// With "," and groups of three, 1234567 is gathered as "765,432,1" and reversed to "1,234,567".
// The sign stays out of the grouping and is added last.
std::string grouped_decimal(std::int64_t n)
{
  const digit_grouping grouping = read_grouping();
  const std::string& grouping_sep = grouping.sep;
  const std::string& grouping_rule = grouping.rule;
  char digits[24];
  write_decimal(digits, n);
  const char* d = digits[0] == '-' ? digits + 1 : digits;
  int len = static_cast<int>(std::strlen(d));
  // Build from the right into a scratch buffer, then reverse.
  char rev[48];
  int r = 0;
  std::size_t rule_pos = 0;
  int group = grouping_rule.empty() ? 0 : static_cast<unsigned char>(grouping_rule[0]);
  int in_group = 0;
  for (int i = len - 1; i >= 0; --i) {
    rev[r++] = d[i];
    ++in_group;
    // A size of 127 is CHAR_MAX, the C library's mark for no further grouping. The test on i keeps
    // a separator from appearing before the first digit.
    if (group > 0 && group < 127 && in_group == group && i > 0) {
      // Copied backwards so that a separator of several bytes reads correctly after the final
      // reversal.
      for (auto it = grouping_sep.rbegin(); it != grouping_sep.rend() && r < 46; ++it)
        rev[r++] = *it;
      in_group = 0;
      // At the end of the rule the current size stays in force: sizes 3 then 2 give "12,34,567".
      if (rule_pos + 1 < grouping_rule.size() && grouping_rule[rule_pos + 1] != 0) {
        ++rule_pos;
        group = static_cast<unsigned char>(grouping_rule[rule_pos]);
      }
    }
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(r) + 1);
  if (n < 0)
    out.push_back('-');
  while (r > 0)
    out.push_back(rev[--r]);
  return out;
}

std::string human_size(std::int64_t n)
{
  static constexpr char units[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  if (n < 1024)
    return text_printf("%d", static_cast<int>(n));
  for (int i = 0;; ++i) {
    // One factor of 1024 is left for the floating-point division, which keeps the fraction: 1536
    // gives "1.5K". 1048576 fails the test once, becomes 1024 and gives "1.0M".
    if (n / 1024 < 1024 || i == 5) {
      double val = static_cast<double>(n) / 1024.0;
      return text_printf("%.*f%c", val < 10 ? 1 : 0, val, units[i]);
    }
    n /= 1024;
  }
}

std::string short_decimal(double x)
{
  double a = x < 0 ? -x : x;
  // The limits sit where rounding would add a digit: 9.97 prints as "10", not "10.0", and 0.97 as
  // "1.0".
  if (a >= 9.95)
    return text_printf("%.0f", x);
  if (a >= 0.95)
    return text_printf("%.1f", x);
  if (a >= 0.001)
    return text_printf("%.1g", x);
  if (a >= 0.0005)
    return text_printf("%.3f", x);
  return "0";
}

std::string clock_text(std::time_t t)
{
  char text[32];
  struct tm tmv;
  if (!localtime_r(&t, &tmv) || std::strftime(text, sizeof text, "%H:%M:%S", &tmv) == 0)
    return "?";
  return text;
}

std::string date_time_text(std::time_t t)
{
  char text[32];
  struct tm tmv;
  if (!localtime_r(&t, &tmv) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv) == 0)
    return "?";
  return text;
}

std::time_t utc_to_epoch(const struct tm& t)
{
  static constexpr int cumulative[2][12] = {
      {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
      {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  long year = t.tm_year + 1900L;
  if (year < 1970 || t.tm_mon < 0 || t.tm_mon > 11)
    return -1;
  // Leap days before this year, less the 477 that precede 1970. For 2000 that is 499 - 19 + 4 -
  // 477 = 7, so 10950 + 7 = 10957 days.
  std::time_t days =
      365 * (year - 1970) + ((year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 - 477);
  // The year's own leap day comes from the second table row, which differs from March on.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  days += cumulative[leap ? 1 : 0][t.tm_mon];
  days += t.tm_mday - 1;
  return days * 86400 + t.tm_hour * 3600L + t.tm_min * 60L + t.tm_sec;
}

leading_integer read_leading_integer(std::string_view text)
{
  leading_integer out;
  std::size_t i = 0;
  while (i < text.size() && c_isspace(text[i]))
    ++i;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::size_t number = i;  // where from_chars starts: at a minus, or the digits
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '+')
      number = i + 1;
    ++i;
  }
  // Demanding a digit right after the one sign rejects "+-5" and a lone "-".
  if (i >= text.size() || !c_isdigit(text[i]))
    return out;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data() + number, last, out.value);
  // from_chars leaves the value unset on overflow, so the limit is chosen here by the sign.
  if (ec == std::errc::result_out_of_range) {
    out.overflow = true;
    out.value = text[number] == '-' ? std::numeric_limits<std::int64_t>::min()
                                    : std::numeric_limits<std::int64_t>::max();
    while (end < last && c_isdigit(*end))
      ++end;
  }
  out.used = static_cast<std::size_t>(end - text.data());
  return out;
}

digit_run read_digit_run(std::string_view text)
{
  digit_run out;
  while (out.digits < text.size() && c_isdigit(text[out.digits]))
    ++out.digits;
  if (out.digits == 0)
    return out;
  std::int64_t v = 0;
  // Only digits are passed in, so overflow is the one possible failure; the count then stands
  // without a value.
  if (std::from_chars(text.data(), text.data() + out.digits, v).ec == std::errc())
    out.value = v;
  return out;
}

// VALUE is written only on success; a caller's default survives a return of 0.
std::size_t read_leading_double(std::string_view text, double& value)
{
  std::size_t i = 0;
  while (i < text.size() && c_isspace(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The sign is taken above, so that "+-1" reads as nothing, as in C.
  if (i >= text.size() || text[i] == '+' || text[i] == '-')
    return 0;
  const char* start = text.data() + i;
  const char* last = text.data() + text.size();
  double v = 0;
  auto [end, ec] = std::from_chars(start, last, v, std::chars_format::general);
  if (end == start)
    return 0;
  if (ec == std::errc::result_out_of_range) {
    // The error does not tell too large from too small, so the exponent's sign decides: "1e999"
    // becomes infinity, "1e-999" zero.
    std::string_view pattern(start, static_cast<std::size_t>(end - start));
    std::size_t e = pattern.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < pattern.size() && pattern[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  value = negative ? -v : v;
  return static_cast<std::size_t>(end - text.data());
}

std::size_t encode_base64(const void* data, std::size_t len, char* out)
{
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* s = static_cast<const unsigned char*>(data);
  char* p = out;
  std::size_t i = 0;
  // Three bytes make four 6-bit indices. Written as i + 2 < len because len - 2 would wrap for
  // lengths below 2.
  for (; i + 2 < len; i += 3) {
    *p++ = alphabet[s[i] >> 2];
    *p++ = alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
    *p++ = alphabet[((s[i + 1] & 0xf) << 2) | (s[i + 2] >> 6)];
    *p++ = alphabet[s[i + 2] & 0x3f];
  }
  // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ==",
  // "Ma" becomes "TWE=".
  if (i + 1 == len) {
    *p++ = alphabet[s[i] >> 2];
    *p++ = alphabet[(s[i] & 3) << 4];
    *p++ = '=';
    *p++ = '=';
  } else if (i + 2 == len) {
    *p++ = alphabet[s[i] >> 2];
    *p++ = alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
    *p++ = alphabet[(s[i + 1] & 0xf) << 2];
    *p++ = '=';
  }
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

std::string encode_base64(std::string_view data)
{
  // The extra byte takes the terminator, and the resize drops it: 4 bytes of data need 9, and 8
  // remain.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  out.resize(encode_base64(data.data(), data.size(), out.data()));
  return out;
}

// A single pass, so the "&" of an inserted reference is not escaped again; one already in TEXT is,
// and "&lt;" becomes "&amp;lt;".
std::string html_escape_text(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case ' ':
        out += "&#32;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Measures first, then writes in place. The arguments must not point into OUT, because the resize
// between the passes may move its buffer.
void append_vformat(std::string& out, const char* format, va_list ap)
{
  va_list again;
  // The measuring call uses up ap, so the second pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  if (n > 0) {
    std::size_t old_size = out.size();
    // One more byte for the terminator vsnprintf writes; dropped after.
    out.resize(old_size + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + old_size, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(old_size + static_cast<std::size_t>(n));
  }
  va_end(again);
}

void append_format(std::string& out, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  append_vformat(out, format, ap);
  va_end(ap);
}

std::string text_vprintf(const char* format, va_list ap)
{
  std::string out;
  append_vformat(out, format, ap);
  return out;
}

std::string text_printf(const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  std::string out = text_vprintf(format, ap);
  va_end(ap);
  return out;
}

// "a, b,," gives "a", "b", "" and "". Blanks before a comma or at the very start stay in their
// element.
std::vector<std::string> split_comma_list(const char* text)
{
  std::vector<std::string> list;
  if (!text || !*text)
    return list;
  const char* start = text;
  for (;;) {
    const char* comma = std::strchr(start, ',');
    if (!comma) {
      list.emplace_back(start);
      break;
    }
    list.emplace_back(start, comma);
    start = comma + 1;
    while (c_isspace(*start))
      ++start;
  }
  return list;
}

void append_string_list(std::vector<std::string>& a, std::vector<std::string>&& b)
{
  if (a.empty()) {
    a = std::move(b);
    return;
  }
  for (std::string& s : b)
    a.push_back(std::move(s));
  // The moved-from strings are still elements of B until this removes them.
  b.clear();
}

}  // namespace drav

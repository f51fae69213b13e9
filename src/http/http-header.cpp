#include "http/http-header.h"

#include <locale.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "settings/settings.h"
#include "support/ascii.h"
#include "support/text.h"

namespace drav {
namespace {

// Reads leading digits as a non-negative wide integer; false without digits
// or on overflow.
bool read_digits(std::string_view text, std::size_t& pos, std::int64_t& out)
{
  if (pos >= text.size() || !c_isdigit(text[pos]))
    return false;
  std::size_t end = pos;
  while (end < text.size() && c_isdigit(text[end]))
    ++end;
  auto res = std::from_chars(text.data() + pos, text.data() + end, out);
  if (res.ec != std::errc())
    return false;
  pos = end;
  return true;
}

constexpr const char* http_date_formats[] = {
    "%a, %d %b %Y %T",  // RFC 1123
    "%A, %d-%b-%y %T",  // RFC 850
    "%a %b %d %T %Y",   // asctime
    "%a, %d-%b-%Y %T",  // old cookie expiry dates
};

bool date_tail_ok(const char* rest)
{
  while (c_isspace(*rest))
    ++rest;
  if (*rest == '\0')
    return true;
  if (std::strncmp(rest, "GMT", 3) == 0)
    return true;
  return (*rest == '+' || *rest == '-') && c_isdigit(rest[1]);
}

// The fixed form nearly every server sends ("Sun, 06 Nov 1994 08:49:37
// GMT", RFC 9110's IMF-fixdate), read without strptime and the locale
// switch around it, which cost about a tenth of the instructions of a small
// download. Only text the first format would read the same way is taken;
// anything else goes to strptime, so the result is the same either way.
bool read_fixdate(const char* text, struct tm& t)
{
  static constexpr char days[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::string_view v(text, ::strnlen(text, 25));
  if (v.size() < 25 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
      v[19] != ':' || v[22] != ':')
    return false;
  auto name_index = [](std::string_view table, std::string_view name) {
    for (std::size_t i = 0; i + 3 <= table.size(); i += 3)
      if (table.substr(i, 3) == name)
        return static_cast<int>(i / 3);
    return -1;
  };
  auto number = [&](std::size_t at, std::size_t len, int& out) {
    for (std::size_t i = at; i < at + len; ++i)
      if (!c_isdigit(v[i]))
        return false;
    return std::from_chars(v.data() + at, v.data() + at + len, out).ec == std::errc();
  };
  int mday = 0, year = 0, hour = 0, min = 0, sec = 0;
  const int wday = name_index(days, v.substr(0, 3));
  const int mon = name_index(months, v.substr(8, 3));
  if (wday < 0 || mon < 0 || !number(5, 2, mday) || !number(12, 4, year) || !number(17, 2, hour) ||
      !number(20, 2, min) || !number(23, 2, sec))
    return false;
  // The ranges strptime holds these fields to.
  if (mday < 1 || mday > 31 || hour > 23 || min > 59 || sec > 61)
    return false;
  t.tm_wday = wday;
  t.tm_mday = mday;
  t.tm_mon = mon;
  t.tm_year = year - 1900;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return date_tail_ok(text + 25);
}

}  // namespace

namespace {

// Where the range of a Content-Range value starts, after its unit.
std::size_t range_unit_end(std::string_view text)
{
  std::size_t p = 0;
  if (ascii_istarts_with(text, "bytes")) {
    p = 5;
    if (p < text.size() && text[p] == ':')
      ++p;
    while (p < text.size() && c_isspace(text[p]))
      ++p;
  }
  return p;
}

}  // namespace

bool parse_range_header(std::string_view text, content_range& out)
{
  std::size_t p = range_unit_end(text);
  content_range r;
  if (!read_digits(text, p, r.first) || p >= text.size() || text[p++] != '-')
    return false;
  if (!read_digits(text, p, r.last) || p >= text.size() || text[p++] != '/')
    return false;
  if (!read_digits(text, p, r.total))
    return false;
  // Past this, LAST - FIRST + 1 and FIRST plus a length within the range
  // cannot overflow.
  if (r.first > r.last || r.last >= r.total)
    return false;
  out = r;
  return true;
}

bool parse_unsatisfied_range(std::string_view text, std::int64_t& total)
{
  std::size_t p = range_unit_end(text);
  if (p >= text.size() || text[p++] != '*' || p >= text.size() || text[p++] != '/')
    return false;
  std::int64_t n = 0;
  if (!read_digits(text, p, n))
    return false;
  total = n;
  return true;
}

bool next_header_param(std::string_view text, std::size_t& pos, header_param& out, char separator)
{
  std::size_t p = pos;
  std::size_t n = text.size();
  while (p < n && c_isspace(text[p]))
    ++p;
  if (p >= n)
    return false;
  std::size_t name_begin = p;
  while (p < n && !c_isspace(text[p]) && text[p] != '=' && text[p] != separator)
    ++p;
  if (p == name_begin)
    return false;
  out.name = text.substr(name_begin, p - name_begin);
  out.value = {};
  out.has_value = false;
  while (p < n && c_isspace(text[p]))
    ++p;
  if (p >= n) {
    pos = p;
    return true;
  }
  if (text[p] == separator) {
    pos = p + 1;
    return true;
  }
  if (text[p] != '=')
    return false;
  ++p;
  while (p < n && c_isspace(text[p]))
    ++p;
  out.has_value = true;
  if (p < n && text[p] == '"') {
    std::size_t close = text.find('"', p + 1);
    if (close == std::string_view::npos)
      return false;
    out.value = text.substr(p + 1, close - p - 1);
    p = close + 1;
    std::size_t sep = text.find(separator, p);
    pos = sep == std::string_view::npos ? n : sep + 1;
    return true;
  }
  std::size_t value_begin = p;
  while (p < n && text[p] != separator)
    ++p;
  std::size_t value_end = p;
  while (value_end > value_begin && c_isspace(text[value_end - 1]))
    --value_end;
  out.value = text.substr(value_begin, value_end - value_begin);
  pos = p < n ? p + 1 : n;
  return true;
}

std::time_t parse_http_date(const char* text)
{
  struct tm fixed = {};
  if (read_fixdate(text, fixed))
    return utc_to_epoch(fixed);
  // Month and day names are English whatever the user's locale. Switching
  // only this thread's locale costs far less per response than setting and
  // restoring the process's LC_TIME, and the C locale is a fixed object of
  // the C library: asking for it allocates nothing, and freeing it is a
  // no-op.
  locale_t c_time = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  locale_t saved = c_time ? uselocale(c_time) : static_cast<locale_t>(nullptr);
  std::time_t result = -1;
  for (const char* format : http_date_formats) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    const char* rest = strptime(text, format, &t);
    if (rest && date_tail_ok(rest)) {
      result = utc_to_epoch(t);
      break;
    }
  }
  if (saved)
    uselocale(saved);
  if (c_time)
    freelocale(c_time);
  return result;
}

namespace {

// The server chooses this name: only a plain, visible base name may land in
// the download directory PREFIX. None when NAME is no such name.
std::optional<std::string> plain_base_name(std::string_view name)
{
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos)
    name.remove_prefix(cut + 1);
  if (name.empty() || name.front() == '.')
    return std::nullopt;
  for (char c : name)
    if (c_iscntrl(c) || c == '\x7f')
      return std::nullopt;
  return std::string(name);
}

// Whether TEXT is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool valid_utf8(std::string_view text)
{
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0))
      return false;
    std::uint32_t cp = extra == 0 ? b : b & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xc0) != 0x80)
        return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// The name of an extended «filename*» value: «UTF-8'language'percent-text».
// Other character sets are not taken.
std::optional<std::string> extended_name(std::string_view value)
{
  std::size_t q1 = value.find('\'');
  std::size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos || !ascii_iequals(value.substr(0, q1), "UTF-8"))
    return std::nullopt;
  std::string_view text = value.substr(q2 + 1);
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size() + 0 || !c_isxdigit(text[i + 1]) || !c_isxdigit(text[i + 2]))
      return std::nullopt;
    decoded += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
    i += 2;
  }
  if (!valid_utf8(decoded))
    return std::nullopt;
  return plain_base_name(decoded);
}

}  // namespace

std::optional<std::string> content_disposition_name(std::string_view value)
{
  std::size_t pos = 0;
  header_param param;
  std::optional<std::string> plain;
  bool plain_seen = false;
  while (next_header_param(value, pos, param, ';')) {
    if (ascii_iequals(param.name, "filename*")) {
      if (std::optional<std::string> name = extended_name(param.value))
        return name;
    } else if (ascii_iequals(param.name, "filename") && !plain_seen) {
      // A value that is all directory gives way to a later one.
      std::size_t cut = param.value.find_last_of("/\\");
      if (cut != std::string_view::npos && cut + 1 == param.value.size())
        continue;
      if (param.value.empty())
        continue;
      plain_seen = true;
      plain = plain_base_name(param.value);
    }
  }
  return plain;
}

bool header_has_token(std::string_view value, std::string_view token)
{
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (ascii_iequals(trim_space(value.substr(0, comma)), token))
      return true;
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

long retry_after_seconds(std::string_view value, std::time_t now)
{
  value = trim_space(value);
  if (!value.empty() && c_isdigit(value.front())) {
    digit_run run = read_digit_run(value);
    if (run.digits != value.size())
      return -1;
    // Anything past a year is as good as forever here.
    constexpr long forever = 86400L * 365;
    return run.value && *run.value < forever ? static_cast<long>(*run.value) : forever;
  }
  std::string text(value.substr(0, 100));
  std::time_t when = parse_http_date(text.c_str());
  if (when == -1)
    return -1;
  return when > now ? static_cast<long>(when - now) : 0;
}

}  // namespace drav

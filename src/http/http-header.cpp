#include "http/http-header.h"

#include <locale.h>

#include <charconv>
#include <cstring>

#include "driver/init.h"
#include "support/utils.h"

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

}  // namespace

bool parse_range_header(std::string_view text, content_range& out)
{
  std::size_t p = 0;
  if (ascii_istarts_with(text, "bytes")) {
    p = 5;
    if (p < text.size() && text[p] == ':')
      ++p;
    while (p < text.size() && c_isspace(text[p]))
      ++p;
    if (p >= text.size())
      return false;
  }
  content_range r;
  if (!read_digits(text, p, r.first) || p >= text.size() || text[p++] != '-')
    return false;
  if (!read_digits(text, p, r.last) || p >= text.size() || text[p++] != '/')
    return false;
  if (!read_digits(text, p, r.total))
    return false;
  out = r;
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
  // Month and day names are English whatever the user's locale. Switching
  // only this thread's locale, to one made once, costs far less per
  // response than setting and restoring the process's LC_TIME.
  static locale_t c_time = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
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
  return result;
}

std::optional<std::string> content_disposition_name(std::string_view value)
{
  std::size_t pos = 0;
  header_param param;
  while (next_header_param(value, pos, param, ';')) {
    if (!ascii_iequals(param.name, "filename"))
      continue;
    std::string_view name = param.value;
    std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos)
      name.remove_prefix(cut + 1);
    if (name.empty())
      continue;
    // The server chooses this name: only a plain, visible base name may
    // land in the download directory.
    if (name.front() == '.')
      return std::nullopt;
    for (char c : name)
      if (c_iscntrl(c) || c == '\x7f')
        return std::nullopt;
    std::string out;
    if (opt.dirprefix && !opt.dirprefix->empty()) {
      out = *opt.dirprefix;
      if (out.back() != '/')
        out += '/';
    }
    out += name;
    return out;
  }
  return std::nullopt;
}

}  // namespace drav

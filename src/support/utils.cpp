/*
 * Provides ASCII character handling, number and time texts, string helpers, file operations, the
 * background start and the matching of names and directories against the accept and reject
 * settings. Trimming and case folding read tables computed at compile time, so they ignore the
 * locale, while digit grouping asks for it. Numbers and times returned as const char* sit in
 * file-level buffers that later calls overwrite. The background start relies on
 * create_unique_file, which pairs a name search with an exclusive open. The matching functions
 * read the global opt on each call.
 */
#include "support/utils.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "settings/settings.h"

namespace drav {
namespace {

// The tests add bits independently, so a character may carry several: a tab gets CC_BLANK,
// CC_CONTROL, CC_SPACE and CC_HSPACE. Digits get no CC_IDENT, so a test that should accept them
// must ask for CC_DIGIT too.
constexpr std::uint16_t class_of(int c)
{
  std::uint16_t m = 0;
  if (c == '\t' || c == ' ')
    m |= CC_BLANK;
  if (c < 0x20 || c == 0x7f)
    m |= CC_CONTROL;
  if (c >= '0' && c <= '9')
    m |= CC_DIGIT | CC_XDIGIT;
  if (c >= 'a' && c <= 'z')
    m |= CC_LOWER | CC_IDENT;
  if (c >= 'A' && c <= 'Z')
    m |= CC_UPPER | CC_IDENT;
  if (c == '_')
    m |= CC_IDENT;
  if (c >= 0x20 && c <= 0x7e)
    m |= CC_PRINT;
  if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
      (c >= 0x7b && c <= 0x7e))
    m |= CC_PUNCT;
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ')
    m |= CC_SPACE;
  if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
    m |= CC_XDIGIT;
  if (c == '\n' || c == '\r')
    m |= CC_VSPACE;
  // NUL counts as horizontal space although it is not in CC_SPACE, so a scan over CC_HSPACE runs
  // past a terminator unless it checks the end itself.
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ')
    m |= CC_HSPACE;
  if (c >= 0x80)
    m = 0;
  return m;
}

template <typename T, typename F> constexpr void fill_table(T (&table)[256], F f)
{
  for (int c = 0; c < 256; ++c)
    table[c] = f(c);
}

struct tables {
  std::uint16_t cls[256]{};
  unsigned char lower[256]{};
  unsigned char upper[256]{};
  constexpr tables()
  {
    fill_table(cls, class_of);
    fill_table(lower,
               [](int c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    fill_table(upper,
               [](int c) { return static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  }
};

constexpr tables the_tables;

char decimal_ring[3][24];
int decimal_next = 0;
char grouped_buf[48];
char size_buf[8];
char seconds_buf[32];
char time_buf[32];

bool grouping_ready = false;
std::string grouping_sep;
std::string grouping_rule;

// Caches the locale's separator and group sizes. grouped_decimal calls this once, so a setlocale
// after its first call has no effect on the grouping.
void read_grouping()
{
  const struct lconv* lc = std::localeconv();
  if (lc && lc->thousands_sep && *lc->thousands_sep) {
    grouping_sep = lc->thousands_sep;
    grouping_rule = lc->grouping ? lc->grouping : "";
  } else {
    bool comma_point = lc && lc->decimal_point && std::strcmp(lc->decimal_point, ",") == 0;
    grouping_sep = comma_point ? "." : ",";
    grouping_rule = "\3";
  }
  grouping_ready = true;
}

}  // namespace

// R64 expands to 64 consecutive R lookups. R is resolved where R64 is used, so redefining R
// switches the source table while the other macros stay. The elements are constant expressions,
// which makes the arrays ready before dynamic initialisation runs.
const std::uint16_t ascii_class_table[256] = {
#define R(i) the_tables.cls[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i)                                                                                     \
  R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R
#define R(i) the_tables.lower[i]
};
const unsigned char ascii_lower_table[256] = {R64(0), R64(64), R64(128), R64(192)};
#undef R
#define R(i) the_tables.upper[i]
const unsigned char ascii_upper_table[256] = {R64(0), R64(64), R64(128), R64(192)};
#undef R
#undef R8
#undef R64

bool ascii_iequals(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && ascii_icompare(a, b) == 0;
}

// Compares folded bytes as unsigned values, so bytes from 0x80 up sort after ASCII whatever the
// signedness of char. When one text is a prefix of the other, the shorter sorts first: "ab"
// against "ABC" gives -1.
int ascii_icompare(std::string_view a, std::string_view b)
{
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(c_tolower(a[i]));
    unsigned char y = static_cast<unsigned char>(c_tolower(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix)
{
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_leading_space(std::string_view text)
{
  while (!text.empty() && c_isspace(text.front()))
    text.remove_prefix(1);
  return text;
}

std::string_view trim_trailing_space(std::string_view text)
{
  while (!text.empty() && c_isspace(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string_view trim_space(std::string_view text)
{
  return trim_trailing_space(trim_leading_space(text));
}

// The order matters: "a\r\n" loses the newline and then the carriage return this uncovers. A line
// ending in a lone "\r" loses that as well.
std::string_view without_line_end(std::string_view line)
{
  if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

// Collects digits from the lowest up, then copies them out backwards. For -120 the split takes
// last = 0 and n = 12, the loop adds 2 and 1, and the output is "-120".
char* write_decimal(char* out, std::int64_t n)
{
  char digits[24];
  int len = 0;
  bool negative = n < 0;
  if (negative) {
    // Split off the last digit first so that the most negative value negates.
    int last = static_cast<int>(-(n % 10));
    n = -(n / 10);
    digits[len++] = static_cast<char>('0' + last);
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

// Three results may be in use together, as in one printf call with three numbers; the fourth call
// reuses the first buffer.
const char* decimal_text(std::int64_t n)
{
  char* buf = decimal_ring[decimal_next];
  decimal_next = (decimal_next + 1) % 3;
  write_decimal(buf, n);
  return buf;
}

int decimal_width(std::int64_t n)
{
  int width = n < 0 ? 1 : 0;
  do {
    ++width;
    n /= 10;
  } while (n != 0);
  return width;
}

// Walks the digits from the right and inserts the separator after a complete group: with group
// size 3 and ",", 1234567 is gathered as "765,432,1" and reversed to "1,234,567".
const char* grouped_decimal(std::int64_t n)
{
  if (!grouping_ready)
    read_grouping();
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
    // A group size of 0 means no grouping, and 127 (CHAR_MAX where char is signed) means no
    // further grouping. Requiring i > 0 keeps a separator from landing before the first digit.
    if (group > 0 && group < 127 && in_group == group && i > 0) {
      // The separator may have several bytes, so it goes in backwards and the final reversal
      // restores its byte order.
      for (auto it = grouping_sep.rbegin(); it != grouping_sep.rend() && r < 46; ++it)
        rev[r++] = *it;
      in_group = 0;
      // The last size in the rule repeats: sizes 3 and 2 give 12,34,567 and go on in twos.
      if (rule_pos + 1 < grouping_rule.size() && grouping_rule[rule_pos + 1] != 0) {
        ++rule_pos;
        group = static_cast<unsigned char>(grouping_rule[rule_pos]);
      }
    }
  }
  int o = 0;
  if (n < 0)
    grouped_buf[o++] = '-';
  while (r > 0 && o < 47)
    grouped_buf[o++] = rev[--r];
  grouped_buf[o] = '\0';
  return grouped_buf;
}

// Divides by 1024 but keeps one factor back so that the fraction survives: 1572864 becomes 1536
// after one round, then 1536 / 1024.0 prints as "1.5M". Below 10 units one decimal is shown,
// otherwise none.
const char* human_size(std::int64_t n)
{
  static constexpr char units[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  if (n < 1024) {
    std::snprintf(size_buf, sizeof size_buf, "%d", static_cast<int>(n));
    return size_buf;
  }
  for (int i = 0; i < 6; ++i) {
    if (n / 1024 < 1024 || i == 5) {
      double val = static_cast<double>(n) / 1024.0;
      std::snprintf(size_buf, sizeof size_buf, "%.*f%c", val < 10 ? 1 : 0, val, units[i]);
      return size_buf;
    }
    n /= 1024;
  }
  return size_buf;
}

// The limits sit where rounding would change the width: 9.96 with one decimal would print "10.0",
// so from 9.95 up no decimals are used. Between 0.001 and 0.95 one significant digit is kept,
// 0.012 giving "0.01"; 0.0007 rounds to "0.001", and values below 0.0005 become "0".
const char* short_decimal(double x)
{
  double a = x < 0 ? -x : x;
  if (a >= 9.95)
    std::snprintf(seconds_buf, sizeof seconds_buf, "%.0f", x);
  else if (a >= 0.95)
    std::snprintf(seconds_buf, sizeof seconds_buf, "%.1f", x);
  else if (a >= 0.001)
    std::snprintf(seconds_buf, sizeof seconds_buf, "%.1g", x);
  else if (a >= 0.0005)
    std::snprintf(seconds_buf, sizeof seconds_buf, "%.3f", x);
  else
    std::strcpy(seconds_buf, "0");
  return seconds_buf;
}

const char* clock_text(std::time_t t)
{
  struct tm tmv;
  if (!localtime_r(&t, &tmv) || std::strftime(time_buf, sizeof time_buf, "%H:%M:%S", &tmv) == 0)
    std::strcpy(time_buf, "?");
  return time_buf;
}

const char* date_time_text(std::time_t t)
{
  struct tm tmv;
  if (!localtime_r(&t, &tmv) ||
      std::strftime(time_buf, sizeof time_buf, "%Y-%m-%d %H:%M:%S", &tmv) == 0)
    std::strcpy(time_buf, "?");
  return time_buf;
}

// Counts whole days, then adds the time of day; no time zone is consulted. For 1 March 2000 at
// midnight: 365 * 30 + 7 leap days + 60 = 11017 days, or 951868800 seconds.
std::time_t utc_to_epoch(const struct tm& t)
{
  static constexpr int cumulative[2][12] = {
      {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
      {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  long year = t.tm_year + 1900L;
  if (year < 1970 || t.tm_mon < 0 || t.tm_mon > 11)
    return -1;
  // Leap days are counted through the end of the previous year, less the 477 that fall before
  // 1970. The current year's own leap day comes from the second row of the table.
  std::time_t days =
      365 * (year - 1970) + ((year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 - 477);
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  days += cumulative[leap ? 1 : 0][t.tm_mon];
  days += t.tm_mday - 1;
  return days * 86400 + t.tm_hour * 3600L + t.tm_min * 60L + t.tm_sec;
}

std::size_t encode_base64(const void* data, std::size_t len, char* out)
{
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* s = static_cast<const unsigned char*>(data);
  char* p = out;
  std::size_t i = 0;
  for (; i + 2 < len; i += 3) {
    *p++ = alphabet[s[i] >> 2];
    *p++ = alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)];
    *p++ = alphabet[((s[i + 1] & 0xf) << 2) | (s[i + 2] >> 6)];
    *p++ = alphabet[s[i + 2] & 0x3f];
  }
  // One or two bytes left over are padded to four characters: the single byte 'A' (0x41) becomes
  // "QQ==".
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
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  out.resize(encode_base64(data.data(), data.size(), out.data()));
  return out;
}

std::string copy_lowercase(std::string_view text)
{
  std::string out(text);
  for (char& c : out)
    c = c_tolower(c);
  return out;
}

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

std::string text_printf(const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // vsnprintf consumes its argument list, so the measuring pass and the writing pass need one
  // each.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, ap2);
  }
  va_end(ap2);
  return out;
}

// The text "a, b,,c" gives "a", "b", "" and "c", and a trailing comma adds an empty element. Space
// before the first element or before a comma stays in the text.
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
  b.clear();
}

// ---------------------------------------------------------------------------
// Files, directories and the background start.

bool path_exists(const char* path)
{
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool path_is_nondir(const char* path)
{
  struct stat st;
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

std::int64_t file_length(const char* path)
{
  // Without waiting: a FIFO planted under the name must not hold the run.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  ::close(fd);
  return size;
}

// Cuts the copy at successive slashes and creates the prefix if missing: "a/b" tries "a", then
// "a/b". A failure on an early component does not stop the walk; the result is that of the last
// component tried.
int make_path(const char* path)
{
  std::string copy(path);
  std::size_t pos = copy[0] == '/' ? 1 : 0;
  int result = 0;
  while (pos < copy.size()) {
    std::size_t slash = copy.find('/', pos);
    if (slash == std::string::npos)
      slash = copy.size();
    // Repeated or trailing slashes name no new component.
    if (slash > pos) {
      // At the end of the string this reads and rewrites the terminator, which std::string permits
      // as long as the value stays '\0'.
      char saved = copy[slash];
      copy[slash] = '\0';
      result = 0;
      if (!path_exists(copy.c_str()))
        result = ::mkdir(copy.c_str(), 0777);
      copy[slash] = saved;
    }
    pos = slash + 1;
  }
  return result;
}

std::string pick_free_name(std::string_view name)
{
  std::string candidate(name);
  if (!path_exists(candidate.c_str()))
    return candidate;
  for (std::int64_t n = 1;; ++n) {
    candidate.assign(name);
    candidate.push_back('.');
    candidate.append(decimal_text(n));
    if (!path_exists(candidate.c_str()))
      return candidate;
  }
}

std::FILE* open_exclusive(const char* name, bool binary)
{
  // The exclusive mode creates the file as an exclusive open would (mode
  // 0666 before the umask), without the descriptor check that fdopen makes.
  return std::fopen(name, binary ? "wbx" : "wx");
}

std::FILE* create_unique_file(const char* base, bool binary, std::string* chosen)
{
  for (;;) {
    std::string name = pick_free_name(base);
    std::FILE* f = open_exclusive(name.c_str(), binary);
    if (f) {
      if (chosen)
        *chosen = std::move(name);
      return f;
    }
    // EEXIST means the name was taken after the search, so the search starts again. Other errors,
    // such as a missing directory, would only repeat, so they end the loop.
    if (errno != EEXIST)
      return nullptr;
  }
}

std::unique_ptr<file_contents> load_file(const char* name)
{
  bool is_stdin = std::strcmp(name, "-") == 0;
  int fd = is_stdin ? 0 : ::open(name, O_RDONLY);
  if (fd < 0)
    return nullptr;
  auto contents = std::make_unique<file_contents>();
  std::string& buf = contents->data;
  std::size_t used = 0;
  buf.resize(512);
  for (;;) {
    // Growing once more than half is used keeps room for the next read, so a return of 0 means end
    // of file and not an empty request.
    if (used > buf.size() / 2)
      buf.resize(buf.size() * 2);
    ssize_t got = ::read(fd, buf.data() + used, buf.size() - used);
    if (got == 0)
      break;
    if (got < 0) {
      if (errno == EINTR)
        continue;
      if (!is_stdin)
        ::close(fd);
      return nullptr;
    }
    used += static_cast<std::size_t>(got);
  }
  if (!is_stdin)
    ::close(fd);
  buf.resize(used);
  buf.shrink_to_fit();
  contents->byte_count = static_cast<int>(used);
  return contents;
}

// Appends pieces from fgets until a newline arrives, doubling the buffer when a piece fills it:
// the first holds 81 characters, and reading resumes at offset 81 of 164. A last line without a
// newline is returned; a stream error discards what was read.
std::optional<std::string> read_full_line(std::FILE* stream)
{
  std::string buf(82, '\0');
  std::size_t length = 0;
  for (;;) {
    if (!std::fgets(buf.data() + length, static_cast<int>(buf.size() - length), stream))
      break;
    // fgets cannot say how much it read when the line holds a NUL byte;
    // strlen stops there, as the line reader of the settings files expects.
    length += std::strlen(buf.data() + length);
    if (length == 0)
      continue;
    if (buf[length - 1] == '\n')
      break;
    if (length + 1 < buf.size())
      continue;  // short read without a newline: end of input next time
    buf.resize(buf.size() * 2);
  }
  if (length == 0 || std::ferror(stream))
    return std::nullopt;
  buf.resize(length);
  return buf;
}

void set_file_times(const char* name, std::time_t mtime)
{
  struct utimbuf times;
  times.actime = std::time(nullptr);
  times.modtime = mtime;
  if (::utime(name, &times) != 0)
    log_printf(LOGL_NORMAL, "utime(%s): %s\n", name, std::strerror(errno));
}

int unlink_if_symlink(const char* name)
{
  struct stat st;
  // lstat looks at the link itself, where stat would report its target. A missing name counts as
  // nothing to remove.
  if (::lstat(name, &st) != 0 || !S_ISLNK(st.st_mode))
    return 0;
  debug_printf("Unlinking %s (symlink).\n", name);
  int result = ::unlink(name);
  if (result != 0)
    log_printf(LOGL_VERBOSE, _("Failed to unlink symlink `%s': %s\n"), name, std::strerror(errno));
  return result;
}

std::string path_beside(std::string_view base, std::string_view name)
{
  std::size_t slash = base.rfind('/');
  if (slash == std::string_view::npos)
    return std::string(name);
  std::string out(base.substr(0, slash + 1));
  out.append(name);
  return out;
}

bool has_html_suffix(std::string_view name)
{
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return false;
  std::string_view suffix = name.substr(dot + 1);
  return ascii_iequals(suffix, "html") || ascii_iequals(suffix, "htm");
}

void go_background()
{
  bool name_chosen = false;
  if (!opt.logfile || opt.logfile->empty()) {
    std::string name;
    // Creating the file in the parent reserves the name and lets the parent print it before
    // exiting. If creation fails, `logfile` stays as it was.
    std::FILE* f = create_unique_file("drav-log", false, &name);
    if (f) {
      std::fclose(f);
      opt.logfile = name;
      name_chosen = true;
    }
  }
  // Pending output must be written before the fork, or both processes would hold a copy in their
  // buffers and could print it twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid > 0) {
    std::printf(_("Continuing in background, pid %d.\n"), static_cast<int>(pid));
    if (name_chosen)
      std::printf(_("Output will be written to `%s'.\n"), opt.logfile->c_str());
    std::fflush(stdout);
    std::exit(0);
  }
  ::setsid();
  // The child keeps no tie to the terminal it was started from. Without a
  // /dev/null the streams end up closed, which is as quiet.
  std::FILE* detached[] = {std::freopen("/dev/null", "r", stdin),
                           std::freopen("/dev/null", "w", stdout),
                           std::freopen("/dev/null", "w", stderr)};
  static_cast<void>(detached);
}

// ---------------------------------------------------------------------------
// Acceptance rules and pattern matching.

namespace {

// fnmatch wants terminated strings; short names (nearly all of them) are
// copied onto the stack so that testing a link allocates nothing.
class terminated_text {
public:
  // Texts up to 255 bytes fit on the stack with their terminator; longer ones go to the string.
  // The pointer refers to the object's own storage, so it is valid only while the object lives.
  explicit terminated_text(std::string_view text)
  {
    if (text.size() < sizeof small_) {
      std::memcpy(small_, text.data(), text.size());
      small_[text.size()] = '\0';
      ptr_ = small_;
    } else {
      large_.assign(text);
      ptr_ = large_.c_str();
    }
  }
  const char* c_str() const { return ptr_; }

private:
  char small_[256];
  std::string large_;
  const char* ptr_;
};

bool pattern_matches(const char* pattern, std::string_view name, int flags)
{
  if (opt.ignorecase)
    flags |= FNM_CASEFOLD;
  terminated_text text(name);
  return ::fnmatch(pattern, text.c_str(), flags) == 0;
}

std::string_view without_leading_slash(std::string_view s)
{
  if (!s.empty() && s[0] == '/')
    s.remove_prefix(1);
  return s;
}

}  // namespace

bool contains_wildcards(std::string_view text)
{
  return text.find_first_of("*?[]") != std::string_view::npos;
}

bool ends_with_text(std::string_view text, std::string_view tail, bool fold)
{
  if (tail.size() > text.size())
    return false;
  // The size test above keeps this subtraction from wrapping below zero.
  std::string_view end = text.substr(text.size() - tail.size());
  return fold ? ascii_iequals(end, tail) : end == tail;
}

bool list_matches_name(const std::vector<std::string>& list, std::string_view name)
{
  for (const std::string& entry : list) {
    if (contains_wildcards(entry) ? pattern_matches(entry.c_str(), name, 0)
                                  : ends_with_text(name, entry, opt.ignorecase))
      return true;
  }
  return false;
}

// Accept is tested first, and reject can still refuse what it let through: with accept "html" and
// reject "index*", "a/index.html" is refused.
bool file_name_acceptable(std::string_view name)
{
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (!opt.accept.empty()) {
    if (!list_matches_name(opt.accept, name))
      return false;
    return opt.reject.empty() || !list_matches_name(opt.reject, name);
  }
  if (!opt.reject.empty())
    return !list_matches_name(opt.reject, name);
  return true;
}

// Walks the common prefix, then requires that d1 is used up and that d2 ends or has a slash there.
// For "a/b" and "a/bc" the walk stops at 3, where d2 has 'c', so the answer is false.
bool dir_at_or_below(std::string_view d1, std::string_view d2)
{
  std::size_t i = 0;
  while (i < d1.size() && i < d2.size()) {
    bool same = opt.ignorecase ? c_tolower(d1[i]) == c_tolower(d2[i]) : d1[i] == d2[i];
    if (!same)
      break;
    ++i;
  }
  return i == d1.size() && (i == d2.size() || d2[i] == '/');
}

bool dir_list_matches(const std::vector<std::string>& list, std::string_view dir)
{
  for (const std::string& raw : list) {
    const char* pattern = raw.c_str() + (raw.empty() || raw[0] != '/' ? 0 : 1);
    std::string_view entry = pattern;
    bool match = contains_wildcards(entry) ? pattern_matches(pattern, dir, FNM_PATHNAME)
                                           : dir_at_or_below(entry, dir);
    if (match)
      return true;
  }
  return false;
}

bool directory_allowed(std::string_view dir)
{
  // Entries lose their leading slash in dir_list_matches, so the directory must lose its own to be
  // comparable. Exclusion is tested last and wins over inclusion.
  dir = without_leading_slash(dir);
  if (!opt.includedirectories.empty() && !dir_list_matches(opt.includedirectories, dir))
    return false;
  if (!opt.excludedirectories.empty() && dir_list_matches(opt.excludedirectories, dir))
    return false;
  return true;
}

bool html_like_name(std::string_view name)
{
  if (name.empty())
    return false;
  std::size_t i = name.size() - 1;
  // Stops at the last dot or slash. Meeting a slash first means the last component has no suffix,
  // so "a.html/b" is refused.
  while (i > 0 && name[i] != '/' && name[i] != '.')
    --i;
  if (name[i] != '.')
    return false;
  std::string_view suffix = name.substr(i + 1);
  if (ascii_iequals(suffix, "html") || ascii_iequals(suffix, "htm"))
    return true;
  // The emptiness test must come first: for a name ending in a dot, substr(1) on the empty suffix
  // would throw std::out_of_range.
  return !suffix.empty() && ascii_iequals(suffix.substr(1), "html");
}

}  // namespace drav

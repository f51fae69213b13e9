#include "recursive/css-url.h"

#include "support/ascii.h"

namespace drav {
namespace {

bool is_name_char(char c)
{
  return c_isalnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_css_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether TEXT at I begins with WORD (lower case), ASCII case ignored.
bool starts_with_word(std::string_view text, std::size_t i, std::string_view word)
{
  if (text.size() - i < word.size())
    return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (c_tolower(text[i + k]) != word[k])
      return false;
  return true;
}

void append_utf8(std::string& out, unsigned long cp)
{
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// At I, just after a backslash that is not followed by a line end, decodes
// one escape into OUT and returns the position after it.
std::size_t decode_escape(std::string_view text, std::size_t i, std::string& out)
{
  const std::size_t n = text.size();
  if (i >= n) {
    append_utf8(out, 0xFFFD);
    return i;
  }
  if (!c_isxdigit(text[i])) {
    out += text[i];
    return i + 1;
  }
  unsigned long cp = 0;
  std::size_t k = 0;
  for (; k < 6 && i + k < n && c_isxdigit(text[i + k]); ++k)
    cp = cp * 16 + static_cast<unsigned long>(hex_digit_value(text[i + k]));
  i += k;
  // One white-space character ends a hexadecimal escape and belongs to it.
  if (i < n && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')
    i += 2;
  else if (i < n && is_css_space(text[i]))
    ++i;
  append_utf8(out, cp);
  return i;
}

struct scanner {
  std::string_view text;
  css_link_callback callback;
  void* arg;
  std::string& buf;

  void report(std::size_t begin, std::size_t end, bool quoted, bool is_import)
  {
    if (buf.empty())
      return;
    css_link link;
    link.url = buf;
    link.raw_begin = begin;
    link.raw_size = end - begin;
    link.quoted = quoted;
    link.is_import = is_import;
    callback(link, arg);
  }

  // At I (the opening quote), reads one string into `buf`. Returns the
  // position after it; CLOSED tells whether its closing quote was there
  // (a line end or the end of the text cuts a string short).
  std::size_t read_string(std::size_t i, bool& closed)
  {
    const char quote = text[i++];
    const std::size_t n = text.size();
    buf.clear();
    closed = false;
    while (i < n) {
      const char c = text[i];
      if (c == quote) {
        closed = true;
        return i + 1;
      }
      if (c == '\n' || c == '\r' || c == '\f')
        return i;
      if (c == '\\') {
        if (i + 1 < n && (text[i + 1] == '\n' || text[i + 1] == '\f')) {
          i += 2;
        } else if (i + 1 < n && text[i + 1] == '\r') {
          i += (i + 2 < n && text[i + 2] == '\n') ? 3 : 2;
        } else {
          i = decode_escape(text, i + 1, buf);
        }
        continue;
      }
      buf += c;
      ++i;
    }
    return i;
  }

  std::size_t skip_space(std::size_t i) const
  {
    while (i < text.size() && is_css_space(text[i]))
      ++i;
    return i;
  }

  // Past the ")" that ends a url() whose content is unusable, or the end.
  std::size_t skip_bad_url(std::size_t i) const
  {
    const std::size_t n = text.size();
    while (i < n && text[i] != ')')
      i += text[i] == '\\' ? 2 : 1;
    return i < n ? i + 1 : n;
  }

  // At I, just after "url(", reads the value and reports it. Returns the
  // position where scanning goes on.
  std::size_t read_url(std::size_t i, bool is_import)
  {
    const std::size_t n = text.size();
    i = skip_space(i);
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      bool closed = false;
      const std::size_t begin = i + 1;
      std::size_t end = read_string(i, closed);
      if (!closed)
        return end;
      std::size_t after = skip_space(end);
      if (after < n && text[after] != ')')
        return after;  // url("a" x) is no URL; what follows is scanned as usual
      report(begin, end - 1, true, is_import);
      return after < n ? after + 1 : n;
    }
    buf.clear();
    const std::size_t begin = i;
    while (i < n) {
      const char c = text[i];
      if (c == ')') {
        report(begin, i, false, is_import);
        return i + 1;
      }
      if (is_css_space(c)) {
        const std::size_t end = i;
        i = skip_space(i);
        if (i >= n || text[i] == ')') {
          report(begin, end, false, is_import);
          return i < n ? i + 1 : n;
        }
        return skip_bad_url(i);
      }
      if (c == '"' || c == '\'' || c == '(' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        return skip_bad_url(i);
      if (c == '\\') {
        if (i + 1 < n && (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == '\f'))
          return skip_bad_url(i);
        i = decode_escape(text, i + 1, buf);
        continue;
      }
      buf += c;
      ++i;
    }
    // A url() cut short by the end of the sheet still names its URL.
    report(begin, n, false, is_import);
    return n;
  }

  void run()
  {
    const std::size_t n = text.size();
    bool import_pending = false;  // after "@import", before its target
    std::size_t i = 0;
    while (i < n) {
      const char c = text[i];
      if (c == '/' && i + 1 < n && text[i + 1] == '*') {
        const std::size_t close = text.find("*/", i + 2);
        i = close == std::string_view::npos ? n : close + 2;
        continue;
      }
      if (c == '"' || c == '\'') {
        bool closed = false;
        const std::size_t end = read_string(i, closed);
        if (import_pending && closed)
          report(i + 1, end - 1, true, true);
        import_pending = false;
        i = end;
        continue;
      }
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '@' && starts_with_word(text, i + 1, "import") &&
          (i + 7 >= n || !is_name_char(text[i + 7]))) {
        import_pending = true;
        i += 7;
        continue;
      }
      if ((c == 'u' || c == 'U') && starts_with_word(text, i, "url(") &&
          (i == 0 || !is_name_char(text[i - 1]))) {
        i = read_url(i + 4, import_pending);
        import_pending = false;
        continue;
      }
      if (c == ';' || c == '{' || c == '}')
        import_pending = false;
      ++i;
    }
  }
};

}  // namespace

void scan_css_links(std::string_view text, css_link_callback callback, void* arg,
                    std::string& buffer)
{
  scanner s{text, callback, arg, buffer};
  s.run();
}

}  // namespace drav

/*
 * Builds the class and case tables at compile time and implements comparison and trimming on top
 * of them. One constexpr object computes the three tables, and macros copy them into the plain
 * arrays that the header's inline helpers index. Since those arrays are constant-initialised, even
 * code that runs before main can use them. Bytes from 0x80 up belong to no class and fold to
 * themselves.
 */
#include "support/ascii.h"

namespace drav {
namespace {

constexpr std::uint16_t class_of(int c)
{
  // Classes overlap, so each test adds its bits: "a" ends up lower, identifier, printable and
  // hexadecimal, while "5" gets no identifier bit.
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
  // Wider than CC_BLANK: NUL, vertical tab and form feed count too.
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

}  // namespace

// R8 and R64 expand R only where they are used, so redefining R between the arrays makes the same
// lists read another table.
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

int ascii_icompare(std::string_view a, std::string_view b)
{
  // The first differing folded byte decides; if there is none, the shorter text sorts first, so
  // "ab" comes before "ABC".
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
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
  // Only the view shrinks; the result still points into the caller's text, which must outlive it.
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

std::string_view without_line_end(std::string_view line)
{
  if (!line.empty() && line.back() == '\n')
    line.remove_suffix(1);
  // Tested even when no "\n" was removed, so a lone "\r" at the end goes as well.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

std::string copy_lowercase(std::string_view text)
{
  std::string out(text);
  for (char& c : out)
    c = c_tolower(c);
  return out;
}

}  // namespace drav

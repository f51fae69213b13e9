// ASCII character classes, case folding and trimming: fixed tables, never
// the locale, so that protocol text reads the same under every locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drav {

enum char_class : std::uint16_t {
  CC_BLANK = 1 << 0,
  CC_CONTROL = 1 << 1,
  CC_DIGIT = 1 << 2,
  CC_LOWER = 1 << 3,
  CC_UPPER = 1 << 4,
  CC_PRINT = 1 << 5,
  CC_PUNCT = 1 << 6,
  CC_SPACE = 1 << 7,
  CC_XDIGIT = 1 << 8,
  CC_IDENT = 1 << 9,
  CC_VSPACE = 1 << 10,
  CC_HSPACE = 1 << 11,
};

extern const std::uint16_t ascii_class_table[256];
extern const unsigned char ascii_lower_table[256];
extern const unsigned char ascii_upper_table[256];

inline bool c_is(char c, std::uint16_t cls)
{
  return (ascii_class_table[static_cast<unsigned char>(c)] & cls) != 0;
}
inline bool c_isdigit(char c)
{
  return c_is(c, CC_DIGIT);
}
inline bool c_isalpha(char c)
{
  return c_is(c, CC_LOWER | CC_UPPER);
}
inline bool c_isalnum(char c)
{
  return c_is(c, CC_LOWER | CC_UPPER | CC_DIGIT);
}
inline bool c_isspace(char c)
{
  return c_is(c, CC_SPACE);
}
inline bool c_isblank(char c)
{
  return c_is(c, CC_BLANK);
}
inline bool c_isxdigit(char c)
{
  return c_is(c, CC_XDIGIT);
}
inline bool c_iscntrl(char c)
{
  return c_is(c, CC_CONTROL);
}
inline bool c_isprint(char c)
{
  return c_is(c, CC_PRINT);
}
inline bool c_isupper(char c)
{
  return c_is(c, CC_UPPER);
}
inline bool c_islower(char c)
{
  return c_is(c, CC_LOWER);
}
inline char c_tolower(char c)
{
  return static_cast<char>(ascii_lower_table[static_cast<unsigned char>(c)]);
}
inline char c_toupper(char c)
{
  return static_cast<char>(ascii_upper_table[static_cast<unsigned char>(c)]);
}
// Value of a hexadecimal digit (caller checked c_isxdigit).
inline int hex_digit_value(char c)
{
  return c_isdigit(c) ? c - '0' : c_tolower(c) - 'a' + 10;
}

// ASCII case-insensitive comparisons.
bool ascii_iequals(std::string_view a, std::string_view b);
int ascii_icompare(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// TEXT without the ASCII white space at its start, its end, or both.
std::string_view trim_leading_space(std::string_view text);
std::string_view trim_trailing_space(std::string_view text);
std::string_view trim_space(std::string_view text);
// LINE without its line end: one "\n", then one "\r" before it.
std::string_view without_line_end(std::string_view line);

std::string copy_lowercase(std::string_view text);

}  // namespace drav

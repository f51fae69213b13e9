// Texts of numbers, sizes, rates and times; Base64, markup escaping,
// formatting into a string, and the comma lists of list settings.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

// Writes the decimal text of N into OUT (at least 21 characters), returns the
// position of the terminator.
char* write_decimal(char* out, std::int64_t n);
std::string decimal_text(std::int64_t n);
int decimal_width(std::int64_t n);
// With the locale's thousands separator (or "," / ".").
std::string grouped_decimal(std::int64_t n);
// «1023», «1.0K», «10K», «1.0M» ...
std::string human_size(std::int64_t n);
// Compact text of a small quantity («12», «1.2», «0.01», «0»).
std::string short_decimal(double x);
// Local "%H:%M:%S" and "%Y-%m-%d %H:%M:%S"; "?" when the time has no local
// form.
std::string clock_text(std::time_t t);
std::string date_time_text(std::time_t t);
// Seconds since the epoch of a broken-down UTC time, or -1 for a year before
// 1970 or a month outside 0..11. No normalisation.
std::time_t utc_to_epoch(const struct tm& t);

// A decimal integer read the way the C library reads one: white space, a
// sign, digits. USED counts the characters taken (0 when no digit follows,
// and the value is 0); a value beyond 64 bits sets OVERFLOW and gives the
// nearest limit.
struct leading_integer {
  std::int64_t value = 0;
  std::size_t used = 0;
  bool overflow = false;
};
leading_integer read_leading_integer(std::string_view text);

// The decimal digits TEXT starts with, without sign or blanks. DIGITS
// counts them all, so a caller can tell a field that is only digits; VALUE
// is their value, none when there are no digits or they are beyond 64 bits.
struct digit_run {
  std::size_t digits = 0;
  std::optional<std::int64_t> value;
};
[[nodiscard]] digit_run read_digit_run(std::string_view text);

// A decimal floating-point number read the way the C library reads one
// (white space, a sign, digits, a point, an exponent, "inf"); hexadecimal
// forms are not read. Returns the characters taken, 0 when none form a
// number. Beyond the range of a double the value is the infinity or the
// zero of its sign.
std::size_t read_leading_double(std::string_view text, double& value);

// Standard Base64 of LEN bytes into OUT (4*ceil(len/3)+1); returns its length.
std::size_t encode_base64(const void* data, std::size_t len, char* out);
std::string encode_base64(std::string_view data);

// TEXT with "&", "<", ">", the double quote and space as character
// references, safe inside markup and inside a quoted attribute.
std::string html_escape_text(std::string_view text);
// printf into a string, whatever the length; a format that cannot be
// rendered gives nothing. The append forms add to the end of OUT.
std::string text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text_vprintf(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_vformat(std::string& out, const char* format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// A list setting's value: cut at commas, space after a comma skipped, empty
// elements kept. Null or empty text gives an empty list.
std::vector<std::string> split_comma_list(const char* text);
// Moves B's strings to the end of A.
void append_string_list(std::vector<std::string>& a, std::vector<std::string>&& b);

}  // namespace drav

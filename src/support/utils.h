// Support routines: character classes, number and time texts, string lists
// (strings, numbers and time); files, directories and the background start;
// acceptance rules and pattern matching.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

// ---------------------------------------------------------------------------
// Character classes: fixed ASCII tables, never the locale.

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

// ---------------------------------------------------------------------------
// Numbers and time texts. Results of the *_text functions live in static or
// rotating buffers: use them at once.

// Writes the decimal text of N into OUT (at least 21 characters), returns the
// position of the terminator.
char* write_decimal(char* out, std::int64_t n);
// Decimal text in a ring of three buffers.
const char* decimal_text(std::int64_t n);
int decimal_width(std::int64_t n);
// With the locale's thousands separator (or "," / "."); valid until next call.
const char* grouped_decimal(std::int64_t n);
// «1023», «1.0K», «10K», «1.0M» ...; valid until next call.
const char* human_size(std::int64_t n);
// Compact text of a small quantity («12», «1.2», «0.01», «0»).
const char* short_decimal(double x);
// Local "%H:%M:%S" and "%Y-%m-%d %H:%M:%S"; one shared buffer.
const char* clock_text(std::time_t t);
const char* date_time_text(std::time_t t);
// Seconds since the epoch of a broken-down UTC time, or -1 for a year before
// 1970 or a month outside 0..11. No normalisation.
std::time_t utc_to_epoch(const struct tm& t);

// Standard Base64 of LEN bytes into OUT (4*ceil(len/3)+1); returns its length.
std::size_t encode_base64(const void* data, std::size_t len, char* out);
std::string encode_base64(std::string_view data);

std::string copy_lowercase(std::string_view text);
// TEXT with "&", "<", ">", the double quote and space as character
// references, safe inside markup and inside a quoted attribute.
std::string html_escape_text(std::string_view text);
// Formatted text, or an empty optional-like result: returns false on failure.
std::string text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A list setting's value: cut at commas, space after a comma skipped, empty
// elements kept. Null or empty text gives an empty list.
std::vector<std::string> split_comma_list(const char* text);
// Moves B's strings to the end of A.
void append_string_list(std::vector<std::string>& a, std::vector<std::string>&& b);

// ---------------------------------------------------------------------------
// Files, directories and the background start.

// Closes a stream owned through file_ptr.
struct file_closer {
  void operator()(std::FILE* f) const
  {
    if (f)
      std::fclose(f);
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// True when the status call succeeds on PATH (links followed).
bool path_exists(const char* path);
// True when PATH exists and is not a directory.
bool path_is_nondir(const char* path);
// Size of the file in bytes, or -1 when it cannot be opened.
std::int64_t file_length(const char* path);

// Creates every missing directory of PATH (mode 0777 under the umask).
// Returns 0 when the last component exists or was created, -1 otherwise.
int make_path(const char* path);

// NAME when no such file exists, otherwise the first free NAME.1, NAME.2 ...
std::string pick_free_name(std::string_view name);

// A stream for writing on a newly created file (create + fail-if-exists,
// mode 0666 under the umask), or null with errno kept (EEXIST when the
// file is already there).
std::FILE* open_exclusive(const char* name, bool binary);

// Creates a file with a free name derived from BASE (BASE, BASE.1, ...),
// retrying when another process takes the name in between. On success the
// chosen name goes to CHOSEN (when not null). Returns null with errno kept.
std::FILE* create_unique_file(const char* base, bool binary, std::string* chosen);

// A whole file in memory; `mapped` is always false (the bytes are read).
struct file_contents {
  std::string data;  // the file's bytes, not terminated by anything of ours
  int byte_count = 0;
  bool mapped = false;
};

// Reads the whole of NAME ("-": standard input, left open). Null when the
// file cannot be opened or a read fails.
std::unique_ptr<file_contents> load_file(const char* name);
inline void free_file_contents(std::unique_ptr<file_contents> contents)
{
  contents.reset();
}

// One whole line of any length, its newline kept when present. Empty
// optional at end of input or on a stream error.
std::optional<std::string> read_full_line(std::FILE* stream);

// Access time now, modification time MTIME; logs "utime(%s): %s\n" on failure.
void set_file_times(const char* name, std::time_t mtime);

// Removes NAME when it is a symbolic link, so that nothing is written
// through it. Returns 0 when nothing was removed or removal worked,
// otherwise the failing unlink result.
int unlink_if_symlink(const char* name);

// The directory of BASE (through its last "/") followed by NAME; just NAME
// when BASE has no "/".
std::string path_beside(std::string_view base, std::string_view name);

// True when the part of NAME after its last "." is "html" or "htm", in any
// letter case.
bool has_html_suffix(std::string_view name);

// Detaches into the background; returns only in the child. Without a
// `logfile` setting it first creates "drav-log" (or a free variant) and
// makes it the `logfile`. A failed fork ends the program with status 1.
void go_background();

// ---------------------------------------------------------------------------
// Acceptance rules and pattern matching.
// Lists are the list settings (an empty list means the setting is unset);
// letter case is ignored where `ignorecase` says.

// True if TEXT contains any of "*", "?", "[" or "]".
bool contains_wildcards(std::string_view text);
// True if TEXT ends with TAIL (ASCII case folded when FOLD). No boundary
// check: "gif" matches "agif"; an empty tail matches everything.
bool ends_with_text(std::string_view text, std::string_view tail, bool fold);
// True if an entry of LIST matches NAME: a pattern when it has wildcards
// (the whole name; "*" crosses "/"), else a suffix.
bool list_matches_name(const std::vector<std::string>& list, std::string_view name);
// True if the last component of NAME passes the `accept` and `reject` rules.
bool file_name_acceptable(std::string_view name);
// True if D2 is D1 or lies below it («a/b/c» and «a/b» under «a/b», not «a/bc»).
bool dir_at_or_below(std::string_view d1, std::string_view d2);
// True if an entry of LIST (one leading "/" dropped) matches DIR: a pattern
// whose "*" and "?" do not cross "/", else a directory prefix.
bool dir_list_matches(const std::vector<std::string>& list, std::string_view dir);
// True if DIR passes the `includedirectories` and `excludedirectories` rules.
bool directory_allowed(std::string_view dir);
// True if the suffix of NAME's last component is "html" or "htm", or one
// letter followed by "html" («shtml», «xhtml»), in any letter case.
bool html_like_name(std::string_view name);

}  // namespace drav

/*
 * Turns written settings into fields of the shared `opt`, through a table that gives each command
 * name its parser and, where one field suffices, the member to write. Lines and execute texts go
 * through parse_setting_line, option values straight to find_command, and both end in
 * apply_setting, which calls the row's parser. A parser prints its own message and returns false
 * on a bad value. startup_init must come before other settings are applied, because it resets
 * `opt` before reading the system file and then the user's. The secret-span functions use the same
 * table but apply nothing.
 */
#include "driver/init.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/main.h"
#include "log/log.h"
#include "log/progress.h"
#include "support/ascii.h"
#include "support/check.h"
#include "support/files.h"
#include "support/text.h"

#ifndef DRAV_SYSTEM_STARTUP_FILE
// A build may define its own path; this one is the fallback.
#define DRAV_SYSTEM_STARTUP_FILE "/usr/local/etc/dravrc"
#endif

namespace drav {

// The parsers below write into this one object without locking.
options opt;
// A variable rather than the macro itself, so the path startup_init reads can be changed before it
// runs.
std::string system_startup_file = DRAV_SYSTEM_STARTUP_FILE;
// Read by expand_tilde. run_startup_file turns it on for the lines of a file and off again
// afterwards, so values given by other routes keep their "~/" as written.
bool tilde_expansion_on = false;

// Drops whatever was set before, so it must run ahead of any setting.
void load_defaults()
{
  // The member initialisers hold every default; only the environment is read.
  opt = options{};
  // The environment's entries are the start of the list: a later `noproxy` command appends to
  // them, and an empty one clears them too.
  if (const char* np = std::getenv("no_proxy"))
    opt.noproxy = split_comma_list(np);
}

namespace {

// The field of `opt` a row's parser writes; exactly one member is set, or
// none for the commands that know their fields themselves.
struct setting_field {
  // These are pointers to members, not addresses: a parser reaches the field with
  // `opt.*place.flag`, which lets the table be a compile-time constant although `opt` is not.
  bool options::*flag = nullptr;
  int options::*number = nullptr;
  std::int64_t options::*wide = nullptr;
  double options::*seconds = nullptr;
  opt_string options::*text = nullptr;
  opt_list options::*list = nullptr;
};

// The overloads choose the member by the pointer's type, so a row just says field(&options::quota)
// and `wide` is filled in. The other members keep their null initialisers.
constexpr setting_field field(bool options::*p)
{
  return {.flag = p};
}
constexpr setting_field field(int options::*p)
{
  return {.number = p};
}
constexpr setting_field field(std::int64_t options::*p)
{
  return {.wide = p};
}
constexpr setting_field field(double options::*p)
{
  return {.seconds = p};
}
constexpr setting_field field(opt_string options::*p)
{
  return {.text = p};
}
constexpr setting_field field(opt_list options::*p)
{
  return {.list = p};
}

// COM is the command as the user wrote it, for the messages.
using setting_parser = bool (*)(const std::string& com, const std::string& val,
                                const setting_field& place);

// One command: its canonical name, the field its parser writes, and the parser. The same parser
// serves many rows because the field is passed to it at each call.
struct command_row {
  const char* name;
  setting_field place;
  setting_parser parser;
};

// The name that opens every message here; the pointer belongs to invoked_name.
const char* prog()
{
  return invoked_name.c_str();
}

// ---------------------------------------------------------------------------
// Value parsers.

// -1 invalid, 0 off, 1 on.
int flag_value(std::string_view val)
{
  // The words match in either case, while anything else, such as "true" or an empty value, is
  // invalid.
  if (ascii_iequals(val, "on") || ascii_iequals(val, "yes") || val == "1")
    return 1;
  if (ascii_iequals(val, "off") || ascii_iequals(val, "no") || val == "0")
    return 0;
  return -1;
}

// Leaves OUT untouched when the value is invalid, so callers may pass a field of `opt` directly
// and keep its old setting on failure.
bool flag_or_message(const std::string& com, const std::string& val, bool& out)
{
  int v = flag_value(val);
  if (v < 0) {
    std::fprintf(stderr, _("%s: %s: Invalid boolean `%s'; use `on' or `off'.\n"), prog(),
                 com.c_str(), val.c_str());
    return false;
  }
  out = v == 1;
  return true;
}

// Needs a row whose field is a bool, since place.flag is used without a null test.
bool parse_flag(const std::string& com, const std::string& val, const setting_field& place)
{
  return flag_or_message(com, val, opt.*place.flag);
}

// Whitespace, a sign, digits to the end; fits a non-negative int.
bool count_value(std::string_view val, int& out)
{
  // Blanks and the sign are taken off here because from_chars accepts neither blanks nor a "+".
  std::string_view s = trim_leading_space(val);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // With the sign gone, a bare "+" or "-" is empty and refused, and "3x" or "1.5" fails the digit
  // test.
  if (s.empty() || !std::all_of(s.begin(), s.end(), c_isdigit))
    return false;
  // Read as unsigned 32 bits: "4294967296" fails in from_chars, "2147483648" is read but fails the
  // int limit. "-0" passes as 0, while "-1" is refused.
  std::uint32_t n = 0;
  const char* last = s.data() + s.size();
  auto [end, ec] = std::from_chars(s.data(), last, n);
  if (ec != std::errc() || end != last || n > 2147483647U || (negative && n != 0))
    return false;
  out = static_cast<int>(n);
  return true;
}

// Returns false so that a parser can report and fail in one return statement.
bool number_message(const std::string& com, const std::string& val)
{
  std::fprintf(stderr, _("%s: %s: Invalid number `%s'.\n"), prog(), com.c_str(), val.c_str());
  return false;
}

// A number of jobs or connections: each one costs a thread or a socket, and
// beyond a few hundred a server sees an attack rather than a client.
constexpr int max_jobs = 256;

// Unlike parse_count this refuses 0, and a number out of range gets a message naming the limits,
// "use 1 to 256".
bool parse_job_count(const std::string& com, const std::string& val, const setting_field& place)
{
  int n = 0;
  if (!count_value(val, n))
    return number_message(com, val);
  if (n < 1 || n > max_jobs) {
    std::fprintf(stderr, _("%s: %s: Invalid number `%s'; use 1 to %d.\n"), prog(), com.c_str(),
                 val.c_str(), max_jobs);
    return false;
  }
  opt.*place.number = n;
  return true;
}

// Accepts 0 and upwards to the largest int; the field is written only after the whole value has
// been checked.
bool parse_count(const std::string& com, const std::string& val, const setting_field& place)
{
  int n = 0;
  if (!count_value(val, n))
    return number_message(com, val);
  opt.*place.number = n;
  return true;
}

// Each download renames every copy: a count in the millions would spend
// minutes on it.
bool parse_backups(const std::string& com, const std::string& val, const setting_field& place)
{
  int n = 0;
  // 0 to 1000 pass. A malformed value and one that is too large share the same message.
  if (!count_value(val, n) || n > 1000)
    return number_message(com, val);
  opt.*place.number = n;
  return true;
}

// "inf" in any case is stored as 0, so it cannot be told from a plain "0" afterwards.
bool parse_count_inf(const std::string& com, const std::string& val, const setting_field& place)
{
  if (ascii_iequals(val, "inf")) {
    opt.*place.number = 0;
    return true;
  }
  return parse_count(com, val, place);
}

// Optional whitespace, a sign, digits with at most one ".", nothing else.
bool decimal_value(std::string_view text, double& out)
{
  // The value is checked by hand before the conversion because from_chars would also take words
  // such as "inf" and "nan".
  std::string_view s = trim_leading_space(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Counting digits apart from dots lets "5." and ".5" through and refuses "." and an empty text,
  // which have no digit.
  int digits = 0;
  int dots = 0;
  for (char c : s) {
    if (c_isdigit(c))
      ++digits;
    else if (c == '.' && dots == 0)
      ++dots;
    else
      return false;
  }
  if (digits == 0)
    return false;
  double v = 0;
  // The fixed format allows no exponent. A number too large for a double comes back with an error
  // and is refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size())
    return false;
  // OUT is written only here, so a failed call leaves it as it was.
  out = negative ? -v : v;
  return true;
}

// A suffix letter and the number the value before it is multiplied by.
struct unit_row {
  char letter;  // lower case; the value's last character is lower-cased first
  double factor;
};

// Powers of 1024, so "2k" is 2048 bytes and not 2000.
constexpr unit_row byte_units[] = {
    {'k', 1024.0}, {'m', 1048576.0}, {'g', 1073741824.0}, {'t', 1099511627776.0}};
// Factors in seconds; "m" means minutes here but 1048576 in the byte table, so each parser must
// pass its own table.
constexpr unit_row period_units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};

// Removes a trailing unit letter (and the blanks before it) from S and
// returns its factor; 1 when the last character is no unit.
template <std::size_t N> double take_unit(std::string_view& s, const unit_row (&units)[N])
{
  // back() on an empty view is undefined, so this test has to come first.
  if (s.empty())
    return 1;
  for (const unit_row& u : units)
    if (c_tolower(s.back()) == u.letter) {
      // "10 K" leaves "10" and gives 1024. One letter at most is taken: "10kk" leaves "10k", which
      // decimal_value then refuses.
      s = trim_trailing_space(s.substr(0, s.size() - 1));
      return u.factor;
    }
  return 1;
}

// "1.5k" becomes 1.5 * 1024 = 1536. A fraction of a byte is cut off by the cast, so "0.5" is
// stored as 0.
bool parse_byte_size(const std::string& com, const std::string& val, const setting_field& place)
{
  // "inf" is stored as 0, the same as a written "0". It is tested before the unit letter is looked
  // for.
  if (val == "inf") {
    opt.*place.wide = 0;
    return true;
  }
  // Trailing blanks go first, since take_unit looks at the very last character.
  std::string_view s = trim_trailing_space(val);
  double mult = take_unit(s, byte_units);
  // take_unit has already shortened the view, so what is left must be a plain number. The bound is
  // 2^63 itself: "8388608t" is 2^23 * 2^40, exactly that, and is refused before the cast, which
  // would be undefined for it.
  double n = 0;
  // Beyond 2^63 the product has no 64-bit value; refuse rather than wrap.
  if (!decimal_value(s, n) || n < 0 || n * mult >= 9223372036854775808.0) {
    std::fprintf(stderr, _("%s: %s: Invalid byte value `%s'\n"), prog(), com.c_str(), val.c_str());
    return false;
  }
  opt.*place.wide = static_cast<std::int64_t>(n * mult);
  return true;
}

// A row of dots stands for dotbytes times dotsinline bytes, and the gauge
// adds rows up: both are held where that product, and a whole download
// counted in rows, stays far inside 64 bits, and a row fits a terminal's
// scroll-back.
constexpr std::int64_t dot_bytes_max = std::int64_t{1} << 40;
// With both limits reached, a row is 2^40 * 10000, about 1.1e16 bytes, more than 800 times below
// 2^63.
constexpr int dots_in_line_max = 10000;

bool parse_dot_bytes(const std::string& com, const std::string& val, const setting_field& place)
{
  // parse_byte_size writes the field before the limit below is known, so the old value is kept to
  // be put back.
  std::int64_t saved = opt.*place.wide;
  if (!parse_byte_size(com, val, place))
    return false;
  if (opt.*place.wide <= dot_bytes_max)
    return true;
  // Restores the setting, so a refused value has no effect: "2t" is 2^41, beyond the limit of
  // 2^40.
  opt.*place.wide = saved;
  std::fprintf(stderr, _("%s: %s: Invalid byte value `%s'\n"), prog(), com.c_str(), val.c_str());
  return false;
}

bool parse_dots_in_line(const std::string& com, const std::string& val, const setting_field& place)
{
  int n = 0;
  // 0 passes here; only the upper end is limited.
  if (!count_value(val, n) || n > dots_in_line_max)
    return number_message(com, val);
  opt.*place.number = n;
  return true;
}

bool period_value(std::string_view val, double& out)
{
  // "2m" is 120 seconds and "0.5h" is 1800; a number without a letter is seconds.
  std::string_view s = trim_trailing_space(val);
  double mult = take_unit(s, period_units);
  // In days, "23d" is 1987200 and passes, "24d" is 2073600 and is refused. 2000000 seconds are 2e9
  // milliseconds, just under the int limit of 2147483647.
  double n = 0;
  // Waits are kept in milliseconds where the system takes an int: a period
  // beyond about 23 days has no such value, and a negative one no meaning.
  if (!decimal_value(s, n) || n < 0 || n * mult > 2000000)
    return false;
  out = n * mult;
  return true;
}

// Shared by parse_period and apply_timeout, which both rely on its false result.
bool period_message(const std::string& com, const std::string& val)
{
  std::fprintf(stderr, _("%s: %s: Invalid time period `%s'\n"), prog(), com.c_str(), val.c_str());
  return false;
}

// The value goes through a local, so the field changes only when the period is valid.
bool parse_period(const std::string& com, const std::string& val, const setting_field& place)
{
  double v = 0;
  if (!period_value(val, v))
    return period_message(com, val);
  opt.*place.seconds = v;
  return true;
}

// Takes any text, the empty one included, and replaces the old value, so the last setting counts.
bool store_text(const std::string&, const std::string& val, const setting_field& place)
{
  opt.*place.text = val;
  return true;
}

std::string expand_tilde(const std::string& val)
{
  // Only "~/" at the start is expanded: "~name/x" and a lone "~" stay as written.
  if (!tilde_expansion_on || val.size() < 2 || val[0] != '~' || val[1] != '/')
    return val;
  std::optional<std::string> home = home_directory();
  if (!home)
    return val;
  std::string out = *home;
  // Slashes are stripped from the home directory and skipped in the value, then one is put between
  // them: home "/home/u/" and "~//x" give "/home/u/x". A home of "/" becomes empty here and gives
  // "/x".
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  out += '/';
  std::size_t rest = 1;
  while (rest < val.size() && val[rest] == '/')
    ++rest;
  out.append(val, rest, std::string::npos);
  return out;
}

// Like store_text, with a leading "~/" expanded when a startup file is being read.
bool store_path(const std::string&, const std::string& val, const setting_field& place)
{
  opt.*place.text = expand_tilde(val);
  return true;
}

bool store_dir_path(const std::string&, const std::string& val, const setting_field& place)
{
  // Expansion comes before the stripping, so "~/" first becomes the home directory with a slash
  // and then loses that slash. "out//" is stored as "out".
  std::string path = expand_tilde(val);
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  opt.*place.text = std::move(path);
  return true;
}

// A value adds to the list, so the same command in the system file and the user's file
// accumulates. An empty value is the way to drop what came before.
bool store_list(const std::string&, const std::string& val, const setting_field& place)
{
  opt_list& list = opt.*place.list;
  if (val.empty()) {
    list.clear();
    return true;
  }
  append_string_list(list, split_comma_list(val.c_str()));
  return true;
}

bool store_dir_list(const std::string&, const std::string& val, const setting_field& place)
{
  opt_list& list = opt.*place.list;
  if (val.empty()) {
    list.clear();
    return true;
  }
  std::vector<std::string> pieces = split_comma_list(val.c_str());
  // One trailing slash is removed from each entry, "/pub/" becoming "/pub". The size test keeps
  // the entry "/" from turning into an empty string.
  for (std::string& piece : pieces)
    if (piece.size() > 1 && piece.back() == '/')
      piece.pop_back();
  append_string_list(list, std::move(pieces));
  return true;
}

// ---------------------------------------------------------------------------
// Commands that set more than one field or check their value themselves.

bool value_message(const std::string& com, const std::string& val)
{
  // The message for commands whose value is one of a few words or a restricted text.
  std::fprintf(stderr, _("%s: %s: Invalid value `%s'.\n"), prog(), com.c_str(), val.c_str());
  return false;
}

bool apply_dirstruct(const std::string& com, const std::string& val, const setting_field&)
{
  bool on = false;
  if (!flag_or_message(com, val, on))
    return false;
  // Two fields are needed because "off" must be remembered: apply_recursive and apply_mirror turn
  // dirstruct on unless dirstruct_off is set, so an explicit "off" holds whichever comes first.
  opt.dirstruct = on;
  opt.dirstruct_off = !on;
  return true;
}

bool apply_header(const std::string& com, const std::string& val, const setting_field&)
{
  // An empty value clears the headers collected so far; any other accepted value is added to them.
  if (val.empty()) {
    opt.header.clear();
    return true;
  }
  std::size_t colon = val.find(':');
  // The name must have at least one character, and a newline anywhere would begin another header
  // line in a request.
  bool good = colon != std::string::npos && colon > 0 && val.find('\n') == std::string::npos;
  // Blanks are refused only before the colon; "X-A: b c" passes and "X A: b" does not.
  for (std::size_t i = 0; good && i < colon; ++i)
    if (c_isspace(val[i]))
      good = false;
  if (!good) {
    std::fprintf(stderr, _("%s: %s: Invalid header `%s'.\n"), prog(), com.c_str(), val.c_str());
    return false;
  }
  opt.header.push_back(val);
  return true;
}

bool apply_htmlify(const std::string& com, const std::string& val, const setting_field&)
{
  // Written straight into `opt`, which is fine because an invalid value leaves the field alone.
  if (!flag_or_message(com, val, opt.htmlify))
    return false;
  // "off" also clears removelisting, while "on" does not set it back. A later `removelisting`
  // command can still change it.
  if (!opt.htmlify)
    opt.removelisting = false;
  return true;
}

bool apply_mirror(const std::string& com, const std::string& val, const setting_field&)
{
  bool on = false;
  if (!flag_or_message(com, val, on))
    return false;
  // "off" is checked and then does nothing: it does not undo what an earlier "on" has set.
  if (on) {
    opt.recursive = true;
    if (!opt.dirstruct_off)
      opt.dirstruct = true;
    opt.timestamping = true;
    // -1 cannot come from the `reclevel` command, whose parser stores 0 or more. A `reclevel`
    // after `mirror` replaces it.
    opt.reclevel = -1;
    opt.removelisting = false;
  }
  return true;
}

// The three words are matched without regard to case; any other value leaves the preference as it
// was.
bool apply_preferfamily(const std::string& com, const std::string& val, const setting_field&)
{
  if (ascii_iequals(val, "IPv4")) {
    opt.prefer_family = PREFER_V4;
  } else if (ascii_iequals(val, "IPv6")) {
    opt.prefer_family = PREFER_V6;
  } else if (ascii_iequals(val, "none")) {
    opt.prefer_family = PREFER_NONE;
  } else {
    return value_message(com, val);
  }
  return true;
}

// -4 and -6 exclude each other: the later one wins.
bool apply_inet_only(const std::string& com, const std::string& val, const setting_field& f)
{
  // The row's own field tells the two commands apart, so one parser serves both.
  if (!parse_flag(com, val, f))
    return false;
  // Turning one on clears the other; turning one off leaves the other alone. After "inet4only=on"
  // and "inet6only=on" just ipv6_only is set.
  if (opt.*f.flag)
    (f.flag == &options::ipv4_only ? opt.ipv6_only : opt.ipv4_only) = false;
  return true;
}

// Matched without regard to case, and the field is written only for a known word.
bool apply_compression(const std::string& com, const std::string& val, const setting_field&)
{
  if (ascii_iequals(val, "auto")) {
    opt.compression = COMPRESSION_AUTO;
  } else if (ascii_iequals(val, "gzip")) {
    opt.compression = COMPRESSION_GZIP;
  } else if (ascii_iequals(val, "none")) {
    opt.compression = COMPRESSION_NONE;
  } else {
    return value_message(com, val);
  }
  return true;
}

bool apply_progress(const std::string& com, const std::string& val, const setting_field&)
{
  // The text is stored as given once the gauge code accepts it, so an unusable type is reported
  // here and the old one stays.
  if (!gauge_spec_valid(val.c_str())) {
    std::fprintf(stderr, _("%s: %s: Invalid progress type `%s'.\n"), prog(), com.c_str(),
                 val.c_str());
    return false;
  }
  opt.progress = val;
  return true;
}

bool apply_recursive(const std::string& com, const std::string& val, const setting_field&)
{
  if (!flag_or_message(com, val, opt.recursive))
    return false;
  // Recursion brings directories with it unless they were switched off explicitly. Turning
  // recursion off again leaves dirstruct as it stands.
  if (opt.recursive && !opt.dirstruct_off)
    opt.dirstruct = true;
  return true;
}

bool apply_restrictfilenames(const std::string& com, const std::string& val, const setting_field&)
{
  // Work is done on copies and stored after the loop, so "windows,bogus" changes nothing. Parts
  // the value does not mention keep their present setting.
  int os = opt.restrict_os;
  bool controls = opt.restrict_controls;
  int letter_case = opt.restrict_case;
  std::size_t pos = 0;
  // The body runs at least once, so an empty value is one empty piece and is refused.
  do {
    std::size_t comma = val.find(',', pos);
    // For the last piece find gives npos, and npos minus pos is still larger than what is left, so
    // substr takes the rest.
    std::string_view piece = std::string_view(val).substr(pos, comma - pos);
    if (piece == "unix") {
      os = FILES_OS_UNIX;
    } else if (piece == "windows") {
      os = FILES_OS_WINDOWS;
    } else if (piece == "lowercase") {
      letter_case = FILES_CASE_LOWER;
    } else if (piece == "uppercase") {
      letter_case = FILES_CASE_UPPER;
    } else if (piece == "nocontrol") {
      controls = false;
    } else {
      // The message shows the value from the bad piece to its end, not the piece alone.
      std::fprintf(stderr,
                   _("%s: %s: Invalid restriction `%s', use "
                     "[unix|windows],[lowercase|uppercase],[nocontrol].\n"),
                   prog(), com.c_str(), val.c_str() + pos);
      return false;
    }
    // "unix," ends here with pos equal to the size and is accepted, while "unix,,windows" meets an
    // empty piece and is refused.
    pos = comma == std::string::npos ? val.size() : comma + 1;
  } while (pos < val.size());
  opt.restrict_os = os;
  opt.restrict_controls = controls;
  opt.restrict_case = letter_case;
  return true;
}

bool apply_timeout(const std::string& com, const std::string& val, const setting_field&)
{
  double v = 0;
  if (!period_value(val, v))
    return period_message(com, val);
  // One value for three fields, each with a command of its own; whichever command comes later
  // decides for its field.
  opt.readtimeout = v;
  opt.dnstimeout = v;
  opt.connecttimeout = v;
  return true;
}

bool apply_useragent(const std::string& com, const std::string& val, const setting_field&)
{
  // A newline would end the header line this text is sent in; an empty text is accepted.
  if (val.find('\n') != std::string::npos)
    return value_message(com, val);
  opt.useragent = val;
  return true;
}

bool apply_verbose(const std::string& com, const std::string& val, const setting_field&)
{
  bool on = false;
  if (!flag_or_message(com, val, on))
    return false;
  // The parsed flag is stored as a number, through a local so that a bad value changes nothing.
  opt.verbose = on ? 1 : 0;
  return true;
}

// For rows whose parser knows its fields. All its pointers are null, so such a parser must not use
// its place argument.
constexpr setting_field none{};

// Sorted by name: lookups are binary searches.
constexpr command_row commands[] = {
    {"accept", field(&options::accept), store_list},
    {"addhostdir", field(&options::addhostdir), parse_flag},
    {"alwaysrest", field(&options::continue_), parse_flag},
    {"authallhosts", field(&options::authallhosts), parse_flag},
    {"background", field(&options::background), parse_flag},
    {"backupconverted", field(&options::backupconverted), parse_flag},
    {"backups", field(&options::backups), parse_backups},
    {"base", field(&options::base), store_text},
    {"bindaddress", field(&options::bindaddress), store_text},
    {"cacertificate", field(&options::cacertificate), store_path},
    {"cache", field(&options::cache), parse_flag},
    {"cadirectory", field(&options::cadirectory), store_path},
    {"certificate", field(&options::certificate), store_path},
    {"checkcertificate", field(&options::checkcertificate), parse_flag},
    {"compression", none, apply_compression},
    {"connecttimeout", field(&options::connecttimeout), parse_period},
    {"contentdisposition", field(&options::contentdisposition), parse_flag},
    {"continue", field(&options::continue_), parse_flag},
    {"convertlinks", field(&options::convertlinks), parse_flag},
    {"cookies", field(&options::cookies), parse_flag},
    {"cutdirs", field(&options::cutdirs), parse_count},
    {"debug", field(&options::debug), parse_flag},
    {"deleteafter", field(&options::deleteafter), parse_flag},
    {"dirprefix", field(&options::dirprefix), store_dir_path},
    {"dirstruct", none, apply_dirstruct},
    {"dnscache", field(&options::dnscache), parse_flag},
    {"dnstimeout", field(&options::dnstimeout), parse_period},
    {"domains", field(&options::domains), store_list},
    {"dotbytes", field(&options::dotbytes), parse_dot_bytes},
    {"dotsinline", field(&options::dotsinline), parse_dots_in_line},
    {"dotspacing", field(&options::dotspacing), parse_count},
    {"dotstyle", field(&options::dotstyle), store_text},
    {"excludedirectories", field(&options::excludedirectories), store_dir_list},
    {"excludedomains", field(&options::excludedomains), store_list},
    {"followftp", field(&options::followftp), parse_flag},
    {"followtags", field(&options::followtags), store_list},
    {"forcehtml", field(&options::forcehtml), parse_flag},
    {"ftpanonpassword", field(&options::ftpanonpassword), store_text},
    {"ftppasswd", field(&options::ftppassword), store_text},
    {"ftppassword", field(&options::ftppassword), store_text},
    {"ftpproxy", field(&options::ftpproxy), store_text},
    {"ftpuser", field(&options::ftpuser), store_text},
    {"glob", field(&options::glob), parse_flag},
    {"header", none, apply_header},
    {"htmlextension", field(&options::htmlextension), parse_flag},
    {"htmlify", none, apply_htmlify},
    {"http10", field(&options::http10), parse_flag},
    {"httpkeepalive", field(&options::httpkeepalive), parse_flag},
    {"httppasswd", field(&options::httppassword), store_text},
    {"httppassword", field(&options::httppassword), store_text},
    {"httpproxy", field(&options::httpproxy), store_text},
    {"httpsproxy", field(&options::httpsproxy), store_text},
    {"httpuser", field(&options::httpuser), store_text},
    {"ignorecase", field(&options::ignorecase), parse_flag},
    {"ignorelength", field(&options::ignorelength), parse_flag},
    {"ignoretags", field(&options::ignoretags), store_list},
    {"includedirectories", field(&options::includedirectories), store_dir_list},
    {"inet4only", field(&options::ipv4_only), apply_inet_only},
    {"inet6only", field(&options::ipv6_only), apply_inet_only},
    {"input", field(&options::input), store_path},
    {"jobs", field(&options::jobs), parse_job_count},
    {"keepsessioncookies", field(&options::keepsessioncookies), parse_flag},
    {"limitrate", field(&options::limitrate), parse_byte_size},
    {"loadcookies", field(&options::loadcookies), store_path},
    {"logfile", field(&options::logfile), store_path},
    {"login", field(&options::ftpuser), store_text},
    {"maxconnectionsperhost", field(&options::maxconnectionsperhost), parse_job_count},
    {"maxredirect", field(&options::maxredirect), parse_count},
    {"mirror", none, apply_mirror},
    {"netrc", field(&options::netrc), parse_flag},
    {"noclobber", field(&options::noclobber), parse_flag},
    {"noparent", field(&options::noparent), parse_flag},
    {"noproxy", field(&options::noproxy), store_list},
    {"numtries", field(&options::tries), parse_count_inf},
    {"outputdocument", field(&options::outputdocument), store_path},
    {"pagerequisites", field(&options::pagerequisites), parse_flag},
    {"passiveftp", field(&options::passiveftp), parse_flag},
    {"passwd", field(&options::ftppassword), store_text},
    {"password", field(&options::password), store_text},
    {"postdata", field(&options::postdata), store_text},
    {"postfile", field(&options::postfile), store_path},
    {"preferfamily", none, apply_preferfamily},
    {"preservepermissions", field(&options::preservepermissions), parse_flag},
    {"privatekey", field(&options::privatekey), store_path},
    {"progress", none, apply_progress},
    {"protocoldirectories", field(&options::protocoldirectories), parse_flag},
    {"proxypasswd", field(&options::proxypassword), store_text},
    {"proxypassword", field(&options::proxypassword), store_text},
    {"proxyuser", field(&options::proxyuser), store_text},
    {"quiet", field(&options::quiet), parse_flag},
    {"quota", field(&options::quota), parse_byte_size},
    {"randomwait", field(&options::randomwait), parse_flag},
    {"readtimeout", field(&options::readtimeout), parse_period},
    {"reclevel", field(&options::reclevel), parse_count_inf},
    {"recursive", none, apply_recursive},
    {"referer", field(&options::referer), store_text},
    {"reject", field(&options::reject), store_list},
    {"relativeonly", field(&options::relativeonly), parse_flag},
    {"removelisting", field(&options::removelisting), parse_flag},
    {"report", field(&options::report), store_path},
    {"restrictfilenames", none, apply_restrictfilenames},
    {"retrsymlinks", field(&options::retrsymlinks), parse_flag},
    {"retryconnrefused", field(&options::retryconnrefused), parse_flag},
    {"robots", field(&options::robots), parse_flag},
    {"savecookies", field(&options::savecookies), store_path},
    {"saveheaders", field(&options::saveheaders), parse_flag},
    {"serverresponse", field(&options::serverresponse), parse_flag},
    {"spanhosts", field(&options::spanhosts), parse_flag},
    {"spider", field(&options::spider), parse_flag},
    {"strictcomments", field(&options::strictcomments), parse_flag},
    {"timeout", none, apply_timeout},
    {"timestamping", field(&options::timestamping), parse_flag},
    {"tries", field(&options::tries), parse_count_inf},
    {"trustservernames", field(&options::trustservernames), parse_flag},
    {"useproxy", field(&options::useproxy), parse_flag},
    {"user", field(&options::user), store_text},
    {"useragent", none, apply_useragent},
    {"verbose", none, apply_verbose},
    {"wait", field(&options::wait), parse_period},
    {"waitretry", field(&options::waitretry), parse_period},
};

constexpr int commands_size = static_cast<int>(sizeof commands / sizeof commands[0]);
// Adding or removing a row means changing this number too, which catches a row lost by accident.
static_assert(commands_size == 120);

// The test is strict, so a duplicate name fails as well. Plain byte order agrees with the
// case-blind order of find_command because the names hold only lower-case letters and digits.
constexpr bool names_sorted()
{
  for (int i = 1; i < commands_size; ++i)
    if (std::string_view(commands[i - 1].name) >= std::string_view(commands[i].name))
      return false;
  return true;
}
static_assert(names_sorted(), "the command table must stay sorted for its binary search");

// The parsers use their member pointer without testing it, and a null one would be undefined
// behaviour. For the parsers named here a row with the wrong kind of field stops the build
// instead.
constexpr bool fields_match_parsers()
{
  for (const command_row& row : commands) {
    const setting_field& f = row.place;
    int set = (f.flag != nullptr) + (f.number != nullptr) + (f.wide != nullptr) +
              (f.seconds != nullptr) + (f.text != nullptr) + (f.list != nullptr);
    // Counts the set members: a row may name one field or none.
    if (set > 1)
      return false;
    if (row.parser == parse_flag && !f.flag)
      return false;
    if ((row.parser == parse_count || row.parser == parse_count_inf ||
         row.parser == parse_dots_in_line) &&
        !f.number)
      return false;
    if ((row.parser == parse_byte_size || row.parser == parse_dot_bytes) && !f.wide)
      return false;
    if (row.parser == parse_period && !f.seconds)
      return false;
    if ((row.parser == store_text || row.parser == store_path || row.parser == store_dir_path) &&
        !f.text)
      return false;
    if ((row.parser == store_list || row.parser == store_dir_list) && !f.list)
      return false;
  }
  return true;
}
static_assert(fields_match_parsers(), "every parser needs the field of its own type");

// ---------------------------------------------------------------------------
// Startup files.

bool is_name_char(char c)
{
  // "_" and "-" are allowed in a written name and dropped before the lookup.
  return c_isalnum(c) || c == '_' || c == '-';
}

// The debug output must not carry secrets: password commands, credentials in
// an Authorization header and the password of a proxy URL are masked.
std::string value_for_debug(const command_row& row, const std::string& val)
{
  static constexpr std::string_view mask = "********";
  const setting_field& f = row.place;
  // The field is compared, not the name, so aliases such as "passwd" and "login" are treated by
  // what they set.
  if (f.text == &options::password || f.text == &options::ftppassword ||
      f.text == &options::ftpanonpassword || f.text == &options::httppassword ||
      f.text == &options::proxypassword)
    return std::string(mask);
  if (row.parser == apply_header) {
    std::string_view name = std::string_view(val).substr(0, val.find(':'));
    // The size test is true only when a colon was found, since otherwise the name is the whole
    // value. "Authorization: Basic x" is shown as "Authorization: ********".
    if ((ascii_iequals(name, "Authorization") || ascii_iequals(name, "Proxy-Authorization")) &&
        name.size() < val.size())
      return val.substr(0, name.size() + 1) + " " + std::string(mask);
    return val;
  }
  if (f.text == &options::httpproxy || f.text == &options::ftpproxy ||
      f.text == &options::httpsproxy) {
    std::size_t start = val.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::size_t at = val.find('@', start);
    std::size_t colon = val.find(':', start);
    if (at != std::string::npos && colon < at && val.find('/', start) > at)
      return val.substr(0, colon + 1) + std::string(mask) + val.substr(at);
  }
  return val;
}

}  // namespace

int command_count()
{
  return commands_size;
}

// Gives null for an index outside the table, so a caller can walk the names without knowing their
// number.
const char* command_name(int index)
{
  return index >= 0 && index < commands_size ? commands[index].name : nullptr;
}

int find_command(std::string_view name)
{
  // Both bounds are inclusive; the range is empty when lo passes hi, and -1 is returned. Case is
  // ignored, but "_" and "-" are not, so those must be removed beforehand.
  int lo = 0;
  int hi = commands_size - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int cmp = ascii_icompare(name, commands[mid].name);
    if (cmp == 0)
      return mid;
    if (cmp < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

setting_line_result parse_setting_line(std::string_view line, std::string& name, std::string& value,
                                       int& index)
{
  std::string_view s = trim_space(line);
  // "#" starts a comment only as the first character of the line; later on it is part of the
  // value.
  if (s.empty() || s.front() == '#')
    return LINE_EMPTY;
  std::size_t n = 0;
  while (n < s.size() && is_name_char(s[n]))
    ++n;
  std::string_view written = s.substr(0, n);
  // Blanks around "=" are dropped, but a second word before it, as in "tries x = 3", makes the
  // line a syntax error.
  std::string_view rest = trim_leading_space(s.substr(n));
  if (rest.empty() || rest.front() != '=')
    return LINE_SYNTAX;
  rest = trim_leading_space(rest.substr(1));
  // Filled in before the lookup, so that a caller can name the command after LINE_UNKNOWN. After
  // LINE_EMPTY and LINE_SYNTAX neither string has been touched.
  name.assign(written);
  value.assign(rest);
  std::string canonical;
  // "Follow_FTP = on" gives the name "Follow_FTP", kept for messages, and the canonical
  // "FollowFTP", which finds the row "followftp".
  for (char c : written)
    if (c != '_' && c != '-')
      canonical += c;
  int row = canonical.empty() ? -1 : find_command(canonical);
  if (row < 0)
    return LINE_UNKNOWN;
  // INDEX is set only with LINE_OK.
  index = row;
  return LINE_OK;
}

bool apply_setting(int index, std::string_view name_as_written, std::string_view value)
{
  // An index outside the table is a fault of the caller, not of the user's input.
  DRAV_CHECK(index >= 0 && index < commands_size);
  const command_row& row = commands[index];
  // The parsers print with c_str(), so the views are copied into terminated strings.
  std::string com(name_as_written);
  std::string val(value);
  // Settings are read before the run's log exists: standard error it is.
  if (opt.debug)
    std::fprintf(stderr, "Setting %s (%s) to %s\n", row.name, com.c_str(),
                 value_for_debug(row, val).c_str());
  // False means the parser has already printed why; a caller adds at most where it happened.
  return row.parser(com, val, row.place);
}

// The span is counted from the start of VALUE, and none means nothing in it was recognised as
// secret. An unknown command has none either.
std::optional<text_span> option_secret_span(std::string_view command, std::string_view value)
{
  int index = find_command(command);
  if (index < 0)
    return std::nullopt;
  const command_row& row = commands[index];
  const setting_field& f = row.place;
  if (f.text == &options::password || f.text == &options::ftppassword ||
      f.text == &options::ftpanonpassword || f.text == &options::httppassword ||
      f.text == &options::proxypassword)
    return text_span{0, value.size()};
  if (row.parser == apply_header) {
    std::size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    // The span begins right after the colon: "Authorization: Basic x" gives first 14 and length 8.
    // The name is trimmed because this value has not passed apply_header.
    if (colon != std::string_view::npos && (ascii_iequals(trim_space(name), "Authorization") ||
                                            ascii_iequals(trim_space(name), "Proxy-Authorization")))
      return text_span{colon + 1, value.size() - colon - 1};
  }
  // Any other value may still be a URL with a password in it, whatever the command.
  return url_password_span(value);
}

std::optional<text_span> execute_secret_span(std::string_view text)
{
  std::string name;
  std::string value;
  int index = -1;
  // An empty value has nothing to hide, and text that is no valid command gives no span.
  if (parse_setting_line(text, name, value, index) != LINE_OK || value.empty())
    return std::nullopt;
  // The value is the trimmed rest after the first "=": names hold none.
  std::size_t at = text.find('=') + 1;
  // Repeats the blank skipping of parse_setting_line to find where the value begins in TEXT. In
  // "password = abc" the "=" is at 9 and the value at 11, so the span {0, 3} becomes {11, 3}.
  while (at < text.size() && c_isspace(text[at]))
    ++at;
  std::optional<text_span> span = option_secret_span(commands[index].name, value);
  if (span)
    span->first += at;
  return span;
}

// A bad line is reported and counted but does not end the reading, so the lines after it still
// take effect and one run shows all the errors.
bool run_startup_file(const std::string& path)
{
  file_ptr file(std::fopen(path.c_str(), "r"));
  if (!file) {
    std::fprintf(stderr, _("%s: Cannot read %s (%s).\n"), prog(), path.c_str(),
                 std::strerror(errno));
    // A file that cannot be opened is reported but does not count as an error.
    return true;
  }
  // There is no return between here and the matching reset; one added in the loop would leave
  // expansion on for later settings.
  tilde_expansion_on = true;
  int errors = 0;
  int line_number = 0;
  while (std::optional<std::string> line = read_full_line(file.get())) {
    // Empty lines and comments are counted too, so the number in a message matches the file.
    ++line_number;
    std::string name;
    std::string value;
    int index = -1;
    switch (parse_setting_line(*line, name, value, index)) {
      case LINE_EMPTY:
        break;
      case LINE_OK:
        if (!apply_setting(index, name, value)) {
          // Follows the parser's own message and adds the file and line, which the parser does not
          // know.
          std::fprintf(stderr, _("%s: Error in %s at line %d.\n"), prog(), path.c_str(),
                       line_number);
          ++errors;
        }
        break;
      case LINE_SYNTAX:
        std::fprintf(stderr, _("%s: Syntax error in %s at line %d.\n"), prog(), path.c_str(),
                     line_number);
        ++errors;
        break;
      case LINE_UNKNOWN:
        std::fprintf(stderr, _("%s: Unknown command `%s' in %s at line %d.\n"), prog(),
                     name.c_str(), path.c_str(), line_number);
        ++errors;
        break;
    }
  }
  tilde_expansion_on = false;
  return errors == 0;
}

// True with an empty PATH means there is no user file, which is fine. False means DRAVRC names a
// file that is not there.
bool user_startup_file(std::optional<std::string>& path)
{
  path.reset();
  const char* env = std::getenv("DRAVRC");
  // A DRAVRC that is set but empty counts as unset. A set one replaces the file in the home
  // directory and never falls back to it.
  if (env && *env) {
    if (path_exists(env)) {
      path = std::string(env);
      return true;
    }
    std::fprintf(stderr, _("%s: DRAVRC points to %s, which doesn't exist.\n"), prog(), env);
    return false;
  }
  std::optional<std::string> home = home_directory();
  if (!home)
    return true;
  std::string file = *home + "/.dravrc";
  if (path_exists(file.c_str()))
    path = std::move(file);
  return true;
}

// Returns nothing to go on with the run, 1 for a DRAVRC pointing nowhere, and 2 for errors in a
// startup file.
stop_status startup_init()
{
  load_defaults();
  bool good = true;
  // Errors in the system file do not stop here: the user's file is still read, so both are
  // reported before 2 is returned.
  if (path_exists(system_startup_file.c_str()))
    good = run_startup_file(system_startup_file);
  std::optional<std::string> user;
  if (!user_startup_file(user))
    return 1;
  if (user) {
    // The paths are compared as text. Reading the same file twice would add its list values and
    // headers a second time.
    if (*user == system_startup_file)
      std::fprintf(stderr, _("%s: Warning: Both system and user dravrc point to `%s'.\n"), prog(),
                   user->c_str());
    else if (!run_startup_file(*user))
      good = false;
  }
  if (!good)
    return 2;
  return std::nullopt;
}

bool set_option_value(std::string_view command, std::string_view value, std::string_view long_name)
{
  int index = find_command(command);
  // Every option row names a command of the table.
  DRAV_CHECK(index >= 0);
  // The option's long name with "--" is used in messages, so the user sees what was typed rather
  // than the table's command name.
  std::string written = "--";
  written += long_name;
  return apply_setting(index, written, value);
}

bool run_execute_command(std::string_view text)
{
  std::string name;
  std::string value;
  int index = -1;
  // Empty text and a comment are refused here as well, though a startup file may hold both.
  if (parse_setting_line(text, name, value, index) != LINE_OK) {
    std::string shown(text);
    std::fprintf(stderr, _("%s: Invalid --execute command `%s'\n"), prog(), shown.c_str());
    return false;
  }
  return apply_setting(index, name, value);
}

}  // namespace drav

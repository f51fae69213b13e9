/*
 * Turns directory listings saved in a file into a list of entries, and writes such a list out as
 * an HTML index page. Text listings go to a Unix, Windows NT or VMS parser chosen by system type,
 * and MLSD listings have a parser of their own; all of them read bounded lines, fill a fresh
 * listing_entry and offer it to keep_entry. The listing_budget is passed by reference and counts
 * down, so parses given the same one are bounded together. When it refuses an entry, parsing stops
 * and the entries gathered so far are returned.
 */
#include "ftp/ftp-list.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "ftp/ftp-basic.h"
#include "log/log.h"
#include "retrieve/local-file.h"
#include "retrieve/result.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {
namespace {

// Matched exactly, case included, when reading Unix lines, and used again to print dates in the
// index, so neither depends on the locale.
constexpr const char* month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* vms_month_names[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                             "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

file_ptr open_listing(const char* file)
{
  file_ptr f(std::fopen(file, "rb"));
  if (!f)
    log_printf(LOGL_NORMAL, "%s: %s\n", file, std::strerror(errno));
  return f;
}

// Skips a line longer than any real listing holds, with the message:
// nothing of it is kept past the bound, whatever the server sends.
bool read_listing_line(FILE* f, std::string& line)
{
  bool too_long = false;
  while (read_bounded_line(f, LISTING_LINE_MAX, line, too_long)) {
    if (!too_long)
      return true;
    log_printf(LOGL_NORMAL, _("Skipping a listing line of more than %zu bytes.\n"),
               LISTING_LINE_MAX);
  }
  return false;
}

// Keeps ENTRY while BUDGET allows; false once it does not, and the listing
// is read no further.
bool keep_entry(listing& list, listing_entry&& entry, listing_budget& budget)
{
  // The cost has to be taken before the entry is moved into the list, since a moved-from entry no
  // longer has its texts to measure.
  const std::size_t cost = listing_entry_cost(entry);
  // Both limits are tested before either is reduced, so neither counter can pass below zero. An
  // entry that costs exactly the bytes left still fits.
  if (budget.entries == 0 || cost > budget.bytes) {
    budget.cut = true;
    return false;
  }
  --budget.entries;
  budget.bytes -= cost;
  list.push_back(std::move(entry));
  return true;
}

// One line with the preparation every parser shares: one LF and then one CR
// stripped, tabs turned into spaces. False at the end of the file.
bool read_prepared_line(FILE* f, std::string& line)
{
  if (!read_listing_line(f, line))
    return false;
  line.resize(without_line_end(line).size());
  for (char& ch : line)
    if (ch == '\t')
      ch = ' ';
  return true;
}

// A strtok over one line: each call skips leading delimiters, returns the
// text up to the next delimiter and continues after that delimiter.
struct tokenizer {
  // The tokenizer only views the text, so the string behind it must stay alive and unchanged while
  // tokens are in use.
  std::string_view line;
  std::size_t pos = 0;

  // START receives the token's offset in the line. The Unix parser uses it to take a name
  // containing blanks as the rest of the line instead of a single token.
  bool next(const char* delims, std::string_view& tok, std::size_t* start = nullptr)
  {
    // strchr also finds the terminating NUL of DELIMS, so a NUL byte inside the line acts as a
    // delimiter too.
    while (pos < line.size() && std::strchr(delims, line[pos]))
      ++pos;
    if (pos >= line.size())
      return false;
    std::size_t begin = pos;
    while (pos < line.size() && !std::strchr(delims, line[pos]))
      ++pos;
    tok = line.substr(begin, pos - begin);
    if (start)
      *start = begin;
    if (pos < line.size())
      ++pos;
    return true;
  }
};

// Leading decimal number after optional blanks and sign, as the C library
// reads it; out of range gives 0.
std::int64_t leading_int64(std::string_view text)
{
  std::size_t i = 0;
  while (i < text.size() && c_isspace(text[i]))
    ++i;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over by hand. Text after the
  // digits is ignored: "12abc" gives 12.
  if (i < text.size() && text[i] == '+')
    ++i;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  (void)end;
  if (ec != std::errc())
    return 0;
  return value;
}

// A file size of a listing line: a negative one is no size.
std::int64_t size_value(std::string_view text)
{
  std::int64_t v = leading_int64(text);
  return v < 0 ? 0 : v;
}

int leading_int(std::string_view text)
{
  // The bound makes the cast lossless and leaves room for the small sums done on dates later:
  // 1000000 is kept, 1000001 becomes 0.
  std::int64_t v = leading_int64(text);
  return v > 1000000 || v < -1000000 ? 0 : static_cast<int>(v);
}

// The fields are read in this machine's time zone. mktime normalises those out of range, so 30
// February becomes a day in early March, and it returns -1 for a time it cannot represent.
std::time_t local_time_of(int year_since_1900, int mon, int day, int hour, int min, int sec)
{
  struct tm t = {};
  t.tm_year = year_since_1900;
  t.tm_mon = mon;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // A negative value makes mktime work out for itself whether daylight saving applied on that
  // date.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

const char* kind_debug_name(int kind)
{
  switch (kind) {
    case ENTRY_DIR:
      return "DIRECTORY; ";
    case ENTRY_FILE:
      return "PLAINFILE; ";
    case ENTRY_LINK:
      return "SYMLINK; ";
    default:
      return "UNKNOWN; ";
  }
}

// Skips the type letter and reads three groups of three: "-rwxr-x---" gives 7, 5 and 0, thus 0750.
// A lowercase 's' implies the execute bit and counts as 'x'. A token shorter than ten characters
// gives 0.
int unix_permissions(std::string_view tok)
{
  if (tok.size() < 10)
    return 0;
  int perms = 0;
  for (int triplet = 0; triplet < 3; ++triplet) {
    std::string_view p = tok.substr(1 + 3 * triplet, 3);
    int bits = 0;
    if (p[0] == 'r')
      bits |= 4;
    if (p[1] == 'w')
      bits |= 2;
    if (p[2] == 'x' || p[2] == 's')
      bits |= 1;
    perms = (perms << 3) | bits;
  }
  return perms;
}

// The date and time fields of a Unix line as they were found.
struct unix_stamp {
  // Stays -1 until a month name is found, and a line that ends that way yields no entry.
  int month = -1;
  int day = 0;
  int year = 0;  // 0: the line gave a time of day instead
  int hour = 0;
  int min = 0;
  int sec = 0;
  bool malformed = false;  // a field that is no number: the line has no time
};

// A run of one to MAX_DIGITS digits at the start of TEXT, at POS on.
std::optional<int> read_field(std::string_view text, std::size_t& pos, std::size_t max_digits)
{
  // POS moves only on success, and past the digits alone, so callers can check what follows them
  // or whether the whole token was used.
  digit_run run = read_digit_run(text.substr(pos));
  if (run.digits == 0 || run.digits > max_digits || !run.value)
    return std::nullopt;
  pos += run.digits;
  return static_cast<int>(*run.value);
}

// A day of the month: one or two digits, the whole token.
void read_day(std::string_view tok, unix_stamp& st)
{
  std::size_t i = 0;
  std::optional<int> day = read_field(tok, i, 2);
  // "7" and "31" pass; "0", "32" and "5th" mark the stamp malformed, which costs the entry its
  // time but not its place in the list.
  if (!day || i != tok.size() || *day < 1 || *day > 31) {
    st.malformed = true;
    return;
  }
  st.day = *day;
  debug_printf("day: %d; ", st.day);
}

// "2005", "14:05" or "23:59:58". Past the minutes anything may follow, as
// some servers append fractions or a zone.
void read_year_or_time(std::string_view tok, unix_stamp& st)
{
  std::size_t i = 0;
  std::optional<int> number = read_field(tok, i, 6);
  if (!number) {
    st.malformed = true;
    return;
  }
  // The character after the first number decides: "2005" has no colon and is a year, while "14:05"
  // makes 14 the hour.
  if (i >= tok.size() || tok[i] != ':') {
    st.year = *number;
    debug_printf("year: %d (no tm); ", st.year);
    return;
  }
  st.hour = *number;
  ++i;
  // A colon with no digit after it counts as minute 0, so "14:" reads as 14:00. A run of more than
  // four digits is malformed.
  std::optional<int> min = i < tok.size() && c_isdigit(tok[i]) ? read_field(tok, i, 4) : 0;
  if (!min) {
    st.malformed = true;
    return;
  }
  st.min = *min;
  // Seconds are read only when a digit follows the second colon; "14:05:x" stays at 14:05:00 and
  // is not malformed.
  if (i + 1 < tok.size() && tok[i] == ':' && c_isdigit(tok[i + 1])) {
    ++i;
    std::optional<int> sec = read_field(tok, i, 4);
    if (!sec) {
      st.malformed = true;
      return;
    }
    st.sec = *sec;
  }
  debug_printf("time: %02d:%02d:%02d (no yr); ", st.hour, st.min, st.sec);
}

// Takes the name (the rest of LINE from START) into ENTRY: link targets
// split off, one trailing type marker removed, "." and ".." ignored. False
// when the line yields no entry.
bool take_unix_name(std::string_view line, std::size_t start, listing_entry& entry)
{
  std::string name(line.substr(start));
  if (entry.kind == ENTRY_LINK) {
    // The first arrow splits the text: "a -> b -> c" becomes the name "a" with the target "b ->
    // c". A link line without an arrow is dropped.
    std::size_t arrow = name.find(" -> ");
    if (arrow == std::string::npos)
      return false;
    entry.link_target = name.substr(arrow + 4);
    name.resize(arrow);
    debug_printf("link to: %s\n", entry.link_target->c_str());
  }
  if (!name.empty()) {
    char last = name.back();
    if (entry.kind == ENTRY_DIR && last == '/') {
      name.pop_back();
      debug_printf("trailing `/' on dir.\n");
    } else if (entry.kind == ENTRY_LINK && last == '@') {
      name.pop_back();
      debug_printf("trailing `@' on link.\n");
    } else if (entry.kind == ENTRY_FILE && last == '*' && (entry.permissions & 0111)) {
      name.pop_back();
      debug_printf("trailing `*' on exec.\n");
    }
  }
  // Only now, with the marker gone, does "./" show itself as the directory
  // being listed: walked into, it would be listed again without end.
  if (name == "." || name == "..") {
    debug_printf("\nIgnoring `.' and `..'; ");
    return false;
  }
  if (name.empty())
    return false;
  entry.name = std::move(name);
  return true;
}

// One prepared Unix line into ENTRY; false when it yields no entry.
bool parse_unix_line(std::string_view line, bool implicit_perms, std::time_t now,
                     listing_entry& entry)
{
  if (line.size() >= 5 && ascii_iequals(line.substr(0, 5), "total"))
    return false;
  tokenizer tz{line};
  std::string_view tok;
  if (!tz.next(" ", tok))
    return false;
  switch (tok[0]) {
    case 'd':
      entry.kind = ENTRY_DIR;
      break;
    case '-':
      entry.kind = ENTRY_FILE;
      break;
    case 'l':
      entry.kind = ENTRY_LINK;
      break;
    default:
      entry.kind = ENTRY_OTHER;
      break;
  }
  debug_printf("%s", kind_debug_name(entry.kind));
  // With implicit permissions the first token serves only for its type letter, and usual modes
  // stand in for the rest.
  if (implicit_perms) {
    entry.permissions = entry.kind == ENTRY_DIR ? 0755 : 0644;
    debug_printf("implicit perms %0o; ", static_cast<unsigned>(entry.permissions));
  } else {
    entry.permissions = unix_permissions(tok);
    debug_printf("perms %0o; ", static_cast<unsigned>(entry.permissions));
  }

  unix_stamp st;
  bool have_name = false;
  bool first = true;
  std::string_view prev = tok;
  std::size_t start = 0;
  // NEXT counts down to the field expected. It stays negative until a month name sets it to 5; the
  // tokens after that see 4 (day), 3 (year or time) and 2 (name). In "-rw-r--r-- 1 joe staff 512
  // Jan 7 2005 my file", "Jan" takes the size from the token before it, 512, then come 7 and 2005,
  // and "my" marks where the name "my file" starts. Anchoring on the month lets the number of
  // columns before it vary.
  for (int next = -1; tz.next(" ", tok, &start); prev = tok, first = false) {
    --next;
    if (next < 0) {
      for (int m = 0; m < 12; ++m) {
        if (tok != month_names[m])
          continue;
        // A month directly after the permissions has no size in front of it: PREV would still be
        // the permissions token.
        if (first)
          return false;
        entry.length = size_value(prev);
        st.month = m;
        next = 5;
        debug_printf("size: %s; month: %s; ", decimal_text(entry.length).c_str(), month_names[m]);
        break;
      }
    } else if (next == 4) {
      read_day(tok, st);
    } else if (next == 3) {
      read_year_or_time(tok, st);
    } else if (next == 2) {
      if (!take_unix_name(line, start, entry))
        return false;
      have_name = true;
      break;
    }
  }
  if (!have_name || st.month < 0)
    return false;

  // The entry is kept with mod_time left as listing_entry initialised it, because a name without a
  // date is still worth fetching.
  if (st.malformed) {
    debug_printf("no time: a date field is no number; ");
    return true;
  }
  struct tm now_tm;
  localtime_r(&now, &now_tm);
  int year;
  // tm_year counts from 1900, so 2005 becomes 105, and a short year such as 99 is used as it is.
  // Without a year, a month later than the current one must lie in the past year: read in March
  // 2024, "Nov 7 14:05" falls in 2023 and "Feb 7 14:05" in 2024.
  if (st.year != 0)
    year = st.year > 1899 ? st.year - 1900 : st.year;
  else
    year = st.month > now_tm.tm_mon ? now_tm.tm_year - 1 : now_tm.tm_year;
  entry.mod_time = local_time_of(year, st.month, st.day, st.hour, st.min, st.sec);
  return true;
}

listing parse_unix(FILE* f, bool implicit_perms, std::time_t now, listing_budget& budget)
{
  listing list;
  std::string line;
  while (read_prepared_line(f, line)) {
    // A new entry for each line keeps fields half filled by a rejected line from leaking into the
    // next one.
    listing_entry entry;
    if (parse_unix_line(line, implicit_perms, now, entry)) {
      debug_printf("%s\n", entry.name.c_str());
      if (!keep_entry(list, std::move(entry), budget))
        break;
    } else {
      debug_printf("%s\nSkipping.\n", entry.name.c_str());
    }
  }
  return list;
}

bool parse_winnt_line(std::string_view line, listing_entry& entry)
{
  // The name starts at the fixed column 39, as in "04-27-00  09:09PM       <DIR>
  // licensed", so it may contain blanks. A line of 39 characters or fewer has no name.
  if (line.size() <= 39)
    return false;
  entry.name = std::string(line.substr(39));
  debug_printf("Name: '%s'\n", entry.name.c_str());
  tokenizer tz{line};
  std::string_view month, day, year, hour, minutes;
  // Each delimiter set ends one field. For "04-27-00  09:09PM" the last two tokens are " 09" and
  // "09P": the leading blank is skipped when the number is read, and the 'P' left behind by
  // splitting at 'M' tells afternoon from morning.
  if (!tz.next("-", month) || !tz.next("-", day) || !tz.next(" ", year) || !tz.next(":", hour) ||
      !tz.next("M", minutes))
    return false;
  int mon = leading_int(month) - 1;
  if (mon < 0)
    mon = 0;
  int yr = leading_int(year);
  // Two-digit years up to 70 belong to the 2000s: "00" becomes 100, which is 2000, while "99"
  // stays 99, which is 1999.
  yr = yr <= 70 ? yr + 100 : yr;
  int hr = leading_int(hour);
  // Twelve is turned into 0 before the afternoon adds 12, so 12:30AM gives hour 0, 12:30PM gives
  // 12 and 09:09PM gives 21.
  if (hr == 12)
    hr = 0;
  if (minutes.size() >= 3 && minutes[2] == 'P')
    hr += 12;
  int min = leading_int(minutes);
  debug_printf("YYYY/MM/DD HH:MM - %d/%02d/%02d %02d:%02d\n", yr + 1900, mon, leading_int(day), hr,
               min);
  entry.mod_time = local_time_of(yr, mon, leading_int(day), hr, min, 0);
  debug_printf("Timestamp: %ld\n", static_cast<long>(entry.mod_time));
  std::string_view tok;
  do {
    if (!tz.next(" ", tok))
      return false;
  } while (tok.empty());
  // The token after the time is either a marker in angle brackets, which means a directory, or the
  // size in bytes.
  if (tok[0] == '<') {
    entry.kind = ENTRY_DIR;
    entry.length = 0;
    entry.permissions = 0755;
    debug_printf("Directory\n");
  } else {
    entry.kind = ENTRY_FILE;
    entry.length = size_value(tok);
    entry.permissions = 0644;
    debug_printf("File, size %s bytes\n", decimal_text(entry.length).c_str());
  }
  return true;
}

listing parse_winnt(FILE* f, listing_budget& budget)
{
  listing list;
  std::string line;
  while (read_prepared_line(f, line)) {
    listing_entry entry;
    if (parse_winnt_line(line, entry) && !keep_entry(list, std::move(entry), budget))
      break;
  }
  return list;
}

// "RWED,RE," into Unix bits; false when the protection text is missing.
int vms_permissions(std::string_view text)
{
  // Each comma moves the bits gathered so far up one group. "RWED,RE," goes 7, 070, 075, 0750, the
  // trailing comma leaving the last group empty. Delete shares the write bit, as Unix has no bit
  // of its own for it.
  int perms = 0;
  for (char c : text) {
    switch (c) {
      case 'R':
        perms |= 4;
        break;
      case 'W':
      case 'D':
        perms |= 2;
        break;
      case 'E':
        perms |= 1;
        break;
      case ',':
        perms <<= 3;
        break;
      default:
        debug_printf("wrong VMS permissions!\n");
        break;
    }
  }
  return perms;
}

// VMS_SKIP drops one entry and parsing goes on; VMS_STOP ends the listing, keeping the entries
// already taken.
enum vms_line_result : int { VMS_ENTRY, VMS_SKIP, VMS_STOP };

// One VMS entry starting at LINE; may read its continuation line from F.
int parse_vms_entry(FILE* f, std::string& line, std::string& extra, listing_entry& entry)
{
  tokenizer tz{line};
  std::string_view tok;
  std::string name = tz.next(" ", tok) ? std::string(tok) : line;
  debug_printf("file name: '%s'\n", name.c_str());
  // The version has to be cut before the ".DIR" test, which looks at the end of the name:
  // "SUB.DIR;1" becomes "SUB.DIR" and then the directory "SUB", while "README.TXT;3" becomes the
  // file "README.TXT".
  std::size_t semi = name.find(';');
  if (semi != std::string::npos)
    name.resize(semi);
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".DIR") == 0) {
    name.resize(name.size() - 4);
    entry.kind = ENTRY_DIR;
    debug_printf("Name: '%s'\nDirectory\n", name.c_str());
  } else {
    entry.kind = ENTRY_FILE;
    debug_printf("Name: '%s'\nFile\n", name.c_str());
  }
  // ".DIR;1" alone names nothing; an entry without a name would make the
  // walk work on the listed directory itself.
  if (name.empty())
    return VMS_SKIP;
  entry.name = std::move(name);
  entry.length = 0;

  // A name alone on its line means that the remaining fields stand on the following one.
  if (!tz.next(" ", tok)) {
    debug_printf("Getting additional line\n");
    if (!read_prepared_line(f, extra) || extra.empty()) {
      debug_printf("empty line read, leaving listing parser\n");
      return VMS_STOP;
    }
    // From here on the tokens are views into EXTRA, so it must not be read into again until this
    // entry is finished.
    tz = tokenizer{extra};
    if (!tz.next(" ", tok)) {
      debug_printf("confusing VMS listing item, leaving listing parser\n");
      return VMS_STOP;
    }
  }
  // This token is only logged. It is not taken as a size, and entry.length stays 0 for VMS files.
  debug_printf("second token: '%s'\n", std::string(tok).c_str());

  std::string_view day, month, year, time;
  if (!tz.next("-", day))
    return VMS_SKIP;
  debug_printf("day: '%s'\n", std::string(day).c_str());
  if (!tz.next("-", month)) {
    debug_printf("nonsense in VMS listing, skipping this line\n");
    return VMS_SKIP;
  }
  if (!tz.next(" ", year) || !tz.next(" ", time))
    return VMS_SKIP;
  int mon = 0;
  for (int m = 0; m < 12; ++m)
    if (month == vms_month_names[m])
      mon = m;
  // The number stops at the first colon, so "14:05:30" gives hour 14 here; minutes and seconds are
  // read from behind their colons and stay 0 when absent.
  int hour = leading_int(time), min = 0, sec = 0;
  std::size_t colon = time.find(':');
  if (colon != std::string_view::npos) {
    min = leading_int(time.substr(colon + 1));
    std::size_t colon2 = time.find(':', colon + 1);
    if (colon2 != std::string_view::npos)
      sec = leading_int(time.substr(colon2 + 1));
  }
  int yr = leading_int(year);
  debug_printf("date parsed\n");
  debug_printf("YYYY/MM/DD HH:MM:SS - %d/%02d/%02d %02d:%02d:%02d\n", yr, mon, leading_int(day),
               hour, min, sec);
  entry.mod_time = local_time_of(yr - 1900, mon, leading_int(day), hour, min, sec);
  debug_printf("Timestamp: %ld\n", static_cast<long>(entry.mod_time));

  std::string_view owner, system, prot;
  // With "(RWED,RWED,RE,)" after the owner, the cut at the first comma takes "(RWED" as the system
  // group and drops it. What is left up to the bracket, "RWED,RE,", holds owner, group and world,
  // the three that Unix modes know.
  if (!tz.next(" ", owner) || !tz.next(",", system) || !tz.next(")", prot)) {
    debug_printf("confusing VMS permissions, skipping line\n");
    return VMS_SKIP;
  }
  entry.permissions = vms_permissions(prot);
  debug_printf("permissions: %s -> 0%o\n", std::string(prot).c_str(),
               static_cast<unsigned>(entry.permissions));
  return VMS_ENTRY;
}

listing parse_vms(FILE* f, listing_budget& budget)
{
  listing list;
  std::string line, extra;
  // The first three lines are discarded unread as heading; a file with fewer gives an empty
  // listing.
  for (int i = 0; i < 3; ++i)
    if (!read_prepared_line(f, line))
      return list;
  while (read_prepared_line(f, line)) {
    // An empty line ends the entries, so nothing that trails it is taken for a file.
    if (line.empty()) {
      debug_printf("empty line read, leaving listing parser\n");
      break;
    }
    listing_entry entry;
    int r = parse_vms_entry(f, line, extra, entry);
    if (r == VMS_STOP)
      break;
    if (r == VMS_ENTRY && !keep_entry(list, std::move(entry), budget))
      break;
  }
  return list;
}

void write_index_entry(FILE* fp, const std::string& userinfo, const parsed_url& url,
                       const listing_entry& e)
{
  std::fputs("  ", fp);
  if (e.mod_time == -1) {
    std::fputs(_("time unknown       "), fp);
  } else {
    struct tm t;
    localtime_r(&e.mod_time, &t);
    std::fprintf(fp, "%d %s %02d ", t.tm_year + 1900, month_names[t.tm_mon], t.tm_mday);
    // A date that came with a year and no time has hour 0, so blanks fill the column and the
    // entries stay aligned.
    if (t.tm_hour)
      std::fprintf(fp, "%02d:%02d  ", t.tm_hour, t.tm_min);
    else
      std::fputs("       ", fp);
  }
  switch (e.kind) {
    case ENTRY_FILE:
      std::fputs(_("File        "), fp);
      break;
    case ENTRY_DIR:
      std::fputs(_("Directory   "), fp);
      break;
    case ENTRY_LINK:
      std::fputs(_("Link        "), fp);
      break;
    default:
      std::fputs(_("Not sure    "), fp);
      break;
  }
  std::string name = html_escape_text(e.name);
  const char* slash = e.kind == ENTRY_DIR ? "/" : "";
  std::fprintf(fp, "<a href=\"ftp://%s%s:%d", userinfo.c_str(), url_host_in_text(url).c_str(),
               url.port);
  // The path needs exactly one slash after the port: "pub" gives "/pub/name", "/pub" gives the
  // same, and an empty directory gives "/name".
  if (url.dir.empty() || url.dir[0] != '/')
    std::fputc('/', fp);
  std::fputs(url.dir.c_str(), fp);
  if (!url.dir.empty())
    std::fputc('/', fp);
  std::fprintf(fp, "%s%s\">%s%s</a> ", name.c_str(), slash, name.c_str(), slash);
  if (e.kind == ENTRY_FILE)
    std::fprintf(fp, _(" (%s bytes)"), decimal_text(e.length).c_str());
  else if (e.kind == ENTRY_LINK)
    // The target is server text inside our page: quote it like the name.
    std::fprintf(fp, "-> %s", e.link_target ? html_escape_text(*e.link_target).c_str() : "(nil)");
  std::fputc('\n', fp);
}

// One MLSD line: «fact=value;fact=value; name». False when it yields no
// entry.
bool parse_mlsd_line(std::string_view line, listing_entry& entry)
{
  // Only the first space separates facts from name, so "type=file;size=12; a b.txt" keeps the
  // blank in "a b.txt".
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos)
    return false;
  std::string_view facts = line.substr(0, sp);
  std::string_view name = line.substr(sp + 1);
  // The name must be a single path component. With a slash it could lead out of the listed
  // directory, and a NUL would cut it short wherever it is used as a C string.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  bool have_type = false;
  bool have_mode = false;
  while (!facts.empty()) {
    std::size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    // The last fact may lack its semicolon; the view is then emptied, which ends the loop.
    facts.remove_prefix(semi == std::string_view::npos ? facts.size() : semi + 1);
    // Splitting at the first '=' leaves later ones in the value: "type=OS.unix=slink:/a/b" has the
    // value "OS.unix=slink:/a/b", and the link target "/a/b" follows its colon.
    std::size_t eq = fact.find('=');
    if (eq == std::string_view::npos)
      continue;
    std::string_view key = fact.substr(0, eq), value = fact.substr(eq + 1);
    if (ascii_iequals(key, "type")) {
      have_type = true;
      if (ascii_iequals(value, "file")) {
        entry.kind = ENTRY_FILE;
      } else if (ascii_iequals(value, "dir")) {
        entry.kind = ENTRY_DIR;
      } else if (ascii_iequals(value, "cdir") || ascii_iequals(value, "pdir")) {
        return false;
      } else if (ascii_istarts_with(value, "OS.unix=slink") ||
                 ascii_istarts_with(value, "OS.unix=symlink")) {
        entry.kind = ENTRY_LINK;
        std::size_t colon = value.find(':');
        if (colon != std::string_view::npos && colon + 1 < value.size())
          entry.link_target = std::string(value.substr(colon + 1));
      } else {
        entry.kind = ENTRY_OTHER;
      }
    } else if (ascii_iequals(key, "size")) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a number that is not negative. Something like "12k" is ignored and
      // the length keeps its initial value.
      if (ec == std::errc() && end == value.data() + value.size() && n >= 0)
        entry.length = n;
    } else if (ascii_iequals(key, "modify")) {
      std::time_t t = ftp_parse_time_value(value);
      if (t != -1) {
        entry.mod_time = t;
        entry.exact_time = true;
      }
    } else if (ascii_iequals(key, "unix.mode")) {
      // Some servers write the mode the way Python prints octal numbers.
      if (ascii_istarts_with(value, "0o"))
        value.remove_prefix(2);
      unsigned mode = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mode, 8);
      if (ec == std::errc() && end == value.data() + value.size()) {
        // The mask drops file type bits that a server may include: 0100644 becomes 0644.
        entry.permissions = static_cast<int>(mode & 07777);
        have_mode = true;
      }
    }
  }
  if (!have_type)
    return false;
  // A link whose target the server does not say cannot be made here; it is
  // fetched as what it points to, as a listing without types would have it.
  if (entry.kind == ENTRY_LINK && !entry.link_target)
    entry.kind = ENTRY_FILE;
  // HAVE_MODE tells a mode of 0 sent by the server from no mode at all; only the latter gets the
  // usual defaults.
  if (!have_mode)
    entry.permissions = entry.kind == ENTRY_DIR ? 0755 : 0644;
  entry.name = std::string(name);
  return true;
}

}  // namespace

// keep_entry and budget_after both charge this figure, so what is subtracted for a finished list
// agrees with what parsing it cost.
std::size_t listing_entry_cost(const listing_entry& entry)
{
  // The list node, the allocator's header, and the heap copies of the texts.
  return sizeof(listing_entry) + 32 + entry.name.size() +
         (entry.link_target ? entry.link_target->size() : 0);
}

// Works out what BUDGET leaves after LIST without changing either. The counters stop at 0, since
// LIST may exceed the budget: 3 entries allowed and 5 listed leaves 0. The cut mark is cleared so
// that the next parse reports only its own cut.
listing_budget budget_after(const listing_budget& budget, const listing& list)
{
  listing_budget left = budget;
  left.cut = false;
  for (const listing_entry& e : list) {
    const std::size_t cost = listing_entry_cost(e);
    left.entries = left.entries > 0 ? left.entries - 1 : 0;
    left.bytes = left.bytes > cost ? left.bytes - cost : 0;
  }
  return left;
}

listing ftp_parse_mlsd(const char* file, listing_budget* budget)
{
  listing_budget fresh;
  // Without a budget from the caller the default limits apply to this parse alone, and the caller
  // does not learn whether it was cut.
  listing_budget& left = budget ? *budget : fresh;
  listing list;
  file_ptr f = open_listing(file);
  if (!f)
    return list;
  std::string full;
  while (read_listing_line(f.get(), full)) {
    // Only the line end is removed here. Tabs are left alone, unlike in the other parsers, because
    // they may be part of an MLSD name.
    std::string_view line = without_line_end(full);
    listing_entry entry;
    if (parse_mlsd_line(line, entry)) {
      debug_printf("%s%s\n", kind_debug_name(entry.kind), entry.name.c_str());
      if (!keep_entry(list, std::move(entry), left))
        break;
    } else {
      // The line is raw server text, so control characters are escaped before they can reach the
      // terminal or the log.
      debug_printf("Skipping MLSD line: %s\n", escape_unprintable(std::string(line)).c_str());
    }
  }
  return list;
}

// NOW is a parameter because Unix lines without a year are dated relative to it; a fixed value
// gives repeatable results.
listing ftp_parse_listing_at(const char* file, int sys_type, std::time_t now,
                             listing_budget* budget)
{
  listing_budget fresh;
  listing_budget& left = budget ? *budget : fresh;
  switch (sys_type) {
    case FTP_SYS_UNIX: {
      file_ptr f = open_listing(file);
      return f ? parse_unix(f.get(), false, now, left) : listing();
    }
    case FTP_SYS_VMS: {
      file_ptr f = open_listing(file);
      return f ? parse_vms(f.get(), left) : listing();
    }
    case FTP_SYS_WINNT: {
      file_ptr f = open_listing(file);
      if (!f)
        return listing();
      // Many Windows servers are set to send Unix-style listings.
      int c = getc(f.get());
      if (c != EOF)
        ungetc(c, f.get());
      if (c != EOF && c_isdigit(static_cast<char>(c)))
        return parse_winnt(f.get(), left);
      return parse_unix(f.get(), true, now, left);
    }
    case FTP_SYS_MACOS: {
      file_ptr f = open_listing(file);
      return f ? parse_unix(f.get(), true, now, left) : listing();
    }
    default: {
      log_puts(LOGL_NORMAL, _("Unsupported listing type, trying Unix listing parser.\n"));
      file_ptr f = open_listing(file);
      return f ? parse_unix(f.get(), false, now, left) : listing();
    }
  }
}

listing ftp_parse_listing(const char* file, int sys_type, listing_budget* budget)
{
  return ftp_parse_listing_at(file, sys_type, std::time(nullptr), budget);
}

retr_result ftp_write_index(const options& set, std::FILE* document, const char* file,
                            const parsed_url& url, const listing& list)
{
  file_ptr own;
  FILE* fp = document;
  // A stream passed in as DOCUMENT is borrowed and FILE is not opened; otherwise OWN holds the new
  // file and closes it on every way out.
  if (!fp) {
    own.reset(open_tree_file(set, file, O_WRONLY | O_CREAT | O_TRUNC, "wb"));
    if (!own) {
      log_printf(LOGL_NORMAL, "%s: %s\n", file, std::strerror(errno));
      return RR_FILE_OPEN_ERROR;
    }
    fp = own.get();
  }
  std::string userinfo;
  if (url.user)
    userinfo = url_escape_copy(*url.user) + "@";
  std::string title = text_printf(_("Index of /%s on %s:%d"), url.dir.c_str(),
                                  url_host_in_text(url).c_str(), url.port);
  std::fputs("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n", fp);
  std::fputs("<html>\n<head>\n<title>", fp);
  std::fputs(title.c_str(), fp);
  std::fputs("</title>\n</head>\n<body>\n<h1>", fp);
  std::fputs(title.c_str(), fp);
  std::fputs("</h1>\n<hr>\n<pre>\n", fp);
  for (const listing_entry& e : list)
    write_index_entry(fp, userinfo, url, e);
  std::fputs("</pre>\n</body>\n</html>\n", fp);
  // A borrowed stream is flushed but left open for its owner, and its write errors are not
  // reported here.
  if (!own) {
    std::fflush(fp);
    return RR_FTP_OK;
  }
  // The error flag has to be read before fclose, which destroys the stream. fclose is checked as
  // well, because buffered data may only fail to be written at that point, for instance on a full
  // disk. release() keeps OWN from closing the file a second time.
  bool failed = std::ferror(fp) != 0;
  if (std::fclose(own.release()) != 0 || failed) {
    log_printf(LOGL_NORMAL, "%s: %s\n", file, std::strerror(errno));
    return RR_FILE_OPEN_ERROR;
  }
  return RR_FTP_OK;
}

// Returns the position after the removed entry, so a loop can carry on from there; the iterator
// passed in is no longer valid.
listing::iterator listing_remove_entry(listing::iterator entry, listing& head)
{
  return head.erase(entry);
}

void listing_free(listing& head)
{
  head.clear();
}

}  // namespace drav

/*
 * Writes hand-made server listings to disk, runs the listing parsers over them and compares the
 * entries that come back, then checks the HTML index page built from such entries. The tests share
 * a fixture that owns one temporary directory and one listing path; a test overwrites that file as
 * often as it needs, so parsing has to follow each write directly. The Unix, Windows and VMS
 * samples carry local times, so their expected values are built in the local zone, while MLSD
 * samples are UTC and use a fixed epoch value. Tables of expected entries drive most of the cases,
 * with the input or a label as the trace text.
 */
#include "ftp/ftp-list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/child_run.h"
#include "common/test_files.h"
#include "driver/main.h"
#include "ftp/ftp-basic.h"
#include "url/url.h"

namespace drav {
namespace {

// Takes the month as 1 to 12 and the full year, and shifts both to what struct tm wants: 2009, 3
// becomes tm_year 109 and tm_mon 2. The result depends on the zone of the machine, so it only
// suits formats whose times are read as local.
std::time_t local_epoch(int year, int mon, int day, int hour = 0, int min = 0, int sec = 0)
{
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // A negative value lets mktime work out whether summer time applies on that date. With the zero
  // from the initialiser, summer dates such as 4 July would come out an hour off in zones that
  // observe it.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// A listing file in a private temporary directory, removed afterwards.
class ListingFile : public ::testing::Test {
protected:
  // With an empty directory name path_ would be "/.listing" in the root directory. A fatal failure
  // in SetUp keeps the test body from running and writing there.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // Binary mode keeps CR, LF and tabs exactly as the test spelled them. The stream is a temporary,
  // so it is flushed and closed at the end of its statement, before the parser opens the path.
  // Each call truncates the previous text. Pass `now` whenever a sample date has no year, or the
  // result changes with the day the test runs.
  listing parse(const std::string& text, int sys, std::time_t now = std::time(nullptr))
  {
    std::ofstream(path_, std::ios::binary) << text;
    return ftp_parse_listing_at(path_.c_str(), sys, now);
  }
  // Members are initialised in the order they are declared: dir_ reads tmp_, and path_ reads dir_.
  // Reordering these three lines would make one of them read a member that is not built yet.
  test::temp_dir tmp_{"drav-list"};
  const std::string dir_ = tmp_.path();
  const std::string path_ = dir_ + "/.listing";
};

struct expected_entry {
  // Usually the raw input line as well as the trace text; the VMS test, whose entries can span two
  // lines, uses it as a label only.
  const char* line;
  int kind;
  const char* name;
  std::int64_t length;
  // -1 stands for an entry without a usable time.
  std::time_t mod_time;
  int permissions;
  const char* link_target;  // null: none
};

// Mismatches are reported without stopping, so one run shows every wrong field. The fatal check on
// the link target returns from this helper alone, which is enough to guard the dereference after
// it; the caller carries on. The exact_time flag is not compared here, so a test that cares has to
// check it itself.
void expect_entry(const listing_entry& got, const expected_entry& want)
{
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.length, want.length);
  EXPECT_EQ(got.mod_time, want.mod_time);
  EXPECT_EQ(got.permissions, want.permissions) << std::oct << got.permissions;
  if (want.link_target) {
    ASSERT_TRUE(got.link_target.has_value());
    EXPECT_EQ(*got.link_target, want.link_target);
  } else {
    EXPECT_FALSE(got.link_target.has_value());
  }
}

TEST_F(ListingFile, UnixLinesOneByOne)
{
  // A run in mid-February 2010: dates without a year after February belong
  // to 2009.
  const std::time_t feb = local_epoch(2010, 2, 15, 12);
  // Some rows come in pairs that differ in one detail. "run*" loses its star because its mode has
  // execute bits, while "keep*" with 0644 keeps it. " -> " splits off a target for a link but
  // stays in the name of a plain file. With the clock at 15 February 2010, "Mar 3 14:05" lies
  // ahead and falls back to 2009, while "Feb 1 10:00" stays in 2010. A size that overflows or is
  // negative becomes 0 and the entry is kept; for the device "1, 3" the length is the second
  // number.
  const expected_entry rows[] = {
      {"drwxr-xr-x   2 user group 4096 Jan 12  2005 pub", ENTRY_DIR, "pub", 4096,
       local_epoch(2005, 1, 12), 0755, nullptr},
      {"-rwxr-xr-x 1 u g 10 Mar  3 14:05 run*", ENTRY_FILE, "run", 10,
       local_epoch(2009, 3, 3, 14, 5), 0755, nullptr},
      {"-rw-r--r-- 1 u g 10 Mar  3 14:05 keep*", ENTRY_FILE, "keep*", 10,
       local_epoch(2009, 3, 3, 14, 5), 0644, nullptr},
      {"lrwxrwxrwx 1 u g 7 Jan  1  2000 link@ -> target", ENTRY_LINK, "link", 7,
       local_epoch(2000, 1, 1), 0777, "target"},
      {"-rw-r--r--  1 ftp ftp   123 Dec 24 10:00 my  file.txt", ENTRY_FILE, "my  file.txt", 123,
       local_epoch(2009, 12, 24, 10), 0644, nullptr},
      {"-rw-r--r--\t1 ftp ftp 5 Feb  1 10:00 tab", ENTRY_FILE, "tab", 5,
       local_epoch(2010, 2, 1, 10), 0644, nullptr},
      {"-rw-r--r-- 1 ftp ftp 1234567890123 Jul  4 2021 big\r", ENTRY_FILE, "big", 1234567890123,
       local_epoch(2021, 7, 4), 0644, nullptr},
      {"-rw-r--r-- 1 ftp 99999999999999999999 Jul  4 2021 huge", ENTRY_FILE, "huge", 0,
       local_epoch(2021, 7, 4), 0644, nullptr},
      {"-rw-r--r-- 1 ftp ftp -5 Jul  4 2021 negative", ENTRY_FILE, "negative", 0,
       local_epoch(2021, 7, 4), 0644, nullptr},
      {"drwxrwsr-x 3 0 0 512 Oct 31 23:59:58 setgid/", ENTRY_DIR, "setgid", 512,
       local_epoch(2009, 10, 31, 23, 59, 58), 0775, nullptr},
      {"crw-rw-rw- 1 0 0 1, 3 Jan 1 2001 null", ENTRY_OTHER, "null", 3, local_epoch(2001, 1, 1),
       0666, nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 1 2001 a -> b", ENTRY_FILE, "a -> b", 1, local_epoch(2001, 1, 1),
       0644, nullptr},
      // Date fields that are no numbers leave the entry without a time
      // rather than with one made of their characters.
      {"-rw-r--r-- 1 u g 1 Jan 07 2001 zero", ENTRY_FILE, "zero", 1, local_epoch(2001, 1, 7), 0644,
       nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 07 0:0 short", ENTRY_FILE, "short", 1, local_epoch(2010, 1, 7), 0644,
       nullptr},
      {"-rw-r--r-- 1 u g 1 Jan x 2001 day", ENTRY_FILE, "day", 1, -1, 0644, nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 1x 2001 day", ENTRY_FILE, "day", 1, -1, 0644, nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 123 2001 day", ENTRY_FILE, "day", 1, -1, 0644, nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 0 2001 day", ENTRY_FILE, "day", 1, -1, 0644, nullptr},
      {"-rw-r--r-- 1 u g 1 Jan +1 2001 day", ENTRY_FILE, "day", 1, -1, 0644, nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 1 99999999999999999999 year", ENTRY_FILE, "year", 1, -1, 0644,
       nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 1 -2001 year", ENTRY_FILE, "year", 1, -1, 0644, nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 1 12:99999999999 time", ENTRY_FILE, "time", 1, -1, 0644, nullptr},
      {"-rw-r--r-- 1 u g 1 Jan 1 12:05:99999999999 time", ENTRY_FILE, "time", 1, -1, 0644, nullptr},
  };
  for (const expected_entry& row : rows) {
    SCOPED_TRACE(row.line);
    listing list = parse(std::string(row.line) + "\n", FTP_SYS_UNIX, feb);
    // front() on an empty list is undefined, so this check has to be fatal.
    ASSERT_EQ(list.size(), 1u);
    expect_entry(list.front(), row);
  }
}

TEST_F(ListingFile, UnixLinesWithoutEntries)
{
  // Besides summary and blank lines, these are lines whose name is missing, is empty once its type
  // marker is gone ("/"), or means the directory itself or its parent. A link without " -> " is
  // dropped too, as is a line with nothing between the mode and the date.
  const char* lines[] = {
      "total 12",
      "TOTAL 3",
      "",
      "   ",
      "drwxr-xr-x 2 u g 4096 Jan 12 2005 .",
      "drwxr-xr-x 2 u g 4096 Jan 12 2005 ..",
      // The type marker goes first: "./" is the directory itself.
      "drwxr-xr-x 2 u g 4096 Jan 12 2005 ./",
      "drwxr-xr-x 2 u g 4096 Jan 12 2005 ../",
      "lrwxrwxrwx 1 u g 2 Jan 12 2005 .@ -> ..",
      "lrwxrwxrwx 1 u g 7 Jan 1 2000 nolink",
      "-rw-r--r-- 1 u g 10 Jan 12 2005",
      "-rw-r--r-- 1 u g 10 Jan 12",
      "-rw-r--r-- Jan 12 2005 name",
      "drwxr-xr-x 2 u g 4096 Jan 12 2005 /",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(parse(std::string(line) + "\n", FTP_SYS_UNIX).empty());
  }
}

TEST_F(ListingFile, UnixListingKeepsOrderAndSkipsJunk)
{
  // The last line has no line ending on purpose: text cut off at the end of the file still has to
  // yield its entry.
  listing list = parse("total 3\r\n"
                       "drwxr-xr-x 2 u g 4096 Jan 12 2005 .\r\n"
                       "-rw-r--r-- 1 u g 1 Jan 12 2005 one\r\n"
                       "garbage\r\n"
                       "-rw-r--r-- 1 u g 2 Jan 12 2005 two",
                       FTP_SYS_UNIX);
  std::vector<std::string> names;
  for (const listing_entry& e : list)
    names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // The returned iterator points at the entry after the removed one, so a loop can go on from it
  // without touching the erased element.
  auto it = listing_remove_entry(list.begin(), list);
  EXPECT_EQ(it->name, "two");
  EXPECT_EQ(list.size(), 1u);
}

// A line past the bound is skipped whole, however it is cut into reads,
// in every listing format, and the lines around it still count; one at the
// bound is kept.
TEST_F(ListingFile, OverlongLinesAreSkipped)
{
  const std::string unix_head = "-rw-r--r-- 1 u g 3 Jan 12 2005 ";
  const std::string mlsd_head = "type=file;size=3; ";
  struct row {
    int sys;  // -1: MLSD
    const std::string& head;
  } rows[] = {{FTP_SYS_UNIX, unix_head}, {-1, mlsd_head}};
  for (const row& r : rows) {
    // One byte over tests the bound itself; the larger amounts make the line span several bounds'
    // worth of data, so its tail could be mistaken for a new line if skipping stopped early.
    for (std::size_t extra : {std::size_t{1}, std::size_t{5000}, LISTING_LINE_MAX * 3}) {
      SCOPED_TRACE(r.head + std::to_string(extra));
      // The 2 is for the "\r\n", which counts towards the bound. The Unix head has 31 bytes, so
      // with a bound of 65536 the name gets 65503 and the whole line is exactly 65536 bytes long.
      const std::string at_bound(LISTING_LINE_MAX - r.head.size() - 2, 'k');
      const std::string text = r.head + "one\r\n" + r.head +
                               std::string(LISTING_LINE_MAX + extra, 'x') + "\r\n" + r.head +
                               at_bound + "\r\n" + r.head + "two";
      std::ofstream(path_, std::ios::binary) << text;
      // The warning is printed while the file is being read, so the parse itself has to run inside
      // the capture.
      std::string message = test::capture_stderr([&] {
        listing list = r.sys < 0 ? ftp_parse_mlsd(path_.c_str())
                                 : ftp_parse_listing_at(path_.c_str(), r.sys, std::time(nullptr));
        std::vector<std::string> names;
        for (const listing_entry& e : list)
          names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"one", at_bound, "two"}));
      });
      EXPECT_NE(message.find("Skipping a listing line of more than 65536 bytes."),
                std::string::npos)
          << message;
    }
  }
}

// Every format keeps the first entries its budget allows and says when it
// left any out; a budget that ends exactly at the last entry cuts nothing,
// and one too small for the first entry's bytes keeps none.
TEST_F(ListingFile, BudgetKeepsTheFirstEntries)
{
  // Each format holds three entries with one-letter names and no link target. The VMS text needs
  // its three header lines, since the parser passes over them before it looks for entries.
  struct format {
    int sys;  // -1: MLSD
    std::string text;
  } formats[] = {
      {FTP_SYS_UNIX, "-rw-r--r-- 1 u g 3 Jan 12 2005 a\r\n"
                     "-rw-r--r-- 1 u g 3 Jan 12 2005 b\r\n"
                     "-rw-r--r-- 1 u g 3 Jan 12 2005 c\r\n"},
      {FTP_SYS_WINNT, "02-25-05  07:30PM                    1 a\r\n"
                      "02-25-05  07:30PM                    1 b\r\n"
                      "02-25-05  07:30PM                    1 c\r\n"},
      {FTP_SYS_VMS, "h1\nh2\nh3\nA;1 1/1 1-JAN-2001 08:00 [X] (R,R,R,R)\n"
                    "B;1 1/1 1-JAN-2001 08:00 [X] (R,R,R,R)\n"
                    "C;1 1/1 1-JAN-2001 08:00 [X] (R,R,R,R)\n"},
      {-1, "type=file;size=1; a\r\ntype=file;size=1; b\r\ntype=file;size=1; c\r\n"},
  };
  listing_entry one;
  one.name = "a";
  // One price serves for all samples because this entry has the same name length and, like them,
  // no link target. Longer sample names would need the byte limits below worked out again.
  const std::size_t cost = listing_entry_cost(one);
  // Entries and bytes are separate limits, and whichever runs out first ends the list. In the
  // third row two and a half prices pay for two entries, and the half left over is too little for
  // the third, so two are kept and the cut is reported.
  struct budget_row {
    std::size_t entries;
    std::size_t bytes;
    std::size_t kept;
    bool cut;
  } budgets[] = {
      {2, LISTING_BYTES_MAX, 2, true},
      {3, LISTING_BYTES_MAX, 3, false},
      {LISTING_ENTRIES_MAX, 2 * cost + cost / 2, 2, true},
      {LISTING_ENTRIES_MAX, cost - 1, 0, true},
      {0, LISTING_BYTES_MAX, 0, true},
  };
  for (const format& f : formats) {
    std::ofstream(path_, std::ios::binary) << f.text;
    for (const budget_row& b : budgets) {
      SCOPED_TRACE(std::to_string(f.sys) + " " + std::to_string(b.entries) + " " +
                   std::to_string(b.bytes));
      listing_budget budget{b.entries, b.bytes};
      // The clock can be 0 here because every sample date carries its year.
      listing list = f.sys < 0 ? ftp_parse_mlsd(path_.c_str(), &budget)
                               : ftp_parse_listing_at(path_.c_str(), f.sys, 0, &budget);
      EXPECT_EQ(list.size(), b.kept);
      EXPECT_EQ(budget.cut, b.cut);
      EXPECT_EQ(budget.entries, b.entries - b.kept);
      // What the walk hands on to the directories below is what parsing left.
      listing_budget after = budget_after(listing_budget{b.entries, b.bytes}, list);
      // The parser charges the budget while reading, and budget_after works the rest out from the
      // finished list. Both have to charge the same price per entry, or a walk would drift from
      // its limits. The new budget starts uncut even when this listing was cut.
      EXPECT_EQ(after.entries, budget.entries);
      EXPECT_EQ(after.bytes, budget.bytes);
      EXPECT_FALSE(after.cut);
    }
  }
}

TEST_F(ListingFile, WindowsNtLines)
{
  // Two-digit years 05 and 70 are read as 2005 and 2070, but 99 as 1999. 12:15AM becomes hour 0,
  // 12:00PM stays 12 and 07:30PM becomes 19. The name starts at offset 39, which is how "with
  // space.txt" keeps its space. The format lists no permissions, so directories get 0755 and files
  // 0644.
  const expected_entry rows[] = {
      {"02-25-05  07:30PM       <DIR>          Documents", ENTRY_DIR, "Documents", 0,
       local_epoch(2005, 2, 25, 19, 30), 0755, nullptr},
      {"12-31-99  12:15AM                 1024 a.txt", ENTRY_FILE, "a.txt", 1024,
       local_epoch(1999, 12, 31, 0, 15), 0644, nullptr},
      {"07-04-70  12:00PM                    5 with space.txt", ENTRY_FILE, "with space.txt", 5,
       local_epoch(2070, 7, 4, 12, 0), 0644, nullptr},
  };
  for (const expected_entry& row : rows) {
    SCOPED_TRACE(row.line);
    listing list = parse(std::string(row.line) + "\r\n", FTP_SYS_WINNT);
    ASSERT_EQ(list.size(), 1u);
    expect_entry(list.front(), row);
  }
  // 39 characters or fewer: no name column.
  EXPECT_TRUE(parse("02-25-05  07:30PM       <DIR>         \r\n", FTP_SYS_WINNT).empty());
}

TEST_F(ListingFile, WindowsServerSendingUnixListing)
{
  // The layout is recognised from the text, not from the system type passed in, yet the system
  // type still decides that the listed mode bits are ignored: both samples say rwxrwxrwx and
  // neither ends up as 0777.
  listing list = parse("-rwxrwxrwx 1 owner group 10 Jan 12 2005 f.txt\r\n", FTP_SYS_WINNT);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().name, "f.txt");
  EXPECT_EQ(list.front().permissions, 0644);  // implicit, not the listed bits
  list = parse("drwxrwxrwx 1 owner group 0 Jan 12 2005 d\r\n", FTP_SYS_MACOS);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().permissions, 0755);
}

TEST_F(ListingFile, VmsListing)
{
  // The first three lines are the header. A name alone on its line takes the remaining columns
  // from the next one. NOPROT.TXT has no protection column and gives no entry, and neither does
  // the closing summary.
  listing list = parse("\r\n"
                       "Directory DISK$USER:[ANON]\r\n"
                       "\r\n"
                       "README.TXT;3   2/4   24-FEB-2003 12:34:56  [ANON]  (RWED,RWED,RE,)\r\n"
                       "SUB.DIR;1      1/3    1-JAN-2001 08:00  [ANON]  (RWE,RWE,RE,E)\r\n"
                       "A_VERY_LONG_FILE_NAME_THAT_WRAPS.DAT;12\r\n"
                       "               9/12   3-MAR-1999 01:02:03  [ANON]  (RWED,RWED,R,)\r\n"
                       "NOPROT.TXT;1   1/1   3-MAR-1999 01:02:03  [ANON]\r\n"
                       "ODD.TXT;1      1/1   3-XYZ-1999 01:02:03  [ANON]  (RWED,RWED,RWED,RWED)\r\n"
                       "\r\n"
                       "Total of 3 files, 12/20 blocks.\r\n",
                       FTP_SYS_VMS);
  // Version numbers are cut off, and ".DIR" marks a directory and is removed from its name. The
  // last three protection groups give the mode digits: in (RWED,RWED,RE,) they are 7, 5 and 0, so
  // 0750, with D adding nothing. Lengths stay 0 because the block counts are not taken as sizes.
  // An unknown month falls back to January.
  const expected_entry want[] = {
      {"README", ENTRY_FILE, "README.TXT", 0, local_epoch(2003, 2, 24, 12, 34, 56), 0750, nullptr},
      {"SUB", ENTRY_DIR, "SUB", 0, local_epoch(2001, 1, 1, 8, 0), 0751, nullptr},
      {"wrapped", ENTRY_FILE, "A_VERY_LONG_FILE_NAME_THAT_WRAPS.DAT", 0,
       local_epoch(1999, 3, 3, 1, 2, 3), 0740, nullptr},
      {"unknown month", ENTRY_FILE, "ODD.TXT", 0, local_epoch(1999, 1, 3, 1, 2, 3), 0777, nullptr},
  };
  // Fatal because the loop below steps through the list once per expected row and would run past
  // the end of a shorter one.
  ASSERT_EQ(list.size(), std::size(want));
  auto it = list.begin();
  for (const expected_entry& row : want) {
    SCOPED_TRACE(row.line);
    expect_entry(*it++, row);
  }
}

TEST_F(ListingFile, VmsEntryCutByEndOfFile)
{
  // LONG.DAT;1 waits for a second line that never comes. The half-read entry is dropped and the
  // complete one before it is kept.
  listing list =
      parse("h1\nh2\nh3\nA.TXT;1 1/1 1-JAN-2001 08:00 [X] (R,R,R,R)\nLONG.DAT;1\n", FTP_SYS_VMS);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().name, "A.TXT");
  EXPECT_EQ(list.front().permissions, 0444);
}

TEST_F(ListingFile, VmsEntryWithoutANameIsSkipped)
{
  // Taking off the version and ".DIR" leaves nothing of the first name, and the second has only a
  // version. Skipping them must not end the parse, which B.TXT after them shows.
  listing list = parse("h1\nh2\nh3\n.DIR;1 1/3 1-JAN-2000 00:00:00 [X] (RWE,RWE,RE,)\n"
                       ";2 1/1 1-JAN-2001 08:00 [X] (R,R,R,R)\n"
                       "B.TXT;1 1/1 1-JAN-2001 08:00 [X] (R,R,R,R)\n",
                       FTP_SYS_VMS);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().name, "B.TXT");
}

// MLSD lines as pyftpdlib, vsftpd-style and pure-ftpd-style servers send
// them: every entry type, facts in any order and case, exact UTC times.
TEST_F(ListingFile, MlsdEntriesOfEveryType)
{
  const std::time_t t1 = 1700000000;  // 2023-11-14 22:13:20 UTC
  // The name is everything after the first space behind the facts, so inner and trailing spaces
  // belong to it. Fractions of a second are dropped. "2023111422" is too short for a time and
  // "20231314221320" has month 13, so both give -1 while the other facts still count. Without
  // unix.mode the mode is 0644 here, and "0o600" is accepted as octal.
  const expected_entry rows[] = {
      {"type=file;size=1024;modify=20231114221320;unix.mode=0640;perm=r; plain.txt", ENTRY_FILE,
       "plain.txt", 1024, t1, 0640, nullptr},
      {"Type=FILE;Size=5;Modify=20231114221320.123; name with  spaces ", ENTRY_FILE,
       "name with  spaces ", 5, t1, 0644, nullptr},
      {"modify=20231114221320;type=dir;unix.mode=0755; sub", ENTRY_DIR, "sub", 0, t1, 0755,
       nullptr},
      {"type=OS.unix=slink:/srv/target;modify=20231114221320; link", ENTRY_LINK, "link", 0, t1,
       0644, "/srv/target"},
      // A link whose target is not named is fetched as a file.
      {"type=OS.unix=symlink;size=3;modify=20231114221320; alink", ENTRY_FILE, "alink", 3, t1, 0644,
       nullptr},
      {"type=OS.unix=chr-13/29;modify=20231114221320; tty", ENTRY_OTHER, "tty", 0, t1, 0644,
       nullptr},
      {"type=OS.unix=fifo; pipe", ENTRY_OTHER, "pipe", 0, -1, 0644, nullptr},
      {"type=file;size=2;unix.mode=0o600; secret", ENTRY_FILE, "secret", 2, -1, 0600, nullptr},
      // A size beyond 2^32 is kept; a bad time or size is dropped alone.
      {"type=file;size=5000000000;modify=2023111422; big", ENTRY_FILE, "big", 5000000000LL, -1,
       0644, nullptr},
      {"type=file;size=-4;modify=20231314221320; odd", ENTRY_FILE, "odd", 0, -1, 0644, nullptr},
      {"type=file;size=7;modify=20231114221320; caf\xC3\xA9", ENTRY_FILE, "caf\xC3\xA9", 7, t1,
       0644, nullptr},
  };
  // All rows go into one file, followed by the lines that must vanish, so one entry too many or
  // too few shows up in the size check.
  std::string text;
  for (const expected_entry& r : rows)
    text += std::string(r.line) + "\r\n";
  // Lines that give no entry: the directory itself and its parent, names
  // that are paths or dot names, a line without a type or without a name.
  text += "type=cdir;modify=20231114221320; /pub\r\n"
          "type=pdir;modify=20231114221320; /\r\n"
          "type=file;size=1; ../escape\r\n"
          "type=file;size=1; a/b\r\n"
          "type=dir; ..\r\n"
          "size=1;modify=20231114221320; untyped\r\n"
          "type=file;size=1;\r\n"
          "type=file;size=1; \r\n";
  std::ofstream(path_, std::ios::binary) << text;
  listing list = ftp_parse_mlsd(path_.c_str());
  ASSERT_EQ(list.size(), std::size(rows));
  auto it = list.begin();
  for (const expected_entry& r : rows) {
    SCOPED_TRACE(r.line);
    expect_entry(*it, r);
    // The flag has to follow the time: set when a UTC time was read, clear when it was absent or
    // malformed.
    EXPECT_EQ(it->exact_time, r.mod_time != -1);
    ++it;
  }
}

TEST_F(ListingFile, MissingFileGivesNoList)
{
  // A file that can't be opened gives an empty list, so the returned list alone does not tell it
  // from an empty directory.
  EXPECT_TRUE(ftp_parse_listing((dir_ + "/absent").c_str(), FTP_SYS_WINNT).empty());
  EXPECT_TRUE(ftp_parse_listing((dir_ + "/absent").c_str(), FTP_SYS_UNIX).empty());
}

TEST_F(ListingFile, IndexPage)
{
  // The expected links are built from dir, not path, and name the port even though 21 is the usual
  // one for FTP.
  parsed_url url;
  url.scheme = SCH_FTP;
  url.host = "h";
  url.port = 21;
  url.path = "pub/";
  url.dir = "pub";
  const std::string index = dir_ + "/index.html";
  const std::string head =
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html>\n<head>\n<title>Index of "
      "/pub on h:21</title>\n</head>\n<body>\n<h1>Index of /pub on h:21</h1>\n<hr>\n<pre>\n";
  const std::string tail = "</pre>\n</body>\n</html>\n";

  // An empty directory still gets a complete page, with nothing between head and tail.
  listing empty;
  ASSERT_EQ(ftp_write_index(options(), nullptr, index.c_str(), url, empty), RR_FTP_OK);
  EXPECT_EQ(test::read_file(index), head + tail);

  // The page replaces the one written before at the same path. An entry at local midnight is shown
  // with its date only, one at 09:05 with the time, and -1 as "time unknown". Only the plain file
  // shows a size, directories get a slash in both link and text, and markup in names and link
  // targets is escaped.
  listing list;
  list.push_back({ENTRY_FILE, "a b.txt", 1234, local_epoch(2005, 1, 12), 0644, std::nullopt});
  list.push_back({ENTRY_DIR, "sub", 0, local_epoch(2005, 1, 12, 9, 5), 0755, std::nullopt});
  list.push_back({ENTRY_LINK, "l", 1, -1, 0777, std::string("<b>")});
  list.push_back({ENTRY_OTHER, "o", 0, -1, 0, std::nullopt});
  ASSERT_EQ(ftp_write_index(options(), nullptr, index.c_str(), url, list), RR_FTP_OK);
  EXPECT_EQ(test::read_file(index),
            head +
                "  2005 Jan 12        File        <a "
                "href=\"ftp://h:21/pub/a&#32;b.txt\">a&#32;b.txt</a>  (1234 bytes)\n"
                "  2005 Jan 12 09:05  Directory   <a href=\"ftp://h:21/pub/sub/\">sub/</a> \n"
                "  time unknown       Link        <a href=\"ftp://h:21/pub/l\">l</a> -> "
                "&lt;b&gt;\n"
                "  time unknown       Not sure    <a href=\"ftp://h:21/pub/o\">o</a> \n" +
                tail);

  // With a user in the URL the links carry the name, percent-encoded, so that following them logs
  // in as the same user. An empty dir must leave a single slash between port and file name.
  parsed_url with_user = url;
  with_user.dir.clear();
  with_user.port = 2121;
  with_user.user = "us er";
  with_user.passwd = "secret";
  list.resize(1);
  ASSERT_EQ(ftp_write_index(options(), nullptr, index.c_str(), with_user, list), RR_FTP_OK);
  std::string page = test::read_file(index);
  EXPECT_NE(page.find("href=\"ftp://us%20er@h:2121/a&#32;b.txt\""), std::string::npos) << page;
  // The page is saved to disk, so the password must not appear in it anywhere, not just in the
  // links.
  EXPECT_EQ(page.find("secret"), std::string::npos);

  // The parent directories do not exist, so the page can't be created and the error has to reach
  // the caller.
  EXPECT_EQ(ftp_write_index(options(), nullptr, (dir_ + "/no/such/dir").c_str(), url, list),
            RR_FILE_OPEN_ERROR);
}

}  // namespace
}  // namespace drav

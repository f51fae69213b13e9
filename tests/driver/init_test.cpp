/*
 * Settings reach the global opt by two routes here, and both are checked. Single values go through
 * apply(), which looks up the command's row, runs apply_setting with standard error captured, and
 * lets the test compare the stored field and the exact message. Splitting a line into name, value
 * and row is checked apart, through parse_setting_line. Whole startup files are read in a child
 * process, where startup_init runs before scan_options, and the test judges the child's output,
 * messages and exit status. Because opt is shared by the whole process, the fixture loads the
 * defaults before and after each of its tests.
 */
#include "driver/init.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/child_run.h"
#include "driver/main.h"

namespace drav {
namespace {

using test::capture_stderr;
using test::child_result;
using test::run_in_child;
using test::temp_dir;
using test::write_file;

// Applies COMMAND=VALUE as a startup-file line would; returns the parser's
// success and leaves its message in MESSAGE.
bool apply(const std::string& command, const std::string& value, std::string& message)
{
  int index = find_command(command);
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function returning bool. The plain return below then keeps a negative index away from
  // apply_setting.
  EXPECT_GE(index, 0) << command;
  if (index < 0)
    return false;
  // The lambda's result is not passed on, since capture_stderr returns the captured text, so the
  // success flag comes out through the reference.
  bool ok = false;
  message = capture_stderr([&] { ok = apply_setting(index, command, value); });
  return ok;
}

// Tests of this fixture change opt in place. Loading defaults on both sides means a test sees no
// leftovers and leaves none, even when an ASSERT ends it early.
class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The expected messages all begin with "drav: ", so the name must be set here rather than
    // taken from the test binary.
    invoked_name = "drav";
    load_defaults();
  }
  void TearDown() override { load_defaults(); }
};

TEST_F(SettingsTest, TableIsSortedAndSearchIgnoresCase)
{
  // The count is pinned, so adding or removing a command means changing this number as well.
  ASSERT_EQ(command_count(), 120);
  for (int i = 0; i < command_count(); ++i) {
    std::string upper = command_name(i);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each name must lead back to its own index. This also rules out duplicate names, since one
    // lookup could not return two different indexes.
    EXPECT_EQ(find_command(command_name(i)), i);
    EXPECT_EQ(find_command(upper), i);
  }
  EXPECT_EQ(find_command(""), -1);
  // Spellings with an underscore or dash are resolved one step earlier: parse_setting_line accepts
  // dir_prefix and dir-prefix and yields the row of dirprefix.
  EXPECT_EQ(find_command("dir_prefix"), -1);  // canonical names only
  EXPECT_EQ(find_command("egdfile"), -1);
  EXPECT_EQ(find_command("zzz"), -1);
  EXPECT_GE(find_command("trustservernames"), 0);
}

TEST_F(SettingsTest, Flags)
{
  // Words match in any case, but the whole value must match: "01" is refused although "1" is
  // accepted, and "on # comment" is refused because a trailing comment is not cut off.
  struct row {
    const char* value;
    int expected;  // -1: refused
  } rows[] = {
      {"on", 1},  {"ON", 1},    {"Yes", 1},           {"1", 1}, {"off", 0},
      {"No", 0},  {"0", 0},     {"maybe", -1},        {"", -1}, {"2", -1},
      {"01", -1}, {"true", -1}, {"on # comment", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    // Both starting values are tried so that "unchanged" means something. Starting from false
    // alone, a parser that stored false before refusing would go unnoticed.
    for (bool start : {false, true}) {
      opt.robots = start;
      std::string message;
      bool ok = apply("robots", r.value, message);
      if (r.expected < 0) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(opt.robots, start);
        EXPECT_EQ(message, std::string("drav: robots: Invalid boolean `") + r.value +
                               "'; use `on' or `off'.\n");
      } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(opt.robots, r.expected == 1);
        EXPECT_EQ(message, "");
      }
    }
  }
}

TEST_F(SettingsTest, Counts)
{
  // Leading blanks and a plus sign are accepted, trailing blanks are not. The upper bound is the
  // largest 32-bit int: 2147483647 is stored and 2147483648 refused. The word "inf", in any case,
  // is stored as 0 for tries, numtries and reclevel, while cutdirs refuses it.
  struct row {
    const char* command;
    const char* value;
    long long expected;  // -1: refused
  } rows[] = {
      {"cutdirs", "5", 5},           {"cutdirs", "  +7", 7},
      {"cutdirs", "-0", 0},          {"cutdirs", "2147483647", 2147483647},
      {"cutdirs", "2147483648", -1}, {"cutdirs", "99999999999999999999", -1},
      {"cutdirs", "-1", -1},         {"cutdirs", "5x", -1},
      {"cutdirs", "5 ", -1},         {"cutdirs", "", -1},
      {"cutdirs", "+", -1},          {"cutdirs", "inf", -1},
      {"tries", "inf", 0},           {"tries", "INF", 0},
      {"numtries", "Inf", 0},        {"tries", "3", 3},
      {"tries", "infinite", -1},     {"reclevel", "inf", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.command) + "=" + r.value);
    // No row expects 42, so finding it afterwards proves that a refused value left the field
    // alone, and finding another number proves that an accepted one was stored.
    opt.cutdirs = 42;
    opt.tries = 42;
    opt.reclevel = 42;
    std::string message;
    bool ok = apply(r.command, r.value, message);
    // Both tries and numtries end in the last branch, because they are two commands for the same
    // field.
    int stored = std::string(r.command) == "cutdirs"    ? opt.cutdirs
                 : std::string(r.command) == "reclevel" ? opt.reclevel
                                                        : opt.tries;
    if (r.expected < 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(stored, 42);
      EXPECT_EQ(message,
                std::string("drav: ") + r.command + ": Invalid number `" + r.value + "'.\n");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(stored, r.expected);
    }
  }
}

TEST_F(SettingsTest, ByteSizes)
{
  // Suffixes are powers of 1024 in either case, and a fraction is applied before the result is cut
  // to whole bytes: 1.5M is 1.5 * 1048576 = 1572864, while 10.7 becomes 10. Unlike in the counts,
  // only lowercase "inf" is accepted. The last row is refused because 9999999 * 2^40 is about
  // 1.1e19, beyond a signed 64-bit number.
  struct row {
    const char* value;
    long long expected;  // -1: refused
  } rows[] = {
      {"20k", 20480},
      {"1.5M", 1572864},
      {"2 g", 2147483648LL},
      {"1t", 1099511627776LL},
      {" 3 ", 3},
      {"10.7", 10},
      {"0.5K", 512},
      {"+4", 4},
      {".5k", 512},
      {"inf", 0},
      {"0", 0},
      {"INF", -1},
      {"-1k", -1},
      {"-1", -1},
      {"k", -1},
      {"", -1},
      {"1e3", -1},
      {"1.2.3", -1},
      {"12kb", -1},
      {"9999999t", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    opt.limitrate = 42;
    std::string message;
    bool ok = apply("limitrate", r.value, message);
    if (r.expected < 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(opt.limitrate, 42);
      EXPECT_EQ(message, std::string("drav: limitrate: Invalid byte value `") + r.value + "'\n");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(opt.limitrate, r.expected);
    }
  }
}

// A row of dots covers dotbytes times dotsinline bytes: each is held where
// the product cannot overflow, with the usual message for a refused value.
TEST_F(SettingsTest, DotGeometryBounds)
{
  // The limits are 1t (1024g, so 1025g fails) and 10000 dots. At both limits a row covers about
  // 1.1e16 bytes, well under the 64-bit maximum of about 9.2e18. The value 8000000t, about 8.8e18,
  // would still fit into 64 bits by itself, so it is the command's own limit that refuses it.
  struct row {
    const char* command;
    const char* value;
    long long expected;  // -1: refused
    const char* message;
  } rows[] = {
      {"dotbytes", "1t", 1099511627776LL, ""},
      {"dotbytes", "1025g", -1, "drav: dotbytes: Invalid byte value `1025g'\n"},
      {"dotbytes", "8000000t", -1, "drav: dotbytes: Invalid byte value `8000000t'\n"},
      {"dotbytes", "-1", -1, "drav: dotbytes: Invalid byte value `-1'\n"},
      {"dotbytes", "0", 0, ""},
      {"dotsinline", "10000", 10000, ""},
      {"dotsinline", "10001", -1, "drav: dotsinline: Invalid number `10001'.\n"},
      {"dotsinline", "2147483647", -1, "drav: dotsinline: Invalid number `2147483647'.\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.command) + "=" + r.value);
    opt.dotbytes = 42;
    opt.dotsinline = 42;
    std::string message;
    const bool ok = apply(r.command, r.value, message);
    const long long stored = std::string(r.command) == "dotbytes" ? opt.dotbytes : opt.dotsinline;
    // The sign tells success, not the value itself, because "0" is an accepted size for dotbytes.
    EXPECT_EQ(ok, r.expected >= 0);
    EXPECT_EQ(stored, r.expected >= 0 ? r.expected : 42);
    EXPECT_EQ(message, r.message);
  }
}

TEST_F(SettingsTest, Periods)
{
  // A number without a unit means seconds; the units are s, m, h, d and w in either case, with
  // blanks allowed around them, so "3 h" is 3 * 3600 = 10800. Long periods are refused: 23d
  // (1987200 seconds) passes, while 2000001 and 4W (2419200 seconds) do not.
  struct row {
    const char* value;
    bool ok;
    double expected;
  } rows[] = {
      {"2m", true, 120},      {"1.5", true, 1.5},  {"3 h", true, 10800},  {"1d", true, 86400},
      {"2W", true, 1209600},  {"  5s  ", true, 5}, {"-2", false, 0},      {"+.5m", true, 30},
      {"7.", true, 7},        {"", false, 0},      {"m", false, 0},       {"x", false, 0},
      {"1.5.2", false, 0},    {"2 x", false, 0},   {"1e2", false, 0},     {"1ms", false, 0},
      {"23d", true, 1987200}, {"4W", false, 0},    {"2000001", false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    opt.wait = 42;
    std::string message;
    bool ok = apply("wait", r.value, message);
    EXPECT_EQ(ok, r.ok);
    if (r.ok) {
      EXPECT_DOUBLE_EQ(opt.wait, r.expected);
    } else {
      EXPECT_DOUBLE_EQ(opt.wait, 42);
      EXPECT_EQ(message, std::string("drav: wait: Invalid time period `") + r.value + "'\n");
    }
  }
  std::string message;
  // One timeout command fills three fields. The refused "soon" that follows must not disturb the
  // 60 seconds stored here.
  ASSERT_TRUE(apply("timeout", "1m", message));
  EXPECT_DOUBLE_EQ(opt.readtimeout, 60);
  EXPECT_DOUBLE_EQ(opt.dnstimeout, 60);
  EXPECT_DOUBLE_EQ(opt.connecttimeout, 60);
  EXPECT_FALSE(apply("timeout", "soon", message));
  EXPECT_EQ(message, "drav: timeout: Invalid time period `soon'\n");
  EXPECT_DOUBLE_EQ(opt.readtimeout, 60);
}

TEST_F(SettingsTest, PathsAndTildeExpansion)
{
  std::string message;
  // For dirprefix all trailing slashes go, so "/" becomes an empty string. A tilde is expanded
  // only at the start, directly before a slash, and only for path commands: "~log" and "a/~/b"
  // stay as they are, as do the values of useragent and base.
  struct row {
    const char* command;
    const char* value;
    bool tilde;
    const char* expected;
  } rows[] = {
      {"dirprefix", "/tmp/x/", false, "/tmp/x"},
      {"dirprefix", "/tmp/x///", false, "/tmp/x"},
      {"dirprefix", "/", false, ""},
      {"dirprefix", "~/dl/", true, "/home/u/dl"},
      {"logfile", "~/log", true, "/home/u/log"},
      {"logfile", "~//log", true, "/home/u/log"},
      {"logfile", "~/log", false, "~/log"},
      {"logfile", "~log", true, "~log"},
      {"logfile", "a/~/b", true, "a/~/b"},
      {"useragent", "~/x", true, "~/x"},
      {"base", "~/x", true, "~/x"},
  };
  const char* old_home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable. The pointer itself is still compared with null later, to tell an unset HOME from
  // an empty one.
  std::string saved = old_home ? old_home : "";
  // The trailing slashes are deliberate: joined with "~/log" or "~//log", the result must still
  // have a single slash between home and file name.
  setenv("HOME", "/home/u//", 1);
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.command) + "=" + r.value);
    tilde_expansion_on = r.tilde;
    EXPECT_TRUE(apply(r.command, r.value, message));
    // The switch goes off again before the ASSERT below, which may leave the test early and would
    // otherwise leave expansion on for later tests.
    tilde_expansion_on = false;
    const opt_string& stored = std::string(r.command) == "dirprefix" ? opt.dirprefix
                               : std::string(r.command) == "logfile" ? opt.logfile
                               : std::string(r.command) == "base"    ? opt.base
                                                                     : opt.useragent;
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, r.expected);
  }
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(SettingsTest, ListsAppendAndEmptyClears)
{
  std::string message;
  // A second accept adds to the list instead of replacing it, and an empty value is the way to
  // clear it. Blanks after a comma are not part of an item.
  EXPECT_TRUE(apply("accept", "gif,jpg", message));
  EXPECT_TRUE(apply("accept", "png", message));
  EXPECT_EQ(opt.accept, (opt_list{"gif", "jpg", "png"}));
  EXPECT_TRUE(apply("accept", "", message));
  EXPECT_TRUE(opt.accept.empty());
  EXPECT_TRUE(apply("domains", "a.com, b.com,  c.com", message));
  EXPECT_EQ(opt.domains, (opt_list{"a.com", "b.com", "c.com"}));

  // Directory lists lose just one trailing slash per item, so "/b//" becomes "/b/", and a lone "/"
  // survives. This differs from dirprefix, which strips them all.
  EXPECT_TRUE(apply("excludedirectories", "/a/,/b//,/,c", message));
  EXPECT_EQ(opt.excludedirectories, (opt_list{"/a", "/b/", "/", "c"}));
  EXPECT_TRUE(apply("includedirectories", "/x/", message));
  EXPECT_EQ(opt.includedirectories, (opt_list{"/x"}));
}

TEST_F(SettingsTest, NoProxyFromEnvironmentThenCleared)
{
  setenv("no_proxy", "a.example, b.example", 1);
  // SetUp has already loaded the defaults without this variable, so they are loaded again. The
  // variable is removed right after, which keeps it out of the load in TearDown and of later
  // tests.
  load_defaults();
  unsetenv("no_proxy");
  EXPECT_EQ(opt.noproxy, (opt_list{"a.example", "b.example"}));
  std::string message;
  EXPECT_TRUE(apply("noproxy", "", message));
  EXPECT_TRUE(opt.noproxy.empty());
}

TEST_F(SettingsTest, RestrictFileNames)
{
  // A value is applied as a whole or not at all: in "windows,Lower,nocontrol" the first word is
  // good, yet restrict_os stays at unix. The message quotes the rest of the list from the first
  // bad word on, so "unix,,windows" reports ",windows". One trailing comma is accepted, an empty
  // word in the middle is not, and case matters.
  struct row {
    const char* value;
    const char* bad_rest;  // null: accepted
    int os;
    bool controls;
    int letter_case;
  } rows[] = {
      {"windows,lowercase", nullptr, FILES_OS_WINDOWS, true, FILES_CASE_LOWER},
      {"nocontrol", nullptr, FILES_OS_UNIX, false, FILES_CASE_ASIS},
      {"unix,uppercase,", nullptr, FILES_OS_UNIX, true, FILES_CASE_UPPER},
      {"Windows", "Windows", FILES_OS_UNIX, true, FILES_CASE_ASIS},
      {"windows,Lower,nocontrol", "Lower,nocontrol", FILES_OS_UNIX, true, FILES_CASE_ASIS},
      {"", "", FILES_OS_UNIX, true, FILES_CASE_ASIS},
      {"unix,,windows", ",windows", FILES_OS_UNIX, true, FILES_CASE_ASIS},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    // Defaults are restored for each row, because a row names only some of the three fields and
    // the others are expected at their defaults.
    load_defaults();
    std::string message;
    bool ok = apply("restrictfilenames", r.value, message);
    EXPECT_EQ(ok, r.bad_rest == nullptr);
    EXPECT_EQ(opt.restrict_os, r.os);
    EXPECT_EQ(opt.restrict_controls, r.controls);
    EXPECT_EQ(opt.restrict_case, r.letter_case);
    if (r.bad_rest) {
      EXPECT_EQ(message, std::string("drav: restrictfilenames: Invalid restriction `") +
                             r.bad_rest +
                             "', use [unix|windows],[lowercase|uppercase],[nocontrol].\n");
    }
  }
}

TEST_F(SettingsTest, CheckedTextValues)
{
  struct row {
    const char* command;
    const char* value;
    const char* message;  // null: accepted
  } rows[] = {
      {"header", "X-Test: a b", nullptr},
      {"header", "X-Empty:", nullptr},
      {"header", "Bad Name: x", "drav: header: Invalid header `Bad Name: x'.\n"},
      {"header", ": x", "drav: header: Invalid header `: x'.\n"},
      {"header", "NoColon", "drav: header: Invalid header `NoColon'.\n"},
      {"header", "X-A: a\nX-B: b", "drav: header: Invalid header `X-A: a\nX-B: b'.\n"},
      {"useragent", "Agent/1.0 (x)", nullptr},
      {"useragent", "a\nb", "drav: useragent: Invalid value `a\nb'.\n"},
      {"preferfamily", "IPv6", nullptr},
      {"preferfamily", "v5", "drav: preferfamily: Invalid value `v5'.\n"},
      {"compression", "Zstd", "drav: compression: Invalid value `Zstd'.\n"},
      {"compression", "GZIP", nullptr},
      {"progress", "bar", nullptr},
      {"progress", "dot:mega", nullptr},
      {"progress", "b:force", nullptr},
      {"progress", "", nullptr},
      {"progress", "fancy", "drav: progress: Invalid progress type `fancy'.\n"},
      {"progress", "bars", "drav: progress: Invalid progress type `bars'.\n"},
  };
  // Settings are not reset between rows, so their order matters: the checks after the loop look at
  // what all rows together have left behind.
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.command) + "=" + r.value);
    std::string message;
    EXPECT_EQ(apply(r.command, r.value, message), r.message == nullptr);
    EXPECT_EQ(message, r.message ? r.message : "");
  }
  // Of the six header rows only the two accepted ones are in the list. The refused useragent and
  // progress values came after accepted ones, so these checks also show that a refusal keeps the
  // earlier value.
  EXPECT_EQ(opt.header, (opt_list{"X-Test: a b", "X-Empty:"}));
  EXPECT_EQ(opt.useragent, "Agent/1.0 (x)");
  EXPECT_EQ(opt.progress, "");
  // A refused family leaves the setting as it was.
  EXPECT_EQ(opt.prefer_family, PREFER_V6);
  std::string message;
  EXPECT_TRUE(apply("preferfamily", "NONE", message));
  EXPECT_EQ(opt.prefer_family, PREFER_NONE);
  // -4 and -6 exclude each other: the later wins, turning one off keeps the other.
  EXPECT_TRUE(apply("inet4only", "on", message));
  EXPECT_TRUE(apply("inet6only", "on", message));
  EXPECT_FALSE(opt.ipv4_only);
  EXPECT_TRUE(opt.ipv6_only);
  EXPECT_TRUE(apply("inet4only", "off", message));
  EXPECT_TRUE(opt.ipv6_only);
  EXPECT_TRUE(apply("inet4only", "on", message));
  EXPECT_TRUE(opt.ipv4_only);
  EXPECT_FALSE(opt.ipv6_only);
  // A refused compression type leaves the one set before.
  EXPECT_EQ(opt.compression, COMPRESSION_GZIP);
  // An empty header is a request to clear the list, not a header without a colon, and so is not
  // refused.
  EXPECT_TRUE(apply("header", "", message));
  EXPECT_TRUE(opt.header.empty());
}

TEST_F(SettingsTest, CommandsSettingSeveralFields)
{
  std::string message;
  ASSERT_TRUE(apply("mirror", "on", message));
  EXPECT_TRUE(opt.recursive);
  EXPECT_TRUE(opt.dirstruct);
  EXPECT_TRUE(opt.timestamping);
  // Mirroring stores -1 as the level, which is different from the 0 that "inf" stores for
  // reclevel.
  EXPECT_EQ(opt.reclevel, -1);
  EXPECT_FALSE(opt.removelisting);

  // Without fresh defaults, the fields set by "mirror = on" above would still be in place and hide
  // what "off" does by itself.
  load_defaults();
  ASSERT_TRUE(apply("mirror", "off", message));
  EXPECT_FALSE(opt.recursive);
  EXPECT_TRUE(opt.removelisting);
  EXPECT_EQ(opt.reclevel, 5);

  // An explicit "no directories" survives recursion and mirroring.
  load_defaults();
  ASSERT_TRUE(apply("dirstruct", "off", message));
  // The explicit refusal is remembered in a field of its own. That is how the later recursive and
  // mirror commands know to leave dirstruct off, until "dirstruct = on" clears the mark.
  EXPECT_TRUE(opt.dirstruct_off);
  ASSERT_TRUE(apply("recursive", "on", message));
  ASSERT_TRUE(apply("mirror", "on", message));
  EXPECT_FALSE(opt.dirstruct);
  ASSERT_TRUE(apply("dirstruct", "on", message));
  EXPECT_TRUE(opt.dirstruct);
  EXPECT_FALSE(opt.dirstruct_off);

  // The reload matters for removelisting: mirror has just turned it off, so the check below would
  // pass even if htmlify did not touch it.
  load_defaults();
  ASSERT_TRUE(apply("htmlify", "off", message));
  EXPECT_FALSE(opt.htmlify);
  EXPECT_FALSE(opt.removelisting);

  ASSERT_TRUE(apply("verbose", "off", message));
  EXPECT_EQ(opt.verbose, 0);
  EXPECT_FALSE(apply("verbose", "loud", message));
  EXPECT_EQ(message, "drav: verbose: Invalid boolean `loud'; use `on' or `off'.\n");
  EXPECT_EQ(opt.verbose, 0);

  // The commands from here on store into fields with other names: alwaysrest into continue_, login
  // into ftpuser, passwd into ftppassword. The anonymous password is separate, and passwd leaves
  // it at its default.
  ASSERT_TRUE(apply("alwaysrest", "on", message));
  EXPECT_TRUE(opt.continue_);
  ASSERT_TRUE(apply("login", "anna", message));
  EXPECT_EQ(opt.ftpuser, "anna");
  ASSERT_TRUE(apply("passwd", "pw", message));
  EXPECT_EQ(opt.ftppassword, "pw");
  EXPECT_EQ(opt.ftpanonpassword, "-qorn@");
  ASSERT_TRUE(apply("ftpanonpassword", "me@example.org", message));
  EXPECT_EQ(opt.ftpanonpassword, "me@example.org");
  EXPECT_FALSE(opt.trustservernames);
  ASSERT_TRUE(apply("trustservernames", "on", message));
  EXPECT_TRUE(opt.trustservernames);
}

TEST(SettingLine, Splitting)
{
  // The first "=" splits the line, so "header = A: b = c" keeps the second one in its value. A "#"
  // starts a comment only as the first character that is not blank. The name is returned as
  // written, even though the lookup ignores case, dashes and underscores. An unknown name still
  // fills name and value for the caller's message, while a syntax error fills neither.
  struct row {
    const char* line;
    setting_line_result result;
    const char* name;
    const char* value;
    const char* command;  // the row found with LINE_OK
  } rows[] = {
      {"dir_prefix = /tmp/x/", LINE_OK, "dir_prefix", "/tmp/x/", "dirprefix"},
      {"  DirPrefix=/a  \r\n", LINE_OK, "DirPrefix", "/a", "dirprefix"},
      {"dir-prefix\t=\t/b", LINE_OK, "dir-prefix", "/b", "dirprefix"},
      {"robots = on # not a comment", LINE_OK, "robots", "on # not a comment", "robots"},
      {"robots =", LINE_OK, "robots", "", "robots"},
      {"header = A: b = c", LINE_OK, "header", "A: b = c", "header"},
      {"", LINE_EMPTY, "", "", nullptr},
      {"   \t \r\n", LINE_EMPTY, "", "", nullptr},
      {"# robots = off", LINE_EMPTY, "", "", nullptr},
      {"   #x", LINE_EMPTY, "", "", nullptr},
      {"robots on", LINE_SYNTAX, "", "", nullptr},
      {"robots", LINE_SYNTAX, "", "", nullptr},
      {"rob.ots = on", LINE_SYNTAX, "", "", nullptr},
      {"= on", LINE_UNKNOWN, "", "on", nullptr},
      {"nosuch = 1", LINE_UNKNOWN, "nosuch", "1", nullptr},
      {"egd_file = /dev/x", LINE_UNKNOWN, "egd_file", "/dev/x", nullptr},
      {"__ = 1", LINE_UNKNOWN, "__", "1", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string name = "";
    std::string value = "";
    // This number is no row and not the -1 of a failed search, so if it is still there afterwards,
    // index was not written. That is required for every result except LINE_OK.
    int index = -7;
    EXPECT_EQ(parse_setting_line(r.line, name, value, index), r.result);
    EXPECT_EQ(name, r.name);
    EXPECT_EQ(value, r.value);
    if (r.command)
      EXPECT_EQ(index, find_command(r.command));
    else
      EXPECT_EQ(index, -7);
  }
}

// The sample startup file shows commented-out lines; each must be a good
// line once uncommented, so the sample cannot drift from the table.
TEST_F(SettingsTest, SampleStartupFileLinesAreValid)
{
  std::ifstream in(DRAV_TEST_SOURCE_DIR "/../doc/sample.dravrc");
  ASSERT_TRUE(in);
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    // Only a "#" directly followed by a lowercase letter marks a disabled setting. Prose in the
    // sample must therefore have a blank or a capital after the "#", or it would be parsed as a
    // setting.
    if (line.size() < 2 || line[0] != '#' || !std::islower(static_cast<unsigned char>(line[1])))
      continue;
    SCOPED_TRACE(line);
    std::string name;
    std::string value;
    int index = -1;
    // ASSERT is needed here, since after a failed parse index would still be -1 and must not be
    // passed to command_name.
    ASSERT_EQ(parse_setting_line(line.substr(1), name, value, index), LINE_OK);
    std::string message;
    EXPECT_TRUE(apply(command_name(index), value, message)) << message;
    ++checked;
  }
  // Guards against passing without having tested anything, for example if the sample's comment
  // style changed and the filter above skipped its lines.
  EXPECT_GT(checked, 40);
}

// ---------------------------------------------------------------------------
// Startup files, run in a child as the entry runs them.

struct startup_fixture {
  // The directory must stay the first member: members are initialized in declaration order, and
  // the two paths below are built from it.
  temp_dir dir;
  std::string home = dir / "home";
  std::string system_file = dir / "system.rc";
  startup_fixture() { std::filesystem::create_directory(home); }
};

// Reads the startup files, then prints a few settings on standard output.
child_result run_startup(const startup_fixture& f, const test::env_list& env,
                         std::vector<std::string> extra_args = {})
{
  test::env_list full = {{"HOME", f.home.c_str()}, {"DRAVRC", nullptr}};
  // The caller's entries go last. DravrcNamesTheUserFile depends on its own DRAVRC entry taking
  // effect over the null one above.
  full.insert(full.end(), env.begin(), env.end());
  // A child is used because startup changes process-wide state and may ask the program to stop.
  // The parent's settings stay untouched, and the stop status becomes the child's exit status.
  return run_in_child(f.dir.path(), full, [&] {
    invoked_name = "drav";
    system_startup_file = f.system_file;
    // Returning before the printf is why the failing cases below expect empty standard output.
    if (stop_status stop = startup_init())
      return *stop;
    std::vector<std::string> args = {"drav"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    test::arg_vector argv(args);
    if (stop_status stop = scan_options(argv.argc(), argv.argv()))
      return *stop;
    // The header count shows how many header lines took effect, as that list grows with each one,
    // while tries shows only the last value. A "-" stands for a text setting that was never set.
    std::printf("tries=%d header=%zu dirprefix=%s logfile=%s\n", opt.tries, opt.header.size(),
                opt.dirprefix.value_or("-").c_str(), opt.logfile.value_or("-").c_str());
    return 0;
  });
}

TEST(StartupFiles, SystemThenUserThenOptions)
{
  startup_fixture f;
  write_file(f.system_file, "tries = 3\nheader = X-Sys: 1\nlogfile = ~/sys.log\n");
  write_file(f.home + "/.dravrc", "tries = 7\nheader = X-User: 1\ndir_prefix = ~/dl/\n");
  child_result r = run_startup(f, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The user's tries replaces the system's, whereas the header lines of both files add up to 2.
  // Tildes are expanded in both files.
  EXPECT_EQ(r.out, "tries=7 header=2 dirprefix=" + f.home + "/dl logfile=" + f.home + "/sys.log\n");

  // Options and --execute come last and are not tilde-expanded.
  r = run_startup(f, {}, {"-e", "tries = 9", "-o", "~/cmd.log", "--execute=dirprefix=~/e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tries=9 header=2 dirprefix=~/e logfile=~/cmd.log\n");
}

TEST(StartupFiles, DravrcNamesTheUserFile)
{
  startup_fixture f;
  // This file is there to be ignored: had it been read, the output could show tries=7 instead of
  // 11.
  write_file(f.home + "/.dravrc", "tries = 7\n");
  std::string rc = f.dir / "other.rc";
  write_file(rc, "tries = 11\n");
  child_result r = run_startup(f, {{"DRAVRC", rc.c_str()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tries=11 header=0 dirprefix=- logfile=-\n");

  std::string missing = f.dir / "missing.rc";
  // A DRAVRC naming a missing file stops the run with status 1; there is no falling back to the
  // .dravrc in the home directory, which still exists here.
  r = run_startup(f, {{"DRAVRC", missing.c_str()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "drav: DRAVRC points to " + missing + ", which doesn't exist.\n");
}

TEST(StartupFiles, SamePathIsReadOnceAfterTheWarning)
{
  startup_fixture f;
  // A header line is used because it is added to a list: reading the file twice would print
  // header=2, whereas a repeated "tries" would look the same. The warning alone does not make the
  // run fail.
  write_file(f.system_file, "header = X-Once: 1\n");
  child_result r = run_startup(f, {{"DRAVRC", f.system_file.c_str()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "drav: Warning: Both system and user dravrc point to `" + f.system_file + "'.\n");
  EXPECT_EQ(r.out, "tries=20 header=1 dirprefix=- logfile=-\n");
}

TEST(StartupFiles, ErrorsOfBothFilesThenStatusTwo)
{
  startup_fixture f;
  write_file(f.system_file, "tries = many\ntries = 4\n");
  write_file(f.home + "/.dravrc", "# user\n\nflag_of_nothing = 1\nheader\n");
  child_result r = run_startup(f, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "drav: tries: Invalid number `many'.\n"
                   "drav: Error in " +
                       f.system_file +
                       " at line 1.\n"
                       "drav: Unknown command `flag_of_nothing' in " +
                       f.home +
                       "/.dravrc at line 3.\n"
                       "drav: Syntax error in " +
                       f.home + "/.dravrc at line 4.\n");
}

}  // namespace
}  // namespace drav

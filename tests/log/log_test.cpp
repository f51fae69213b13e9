#include "log/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/test_files.h"
#include "driver/init.h"

namespace drav {
namespace {

using test::read_file;

// A private temporary directory that is also the current directory.
struct scratch_dir {
  test::temp_dir dir{"drav-log-test"};
  test::scoped_chdir cwd{dir.path()};
  scratch_dir() { EXPECT_TRUE(cwd.ok()); }
};

class Log : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_verbose_ = opt.verbose;
    saved_quiet_ = opt.quiet;
    saved_debug_ = opt.debug;
    opt.verbose = 1;
    opt.quiet = false;
    opt.debug = false;
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override
  {
    log_test_reset(nullptr, false);
    if (file_)
      std::fclose(file_);
    opt.verbose = saved_verbose_;
    opt.quiet = saved_quiet_;
    opt.debug = saved_debug_;
  }
  std::string written() { return test::read_stream(file_); }

  std::FILE* file_ = nullptr;
  int saved_verbose_ = 0;
  bool saved_quiet_ = false;
  bool saved_debug_ = false;
};

TEST_F(Log, LevelsAgainstVerboseQuietAndDebug)
{
  struct row {
    int verbose;
    bool quiet;
    bool debug;
    const char* shown;  // which of V N B A D came out
  };
  const row rows[] = {
      {1, false, false, "VNA"}, {0, false, false, "NBA"}, {0, true, false, "A"},
      {0, true, true, "AD"},    {1, false, true, "VNAD"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shown);
    opt.verbose = r.verbose;
    opt.quiet = r.quiet;
    opt.debug = r.debug;
    std::FILE* f = std::tmpfile();
    log_test_reset(f, false);
    log_puts(LOGL_VERBOSE, "V");
    log_printf(LOGL_NORMAL, "%s", "N");
    log_puts(LOGL_BRIEF, "B");
    log_puts(LOGL_ALWAYS, "A");
    log_puts(7, "");  // above the highest level: shown like LOGL_ALWAYS
    debug_printf("D");
    EXPECT_EQ(test::read_stream(f), r.shown);
    log_test_reset(nullptr, false);
    std::fclose(f);
  }
}

TEST_F(Log, CapturedPiecesFormLinesAndReplayInOrder)
{
  log_test_reset(file_, true);
  log_puts(LOGL_NORMAL, "Connecting to ");
  log_printf(LOGL_NORMAL, "%s:%d... ", "host", 80);
  log_puts(LOGL_NORMAL, "connected.\nSecond line\nunfinished");
  log_puts(LOGL_VERBOSE, "");
  const std::vector<std::string> want = {"Connecting to host:80... connected.\n", "Second line\n",
                                         "unfinished"};
  EXPECT_EQ(log_test_recent_lines(), want);
  EXPECT_EQ(written(), "Connecting to host:80... connected.\nSecond line\nunfinished");

  opt.verbose = 0;
  log_puts(LOGL_VERBOSE, "dropped, not captured\n");
  EXPECT_EQ(log_test_recent_lines(), want);
}

TEST_F(Log, LongLinesAreKeptWhole)
{
  log_test_reset(file_, true);
  const std::string exact(127, 'a');
  const std::string inline_max = std::string(128, 'b');
  const std::string long_line = std::string(300, 'c') + "\n";
  log_puts(LOGL_NORMAL, (exact + "\n").c_str());
  EXPECT_FALSE(log_test_newest_on_heap());
  log_puts(LOGL_NORMAL, inline_max.c_str());
  EXPECT_FALSE(log_test_newest_on_heap());  // 128 characters still fit inline
  log_puts(LOGL_NORMAL, "\n");
  EXPECT_TRUE(log_test_newest_on_heap());  // the newline made it 129
  log_puts(LOGL_NORMAL, long_line.c_str());
  EXPECT_TRUE(log_test_newest_on_heap());
  // A line that grows past the inline buffer through continuations.
  const std::string part(100, 'd');
  log_puts(LOGL_NORMAL, part.c_str());
  log_puts(LOGL_NORMAL, part.c_str());
  log_printf(LOGL_NORMAL, "%s|\n", part.c_str());
  const std::vector<std::string> want = {exact + "\n", inline_max + "\n", long_line,
                                         part + part + part + "|\n"};
  EXPECT_EQ(log_test_recent_lines(), want);
}

TEST_F(Log, RingKeepsTheLast24Lines)
{
  log_test_reset(file_, true);
  for (int i = 1; i <= 30; ++i)
    log_printf(LOGL_NORMAL, "line %d%s\n", i, i == 3 ? std::string(200, 'x').c_str() : "");
  std::vector<std::string> lines = log_test_recent_lines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front(), "line 7\n");
  EXPECT_EQ(lines.back(), "line 30\n");

  // With an unfinished line, it takes a slot of its own and comes last.
  log_puts(LOGL_NORMAL, "tail");
  lines = log_test_recent_lines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front(), "line 8\n");
  EXPECT_EQ(lines[22], "line 30\n");
  EXPECT_EQ(lines.back(), "tail");
}

TEST_F(Log, FormattingFirstTryIs128Bytes)
{
  log_test_reset(file_, true);
  const std::string s127(127, 'q');
  log_printf(LOGL_NORMAL, "%s", s127.c_str());
  EXPECT_EQ(log_test_last_format_buffer(), 128u);
  log_printf(LOGL_NORMAL, "%s", (s127 + "r").c_str());
  EXPECT_EQ(log_test_last_format_buffer(), 129u);
  const std::string big(5000, 'z');
  log_printf(LOGL_NORMAL, "<%s>\n", big.c_str());
  EXPECT_EQ(written(), s127 + s127 + "r<" + big + ">\n");
}

TEST_F(Log, AutoflushOffHoldsOutputUntilSwitchedOn)
{
  scratch_dir dir;
  std::FILE* f = std::fopen("out.log", "w");
  ASSERT_NE(f, nullptr);
  log_test_reset(f, false);
  log_set_autoflush(false);
  log_puts(LOGL_NORMAL, "dots");
  EXPECT_EQ(read_file("out.log"), "");
  log_set_autoflush(true);
  EXPECT_EQ(read_file("out.log"), "dots");
  log_puts(LOGL_NORMAL, "more");
  EXPECT_EQ(read_file("out.log"), "dotsmore");
  log_test_reset(nullptr, false);
  std::fclose(f);
}

TEST_F(Log, SignalMovesTheLogIntoANewFile)
{
  scratch_dir dir;
  {
    std::ofstream taken("drav-log");
  }
  std::FILE* f = std::tmpfile();
  log_test_reset(f, true);
  log_puts(LOGL_NORMAL, "first\n");
  log_puts(LOGL_NORMAL, "half ");
  log_note_signal("SIGHUP");
  testing::internal::CaptureStderr();
  log_puts(LOGL_NORMAL, "done\n");
  log_note_signal("SIGUSR1");  // after the move: no second file, no message
  log_puts(LOGL_NORMAL, "after\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\nSIGHUP received, redirecting output to `drav-log.1'.\n");
  log_test_reset(nullptr, false);
  std::fclose(f);
  EXPECT_EQ(read_file("drav-log.1"), "first\nhalf done\nafter\n");
  EXPECT_EQ(read_file("drav-log"), "");
  EXPECT_FALSE(::access("drav-log.2", F_OK) == 0);
}

TEST_F(Log, SignalDuringAPauseOfCaptureIsKept)
{
  // The bar gauge switches capture off around each redraw; a signal that
  // lands then must still move the log.
  scratch_dir dir;
  std::FILE* f = std::tmpfile();
  log_test_reset(f, true);
  log_puts(LOGL_NORMAL, "Saving to: `x'\n");
  bool previous = log_set_line_capture(false);
  log_note_signal("SIGUSR1");
  log_set_line_capture(previous);
  testing::internal::CaptureStderr();
  log_puts(LOGL_NORMAL, "saved\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nSIGUSR1 received, redirecting output to `drav-log'.\n");
  log_test_reset(nullptr, false);
  std::fclose(f);
  EXPECT_EQ(read_file("drav-log"), "Saving to: `x'\nsaved\n");
}

TEST_F(Log, SignalWithoutCaptureChangesNothing)
{
  scratch_dir dir;
  log_test_reset(file_, false);
  log_note_signal("SIGHUP");
  testing::internal::CaptureStderr();
  log_puts(LOGL_NORMAL, "still here\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(written(), "still here\n");
  EXPECT_NE(::access("drav-log", F_OK), 0);
}

TEST_F(Log, FailedRedirectDisablesLogging)
{
  scratch_dir dir;
  // A directory that no longer exists refuses every new file, even to root.
  ASSERT_EQ(::mkdir("gone", 0700), 0);
  ASSERT_EQ(::chdir("gone"), 0);
  ASSERT_EQ(::rmdir("../gone"), 0);
  log_test_reset(file_, true);
  log_note_signal("SIGUSR1");
  testing::internal::CaptureStderr();
  log_puts(LOGL_ALWAYS, "lost\n");
  debug_printf("lost too\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\nSIGUSR1 received.\ndrav-log: No such file or directory; disabling logging.\n");
  EXPECT_EQ(written(), "");
}

TEST_F(Log, ShutdownClosesAndSilences)
{
  std::FILE* f = std::tmpfile();
  log_test_reset(f, true);
  log_puts(LOGL_NORMAL, "x\n");
  log_shutdown();  // closes f
  EXPECT_TRUE(log_test_recent_lines().empty());
  testing::internal::CaptureStderr();
  log_puts(LOGL_ALWAYS, "after the end\n");
  log_printf(LOGL_ALWAYS, "%s", "after the end\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Escape, Table)
{
  struct row {
    const char* in;
    const char* octal;
    const char* hex;
  };
  const row rows[] = {
      {"plain text ~", "plain text ~", "plain text ~"},
      {"a\nb", "a\\012b", "a%0Ab"},
      {"\xff", "\\377", "%FF"},
      {"tab\there", "tab\\011here", "tab%09here"},
      {"\x7f\x01", "\\177\\001", "%7F%01"},
      {"", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.octal);
    EXPECT_STREQ(escape_unprintable(r.in), r.octal);
    EXPECT_STREQ(escape_unprintable_uri(r.in), r.hex);
  }
  const char* printable = "all printable";
  EXPECT_EQ(escape_unprintable(printable), printable);  // the very same string
}

TEST(Escape, ThreeResultsStayValid)
{
  const char* a = escape_unprintable("1\n");
  const char* b = escape_unprintable_uri("2\n");
  const char* c = escape_unprintable("3\n");
  EXPECT_STREQ(a, "1\\012");
  EXPECT_STREQ(b, "2%0A");
  EXPECT_STREQ(c, "3\\012");
  const char* d = escape_unprintable("4\n");
  EXPECT_EQ(d, a);  // the fourth call reuses the first buffer
}

}  // namespace
}  // namespace drav

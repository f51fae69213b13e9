#include "log/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A verbose log of the test's own, current on the test's thread.
class Log : public ::testing::Test {
protected:
  void SetUp() override
  {
    log_.set_levels({true, false, false});
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override
  {
    log_.reset_for_test(nullptr, false);
    if (file_)
      std::fclose(file_);
  }
  std::string written() { return test::read_stream(file_); }

  run_log log_;
  job_log job_{log_};
  log_scope scope_{job_};
  std::FILE* file_ = nullptr;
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
    log_.set_levels({r.verbose > 0, r.quiet, r.debug});
    std::FILE* f = std::tmpfile();
    log_.reset_for_test(f, false);
    log_puts(LOGL_VERBOSE, "V");
    log_printf(LOGL_NORMAL, "%s", "N");
    log_puts(LOGL_BRIEF, "B");
    log_puts(LOGL_ALWAYS, "A");
    log_puts(7, "");  // above the highest level: shown like LOGL_ALWAYS
    debug_printf("D");
    EXPECT_EQ(test::read_stream(f), r.shown);
    log_.reset_for_test(nullptr, false);
    std::fclose(f);
  }
}

TEST_F(Log, CapturedPiecesFormLinesAndReplayInOrder)
{
  log_.reset_for_test(file_, true);
  log_puts(LOGL_NORMAL, "Connecting to ");
  log_printf(LOGL_NORMAL, "%s:%d... ", "host", 80);
  log_puts(LOGL_NORMAL, "connected.\nSecond line\nunfinished");
  log_puts(LOGL_VERBOSE, "");
  const std::vector<std::string> want = {"Connecting to host:80... connected.\n", "Second line\n",
                                         "unfinished"};
  EXPECT_EQ(log_.recent_lines(), want);
  EXPECT_EQ(written(), "Connecting to host:80... connected.\nSecond line\nunfinished");

  log_.set_levels({false, false, false});
  log_puts(LOGL_VERBOSE, "dropped, not captured\n");
  EXPECT_EQ(log_.recent_lines(), want);
}

TEST_F(Log, LongLinesAreKeptWhole)
{
  log_.reset_for_test(file_, true);
  const std::string exact(127, 'a');
  const std::string inline_max = std::string(128, 'b');
  const std::string long_line = std::string(300, 'c') + "\n";
  log_puts(LOGL_NORMAL, (exact + "\n").c_str());
  EXPECT_FALSE(log_.newest_on_heap());
  log_puts(LOGL_NORMAL, inline_max.c_str());
  EXPECT_FALSE(log_.newest_on_heap());  // 128 characters still fit inline
  log_puts(LOGL_NORMAL, "\n");
  EXPECT_TRUE(log_.newest_on_heap());  // the newline made it 129
  log_puts(LOGL_NORMAL, long_line.c_str());
  EXPECT_TRUE(log_.newest_on_heap());
  // A line that grows past the inline buffer through continuations.
  const std::string part(100, 'd');
  log_puts(LOGL_NORMAL, part.c_str());
  log_puts(LOGL_NORMAL, part.c_str());
  log_printf(LOGL_NORMAL, "%s|\n", part.c_str());
  const std::vector<std::string> want = {exact + "\n", inline_max + "\n", long_line,
                                         part + part + part + "|\n"};
  EXPECT_EQ(log_.recent_lines(), want);
}

TEST_F(Log, RingKeepsTheLast24Lines)
{
  log_.reset_for_test(file_, true);
  for (int i = 1; i <= 30; ++i)
    log_printf(LOGL_NORMAL, "line %d%s\n", i, i == 3 ? std::string(200, 'x').c_str() : "");
  std::vector<std::string> lines = log_.recent_lines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front(), "line 7\n");
  EXPECT_EQ(lines.back(), "line 30\n");

  // With an unfinished line, it takes a slot of its own and comes last.
  log_puts(LOGL_NORMAL, "tail");
  lines = log_.recent_lines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front(), "line 8\n");
  EXPECT_EQ(lines[22], "line 30\n");
  EXPECT_EQ(lines.back(), "tail");
}

TEST_F(Log, FormattedLinesOfAnyLengthAreWrittenAndKeptWhole)
{
  log_.reset_for_test(file_, true);
  const std::string s127(127, 'q');
  log_printf(LOGL_NORMAL, "%s", s127.c_str());
  log_printf(LOGL_NORMAL, "%s\n", (s127 + "r").c_str());
  const std::string big(5000, 'z');
  log_printf(LOGL_NORMAL, "<%s>\n", big.c_str());
  EXPECT_EQ(written(), s127 + s127 + "r\n<" + big + ">\n");
  const std::vector<std::string> want = {s127 + s127 + "r\n", "<" + big + ">\n"};
  EXPECT_EQ(log_.recent_lines(), want);
}

TEST_F(Log, SignalMovesTheLogIntoANewFile)
{
  scratch_dir dir;
  {
    std::ofstream taken("drav-log");
  }
  std::FILE* f = std::tmpfile();
  log_.reset_for_test(f, true);
  log_puts(LOGL_NORMAL, "first\n");
  log_puts(LOGL_NORMAL, "half ");
  log_note_signal("SIGHUP");
  testing::internal::CaptureStderr();
  log_puts(LOGL_NORMAL, "done\n");
  log_note_signal("SIGUSR1");  // after the move: no second file, no message
  log_puts(LOGL_NORMAL, "after\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\nSIGHUP received, redirecting output to `drav-log.1'.\n");
  log_.reset_for_test(nullptr, false);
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
  log_.reset_for_test(f, true);
  log_puts(LOGL_NORMAL, "Saving to: `x'\n");
  bool previous = log_.set_line_capture(false);
  log_note_signal("SIGUSR1");
  log_.set_line_capture(previous);
  testing::internal::CaptureStderr();
  log_puts(LOGL_NORMAL, "saved\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\nSIGUSR1 received, redirecting output to `drav-log'.\n");
  log_.reset_for_test(nullptr, false);
  std::fclose(f);
  EXPECT_EQ(read_file("drav-log"), "Saving to: `x'\nsaved\n");
}

TEST_F(Log, SignalWithoutCaptureChangesNothing)
{
  scratch_dir dir;
  log_.reset_for_test(file_, false);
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
  log_.reset_for_test(file_, true);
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
  scratch_dir dir;
  ASSERT_TRUE(log_.open("run.log", false));
  log_.set_line_capture(true);
  log_puts(LOGL_NORMAL, "x\n");
  log_.shutdown();
  EXPECT_TRUE(log_.recent_lines().empty());
  EXPECT_EQ(read_file("run.log"), "x\n");
  testing::internal::CaptureStderr();
  log_puts(LOGL_ALWAYS, "after the end\n");
  log_printf(LOGL_ALWAYS, "%s", "after the end\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file("run.log"), "x\n");
}

TEST_F(Log, FileThatCannotBeOpenedIsReported)
{
  scratch_dir dir;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(log_.open("no/such/dir/run.log", true));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no/such/dir/run.log: No such file"),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Several jobs at once.

TEST_F(Log, OneJobWritesEachPieceAtOnceEvenInAGroup)
{
  log_.reset_for_test(file_, false);
  job_.begin_group();
  log_puts(LOGL_NORMAL, "Connecting... ");
  EXPECT_EQ(written(), "Connecting... ");
  job_.end_group();
}

TEST_F(Log, GroupedJobHoldsLinesUntilTheGroupEnds)
{
  log_.reset_for_test(file_, false);
  log_.set_jobs(2);
  // Outside a group a line waits only until it is complete.
  log_puts(LOGL_NORMAL, "half ");
  EXPECT_EQ(written(), "");
  log_puts(LOGL_NORMAL, "line\nnext ");
  EXPECT_EQ(written(), "half line\n");
  job_.begin_group();
  log_puts(LOGL_NORMAL, "piece\n");
  job_.begin_group();  // nested: only the outermost end writes
  log_puts(LOGL_VERBOSE, "inner\n");
  job_.end_group();
  EXPECT_EQ(written(), "half line\n");
  log_puts(LOGL_NORMAL, "last, unfinished");
  job_.end_group();
  EXPECT_EQ(written(), "half line\nnext piece\ninner\nlast, unfinished");
  // A long group is written at a line's end once it passes the bound.
  job_.begin_group();
  const std::string line = std::string(1000, 'x') + "\n";
  for (int i = 0; i < 70; ++i)
    log_puts(LOGL_NORMAL, line.c_str());
  log_puts(LOGL_NORMAL, "tail");
  std::string out = written();
  EXPECT_GT(out.size(), 60000u);
  EXPECT_EQ(out.back(), '\n');
  job_.end_group();
  EXPECT_EQ(written().substr(written().size() - 4), "tail");
}

TEST_F(Log, HeldLinesAreWrittenWhenTheJobEnds)
{
  log_.reset_for_test(file_, false);
  log_.set_jobs(4);
  {
    job_log other(log_);
    log_scope scope(other);
    other.begin_group();
    log_puts(LOGL_NORMAL, "before the end\n");
  }
  EXPECT_EQ(written(), "before the end\n");
  // A program about to end writes what the job holds, and then each piece.
  job_.begin_group();
  log_puts(LOGL_NORMAL, "held ");
  log_prepare_exit();
  log_puts(LOGL_ALWAYS, "memory exhausted\n");
  EXPECT_EQ(written(), "before the end\nheld memory exhausted\n");
}

// Jobs on their own threads write retrievals of several lines in pieces;
// every retrieval's lines must come out together and in order.
TEST_F(Log, GroupsOfConcurrentJobsNeverInterleave)
{
  log_.reset_for_test(file_, true);
  log_.set_jobs(8);
  constexpr int jobs = 8, groups = 40, lines = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t)
    threads.emplace_back([this, t] {
      job_log mine(log_);
      log_scope scope(mine);
      for (int g = 0; g < groups; ++g) {
        mine.begin_group();
        for (int l = 0; l < lines; ++l) {
          log_printf(LOGL_NORMAL, "job %d ", t);
          log_printf(LOGL_VERBOSE, "group %d ", g);
          log_puts(LOGL_NORMAL, "line ");
          log_printf(LOGL_NORMAL, "%d\n", l);
        }
        mine.end_group();
      }
    });
  for (std::thread& th : threads)
    th.join();
  std::istringstream in(written());
  std::string text;
  std::vector<int> next_group(jobs, 0);
  int count = 0;
  while (std::getline(in, text)) {
    int t = -1, g = -1, l = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "job %d group %d line %d", &t, &g, &l), 3) << text;
    ASSERT_EQ(l, count % lines) << "a group was cut by another: " << text;
    if (l == 0) {
      ASSERT_EQ(g, next_group[static_cast<std::size_t>(t)]) << text;
      ++next_group[static_cast<std::size_t>(t)];
    }
    ++count;
  }
  EXPECT_EQ(count, jobs * groups * lines);
  // The memory of recent lines holds whole lines too.
  for (const std::string& recent : log_.recent_lines())
    EXPECT_EQ(recent.rfind("job ", 0), 0u) << recent;
}

// A signal ends the run while jobs hold groups: each job's held lines come
// out whole, a group cut mid-line still ends its line, and nothing after.
TEST_F(Log, SignalWritesEveryHeldGroupWholeAndThenNothing)
{
  log_.reset_for_test(file_, false);
  log_.set_jobs(4);
  job_log a(log_);
  job_log b(log_);
  {
    log_scope scope(a);
    a.begin_group();
    log_puts(LOGL_NORMAL, "a1\na2 cut");
  }
  {
    log_scope scope(b);
    b.begin_group();
    log_puts(LOGL_NORMAL, "b1\n");
  }
  job_.begin_group();
  log_puts(LOGL_NORMAL, "main ");
  EXPECT_EQ(written(), "");
  log_.write_held_and_stop();
  EXPECT_EQ(written(), "main \na1\na2 cut\nb1\n");
  log_puts(LOGL_ALWAYS, "late\n");
  job_.end_group();
  EXPECT_EQ(written(), "main \na1\na2 cut\nb1\n");
}

// The same while the jobs keep writing on their own threads: whatever a
// group had by then comes out in one piece, from its first line on.
TEST_F(Log, SignalAmidConcurrentGroupsCutsNone)
{
  log_.reset_for_test(file_, false);
  log_.set_jobs(4);
  constexpr int jobs = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t)
    threads.emplace_back([&, t] {
      job_log mine(log_);
      log_scope scope(mine);
      ++started;
      for (int g = 0; !stop; ++g) {
        mine.begin_group();
        for (int l = 0; l < 5 && !stop; ++l)
          log_printf(LOGL_NORMAL, "job %d group %d line %d\n", t, g, l);
        mine.end_group();
      }
    });
  while (started < jobs)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  log_.write_held_and_stop();
  stop = true;
  for (std::thread& th : threads)
    th.join();
  std::istringstream in(written());
  std::string text;
  int last_t = -1, last_g = -1, last_l = -1;
  std::vector<int> next_group(jobs, 0);
  while (std::getline(in, text)) {
    int t = -1, g = -1, l = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "job %d group %d line %d", &t, &g, &l), 3) << text;
    if (t == last_t && g == last_g) {
      ASSERT_EQ(l, last_l + 1) << text;
    } else {
      ASSERT_EQ(l, 0) << "a group was cut: " << text;
      ASSERT_EQ(g, next_group[static_cast<std::size_t>(t)]) << text;
      ++next_group[static_cast<std::size_t>(t)];
    }
    last_t = t;
    last_g = g;
    last_l = l;
  }
}

TEST(Escape, Table)
{
  using namespace std::string_view_literals;
  struct row {
    std::string_view in;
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
      {"nul\0inside"sv, "nul\\000inside", "nul%00inside"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.octal);
    EXPECT_EQ(escape_unprintable(r.in), r.octal);
    EXPECT_EQ(escape_unprintable_uri(r.in), r.hex);
  }
}

TEST(Escape, ResultsAreIndependentValues)
{
  // Each result is a value of its own: many in one message stay valid.
  std::vector<std::string> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(escape_unprintable(std::to_string(i) + "\n"));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(results[static_cast<std::size_t>(i)], std::to_string(i) + "\\012");
}

}  // namespace
}  // namespace drav

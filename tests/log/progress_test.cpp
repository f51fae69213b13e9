#include "log/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "driver/init.h"
#include "log/log.h"

namespace drav {
namespace {

// Every gauge test runs verbose with the default dot geometry and captures
// standard error, where the log goes when no log file is open. Under the
// capture standard error is not a terminal, so the bar needs "bar:force".
class GaugeTest : public test::log_capture_test {
protected:
  void SetUp() override
  {
    log_capture_test::SetUp();
    opt.dotstyle.reset();
    opt.dotbytes = 1024;
    opt.dotspacing = 10;
    opt.dotsinline = 50;
  }
};

struct step {
  std::int64_t bytes;
  double elapsed;
};

void run_gauge(std::int64_t initial, std::int64_t total, const std::vector<step>& steps,
               double end_elapsed)
{
  gauge_ptr g = gauge_start(initial, total);
  for (const step& s : steps)
    gauge_advance(*g, s.bytes, s.elapsed);
  gauge_end(std::move(g), end_elapsed);
}

TEST(ShortDuration, CompactAndSpaced)
{
  struct row {
    int seconds;
    bool compact;
    const char* text;
  };
  const row rows[] = {
      {0, true, "0s"},        {59, true, "59s"},       {99, false, "99s"},
      {100, true, "1m40s"},   {100, false, "1m 40s"},  {5999, true, "99m59s"},
      {7200, true, "2h0m"},   {90000, true, "25h0m"},  {172799, false, "47h 59m"},
      {200000, true, "2d7h"}, {8640000, true, "100d"}, {8639999, false, "99d 23h"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(short_duration(r.seconds, r.compact), r.text);
  }
}

TEST(GaugeSpec, NamePartSelectsByPrefix)
{
  struct row {
    const char* setting;
    bool valid;
  };
  const row rows[] = {
      {"", true},      {"d", true},  {"dot", true},       {"dot:mega", true},    {"dot:", true},
      {"b", true},     {"ba", true}, {"bar:force", true}, {":force", true},      {"dots", false},
      {"bar2", false}, {"x", false}, {"Bar", false},      {"bart:force", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.setting);
    EXPECT_EQ(gauge_spec_valid(r.setting), r.valid);
  }
  EXPECT_FALSE(gauge_spec_valid(nullptr));
}

TEST_F(GaugeTest, SelectingStylesAndFallingBackToDots)
{
  struct row {
    const char* setting;
    bool interactive;
  };
  // Standard error is not a terminal here: an unforced bar becomes dots.
  const row rows[] = {
      {"dot", false},    {"bar", false},       {nullptr, false}, {"bar:force", true},
      {"b:force", true}, {"bar:other", false}, {"", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.setting ? r.setting : "(null)");
    gauge_select(log(), r.setting, opt);
    EXPECT_EQ(gauge_is_interactive(), r.interactive);
  }
}

TEST_F(GaugeTest, DotStylesSetTheGeometry)
{
  struct row {
    const char* setting;
    std::int64_t bytes;
    int spacing;
    int in_line;
  };
  const row rows[] = {
      {"dot:binary", 8192, 16, 48},  {"dot:MEGA", 65536, 8, 48},     {"dot:giga", 1048576, 8, 32},
      {"dot:default", 1024, 10, 50}, {"dot:nonsense", 1024, 10, 50},  // unchanged, with a message
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.setting);
    gauge_select(log(), r.setting, opt);
    gauge_dots g = gauge_dot_geometry(log());
    EXPECT_EQ(g.bytes, r.bytes);
    EXPECT_EQ(g.spacing, r.spacing);
    EXPECT_EQ(g.in_line, r.in_line);
    EXPECT_EQ(opt.dotbytes, 1024);  // the settings stay as they were
  }
  opt.dotstyle = "mega";
  gauge_select(log(), "dot", opt);
  EXPECT_EQ(gauge_dot_geometry(log()).bytes, 65536);
  EXPECT_NE(output().find("Invalid dot style specification `nonsense'; leaving unchanged.\n"),
            std::string::npos);
}

TEST_F(GaugeTest, DotLinesOfEachStyle)
{
  struct row {
    const char* style;
    std::int64_t total;
    std::vector<step> steps;
    double end;
    const char* expected;
  };
  const std::int64_t mib = 1048576;
  const row rows[] = {
      {"default",
       153600,
       {{51200, 1.0}, {30000, 2.0}},
       2.0,
       "\n     0K .......... .......... .......... .......... .......... 33% 50.0K 2s"
       "\n    50K .......... .......... .........                        52% 29.3K=2.0s\n\n"},
      {"binary",
       2 * 393216,
       {{393216, 2.0}},
       2.0,
       "\n     0K ................ ................ ................ 50%  192K 2s"
       "\n   384K                                                    50% 0.00 =2.0s\n\n"},
      {"mega",
       0,
       {{3 * mib, 1.0}, {65536 + 10, 1.5}},
       1.5,
       "\n     0K ........ ........ ........ ........ ........ ........ 3.00M"
       "\n  3072K .                                                      128K=1.5s\n\n"},
      {"giga",
       64 * mib,
       {{32 * mib, 4.0}, {32 * mib, 8.0}},
       12.0,
       "\n     0K ........ ........ ........ ........ 50% 8.00M 4s"
       "\n 32768K ........ ........ ........ ........100% 8.00M 0s"
       "\n 65536K                                    100% 0.00 =12s\n\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.style);
    gauge_select(log(), (std::string("dot:") + r.style).c_str(), opt);
    output();
    run_gauge(0, r.total, r.steps, r.end);
    EXPECT_EQ(output(), r.expected);
  }
}

TEST_F(GaugeTest, DotsResumeWithSkippedLinesAndCommas)
{
  gauge_select(log(), "dot:default", opt);
  // 120 KiB present: two whole lines are skipped, twenty commas stand for the
  // rest, and the first line's rate counts only the new 30 KiB.
  run_gauge(122880, 204800, {{30720, 1.0}}, 12.4);
  EXPECT_EQ(output(),
            "\n        [ skipping 100K ]"
            "\n   100K ,,,,,,,,,, ,,,,,,,,,, .......... .......... .......... 75% 30.0K 2s"
            "\n   150K                                                        75% 0.00 =12s\n\n");
}

TEST_F(GaugeTest, DotsWithAPartialResumeLineAndMoreThanAnnounced)
{
  gauge_select(log(), "dot:default", opt);
  // 2.5 KiB present: no skipping line, two commas and half a dot carried
  // over; the server then sends more than the 4 KiB it announced.
  run_gauge(2560, 4096, {{4096, 0.5}}, 0.5);
  EXPECT_EQ(output(),
            "\n     0K ,,....                                                162% 8.00K=0.5s\n\n");
}

// Nobody chose a gauge and the log is no terminal: the dots follow the size.
TEST_F(GaugeTest, UnchosenDotsFollowTheLength)
{
  const std::int64_t mib = 1048576;
  opt.progress.reset();
  gauge_select(log(), nullptr, opt);
  ASSERT_FALSE(gauge_is_interactive());
  struct row {
    std::int64_t initial, total;
    const char* starts;  // the output's beginning
  } rows[] = {
      {0, 2 * mib, "\n     0K .......... "},
      {0, 2 * mib + 1, "\n     0K ........ ........ "},
      {0, 64 * mib + 1, "\n     0K .                                    1% "},
      // A resume of unknown length picks by what is there already.
      {3 * mib + 65536, 0, "\n        [ skipping 3072K ]\n  3072K ,....... ........ ."},
      {40 * 1024, 0, "\n     0K ,,,,,,,,,, ,,,,,,,,,, ,,,,,,,,,, ,,,,,,,,,, "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.total);
    output();
    run_gauge(r.initial, r.total, {{mib, 1.0}}, 1.0);
    std::string out = output();
    EXPECT_EQ(out.rfind(r.starts, 0), 0U) << out.substr(0, 200);
  }
  EXPECT_EQ(opt.dotbytes, 1024);  // the settings stay as they were
  opt.progress = "dot";
  gauge_select(log(), nullptr, opt);
  output();
  run_gauge(0, 200 * mib, {{1024, 1.0}}, 1.0);
  EXPECT_EQ(output().rfind("\n     0K .          ", 0), 0U);
  opt.progress.reset();
}

TEST_F(GaugeTest, ZeroDotGeometryStillFinishes)
{
  opt.dotbytes = 0;
  opt.dotspacing = 0;
  opt.dotsinline = 0;
  gauge_select(log(), "dot", opt);
  run_gauge(0, 0, {{3, 1.0}}, 1.0);
  std::string out = output();
  EXPECT_EQ(out, "\n     0K . 1.00 \n     0K . 20.0 \n     0K . 20.0 \n     0K   0.00 =1.0s\n\n");
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

// The last image drawn (after the last "\r") and the number of redraws.
struct bar_output {
  std::string last;
  int redraws = 0;
};

bar_output split_bar(const std::string& out)
{
  bar_output r;
  std::size_t cr = out.rfind('\r');
  for (char c : out)
    r.redraws += c == '\r';
  if (cr != std::string::npos)
    r.last = out.substr(cr + 1, out.find('\n', cr) - cr - 1);
  return r;
}

TEST_F(GaugeTest, BarWithKnownTotal)
{
  gauge_select(log(), "bar:force", opt);
  ASSERT_TRUE(gauge_is_interactive());
  // Without a terminal the width is 80: 79 usable columns, a 40-cell bar.
  gauge_ptr g = gauge_start(0, 1000);
  gauge_advance(*g, 250, 0.5);
  gauge_advance(*g, 250, 1.0);
  gauge_advance(*g, 250, 4.0);
  std::string mid = split_bar(output()).last;
  EXPECT_EQ(mid.size(), 79u);
  EXPECT_EQ(mid.substr(0, 46), "75% [=============================>          ]");
  EXPECT_EQ(mid.substr(46, 12), " 750        ");
  EXPECT_NE(mid.find("  eta 1s"), std::string::npos) << mid;

  gauge_advance(*g, 250, 5.0);
  gauge_end(std::move(g), 5.0);
  std::string out = output();
  std::string last = split_bar(out).last;
  EXPECT_EQ(last.substr(0, 46), "100%[=======================================>]");
  EXPECT_NE(last.find("   in 5.0s"), std::string::npos) << last;
  EXPECT_EQ(last.size(), 79u);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST_F(GaugeTest, BarRedrawsAtMostFiveTimesASecond)
{
  gauge_select(log(), "bar:force", opt);
  gauge_ptr g = gauge_start(0, 100000);
  for (int i = 1; i <= 100; ++i)
    gauge_advance(*g, 100, i * 0.01);  // one second in hundredths
  gauge_end(std::move(g), 1.0);
  // The start, at most five redraws in that second, and the end.
  int redraws = split_bar(output()).redraws;
  EXPECT_GE(redraws, 5);
  EXPECT_LE(redraws, 7);
}

TEST_F(GaugeTest, BarWithoutTotalShowsAMovingMarker)
{
  gauge_select(log(), "bar:force", opt);
  gauge_ptr g = gauge_start(0, 0);
  std::vector<std::string> images;
  for (int i = 1; i <= 3; ++i) {
    gauge_advance(*g, 1000, i * 0.3);
    images.push_back(split_bar(output()).last);
  }
  gauge_end(std::move(g), 1.0);
  for (const std::string& img : images) {
    SCOPED_TRACE(img);
    EXPECT_EQ(img.substr(0, 5), "    [");
    EXPECT_EQ(img.find('%'), std::string::npos);
    EXPECT_EQ(img.find("eta"), std::string::npos);
    EXPECT_NE(img.find("<=>"), std::string::npos);
    // No blank estimate field: the rate is followed by the padding only.
    EXPECT_EQ(img.size(), 79u);
  }
  EXPECT_NE(images[0].find("<=>"), images[2].find("<=>"));
}

TEST_F(GaugeTest, BarTotalGrowsWhenTheServerSendsMore)
{
  gauge_select(log(), "bar:force", opt);
  gauge_ptr g = gauge_start(0, 1000);
  gauge_advance(*g, 1500, 0.5);
  std::string last = split_bar(output()).last;
  EXPECT_EQ(last.substr(0, 46), "100%[=======================================>]");
  gauge_end(std::move(g), 0.6);
}

TEST_F(GaugeTest, BarResumedShowsPlusesForPresentBytes)
{
  gauge_select(log(), "bar:force", opt);
  gauge_ptr g = gauge_start(500, 1000);
  gauge_advance(*g, 250, 0.5);
  std::string last = split_bar(output()).last;
  EXPECT_EQ(last.substr(0, 46), "75% [++++++++++++++++++++=========>          ]");
  gauge_end(std::move(g), 0.6);
}

TEST_F(GaugeTest, BarRateAfterAStall)
{
  gauge_select(log(), "bar:force", opt);
  gauge_ptr g = gauge_start(0, 0);
  gauge_advance(*g, 10240, 1.0);
  gauge_advance(*g, 0, 6.5);  // nothing for 5.5 seconds
  EXPECT_NE(split_bar(output()).last.find(" --.-K/s"), std::string::npos);
  // The first sample after the stall counts as one second: 2 KiB/s.
  gauge_advance(*g, 2048, 8.0);
  EXPECT_NE(split_bar(output()).last.find(" 2.00K/s"), std::string::npos);
  gauge_end(std::move(g), 8.0);
}

TEST_F(GaugeTest, RedirectSwitchesTheNextGaugeToDots)
{
  // A forced bar survives a redirection.
  gauge_select(log(), "bar:force", opt);
  gauge_note_redirect();
  gauge_end(gauge_start(0, 10), 0.1);
  EXPECT_TRUE(gauge_is_interactive());
  output();

  // An unforced bar needs a terminal on standard error: lend it a pty.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int saved_stderr = dup(STDERR_FILENO);
  dup2(slave, STDERR_FILENO);
  gauge_select(log(), "bar", opt);
  bool bar_on_terminal = gauge_is_interactive();
  gauge_ptr running = gauge_start(0, 10);
  gauge_note_redirect();
  gauge_advance(*running, 5, 0.5);  // the running bar is not affected
  gauge_end(std::move(running), 0.6);
  bool still_bar = gauge_is_interactive();
  gauge_end(gauge_start(0, 10), 0.1);
  bool after = gauge_is_interactive();
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(slave);
  close(master);
  EXPECT_TRUE(bar_on_terminal);
  EXPECT_TRUE(still_bar);
  EXPECT_FALSE(after);
}

// With several jobs a transfer draws no bar or dots of its own: it counts
// in one status line, which every other write erases and draws again.
TEST_F(GaugeTest, SeveralJobsShareOneSummaryLine)
{
  log().reset_for_test(nullptr, true);  // as on a terminal
  log().set_jobs(2);
  gauge_select(log(), "bar:force", opt);
  EXPECT_FALSE(gauge_is_interactive());
  output();
  gauge_ptr a = gauge_start(0, 4096);
  gauge_ptr b = gauge_start(0, 0);
  gauge_advance(*a, 4096, 0.5);
  gauge_advance(*b, 1000, 0.5);
  gauge_end(std::move(a), 0.5);
  std::string during = output();
  EXPECT_EQ(during.find('['), std::string::npos) << during;   // no bar
  EXPECT_EQ(during.find('\n'), std::string::npos) << during;  // no dot lines
  EXPECT_NE(during.find("\r2 active, 0 done, 0"), std::string::npos) << during;
  EXPECT_NE(during.find("\r1 active, 1 done, "), std::string::npos) << during;

  log_puts(LOGL_NORMAL, "'a' saved\n");
  std::string line = output();
  // Erased with blanks, the line written, the status drawn again below it.
  const std::string status = during.substr(during.rfind('\r') + 1);
  EXPECT_EQ(line, "\r" + std::string(status.size(), ' ') + "\r'a' saved\n\r" + status);
  gauge_end(std::move(b), 1.0);
  EXPECT_NE(output().find("\r0 active, 2 done, "), std::string::npos);
  log().shutdown();
  std::string end = output();
  EXPECT_EQ(end.find_first_not_of("\r "), std::string::npos) << end;  // erased at the end
}

}  // namespace
}  // namespace drav

/*
 * Tests the broken-link report of a spider run. Visits are noted with the page that linked to
 * them, some URLs are marked broken, and write() then logs the list and passes a status to the
 * run's outcome. The log goes to a temporary stream that the tests read back.
 */
#include "retrieve/spider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/test_files.h"
#include "log/log.h"

namespace drav {
namespace {

TEST(Robots, RobotsFileUrl)
{
  // Only the path /robots.txt at the root counts, on either port; a deeper directory or a query
  // rules the URL out.
  EXPECT_TRUE(is_robots_file_url("http://h/robots.txt"));
  EXPECT_TRUE(is_robots_file_url("http://h:81/robots.txt"));
  EXPECT_FALSE(is_robots_file_url("http://h/d/robots.txt"));
  EXPECT_FALSE(is_robots_file_url("http://h/robots.txt?x"));
  EXPECT_FALSE(is_robots_file_url("http://h/"));
}

class SpiderReport : public ::testing::Test {
protected:
  void SetUp() override
  {
    log_ = std::tmpfile();
    // The stream has to be open before the log can be directed to it, hence the optional filled in
    // here.
    logging_.emplace(log_levels{}, log_);
  }
  void TearDown() override
  {
    // The capture ends before its stream is closed, so nothing can log to a closed file.
    logging_.reset();
    std::fclose(log_);
  }
  std::string logged() { return test::read_stream(log_); }
  std::FILE* log_ = nullptr;
  std::optional<test::scoped_log> logging_;
  spider_report report_;
};

TEST_F(SpiderReport, BrokenLinksWithTheirReferrersOnce)
{
  run_outcome outcome;
  report_.write(outcome);
  EXPECT_EQ(outcome.status, EXIT_SUCCESS_ALL);
  EXPECT_NE(logged().find("Found no broken links."), std::string::npos);

  report_.note_visit("http://s/gone", "http://s/a");
  report_.note_visit("http://s/gone", "http://s/b");
  report_.note_visit("http://s/gone", "http://s/a");  // the same page again
  report_.note_visit("http://s/robots.txt", "http://s/a");
  report_.note_broken("http://s/gone");
  // Although marked broken, robots.txt is left out, so the report below counts one link rather
  // than two.
  report_.note_broken("http://s/robots.txt");  // the crawl's own fetch
  report_.write(outcome);
  EXPECT_EQ(outcome.status, EXIT_SERVER_ERROR);
  const std::string text = logged();
  EXPECT_NE(text.find("Found 1 broken link.\n\nhttp://s/gone referred by:\n"
                      "    http://s/a\n    http://s/b\n\n"),
            std::string::npos)
      << text;
}

TEST(SpiderReportThreads, VisitsFromManyJobsAreAllKept)
{
  spider_report report;
  constexpr int jobs = 8;
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&, j] {
      for (int i = 0; i < 300; ++i) {
        const std::string url = "http://s/p" + std::to_string(i);
        report.note_visit(url, ("http://s/from" + std::to_string(j)).c_str());
        // This marks 100 of the 300 URLs, each by all eight jobs. A URL may be marked before
        // another job notes its visit, and that referrer must still be listed.
        if (i % 3 == 0)
          report.note_broken(url);
      }
    });
  for (std::thread& t : threads)
    t.join();
  std::FILE* log = std::tmpfile();
  run_outcome outcome;
  {
    test::scoped_log logging(log_levels{}, log);
    report.write(outcome);
  }
  const std::string text = test::read_stream(log);
  std::fclose(log);
  EXPECT_NE(text.find("Found 100 broken links."), std::string::npos);
  // Every broken page lists each of the jobs' referrers once.
  std::size_t referrers = 0;
  for (std::size_t at = text.find("    http://s/from"); at != std::string::npos;
       at = text.find("    http://s/from", at + 1))
    ++referrers;
  // 100 pages with 8 referrers each make 800; a lost or repeated entry would change the count.
  EXPECT_EQ(referrers, static_cast<std::size_t>(100 * jobs));
}

}  // namespace
}  // namespace drav

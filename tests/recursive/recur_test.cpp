/*
 * Checks the crawler at three levels. Single decisions are tested by handing one link, its parent,
 * the start URL and a depth to the function that accepts or refuses it, under varying options. The
 * blacklist and the queue are tested on their own. Whole crawls then run against a small site on
 * the local machine, and the tests compare the requested paths, the files written and what the run
 * recorded. The same options object serves a fixture's run from start to end, so changes made to
 * it before a call take effect in that call.
 */
#include "recursive/recur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/http_site.h"
#include "common/loopback_peer.h"
#include "common/run_log_file.h"
#include "common/test_files.h"
#include "log/log.h"
#include "recursive/html-url.h"
#include "recursive/res.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "url/url.h"

namespace drav {
namespace {

class ChildDecision : public ::testing::Test {
protected:
  // Robots are off so that a decision depends only on the options under test and not on any site's
  // rules.
  void SetUp() override { set_.robots = false; }
  options set_;
};

// The defaults describe an ordinary relative link, so {} in a row means just that, {false} a link
// that is not relative, and {true, true} an inline one.
struct link_flags {
  bool relative = true;
  bool is_inline = false;
};

// Builds the link and the parsed parent and start URLs a decision needs. A fresh run is used
// unless the caller passes one, which is needed when the decision depends on state such as robots
// rules stored beforehand.
bool decide(const options& set, const char* link_url, link_flags flags, const char* parent_url,
            const char* start_url, int depth, crawl_blacklist& bl, run_context* in = nullptr)
{
  urlpos link;
  link.url = url_from_text(link_url);
  link.is_relative = flags.relative;
  link.is_inline = flags.is_inline;
  url_ptr parent = url_from_text(parent_url);
  url_ptr start = url_from_text(start_url);
  run_context fresh(set);
  return download_child_p(in ? *in : fresh, link, *parent, depth, *start, bl);
}

TEST_F(ChildDecision, RulesInOrder)
{
  struct row {
    const char* what;
    // Applied to newly made options, so a row states only what differs from the defaults.
    std::function<void(options&)> settings;
    const char* link;
    link_flags flags;
    int depth;
    bool expected;
  };
  // Parent and start share the directory /a/b/, so under noparent a link to /a/x lies above it and
  // /a/b/c/x below.
  const char* parent = "http://h/a/b/page.html";
  const char* start = "http://h/a/b/";
  // noparent compares directories only on the start's own host and port, so another port passes,
  // as does an inline requisite above the start. The accept list is waived for an HTML page that
  // can still lead further: at depth 3 under the default limit x.html passes although only png is
  // accepted, while at depth 0 with reclevel 1 it is the last level and is refused. Asking for
  // requisites lifts the check there too. A URL ending in a directory has no file name to test and
  // passes.
  const row rows[] = {
      {"same host", [](options&) {}, "http://h/a/b/x.html", {}, 0, true},
      {"ftp refused", [](options&) {}, "ftp://h/a/b/f", {}, 0, false},
      {"ftp followed", [](options& s) { s.followftp = true; }, "ftp://h/a/b/f", {}, 0, true},
      {"relative only, not relative",
       [](options& s) { s.relativeonly = true; },
       "http://h/a/b/x",
       {false},
       0,
       false},
      {"relative only, relative",
       [](options& s) { s.relativeonly = true; },
       "http://h/a/b/x",
       {true},
       0,
       true},
      {"relative only never refuses ftp",
       [](options& s) {
         s.relativeonly = true;
         s.followftp = true;
       },
       "ftp://h/a/b/f",
       {false},
       0,
       true},
      {"domain not accepted",
       [](options& s) { s.domains = {"other.org"}; },
       "http://h/a/b/x",
       {},
       0,
       false},
      {"no parent, above", [](options& s) { s.noparent = true; }, "http://h/a/x", {}, 0, false},
      {"no parent, below", [](options& s) { s.noparent = true; }, "http://h/a/b/c/x", {}, 0, true},
      {"no parent, other host",
       [](options& s) {
         s.noparent = true;
         s.spanhosts = true;
       },
       "http://g/x",
       {},
       0,
       true},
      {"no parent, other port",
       [](options& s) { s.noparent = true; },
       "http://h:81/x",
       {},
       0,
       true},
      {"no parent, requisite",
       [](options& s) {
         s.noparent = true;
         s.pagerequisites = true;
       },
       "http://h/img/x.png",
       {true, true},
       0,
       true},
      {"excluded directory",
       [](options& s) { s.excludedirectories = {"/a/b"}; },
       "http://h/a/b/x",
       {},
       0,
       false},
      {"included directory",
       [](options& s) { s.includedirectories = {"/a"}; },
       "http://h/a/b/x",
       {},
       0,
       true},
      {"rejected name", [](options& s) { s.accept = {"png"}; }, "http://h/a/b/x.jpg", {}, 0, false},
      {"accepted name", [](options& s) { s.accept = {"png"}; }, "http://h/a/b/x.png", {}, 0, true},
      {"html waived below the limit",
       [](options& s) { s.accept = {"png"}; },
       "http://h/a/b/x.html",
       {},
       3,
       true},
      {"html checked at the last level",
       [](options& s) {
         s.accept = {"png"};
         s.reclevel = 1;
       },
       "http://h/a/b/x.html",
       {},
       0,
       false},
      {"html waived with requisites",
       [](options& s) {
         s.accept = {"png"};
         s.reclevel = 1;
         s.pagerequisites = true;
       },
       "http://h/a/b/x.shtml",
       {},
       0,
       true},
      {"directory without a file name",
       [](options& s) { s.accept = {"png"}; },
       "http://h/a/b/c/",
       {},
       0,
       true},
      {"other host", [](options&) {}, "http://g/a/b/x", {}, 0, false},
      {"other host spanned", [](options& s) { s.spanhosts = true; }, "http://g/a/b/x", {}, 0, true},
      {"host case ignored", [](options&) {}, "http://H/a/b/x", {}, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Options are replaced for each row so that nothing carries over from the one before. This
    // also undoes SetUp, so robots must be switched off again.
    set_ = options();
    set_.robots = false;
    r.settings(set_);
    // The blacklist is built on this pool and so is declared after it; being destroyed in reverse
    // order, it never outlives the pool.
    url_pool urls;
    crawl_blacklist bl(urls);
    EXPECT_EQ(decide(set_, r.link, r.flags, parent, start, r.depth, bl), r.expected);
  }
}

// Both start URLs lie in the root directory, with or without a file name, and no path on the host
// is above that.
TEST_F(ChildDecision, NoParentFromTheRootAdmitsEveryDirectory)
{
  set_.noparent = true;
  url_pool urls;
  crawl_blacklist bl(urls);
  EXPECT_TRUE(decide(set_, "http://h/x/y/z", {}, "http://h/", "http://h/", 0, bl));
  EXPECT_TRUE(decide(set_, "http://h/top", {}, "http://h/", "http://h/index.html", 0, bl));
}

TEST_F(ChildDecision, BlacklistAndRobots)
{
  url_pool urls;
  crawl_blacklist bl(urls);
  // The call returns a pointer to the stored text. Comparing the pointers shows that adding the
  // same URL twice keeps one entry, not two equal copies.
  const char* stored = blacklist_add(bl, "http://h/x");
  EXPECT_EQ(blacklist_add(bl, "http://h/x"), stored);
  EXPECT_FALSE(decide(set_, "http://h/x", {}, "http://h/", "http://h/", 0, bl));
  EXPECT_TRUE(decide(set_, "http://h/y", {}, "http://h/", "http://h/", 0, bl));

  set_.robots = true;
  run_context run(set_);
  // The rules are stored under host and port beforehand, so they are found in this run. That is
  // why the run is passed to decide() instead of letting it make a fresh one.
  run.robots.put("robots.test", 80, robots_parse("User-agent: *\nDisallow: /p\n"));
  EXPECT_FALSE(decide(set_, "http://robots.test/p/x", {}, "http://robots.test/",
                      "http://robots.test/", 0, bl, &run));
  // A refusal by robots rules also puts the URL on the blacklist.
  EXPECT_TRUE(blacklist_has(bl, "http://robots.test/p/x"));
  EXPECT_TRUE(decide(set_, "http://robots.test/q", {}, "http://robots.test/", "http://robots.test/",
                     0, bl, &run));
}

TEST_F(ChildDecision, Redirections)
{
  url_pool urls;
  crawl_blacklist bl(urls);
  run_context run(set_);
  url_ptr start = url_from_text("http://h/");
  // The old URL plays the part of the parent. The host rule holds for the target of a redirection
  // as for a link: another host is refused until spanhosts is set, which the existing run sees at
  // once.
  EXPECT_TRUE(redirect_allowed(run, "http://h/new", "http://h/old", 0, *start, bl));
  EXPECT_FALSE(redirect_allowed(run, "http://elsewhere/new", "http://h/old", 0, *start, bl));
  set_.spanhosts = true;
  EXPECT_TRUE(redirect_allowed(run, "http://elsewhere/new", "http://h/old", 0, *start, bl));
}

TEST(CrawlQueue, FirstInFirstOut)
{
  crawl_queue q;
  // The start has no referer, hence the null; the last argument comes back as html_allowed when
  // the entry is popped.
  queue_push(q, "a", nullptr, 0, true);
  queue_push(q, "b", "a", 1, false);
  queue_entry e;
  ASSERT_TRUE(queue_pop(q, e));
  EXPECT_STREQ(e.url, "a");
  queue_push(q, "c", "a", 1, true);
  // maxcount is the largest number of entries held at one time, not the number pushed: three were
  // pushed, but a had left before c arrived.
  EXPECT_EQ(q.maxcount, 2);
  ASSERT_TRUE(queue_pop(q, e));
  EXPECT_STREQ(e.url, "b");
  EXPECT_STREQ(e.referer, "a");
  EXPECT_FALSE(e.html_allowed);
  ASSERT_TRUE(queue_pop(q, e));
  // An empty queue answers false instead of giving an entry.
  EXPECT_FALSE(queue_pop(q, e));
}

// Whole crawls through a run of their own against a loopback site: the
// settings are a local record, the files go to a private directory.
class CrawlRun : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(dir_.empty());
    // run_ already exists and is bound to set_, so these settings reach it. One try and a short
    // time-out keep a failing request from holding up the test.
    set_.dirprefix = dir_;
    set_.verbose = 0;
    set_.readtimeout = 5;
    set_.tries = 1;
    set_.recursive = true;
    logging_.emplace(run_);
    log_ = logging_->file();
  }
  void TearDown() override
  {
    // run_ outlives this function, so what it keeps is cleared by hand while its log is still in
    // place. log_ is borrowed from logging_ and is set to null once that is gone.
    run_.net.kept.clear();
    logging_.reset();
    log_ = nullptr;
  }
  static std::string page(const std::string& body)
  {
    return test::http_site::answer("200 OK", "Content-Type: text/html\r\n", body);
  }
  // Removes entries equal to drop, then sorts, because the order of requests is not what is
  // compared. Duplicates stay, so a path requested twice would show. A blank follows each entry,
  // the last one included, and the expected strings end with one.
  static std::string sorted(std::vector<std::string> v, const std::string& drop = "")
  {
    v.erase(std::remove(v.begin(), v.end(), drop), v.end());
    std::sort(v.begin(), v.end());
    std::string out;
    for (const std::string& s : v)
      out += s + " ";
    return out;
  }

  test::temp_dir tmp_{"drav-crawl"};
  const std::string dir_ = tmp_.path();
  options set_;
  run_context run_{set_};
  std::optional<test::run_log_file> logging_;  // the run's log into log_
  std::FILE* log_ = nullptr;
};

TEST_F(CrawlRun, FollowsLinksWithinTheRobotsRulesAndRecordsEveryFile)
{
  // Two links lead nowhere on purpose: gone.html is not served, and /private/ is forbidden. i.png
  // can be reached only through a.html, and bg.png only through the style sheet, so their arrival
  // shows that both kinds of file were read for links.
  test::http_site site({
      {"/robots.txt", test::http_site::answer("200 OK", "Content-Type: text/plain\r\n",
                                              "User-agent: *\nDisallow: /private\n")},
      {"/index.html",
       page("<a href=a.html>a</a><link rel=stylesheet href=s.css><a href=/private/p.html>p</a>"
            "<a href=gone.html>g</a>")},
      {"/a.html", page("<img src=i.png><a href=index.html>back</a>")},
      {"/s.css", test::http_site::answer("200 OK", "Content-Type: text/css\r\n",
                                         "p{background:url(bg.png)}")},
      {"/i.png", test::http_site::answer("200 OK", "Content-Type: image/png\r\n", "png")},
      {"/bg.png", test::http_site::answer("200 OK", "Content-Type: image/png\r\n", "bg")},
  });
  const std::string start = site.url("/index.html");
  EXPECT_EQ(recursive_retrieve(run_, start.c_str()), RR_OK);
  // Each URL once, the robots file before any link is judged, nothing it
  // forbids.
  const std::vector<std::string> targets = site.targets();
  // Stops the test before the two elements below are read from a list that might be shorter.
  ASSERT_GE(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/index.html");
  EXPECT_EQ(targets[1], "/robots.txt");
  EXPECT_EQ(sorted(targets, "/robots.txt"),
            "/a.html /bg.png /gone.html /i.png /index.html /s.css ");
  // What the run learnt is in its own context.
  std::shared_ptr<const robots_rules> rules = run_.robots.get("127.0.0.1", site.port());
  ASSERT_NE(rules, nullptr);
  // The path is given without its leading slash, although the rule in the robots file is written
  // with one.
  EXPECT_FALSE(robots_path_allowed(rules.get(), "private/p.html"));
  for (const char* name : {"index.html", "a.html", "s.css", "i.png", "bg.png"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_ + "/" + name;
    EXPECT_TRUE(std::filesystem::exists(file));
    // The registry must lead from the file back to the URL it came from, not merely hold the file.
    EXPECT_EQ(run_.registry.url_of_file(file), site.url(std::string("/") + name));
  }
  EXPECT_TRUE(run_.registry.is_html(dir_ + "/a.html"));
  EXPECT_TRUE(run_.registry.is_css(dir_ + "/s.css"));
  // gone.html is among the requested paths above, yet a failed download leaves no file on record.
  EXPECT_FALSE(run_.registry.file_of_url(site.url("/gone.html")));
  EXPECT_EQ(run_.totals.files.load(), 6);  // the robots file too
  // The robots file was only read for its rules.
  robots_remove_files(run_);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/robots.txt"));
}

TEST_F(CrawlRun, DepthLimitAndAStartThatFails)
{
  // The default depth of 5 ends the chain after its sixth page.
  std::map<std::string, std::string> pages;
  // Eight pages are served, each linking to the next. Pages 7 and 8 exist, so it is the limit and
  // not a missing page that ends the crawl: the start is at depth 0 and five more levels lead to
  // page 6.
  for (int i = 1; i <= 8; ++i)
    pages["/" + std::to_string(i) + ".html"] =
        page("<a href=" + std::to_string(i + 1) + ".html>next</a>");
  test::http_site site(pages);
  EXPECT_EQ(recursive_retrieve(run_, site.url("/1.html").c_str()), RR_OK);
  EXPECT_EQ(sorted(site.targets(), "/robots.txt"),
            "/1.html /2.html /3.html /4.html /5.html /6.html ");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/7.html"));

  // A second run on the same options, so its outcome and registry hold nothing from the crawl
  // above.
  run_context other(set_);
  // The address opens a bracket that never closes, so the start cannot be parsed and the call
  // returns an error instead of crawling.
  EXPECT_EQ(recursive_retrieve(other, "http://[::1/bad"), RR_BAD_URL);
  test::refusing_port closed;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  // The crawl runs to its end; the failed start is the run's outcome.
  EXPECT_EQ(recursive_retrieve(other, nowhere.c_str()), RR_OK);
  // The return value only says that the crawl ran; whether the start was retrieved must be read
  // from the status.
  EXPECT_NE(other.outcome.status, EXIT_SUCCESS_ALL);
  EXPECT_FALSE(other.registry.file_of_url(nowhere));
  // TearDown clears only run_, so this local run is cleared here.
  other.net.kept.clear();
}

}  // namespace
}  // namespace drav

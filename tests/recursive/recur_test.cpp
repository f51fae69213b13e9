#include "recursive/recur.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "recursive/html-url.h"
#include "recursive/res.h"
#include "retrieve/run-context.h"
#include "url/url.h"

namespace drav {
namespace {

class ChildDecision : public ::testing::Test {
protected:
  void SetUp() override { set_.robots = false; }
  options set_;
};

struct link_flags {
  bool relative = true;
  bool is_inline = false;
};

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
    std::function<void(options&)> settings;
    const char* link;
    link_flags flags;
    int depth;
    bool expected;
  };
  const char* parent = "http://h/a/b/page.html";
  const char* start = "http://h/a/b/";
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
    set_ = options();
    set_.robots = false;
    r.settings(set_);
    url_pool urls;
    crawl_blacklist bl(urls);
    EXPECT_EQ(decide(set_, r.link, r.flags, parent, start, r.depth, bl), r.expected);
  }
}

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
  const char* stored = blacklist_add(bl, "http://h/x");
  EXPECT_EQ(blacklist_add(bl, "http://h/x"), stored);
  EXPECT_FALSE(decide(set_, "http://h/x", {}, "http://h/", "http://h/", 0, bl));
  EXPECT_TRUE(decide(set_, "http://h/y", {}, "http://h/", "http://h/", 0, bl));

  set_.robots = true;
  run_context run(set_);
  run.robots.put("robots.test", 80, robots_parse("User-agent: *\nDisallow: /p\n"));
  EXPECT_FALSE(decide(set_, "http://robots.test/p/x", {}, "http://robots.test/",
                      "http://robots.test/", 0, bl, &run));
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
  EXPECT_TRUE(redirect_allowed(run, "http://h/new", "http://h/old", 0, *start, bl));
  EXPECT_FALSE(redirect_allowed(run, "http://elsewhere/new", "http://h/old", 0, *start, bl));
  set_.spanhosts = true;
  EXPECT_TRUE(redirect_allowed(run, "http://elsewhere/new", "http://h/old", 0, *start, bl));
}

TEST(CrawlQueue, FirstInFirstOut)
{
  crawl_queue q;
  queue_push(q, "a", nullptr, 0, true);
  queue_push(q, "b", "a", 1, false);
  queue_entry e;
  ASSERT_TRUE(queue_pop(q, e));
  EXPECT_STREQ(e.url, "a");
  queue_push(q, "c", "a", 1, true);
  EXPECT_EQ(q.maxcount, 2);
  ASSERT_TRUE(queue_pop(q, e));
  EXPECT_STREQ(e.url, "b");
  EXPECT_STREQ(e.referer, "a");
  EXPECT_FALSE(e.html_allowed);
  ASSERT_TRUE(queue_pop(q, e));
  EXPECT_FALSE(queue_pop(q, e));
}

}  // namespace
}  // namespace drav

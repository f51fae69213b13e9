/*
 * Checks how links are collected from HTML pages and from plain lists of URLs. A test writes a
 * page into a temporary directory, has its links extracted against a document URL, and compares
 * one string holding the resolved URL, flag letters and source place of each link. The places
 * matter because they say which bytes a later rewrite would replace. The log goes to a temporary
 * stream, so that messages about dropped links and unreadable files can be checked too. Options
 * held by the fixture choose which tags are followed and which base is used.
 */
#include "recursive/html-url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "common/log_capture.h"
#include "common/test_files.h"
#include "driver/init.h"
#include "log/log.h"
#include "url/url.h"

namespace drav {
namespace {

// Writes pages into a private directory and captures the log.
class LinkExtraction : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(dir_.empty());
    log_ = std::tmpfile();
    // Opened after the stream exists, because the log writes into it.
    logging_.emplace(log_levels{}, log_);
  }
  void TearDown() override
  {
    // The log must let go of the stream before the stream is closed.
    logging_.reset();
    std::fclose(log_);
  }
  // The counter gives each page a new name, so a test that goes through many rows never reads an
  // earlier page again.
  std::string page(const std::string& body)
  {
    std::string name = dir_ + "/p" + std::to_string(++count_) + ".html";
    std::ofstream(name, std::ios::binary) << body;
    return name;
  }
  std::string logged() { return test::read_stream(log_); }
  // Each link as «URL [flags] pos:size», joined by " | ".
  static std::string render(const link_list& links)
  {
    std::string out;
    for (const urlpos& l : links) {
      if (!out.empty())
        out += " | ";
      out += l.url->url;
      // The letters are added in a fixed order, and the expected strings must follow it: an inline
      // style sheet found in a style element is "RIYc", never another arrangement.
      std::string flags;
      if (l.skip_download)
        flags += 'S';
      if (l.is_relative)
        flags += 'R';
      if (l.is_complete)
        flags += 'C';
      if (l.is_base)
        flags += 'B';
      if (l.is_inline)
        flags += 'I';
      if (l.expect_html)
        flags += 'H';
      // The delay follows its letter directly, so F5 is a refresh after five seconds and F0 one
      // without a stated delay.
      if (l.is_refresh)
        flags += 'F' + std::to_string(l.refresh_delay);
      if (l.expect_css)
        flags += 'Y';
      if (l.fixed)
        flags += 'X';
      // Only these two contexts get a letter; a link with any other context adds nothing.
      if (l.context == LINK_IN_ATTR_PART)
        flags += 'p';
      else if (l.context == LINK_IN_CSS)
        flags += 'c';
      out += " [" + flags + "] " + std::to_string(l.pos) + ":" + std::to_string(l.size);
    }
    return out;
  }
  // url is the address the page is taken to come from, and null means it has none. An unreadable
  // file yields a text of its own, so it cannot be confused with a page that has no links.
  std::string links(const std::string& html, const char* url = "http://h/d/p.html",
                    bool* nofollow = nullptr)
  {
    std::optional<link_list> l = links_from_html_file(set_, page(html).c_str(), url, nofollow, "");
    return l ? render(*l) : "(unreadable)";
  }

  test::temp_dir tmp_{"drav-links"};
  const std::string dir_ = tmp_.path();
  int count_ = 0;
  options set_;
  std::FILE* log_ = nullptr;
  std::optional<test::scoped_log> logging_;
};

TEST_F(LinkExtraction, TagsAttributesAndFlags)
{
  struct row {
    const char* html;
    const char* expected;
  };
  // A plain attribute's place includes its quotes: '/y' is 4 bytes. For a refresh it covers the
  // whole content value, not just the URL: 7 bytes of "5; URL=", 9 of next.html and 2 quotes make
  // 18. A blank between the delay and the semicolon, or no semicolon at all, means no link. A
  // form's action is listed but marked S, so it is not fetched.
  const row rows[] = {
      {"<a href=x.html>", "http://h/d/x.html [RH] 8:6"},
      {"<A HREF='/y'>", "http://h/y [H] 8:4"},
      {"<a href=\"http://o/z\">", "http://o/z [CH] 8:12"},
      {"<img src=a lowsrc=b>", "http://h/d/a [RI] 9:1 | http://h/d/b [RI] 18:1"},
      {"<embed src=x>", "http://h/d/x [RIH] 11:1"},
      {"<link rel='stylesheet' href=s.css>", "http://h/d/s.css [RIY] 28:5"},
      {"<link rel='Shortcut Icon' href=i>", "http://h/d/i [RI] 31:1"},
      {"<link rel=next href=n>", "http://h/d/n [RH] 20:1"},
      {"<link href=n>", "http://h/d/n [RH] 11:1"},
      {"<form action=f.cgi>", "http://h/d/f.cgi [SR] 13:5"},
      {"<frame src=f.html><iframe src=g>",
       "http://h/d/f.html [RIH] 11:6 | http://h/d/g [RIH] 30:1"},
      {"<body background=bg.png><td background=t>",
       "http://h/d/bg.png [RI] 17:6 | http://h/d/t [RI] 39:1"},
      {"<script src=j.js></script><a name=x>", "http://h/d/j.js [RI] 12:4"},
      {"<a href=' x.html\n'>", "http://h/d/x.html [RH] 8:10"},
      {"<a href=a&amp;b>", "http://h/d/a&b [RH] 8:7"},
      {"<!-- <a href=hidden> --><a href=v>", "http://h/d/v [RH] 32:1"},
      {"<meta http-equiv=refresh content=\"5; URL=next.html\">",
       "http://h/d/next.html [RHF5] 33:18"},
      {"<meta http-equiv=Refresh content='5;url=x'>", "http://h/d/x [RHF5] 33:9"},
      {"<meta http-equiv=refresh content='5 ; URL=x'>", ""},
      {"<meta http-equiv=refresh content='URL=x'>", ""},
      {"<meta http-equiv=refresh content=';URL= x'>", "http://h/d/x [RHF0] 33:9"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.html);
    EXPECT_EQ(links(r.html), r.expected);
  }
}

TEST_F(LinkExtraction, RequisitesOfCurrentMarkupAndStyles)
{
  struct row {
    const char* html;
    const char* expected;
  };
  // Places in a srcset or a style lie inside the quotes and cover one URL each: <img srcset=" is
  // 13 bytes, so a.png is at 13 and b,c.png ten bytes later at 23. A comma within a candidate's
  // URL belongs to it; one after the descriptor separates candidates. When a character reference
  // hides the places, the link gets the place of the whole value, quotes included, here 24 + 2 =
  // 26 bytes.
  const row rows[] = {
      // Every candidate of a srcset, placed at its own URL.
      {"<img srcset=\"a.png 1x, b,c.png 2x,d.png\">",
       "http://h/d/a.png [RIp] 13:5 | http://h/d/b,c.png [RIp] 23:7 | http://h/d/d.png [RIp] 34:5"},
      {"<img srcset=' a.png 100w, b.png (x,y) 2x'>",
       "http://h/d/a.png [RIp] 14:5 | http://h/d/b.png [RIp] 26:5"},
      {"<source srcset=s.webp src=v.webm>",
       "http://h/d/s.webp [RIp] 15:6 | http://h/d/v.webm [RI] 26:6"},
      {"<video poster=p.png><object data=o.svg>",
       "http://h/d/p.png [RI] 14:5 | http://h/d/o.svg [RI] 33:5"},
      {"<svg><image href=i.png /><image xlink:href=j.png />",
       "http://h/d/i.png [RI] 17:5 | http://h/d/j.png [RI] 43:5"},
      {"<link rel='preload' href=f><link rel='apple-touch-icon' href=t>"
       "<link rel='alternate stylesheet' href=s><link rel=manifest href=m>",
       "http://h/d/f [RI] 25:1 | http://h/d/t [RI] 61:1 | http://h/d/s [RIY] 101:1 | "
       "http://h/d/m [RI] 127:1"},
      // Style attributes on any tag and style elements are style sheets;
      // links there come in the order of their places.
      {"<div style='background:url(x.png)' id=a><a style=\"b:url('y.png')\" href=z>",
       "http://h/d/x.png [RIp] 27:5 | http://h/d/y.png [RIp] 57:5 | http://h/d/z [RH] 71:1"},
      {"<style>@import 'a.css'; p{b:url(../i.png)}</style>",
       "http://h/d/a.css [RIYc] 16:5 | http://h/i.png [RIc] 32:8"},
      {"<base href=http://b/x/><style>p{b:url(i.png)}</style>",
       "http://b/x/ [SCB] 11:11 | http://b/x/i.png [RIc] 38:5"},
      // A character reference hides the places: fetched, never rewritten.
      {"<p style=\"b:url(&quot;q.png&quot;)\">", "http://h/d/q.png [RIXp] 9:26"},
      {"<p style=\"b:url(#frag)\"><style>p{}</style>", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.html);
    EXPECT_EQ(links(r.html), r.expected);
  }
  // A follow-tags list without "style" leaves styles unread.
  set_.followtags = {"a"};
  EXPECT_EQ(links("<a href=z style='b:url(x.png)'>"), "http://h/d/z [RH] 8:1");
}

// A base affects only the links after it, so the first link still resolves against the document.
// In the second page the entry for f/ itself is resolved under e/, giving /d/e/f/, while the link
// g that follows uses f/ taken from the document, giving /d/f/g.
TEST_F(LinkExtraction, BaseTagRebasesLaterLinks)
{
  EXPECT_EQ(links("<a href=a><base href=\"http://b/x/\"><a href=c><img src=/i>"),
            "http://h/d/a [RH] 8:1 | http://b/x/ [SCB] 21:13 | http://b/x/c [RH] 43:1 | "
            "http://b/i [I] 54:2");
  // A relative base is taken against the document, not the earlier base.
  EXPECT_EQ(links("<base href=e/><base href=f/><a href=g>"),
            "http://h/d/e/ [SRB] 11:2 | http://h/d/e/f/ [SRB] 25:2 | http://h/d/f/g [RH] 36:1");
}

// Without a document URL or a base option there is nothing to resolve against: incomplete links
// are dropped with a log message and extraction goes on. Once set_.base is given, it takes the
// document's place.
TEST_F(LinkExtraction, WithoutADocumentUrlOnlyCompleteLinksSurvive)
{
  EXPECT_EQ(links("<a href=rel.html><a href=http://o/x><img src=/abs>", nullptr),
            "http://o/x [CH] 25:10");
  EXPECT_NE(logged().find("Cannot resolve incomplete link rel.html."), std::string::npos);
  EXPECT_NE(logged().find("Cannot resolve incomplete link /abs."), std::string::npos);
  set_.base = "http://b/base/";
  EXPECT_EQ(links("<a href=rel.html>", nullptr), "http://b/base/rel.html [RH] 8:8");
}

TEST_F(LinkExtraction, MetaRobots)
{
  struct row {
    const char* content;
    bool nofollow;
  };
  // Words are separated by a comma alone and compared without regard to case. In "index, nofollow"
  // the blank stays in front of the second word, which is then not recognised.
  const row rows[] = {{"NONE", true},     {"index,nofollow", true},   {"nofollow,index", true},
                      {"noindex", false}, {"index, nofollow", false}, {"NoFollow", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    // Starts as the opposite of the expected answer, so a row passes only if the extraction really
    // stores a result, also when that result is false.
    bool nofollow = !r.nofollow;
    links(std::string("<META NAME=robots CONTENT='") + r.content + "'><a href=x>", "http://h/",
          &nofollow);
    EXPECT_EQ(nofollow, r.nofollow);
  }
}

TEST_F(LinkExtraction, FollowAndIgnoreTags)
{
  const std::string html = "<base href=/b/><a href=a><img src=i><link href=l>";
  set_.ignoretags = {"img"};
  EXPECT_EQ(links(html), "http://h/b/ [SB] 11:3 | http://h/b/a [RH] 23:1 | http://h/b/l [RH] 47:1");
  // Cleared so that the next result comes from the follow list alone.
  set_.ignoretags.clear();
  // Names in the list ignore case, and an unknown one does no harm. As base is not listed, it is
  // not read either: the link resolves to /d/a rather than /b/a.
  set_.followtags = {"A", "nosuch"};
  EXPECT_EQ(links(html), "http://h/d/a [RH] 23:1");
}

TEST_F(LinkExtraction, UnreadableFileIsReported)
{
  // The result is an empty optional, distinct from an empty list, and the system's reason goes to
  // the log.
  EXPECT_FALSE(links_from_html_file(set_, (dir_ + "/missing").c_str(), "http://h/", nullptr, ""));
  EXPECT_NE(logged().find("/missing: No such file or directory\n"), std::string::npos);
}

TEST_F(LinkExtraction, TextFileOfUrls)
{
  // Blanks around a URL, a carriage return and empty lines are passed over. An unsupported scheme
  // is logged and skipped without ending the read, which the later relative line shows.
  const std::string name = page("  http://h/a  \nhttp://h/b\r\n\n\ngopher://x\nrel\n");
  std::optional<link_list> l = links_from_text_file(set_, name.c_str());
  ASSERT_TRUE(l);
  // rel cannot stand without a base, so only the two complete URLs remain. With the base set below
  // it becomes the third.
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].url->url, "http://h/a");
  EXPECT_EQ((*l)[1].url->url, "http://h/b");
  EXPECT_NE(logged().find("Invalid URL gopher://x: Unsupported scheme"), std::string::npos);
  set_.base = "http://b/d/";
  l = links_from_text_file(set_, name.c_str());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[2].url->url, "http://b/d/rel");
}

}  // namespace
}  // namespace drav

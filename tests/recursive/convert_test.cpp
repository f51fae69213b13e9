/*
 * Checks how saved pages get their links rewritten for local viewing. The two plain helpers are
 * tested on fixed strings: one builds a relative path between two files, the other escapes text
 * for HTML. The remaining tests go through the fixture, which writes files into a temporary
 * directory, records in the run's registry which URL each came from, runs the conversion once and
 * compares the rewritten bytes. The conversion learns what was downloaded from that registry, so
 * files must be registered before it runs; a link whose URL has no entry is expected to become a
 * complete URL.
 */
#include "recursive/convert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/test_files.h"
#include "retrieve/registry.h"
#include "retrieve/run-context.h"
#include "support/text.h"

namespace drav {
namespace {

TEST(LinkConversion, RelativePathsAndEscaping)
{
  struct row {
    const char* base;
    const char* target;
    const char* expected;
  };
  // Directories are compared as whole components, not as text. In the last row "a/b/" and "a/bc/"
  // share the characters "a/b" but only the directory "a", so the path climbs once out of b and
  // goes down into bc: "../bc/d.html".
  const row rows[] = {{"h/a/b.html", "h/a/c.png", "c.png"},
                      {"h/a/b.html", "h/img/x.png", "../img/x.png"},
                      {"h/index.html", "g/y.html", "../g/y.html"},
                      {"index.html", "img/x.png", "img/x.png"},
                      {"a/b/c.html", "a/bc/d.html", "../bc/d.html"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(relative_link_path(r.base, r.target), r.expected);
  }
  // A space becomes a character reference so that the text could also stand in an unquoted value;
  // the single quote is left as it is here.
  EXPECT_EQ(html_escape_text("a b&<\">'"), "a&#32;b&amp;&lt;&quot;&gt;'");
}

// A page and its neighbours saved in a private directory, converted with
// the registries saying which links were downloaded.
class ConvertPage : public ::testing::Test {
protected:
  // With an empty dir_ the names built in save() would start at the file system root, so the test
  // stops here.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // The path is put between single quotes in a shell command, so rel may hold spaces, parentheses
  // or a question mark, but a single quote would end the quoting.
  std::string save(const std::string& rel, const std::string& url, const std::string& body,
                   bool html)
  {
    const std::string name = dir_ + "/" + rel;
    EXPECT_EQ(std::system(("mkdir -p \"$(dirname '" + name + "')\"").c_str()), 0);
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the conversion reads it.
    std::ofstream(name, std::ios::binary) << body;
    run_.registry.note_download(url, name);
    if (html)
      run_.registry.note_html(name);
    run_.registry.download_kind(DK_NORMAL, name);
    return name;
  }
  static std::string read(const std::string& name) { return test::read_file(name); }
  // Declaration order matters: dir_ is initialised from tmp_, and run_ is built on set_. Tests
  // change set_ after run_ exists and rely on the run seeing the change.
  test::temp_dir tmp_{"drav-convert"};
  const std::string dir_ = tmp_.path();
  options set_;
  run_context run_{set_};
};

TEST_F(ConvertPage, RewritesEachLinkKindAndKeepsABackup)
{
  const std::string page =
      "<base href=\"http://c/d/\"><a href=img/a.png#x>1</a> <a href='img/a.png'>2</a>"
      "<a href=\"/other\">3</a><a href=\"http://ext/z\">4</a><a href=\"q.html&#35;y\">5</a>"
      "<meta http-equiv=refresh content=\"3; URL=b.html\"><img src=\"sp.html\">";
  const std::string main = save("h/p/page.html", "http://c/p/page.html", page, true);
  save("h/p/img/a.png", "http://c/d/img/a.png", "png", false);
  save("h/b.html", "http://c/d/b.html", "<p>b</p>", true);
  // The space and the question mark in this name need different treatment in the link: the space
  // turns into &#32;, and "?" into %3F because it would otherwise start a query.
  save("h/p/a b?x=1.html", "http://c/d/sp.html", "sp", true);
  set_.backupconverted = true;
  set_.htmlextension = true;
  convert_saved_pages(run_);
  EXPECT_EQ(run_.outcome.status, EXIT_SUCCESS_ALL);
  EXPECT_EQ(read(main), "<base href=\"\"><a href=\"img/a.png#x\">1</a> <a href='img/a.png'>2</a>"
                        "<a href=\"http://c/other\">3</a><a href=\"http://ext/z\">4</a>"
                        "<a href=\"http://c/d/q.html\">5</a>"
                        "<meta http-equiv=refresh content=\"3; URL=../b.html\">"
                        "<img src=\"a&#32;b%3Fx=1.html\">");
  EXPECT_EQ(read(main + ".orig"), page);
}

TEST_F(ConvertPage, StylesAndSrcsetAreRewrittenInTheirOwnSyntax)
{
  const std::string page = "<img srcset=\"a.png 1x, b.png 2x\" src=x>"
                           "<p style='background:url(a.png#f)'><a style='x:url(b.png)' href=a.png>"
                           "<style>@import \"s.css?v=1\"; "
                           "p{b:url(http://c/d/gone.png)}</style>";
  const std::string main = save("h/d/p.html", "http://c/d/p.html", page, true);
  save("h/d/a.png", "http://c/d/a.png", "png", false);
  // The space, the parentheses and the two bytes of the last letter come out as %20, %28, %29 and
  // %C3%A9.
  save("h/d/img/b (2)\xc3\xa9.png", "http://c/d/b.png", "png", false);
  const std::string sheet = "@import url(\"t.css\");\nq{b:url( ../d/a.png ) url('b.png')}\n";
  const std::string css = save("h/d/s.css@v=1.css", "http://c/d/s.css?v=1", sheet, false);
  // save() can mark a file only as HTML, so the sheet is marked as CSS here, before the
  // conversion.
  run_.registry.note_css(css);
  save("h/d/t.css", "http://c/d/t.css", "", false);
  convert_saved_pages(run_);
  // Names are escaped so that no character can end the URL where it stands.
  EXPECT_EQ(read(main),
            "<img srcset=\"a.png 1x, img/b%20%282%29%C3%A9.png 2x\" src=\"http://c/d/x\">"
            "<p style='background:url(a.png#f)'><a style='x:url(img/b%20%282%29%C3%A9.png)' "
            "href=\"a.png\"><style>@import \"s.css@v=1.css\"; "
            "p{b:url(http://c/d/gone.png)}</style>");
  // A sheet's links are relative to the sheet itself, and no HTML escaping.
  EXPECT_EQ(read(css),
            "@import url(\"t.css\");\nq{b:url( a.png ) url('img/b%20%282%29%C3%A9.png')}\n");
}

// A quote in a name or URL never closes the value it is written into: the
// delimiting quote is a character reference, in local and complete links,
// in single- and double-quoted values alike.
TEST_F(ConvertPage, TheDelimitingQuoteIsEscaped)
{
  const std::string page = "<a href='/b%27onmouseover=alert(1)%27.html'>1</a>"
                           "<a href=\"/b%27onmouseover=alert(1)%27.html\">2</a>"
                           "<a href='/q&#39;x'>3</a><a href=\"/q'x\">4</a>";
  const std::string main = save("h/p.html", "http://c/p.html", page, true);
  const std::string url = "http://c/b%27onmouseover=alert(1)%27.html";
  // Written by hand because the quotes in the name would break the shell command in save(). The
  // directory h already exists, made when the page was saved just above.
  const std::string name = dir_ + "/h/b'onmouseover=alert(1)'.html";
  std::ofstream(name, std::ios::binary) << "b";
  run_.registry.note_download(url, name);
  run_.registry.note_html(name);
  convert_saved_pages(run_);
  EXPECT_EQ(read(main), "<a href='b&#39;onmouseover=alert(1)&#39;.html'>1</a>"
                        "<a href=\"b'onmouseover=alert(1)'.html\">2</a>"
                        "<a href='http://c/q&#39;x'>3</a><a href=\"http://c/q'x\">4</a>");
}

}  // namespace
}  // namespace drav

/*
 * Checks the scanner that finds links in style sheets. The scanner reports links through a
 * callback, which turns each one into text holding the decoded URL, its begin and size in the
 * source, and marks for quoted and imported links. The tests compare that text for ordinary,
 * malformed and very repetitive sheets.
 */
#include "recursive/css-url.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

// arg is the string owned by scan(); links are appended in the order the scanner reports them,
// separated by a bar.
void collect(const css_link& link, void* arg)
{
  std::string& out = *static_cast<std::string*>(arg);
  if (!out.empty())
    out += " | ";
  out += std::string(link.url) + " " + std::to_string(link.raw_begin) + ":" +
         std::to_string(link.raw_size);
  if (link.quoted)
    out += " Q";
  if (link.is_import)
    out += " I";
}

std::string scan(std::string_view css)
{
  std::string out;
  std::string buffer;
  scan_css_links(css, collect, &out, buffer);
  return out;
}

TEST(CssLinks, FindsImportsAndUrlsWithTheirPlaces)
{
  struct row {
    const char* css;
    const char* expected;
  };
  // Places leave out the quotes: in the first row @import, a blank and the quote fill offsets 0 to
  // 8, so a.css is at 9 with size 5. Escapes make the place longer than the URL: a\(1\).png takes
  // 10 bytes for the 8 of a(1).png.
  const row rows[] = {
      {"@import \"a.css\";", "a.css 9:5 Q I"},
      {"@import 'a.css' screen;", "a.css 9:5 Q I"},
      {"@IMPORT url(b.css);", "b.css 12:5 I"},
      {"@import url( \"c.css\" ) print;", "c.css 14:5 Q I"},
      {"p{background:url(x.png)}", "x.png 17:5"},
      {"p{background:URL(  x.png  )}", "x.png 19:5"},
      {"p{b:url('a b.png') url(\"c.png\")}", "a b.png 9:7 Q | c.png 24:5 Q"},
      // The place covers the source text; the URL is decoded.
      {"p{b:url(a\\(1\\).png)}", "a(1).png 8:10"},
      {"p{b:url('caf\\e9 .png')}", "caf\xc3\xa9.png 9:11 Q"},
      {"p{b:url('a\\\nb')}", "ab 9:4 Q"},
      // Comments and strings hide what looks like a link.
      {"/* url(no.png) @import 'no.css'; */ p{b:url(yes.png)}", "yes.png 44:7"},
      {"p{content:\"url(no.png)\"} q{b:url(yes.png)}", "yes.png 33:7"},
      {"@import \"a.css\" /* x */; p{content:'b.css'}", "a.css 9:5 Q I"},
      // Not url(): part of another name, or a malformed value.
      {"p{b:myurl(no.png);c:url(ok)}", "ok 24:2"},
      {"p{b:url(a b);c:url(ok)}", "ok 19:2"},
      {"p{b:url(a\"b);c:url(ok)}", "ok 19:2"},
      {"p{b:url(\"a\" x);c:url(ok)}", "ok 21:2"},
      {"p{b:url()}", ""},
      {"p{b:url('')}", ""},
      // The end of the text cuts a value short but keeps what it names.
      {"p{b:url(tail.png", "tail.png 8:8"},
      {"p{b:url('open", ""},
      {"@import", ""},
      {"@importx 'a.css';", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.css);
    EXPECT_EQ(scan(r.css), r.expected);
  }
}

TEST(CssLinks, HostileSheetsEndWithoutLinks)
{
  std::string nested;
  for (int i = 0; i < 1000; ++i)
    nested += "url(";
  EXPECT_EQ(scan(nested), "");
  EXPECT_EQ(scan(std::string(1000, '\\')), "");
  EXPECT_EQ(scan("/*" + std::string(1000, '*')), "");
  std::string imports;
  for (int i = 0; i < 100; ++i)
    imports += "@import ";
  // Each "@import " is 8 bytes and names nothing, so the scanner moves on to the next. After 100
  // of them the quote is at 800 and x at 801.
  EXPECT_EQ(scan(imports + "'x'"), "x 801:1 Q I");
}

}  // namespace
}  // namespace drav

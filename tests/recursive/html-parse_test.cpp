/*
 * Checks the HTML tag scanner, its name sets and its entity decoder. The scanner walks a text and
 * calls back for the tags it accepts; the callbacks here render a tag as text, or record its
 * bounds or its count of overlong values. What fails to parse as a tag is given up and reading
 * resumes inside it, so a later tag is still found. The tests pin down that behaviour together
 * with byte positions, filtering by name, the bound on value length, and large inputs meant to
 * provoke repeated rescanning.
 */
#include "recursive/html-parse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace drav {
namespace {

// Renders every reported tag as «name attr=value@begin:size ...», tags
// separated by " | ", end tags with a leading "/".
void render_tag(const tag_info& tag, void* arg)
{
  std::string& out = *static_cast<std::string*>(arg);
  if (!out.empty())
    out += " | ";
  if (tag.is_end_tag)
    out += "/";
  out += tag.name;
  for (int i = 0; i < tag.attr_count; ++i) {
    const tag_attr& a = tag.attrs[i];
    out += " ";
    out += a.name;
    out += "=";
    out += a.value;
    // The place covers the value as written, quotes included, so its size can differ from the
    // length of the decoded value: HREF='x' gives x with size 3.
    out += "@" + std::to_string(a.raw_begin) + ":" + std::to_string(a.raw_size);
  }
}

// The output is one string in document order. A null set leaves that kind of name unfiltered.
std::string scan(std::string_view html, int flags = 0, const html_name_set* tags = nullptr,
                 const html_name_set* attrs = nullptr)
{
  std::string out;
  scan_html_tags(html, render_tag, &out, flags, tags, attrs);
  return out;
}

// flags comes last with a default of 0, so only the rows that need trimming or strict comments
// name it.
struct row {
  const char* html;
  const char* expected;
  int flags = 0;
};

TEST(HtmlScan, FragmentsReportTagsAttributesAndPositions)
{
  // An attribute without a value takes its own name as the value, with the place of the name. The
  // byte \x01 makes a tag invalid, which forces the scanner to back out. References decode only
  // from 1 to 127 and only with a small x, yet the semicolon is optional: &amplifier; starts with
  // &amp and becomes "&lifier;". A comment that never closes is read as ordinary text, so the tag
  // in "<!-- <a href=x>" is reported, with its value at 5 + 8 = 13.
  const row rows[] = {
      {"<a href=x>", "a href=x@8:1"},
      {"<A HREF='x'>", "a href=x@8:3"},
      {"<td nowrap>", "td nowrap=nowrap@4:6"},
      {"<img src = 'a b' >", "img src=a b@11:5"},
      {"</a>", "/a"},
      {"</a x>", ""},
      {"</a x><b>", "b"},
      {"< a>", ""},
      {"<>", ""},
      {"<=", ""},
      {"<br />", "br"},
      {"<br / x>", ""},
      {"<p/>", "p"},
      {"<a b=\"1\"c>", "a b=1@5:3 c=c@8:1"},
      {"<a x y=z>", "a x=x@3:1 y=z@7:1"},
      {"<a href=>", ""},
      {"<a \x01 href=x><b>", "b"},
      {"<a href=x\xc3\xa9>", "a href=x\xc3\xa9@8:3"},
      {"<a \xc3\xa9><b>", "b"},
      {"<a x=\"1 >", ""},  // runs into the end: no callback
      {"<a href=x", ""},
      {"<a x=\"1\n> <b>", "b"},
      {"<a x=\"1\n\"> <b>", "a x=1\n@5:4 | b"},
      {"<a x='a\"b'>", "a x=a\"b@5:5"},
      {"<a x=\"&lt;&#65;&#x42;&amp\">", "a x=<AB&@5:21"},
      {"<a x=&#200;&#0;&#X41;>", "a x=&#200;&#0;&#X41;@5:16"},
      {"<a x=&amplifier;>", "a x=&lifier;@5:11"},
      {"<a x=\"&quot;&apos;&gt\">", "a x=\"'>@5:17"},
      {"<a x=&#0065;&#x7a;>", "a x=Az@5:13"},
      {"<a x=\" x\ny \">", "a x= x\ny @5:7"},
      {"<a x=\" x\ny \">", "a x=xy@5:7", HTP_TRIM_VALUES},
      {"<a x= x\ny>", "a x=x@6:1 y=y@8:1", HTP_TRIM_VALUES},
      {"<!-- <a href=x> -->", ""},
      {"<!-- <a href=x>", "a href=x@13:1"},
      {"<!----><b>", "b"},
      {"<!--->-->x<b>", "b"},
      {"<!DOCTYPE html><b>", "b"},
      {"<!DOCTYPE x-y><b>", "b"},
      {"<!DOCTYPE x-y <a href=q>", "a href=q@22:1"},
      {"<!-- a --><b>", "b", HTP_STRICT_COMMENTS},
      {"<!-- a -- b --><c>", "c", HTP_STRICT_COMMENTS},
      {"<!-- a -- b --> <a href=x>", "a href=x@24:1", HTP_STRICT_COMMENTS},
      {"<!-- a -- b -- --> <a href=x>", "a href=x@27:1", HTP_STRICT_COMMENTS},
      {"<!x 'q>' y><b>", "b", HTP_STRICT_COMMENTS},
      {"<!x = y><b>", "b", HTP_STRICT_COMMENTS},
      {"<a x='<b>'\x01>", "b"},  // the tag backs out, so its value is text
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.html);
    EXPECT_EQ(scan(r.html, r.flags), r.expected);
  }
}

TEST(HtmlScan, WantedSetsFilterTagsAndAttributes)
{
  // A set maps names to numbers and ignores case. A lookup returns the stored number, or -1 for an
  // absent name, and a mere prefix such as "im" does not match.
  html_name_set tags;
  name_set_put(tags, "A", 0);
  name_set_put(tags, "img", 1);
  html_name_set attrs;
  name_set_put(attrs, "href", 0);
  name_set_put(attrs, "SRC", 0);
  const std::string html =
      "<p id=1><A HREF=\"u\" title=t><IMG Src=i.png alt=x></a><br><img lowsrc=l>";
  // The tag set applies to end tags too, which is why /a appears. The attribute set only trims
  // what is shown of a tag: the last img has just lowsrc, which is not wanted, and is still
  // reported with no attributes.
  EXPECT_EQ(scan(html, 0, &tags, &attrs), "a href=u@16:3 | img src=i.png@37:5 | /a | img");
  EXPECT_EQ(name_set_find(tags, "iMg"), 1);
  EXPECT_EQ(name_set_find(tags, "im"), -1);
  // Removal ignores case as well: the entry was put in as "A". Both the start tag and the end tag
  // disappear from the result.
  name_set_remove(tags, "a");
  EXPECT_EQ(scan(html, 0, &tags, &attrs), "img src=i.png@37:5 | img");
}

void record_bounds(const tag_info& tag, void* arg)
{
  auto& out = *static_cast<std::vector<std::pair<std::size_t, std::size_t>>*>(arg);
  // start is the offset of "<", and end is one past ">".
  out.emplace_back(tag.start, tag.end);
}

TEST(HtmlScan, TagBoundsAndLargeTagsUseTheHeap)
{
  // Forty attributes with 20-byte values put 800 bytes of values into one tag, far more than the
  // short fragments above.
  std::string html = "xx<a";
  for (int i = 0; i < 40; ++i)
    html += " a" + std::to_string(i) + "=\"" + std::string(20, 'v') + "\"";
  html += ">yy<b>";
  std::vector<std::pair<std::size_t, std::size_t>> bounds;
  scan_html_tags(html, record_bounds, &bounds, 0, nullptr, nullptr);
  ASSERT_EQ(bounds.size(), 2u);
  EXPECT_EQ(bounds[0].first, 2u);
  // The text after the first tag is "yy<b>", 5 bytes, so that tag ends at size - 5; the two y
  // characters put the start of the second at size - 3.
  EXPECT_EQ(bounds[0].second, html.size() - 5);
  EXPECT_EQ(bounds[1].first, html.size() - 3);
  EXPECT_EQ(bounds[1].second, html.size());

  std::string seen;
  scan_html_tags(html, render_tag, &seen, 0, nullptr, nullptr);
  // The last attribute must still have its whole value after the earlier ones have been gathered.
  EXPECT_NE(seen.find("a39=" + std::string(20, 'v')), std::string::npos);
}

void record_long_values(const tag_info& tag, void* arg)
{
  auto& out = *static_cast<std::vector<std::pair<int, std::size_t>>*>(arg);
  out.emplace_back(tag.long_values, tag.long_value_at);
}

// A value past the bound is left out of its tag in every quoting, counted
// with the place of the first such value, and the rest of the tag and the
// tags after it read as before; a value at the bound is kept whole.
TEST(HtmlScan, OverlongValuesAreLeftOutAndCounted)
{
  // One byte past the bound and exactly at the bound, to pin the limit from both sides.
  const std::string big(HTML_VALUE_MAX + 1, 'u');
  const std::string at_bound(HTML_VALUE_MAX, 'k');
  struct variant {
    const char* what;
    std::string open, close;
  } quotes[] = {{"double", "\"", "\""}, {"single", "'", "'"}, {"bare", "", ""}};
  for (const variant& q : quotes) {
    SCOPED_TRACE(q.what);
    // Two overlong values, href and src, surround a short title, and id sits at the bound. Only
    // title and id may be reported, and the following b tag must be unaffected.
    const std::string html = "<a href=" + q.open + big + q.close + " title=t src=" + q.open + big +
                             q.close + " id=" + q.open + at_bound + q.close + "><b c=d>";
    std::string seen;
    scan_html_tags(html, render_tag, &seen, 0, nullptr, nullptr);
    // The 4 skips " id=" and lands on the opening quote, or on the value itself when bare. The
    // size expected below adds two quotes in the quoted variants and nothing in the bare one.
    const std::size_t id_at = html.find(" id=") + 4;
    EXPECT_EQ(seen, "a title=t@" + std::to_string(html.find("title=") + 6) + ":1 id=" + at_bound +
                        "@" + std::to_string(id_at) + ":" +
                        std::to_string(at_bound.size() + 2 * q.open.size()) + " | b c=d@" +
                        std::to_string(html.size() - 2) + ":1");
    std::vector<std::pair<int, std::size_t>> counted;
    scan_html_tags(html, record_long_values, &counted, 0, nullptr, nullptr);
    ASSERT_EQ(counted.size(), 2u);
    // "<a href=" is 8 bytes, so the first long value is at 8 when bare and 9 when quoted. Unlike
    // raw_begin, this place points past the quote.
    EXPECT_EQ(counted[0], std::make_pair(2, std::size_t{8} + q.open.size()));
    // The counters start afresh for each tag: the second one has no long value, so both are zero.
    EXPECT_EQ(counted[1], std::make_pair(0, std::size_t{0}));
  }
  // Nor is a tag or an attribute of a longer name ever reported.
  const std::string long_name(HTML_VALUE_MAX + 1, 'n');
  const std::string named = "<" + long_name + " a=1><i " + long_name + "=1 b=2>";
  EXPECT_EQ(scan(named), "i b=2@" + std::to_string(named.find("b=2") + 2) + ":1");
}

// Inputs built to make a naive scanner rescan the same bytes for every "<".
// They must finish (the suite's time-out is the bound) and report exactly
// what a straightforward reading reports.
TEST(HtmlScan, HostileInputsFinishAndStillFindLaterTags)
{
  // Each loop divides n by the length of the piece it repeats, so the inputs all come to about
  // 200000 bytes, for example 200000 / 4 = 50000 copies of "<!--".
  const std::size_t n = 200000;
  struct hostile {
    const char* what;
    std::string html;
    int flags;
  };
  std::vector<hostile> cases;
  cases.push_back({"line without >", "<a " + std::string(n, 'x') + " \x01<b>", 0});
  {
    std::string h;
    for (std::size_t i = 0; i < n / 4; ++i)
      h += "<!--";
    cases.push_back({"unterminated comments", h + "\x01<b>", 0});
    cases.push_back({"unterminated strict comments", h + "\x01<b>", HTP_STRICT_COMMENTS});
  }
  cases.push_back({"run of <", std::string(n, '<') + "\x01<b>", 0});
  cases.push_back({"run of </",
                   [&] {
                     std::string h;
                     for (std::size_t i = 0; i < n / 2; ++i)
                       h += "</";
                     return h + "\x01<b>";
                   }(),
                   0});
  {
    std::string h;
    for (std::size_t i = 0; i < n / 3; ++i)
      h += "<a ";
    cases.push_back({"nested starts backing out", h + "\x01<b>", 0});
  }
  {
    std::string h;
    for (std::size_t i = 0; i < n / 4; ++i)
      h += "<!a ";
    cases.push_back({"declarations failing late", h + "=<b>", 0});
    cases.push_back({"strict declarations failing late", h + "=<b>", HTP_STRICT_COMMENTS});
  }
  {
    std::string h;
    for (std::size_t i = 0; i < n / 6; ++i)
      h += "<a x=\"";
    cases.push_back({"quotes never closed", h + "\n>\x01<b>", 0});
  }
  {
    std::string h = "<a";
    for (std::size_t i = 0; i < n / 4; ++i)
      h += " x=1";
    cases.push_back({"a million attributes", h + "><b>", 0});
  }
  // Filtering on b keeps the expected result the same for all cases, including the one whose long
  // a tag is valid.
  html_name_set only_b;
  name_set_put(only_b, "b", 0);
  for (const hostile& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan(c.html, c.flags, &only_b), "b");
  }
}

TEST(HtmlEntity, DecodesAndAdvances)
{
  struct erow {
    const char* text;
    int value;
    std::size_t used;
  };
  // used is how many bytes a successful decode consumes, with the semicolon when there is one:
  // "&#65;" uses 5, and "&#x41" also 5 without it. 127 is the highest number accepted. A refused
  // reference gives -1 and uses nothing.
  const erow rows[] = {{"&lt;", '<', 4},  {"&gt", '>', 3},   {"&amp;x", '&', 5},
                       {"&#65;", 'A', 5}, {"&#x41", 'A', 5}, {"&#127;", 127, 6},
                       {"&#128;", -1, 0}, {"&#0;", -1, 0},   {"&#;", -1, 0},
                       {"&", -1, 0},      {"&nbsp;", -1, 0}, {"&#999999", -1, 0}};
  for (const erow& r : rows) {
    SCOPED_TRACE(r.text);
    // The decoder moves p itself, so its distance from the start of the text is the number of
    // bytes consumed.
    const char* p = r.text;
    const char* end = r.text + std::char_traits<char>::length(r.text);
    EXPECT_EQ(decode_html_entity(p, end), r.value);
    EXPECT_EQ(static_cast<std::size_t>(p - r.text), r.used);
  }
}

}  // namespace
}  // namespace drav

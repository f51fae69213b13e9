/*
 * Table tests for the filters that decide whether a file name, a directory or a host is wanted.
 * Most rows fill a fresh options object with an accept and a reject list, call one filter and
 * compare its verdict. The helpers for suffixes, wildcards, directory prefixes and HTML names are
 * tested directly, which pins down their edge cases apart from the option lists.
 */
#include "rules/accept.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/url.h"

namespace drav {
namespace {

TEST(Acceptance, FileNames)
{
  using list = std::vector<std::string>;
  // An entry without wildcards is a plain suffix, so gif also accepts xgif. One with wildcards
  // must match the whole last component, so *.gif refuses a.gif.bak. A name on both lists is
  // refused, and an empty accept list lets through whatever is not rejected.
  const struct {
    list accept;
    list reject;
    bool ignorecase;
    const char* name;
    bool ok;
  } rows[] = {
      {{"gif", "jpg"}, {}, false, "a.gif", true},
      {{"gif", "jpg"}, {}, false, "dir/b.JPG", false},
      {{"gif", "jpg"}, {}, true, "dir/b.JPG", true},
      {{"gif", "jpg"}, {}, false, "xgif", true},
      {{"gif", "jpg"}, {}, false, "a.png", false},
      // Only the last component is tested.
      {{"gif"}, {}, false, "x.gif/a.png", false},
      {{"*.gif"}, {}, false, "a.gif.bak", false},
      {{"*.gif"}, {}, false, "/a.gif", true},
      {{"*.GIF"}, {}, true, "a.gif", true},
      {{"a?c.[gj]*"}, {}, false, "abc.jpeg", true},
      {{}, {"*.gif"}, false, "a.png", true},
      {{}, {"*.gif"}, false, "a.gif", false},
      {{}, {"gif"}, false, "A.GIF", true},
      {{}, {"gif"}, true, "A.GIF", false},
      {{"gif"}, {"a.gif"}, false, "a.gif", false},
      {{"gif"}, {"a.gif"}, false, "b.gif", true},
      {{}, {}, false, "anything", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    options set;
    set.accept = r.accept;
    set.reject = r.reject;
    set.ignorecase = r.ignorecase;
    EXPECT_EQ(file_name_acceptable(set, r.name), r.ok);
  }
}

TEST(Acceptance, Directories)
{
  using list = std::vector<std::string>;
  const struct {
    list include;
    list exclude;
    bool ignorecase;
    const char* dir;
    bool ok;
  } rows[] = {
      {{"/pub"}, {}, false, "pub", true},
      {{"/pub"}, {}, false, "pub/x", true},
      {{"/pub"}, {}, false, "/pub/x", true},
      {{"/pub"}, {}, false, "public", false},
      {{"/pub"}, {}, false, "PUB", false},
      {{"/pub"}, {}, true, "PUB/x", true},
      {{"pub/*"}, {}, false, "pub/x", true},
      {{"pub/*"}, {}, false, "pub/x/y", false},
      {{"PUB/*"}, {}, true, "pub/x", true},
      {{}, {"tmp"}, false, "tmp", false},
      {{}, {"tmp"}, false, "tmp/a", false},
      {{}, {"tmp"}, false, "tmpx", true},
      {{"/a", "/b"}, {"b/secret"}, false, "b/open", true},
      {{"/a", "/b"}, {"b/secret"}, false, "b/secret/x", false},
      {{"/a", "/b"}, {"b/secret"}, false, "c", false},
      {{}, {}, false, "whatever", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir);
    options set;
    set.includedirectories = r.include;
    set.excludedirectories = r.exclude;
    set.ignorecase = r.ignorecase;
    EXPECT_EQ(directory_allowed(set, r.dir), r.ok);
  }
}

TEST(Acceptance, DirAtOrBelow)
{
  EXPECT_TRUE(dir_at_or_below("a/b", "a/b/c", false));
  EXPECT_TRUE(dir_at_or_below("a/b", "a/b", false));
  // After the prefix the text must end or go on with a slash; otherwise a/b would claim its
  // sibling a/bc.
  EXPECT_FALSE(dir_at_or_below("a/b", "a/bc", false));
  EXPECT_FALSE(dir_at_or_below("a/b", "a", false));
  EXPECT_FALSE(dir_at_or_below("a/b", "A/B", false));
  EXPECT_TRUE(dir_at_or_below("", "", false));
  // The same rule applied to an empty prefix: /x goes on with a slash and passes, x does not.
  EXPECT_TRUE(dir_at_or_below("", "/x", false));
  EXPECT_FALSE(dir_at_or_below("", "x", false));
  EXPECT_TRUE(dir_at_or_below("a/b", "A/B/c", true));
}

TEST(Acceptance, TextTests)
{
  EXPECT_TRUE(ends_with_text("a.gif", "gif", false));
  // No dot is required before the suffix.
  EXPECT_TRUE(ends_with_text("agif", "gif", false));
  EXPECT_FALSE(ends_with_text("a.GIF", "gif", false));
  EXPECT_TRUE(ends_with_text("a.GIF", "gif", true));
  EXPECT_TRUE(ends_with_text("x", "", false));
  EXPECT_TRUE(ends_with_text("", "", false));
  // A text shorter than the suffix cannot match.
  EXPECT_FALSE(ends_with_text("if", "gif", true));

  // Either bracket alone is enough to count as a wildcard, while a backslash is not.
  for (const char* s : {"*", "a?", "[x", "x]"})
    EXPECT_TRUE(contains_wildcards(s)) << s;
  EXPECT_FALSE(contains_wildcards("a\\b.c"));

  // Only an extension in the last component counts: .html passes, but html has no dot and
  // dir.html/file has it in the directory. Letters before html are accepted in shtml and XHTML,
  // but not before htm in a.ahtm.
  const struct {
    const char* name;
    bool html;
  } rows[] = {
      {"index.html", true}, {"a.HTM", true},          {"page.shtml", true}, {"d/x.XHTML", true},
      {"html", false},      {"dir.html/file", false}, {"a.xml", false},     {"a.", false},
      {".html", true},      {"a.htmlx", false},       {"", false},          {"a.ahtm", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(html_like_name(r.name), r.html) << r.name;
}

TEST(HostFilters, SuffixMatchIgnoresCaseAndLabels)
{
  struct row {
    std::vector<std::string> list;
    const char* host;
    bool expected;
  };
  // One matching entry is enough. An empty entry is a suffix of any host, whereas an empty list
  // matches none. For IPv6, brackets and the %25 spelling of the zone separator are ignored, but
  // the zone itself must agree: fe80::1 does not match fe80::1%eth0.
  const row rows[] = {
      {{"example.com"}, "www.EXAMPLE.com", true},
      {{"ample.com"}, "www.example.com", true},  // no label boundary check
      {{"EXAMPLE.COM"}, "example.com", true},
      {{"example"}, "example.com", false},  // only at the end
      {{"www.example.com"}, "example.com", false},
      {{"x.org", "com"}, "example.com", true},
      {{""}, "anything", true},
      {{}, "anything", false},
      // Hosts are held in ASCII form; entries in other scripts are compared
      // in that form, whole labels only, since a label's ASCII form is not
      // the tail of a longer one's.
      {{"caf\xc3\xa9.fr"}, "xn--caf-dma.fr", true},
      {{"CAF\xc3\x89.fr"}, "www.xn--caf-dma.fr", true},
      {{"\xc3\xa9.fr"}, "xn--caf-dma.fr", false},
      {{"\xff.fr", "fr"}, "xn--caf-dma.fr", true},  // an entry IDNA refuses matches nothing
      // An IPv6 literal matches the same address however it is written, and
      // never as a suffix.
      {{"::1"}, "::1", true},
      {{"[0:0::1]"}, "::1", true},
      {{"1"}, "::1", false},
      {{"::2", "example.com"}, "::1", false},
      {{"[::1]"}, "example.com", false},
      {{"fe80::1%25eth0"}, "fe80::1%eth0", true},
      {{"[fe80::1%eth0]"}, "fe80::1%eth0", true},
      {{"fe80::1"}, "fe80::1%eth0", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(ends_with_any(r.list, r.host), r.expected);
  }
}

TEST(HostFilters, DomainAllowedHonoursBothLists)
{
  options set;
  parsed_url u;
  u.host = "www.example.com";
  // With both lists empty there is no restriction.
  EXPECT_TRUE(domain_allowed(set, u));
  set.domains = {"example.org", "example.com"};
  EXPECT_TRUE(domain_allowed(set, u));
  set.excludedomains = {"www.example.com"};
  // The domains list still matches this host, so the refusal shows that the exclusion takes
  // precedence.
  EXPECT_FALSE(domain_allowed(set, u));
  // Cleared so that the next refusal can only come from the domains list.
  set.excludedomains.clear();
  set.domains = {"example.org"};
  EXPECT_FALSE(domain_allowed(set, u));
}

}  // namespace
}  // namespace drav

/*
 * Checks robots.txt handling from text to verdict: robots_parse turns a file into rules, and
 * robots_path_allowed then judges one path against them. A table covers agent matching, escapes,
 * comments and malformed lines, while a second test looks inside the parsed rules and feeds in a
 * very large file. Paths are asked about without their leading slash.
 */
#include "recursive/res.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

TEST(Robots, RulesDecidePaths)
{
  struct row {
    const char* file;
    const char* path;
    bool allowed;
  };
  // A rule is a prefix: /private blocks private/x.html but not priv. An escaped slash stays
  // distinct from a real one, so /a%2fb leaves a/b open, whereas %7E and ~ are equal. A # after a
  // blank starts a comment; inside a word, as in /x#y, it belongs to the path.
  const row rows[] = {
      {"User-agent: *\nDisallow: /private\n", "private/x.html", false},
      {"User-agent: *\nDisallow: /private\n", "private", false},
      {"User-agent: *\nDisallow: /private\n", "public/x.html", true},
      {"User-agent: *\nDisallow: /private\n", "priv", true},
      {"User-agent: *\nDisallow:\n", "x", true},
      {"User-agent: *\nDisallow: /\n", "", false},
      {"User-agent: *\nDisallow: /\n", "x/y", false},
      {"User-agent: other\nDisallow: /\n", "x", true},
      // A record for this program outweighs the one for everybody.
      {"User-agent: *\nDisallow: /a\n\nUser-agent: drav\nDisallow: /b\n", "a/x", true},
      {"User-agent: *\nDisallow: /a\n\nUser-agent: DRAV\nDisallow: /b\n", "b/x", false},
      // Consecutive agent lines: the first that applies decides, not exactly.
      {"User-agent: *\nUser-agent: drav\nDisallow: /x\n\nUser-agent: q\nDisallow: /y\n", "x",
       false},
      {"User-agent: *\nUser-agent: drav\nDisallow: /x\nUser-agent: *\nDisallow: /y\n", "y", false},
      {"User-agent: drav-like\nDisallow: /x\n", "x", true},
      {"User-agent: *\nAllow: /a/b\nDisallow: /a\n", "a/b/c", true},
      {"User-agent: *\nAllow: /a/b\nDisallow: /a\n", "a/c", false},
      {"User-agent: *\nDisallow: /a%2fb\n", "a/b", true},
      {"User-agent: *\nDisallow: /a%2fb\n", "a%2fb", false},
      {"User-agent: *\nDisallow: /%7Euser\n", "~user/x", false},
      {"User-agent: *\nDisallow: /~user\n", "%7euser/x", false},
      {"User-agent: *\r\nDISALLOW : /x\r\n", "x", false},
      {"User-agent: *\nDisallow /x\n", "x", true},
      {"User-agent: *\nDisallow: /x # old\n", "x", false},
      {"User-agent: *\nDisallow: /x#y\n", "x#y", false},
      {"User-agent: *\nDisallow: /x#y\n", "x", true},
      {"# comment\n  \nUser-agent: * # all\nCrawl-delay: 3\nDisallow: /z", "z1", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " @ " + r.path);
    std::unique_ptr<robots_rules> rules = robots_parse(r.file);
    EXPECT_EQ(robots_path_allowed(rules.get(), r.path), r.allowed);
  }
  // Null rules restrict nothing.
  EXPECT_TRUE(robots_path_allowed(nullptr, "anything"));
}

TEST(Robots, KeptRulesAndHugeFiles)
{
  std::unique_ptr<robots_rules> rules =
      robots_parse("User-agent: *\nDisallow: /a\n\nUser-agent: drav\nAllow: /b\nDisallow: /c\n");
  // Only the two rules of the drav record are kept; /a from the * record is gone. This is an
  // ASSERT because the lines below index the vector.
  ASSERT_EQ(rules->rules.size(), 2u);
  EXPECT_EQ(rules->rules[0].path, "b");
  EXPECT_TRUE(rules->rules[0].allowed);
  EXPECT_TRUE(rules->rules[0].exact_agent);
  EXPECT_EQ(rules->rules[1].path, "c");

  // Many long lines are read in one pass.
  std::string big = "User-agent: *\n";
  // About 60 bytes a line, so some 6 MB in total, and the trailing # gives each line a comment to
  // strip.
  for (int i = 0; i < 100000; ++i)
    big += "Disallow: /p" + std::to_string(i) + std::string(40, 'x') + " #\n";
  rules = robots_parse(big);
  EXPECT_EQ(rules->rules.size(), 100000u);
}

}  // namespace
}  // namespace drav

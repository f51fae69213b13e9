#include "retrieve/robots-cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace drav {
namespace {

std::shared_ptr<const robots_rules> rules_of(const char* path)
{
  auto rules = std::make_shared<robots_rules>();
  rules->rules.push_back(robots_rule{path, false, false});
  return rules;
}

TEST(RobotsCache, SitesByHostIgnoringCaseAndPort)
{
  robots_cache cache;
  EXPECT_EQ(cache.get("cache-test", 80), nullptr);
  cache.put("Cache-Test", 80, rules_of("a"));
  std::shared_ptr<const robots_rules> kept = cache.get("cache-test", 80);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->rules[0].path, "a");
  EXPECT_EQ(cache.get("cache-test", 8080), nullptr);
  cache.put("cache-test", 80, rules_of("b"));
  EXPECT_EQ(cache.get("CACHE-TEST", 80)->rules[0].path, "b");
  EXPECT_EQ(kept->rules[0].path, "a");  // rules handed out outlive their replacement
}

TEST(RobotsCache, FilesReadForRulesAreHandedOutOnceAndNamedOnesStay)
{
  robots_cache cache;
  cache.note_file("a", 80, "a/robots.txt");
  cache.note_file("b", 80, "b/robots.txt");
  cache.note_named("b", 80);  // the user asked for it
  cache.note_named("c", 80);  // named, never saved by a crawl
  EXPECT_EQ(cache.take_files_read_for_rules(), std::vector<std::string>{"a/robots.txt"});
  EXPECT_TRUE(cache.take_files_read_for_rules().empty());
}

// Crawls of one run meet the same sites at once; every site keeps one
// entry, and rules a job holds stay readable while others replace them.
TEST(RobotsCacheThreads, JobsLookUpAndStoreAtOnce)
{
  robots_cache cache;
  constexpr int jobs = 8;
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&cache, j] {
      for (int i = 0; i < 500; ++i) {
        const std::string host = "h" + std::to_string(i % 50);
        std::shared_ptr<const robots_rules> held = cache.get(host, 80);
        cache.put(host, 80, rules_of(host.c_str()));
        if (held) {
          EXPECT_EQ(held->rules[0].path, host);
        }
        cache.note_file(host, 80 + j, host + "/robots.txt");
      }
    });
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < 50; ++i)
    ASSERT_NE(cache.get("h" + std::to_string(i), 80), nullptr);
  std::vector<std::string> files = cache.take_files_read_for_rules();
  EXPECT_EQ(files.size(), static_cast<std::size_t>(50 * jobs));
}

}  // namespace
}  // namespace drav

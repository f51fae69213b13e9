#include "support/shared-set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace drav {
namespace {

// Jobs add overlapping texts at once: each text is new to exactly one of
// them, and all are there afterwards.
TEST(SharedTextSetThreads, EachTextIsNewToExactlyOneJob)
{
  shared_text_set set;
  constexpr int jobs = 8;
  constexpr int texts = 1000;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&] {
      for (int i = 0; i < texts; ++i) {
        const std::string text = "origin-" + std::to_string(i);
        if (set.insert(text))
          ++added;
        EXPECT_TRUE(set.contains(text));
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(added.load(), texts);
  EXPECT_FALSE(set.contains("origin-"));
  EXPECT_TRUE(set.contains("origin-999"));
}

}  // namespace
}  // namespace drav

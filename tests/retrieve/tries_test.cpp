#include "retrieve/tries.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace drav {
namespace {

TEST(HostPacing, StartsFromOneHostAreSpacedAndOtherHostsDoNotWait)
{
  host_pacing pacing;
  EXPECT_EQ(pacing.reserve("one.test", 10), 0);  // the first retrieval from a host
  // The next two queue behind it, ten seconds apart, whatever the case.
  const double second = pacing.reserve("ONE.test", 10);
  EXPECT_GT(second, 9.5);
  EXPECT_LE(second, 10);
  const double third = pacing.reserve("one.test", 10);
  EXPECT_GT(third, 19.5);
  EXPECT_LE(third, 20);
  EXPECT_EQ(pacing.reserve("two.test", 10), 0);
}

TEST(HostPacing, JobsReservingAtOnceEachGetAStartOfTheirOwn)
{
  host_pacing pacing;
  constexpr int jobs = 8;
  std::vector<double> waits(jobs);
  std::vector<std::thread> threads;
  for (int i = 0; i < jobs; ++i)
    threads.emplace_back([&, i] { waits[static_cast<std::size_t>(i)] = pacing.reserve("h", 1); });
  for (std::thread& t : threads)
    t.join();
  // Rounded to whole seconds, the waits are 0 .. jobs - 1, each once.
  std::vector<int> slots(jobs);
  for (double w : waits) {
    int slot = static_cast<int>(w + 0.5);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, jobs);
    ++slots[static_cast<std::size_t>(slot)];
  }
  for (int n : slots)
    EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace drav

#include "retrieve/spider.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(Robots, RobotsFileUrl)
{
  EXPECT_TRUE(is_robots_file_url("http://h/robots.txt"));
  EXPECT_TRUE(is_robots_file_url("http://h:81/robots.txt"));
  EXPECT_FALSE(is_robots_file_url("http://h/d/robots.txt"));
  EXPECT_FALSE(is_robots_file_url("http://h/robots.txt?x"));
  EXPECT_FALSE(is_robots_file_url("http://h/"));
}

}  // namespace
}  // namespace drav

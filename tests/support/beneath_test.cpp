/*
 * Exercises opening paths under a base directory without leaving it through symbolic links or
 * "..". The fixture gives each test a fresh base_ and a sibling outside_ whose contents show
 * whether anything escaped. One test plants obstacles and checks the refusals; the other builds a
 * tree from call to call, so its steps depend on their order.
 */
#include "support/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/test_files.h"

namespace drav {
namespace {

using test::read_file;
using test::temp_dir;
using test::write_file;

class BeneathTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // An empty temporary path would put base_ at "/dl" in the root directory, so setup stops here.
    ASSERT_FALSE(dir_.path().empty());
    base_ = dir_.path() + "/dl";
    outside_ = dir_.path() + "/outside";
    std::filesystem::create_directories(base_);
    std::filesystem::create_directories(outside_);
    write_file(outside_ + "/victim", "victim");
  }
  temp_dir dir_;
  std::string base_;
  std::string outside_;
};

// Each planted object at the name, or on the way to it, is refused without
// blocking, and what it points at stays as it was.
TEST_F(BeneathTest, PlantedObjectsAreRefused)
{
  ASSERT_EQ(symlink((outside_ + "/victim").c_str(), (base_ + "/leaf").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (base_ + "/dir").c_str()), 0);
  // Nobody holds the other end of this FIFO, so an ordinary blocking open would hang the test.
  ASSERT_EQ(mkfifo((base_ + "/fifo").c_str(), 0644), 0);
  std::filesystem::create_directories(base_ + "/sub");
  struct row {
    const char* rel;
    int flags;
    beneath_status want;
  } rows[] = {
      {"leaf", O_WRONLY | O_CREAT | O_TRUNC, BENEATH_SYMLINK},
      {"leaf", O_WRONLY | O_APPEND, BENEATH_SYMLINK},
      {"dir/victim", O_WRONLY | O_CREAT | O_TRUNC, BENEATH_SYMLINK},
      {"dir/new/deeper", O_WRONLY | O_CREAT | O_TRUNC, BENEATH_SYMLINK},
      {"fifo", O_WRONLY | O_CREAT | O_APPEND, BENEATH_NOT_REGULAR},
      {"fifo", O_RDONLY, BENEATH_NOT_REGULAR},
      {"sub", O_RDONLY, BENEATH_NOT_REGULAR},
      {"../outside/victim", O_WRONLY | O_TRUNC, BENEATH_OUTSIDE},
      {"sub/../../outside/victim", O_WRONLY | O_TRUNC, BENEATH_OUTSIDE},
  };
  for (const row& r : rows) {
    // Starts as BENEATH_OK so that a refusal that leaves the status unset fails the check below.
    beneath_status status = BENEATH_OK;
    int fd = open_beneath(base_, r.rel, r.flags, 0666, status);
    EXPECT_LT(fd, 0) << r.rel;
    if (fd >= 0)
      close(fd);
    EXPECT_EQ(status, r.want) << r.rel;
  }
  EXPECT_EQ(read_file(outside_ + "/victim"), "victim");
  // It would exist if the directories for "dir/new/deeper" were made through the link.
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/new"));
}

// Missing directories are made; a plain file standing where a directory
// must go is an older download and gives way.
TEST_F(BeneathTest, MakesDirectoriesAndReplacesAFileInTheWay)
{
  write_file(base_ + "/a", "was a file");
  beneath_status status = BENEATH_ERROR;
  std::string removed;
  int fd = open_beneath(base_, "a/b/c", O_WRONLY | O_CREAT | O_EXCL, 0666, status, &removed);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(status, BENEATH_OK);
  // The caller reports what gave way.
  EXPECT_EQ(removed, "a");
  EXPECT_EQ(write(fd, "x", 1), 1);
  // The descriptor must come back in blocking mode, so that later writes wait instead of failing
  // with EAGAIN.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  EXPECT_EQ(read_file(base_ + "/a/b/c"), "x");

  beneath_parent p = open_parent_beneath(base_, "a/b/c", false);
  EXPECT_EQ(p.status, BENEATH_OK);
  EXPECT_EQ(p.leaf, "c");
  EXPECT_EQ(p.removed, "");
  // By now "c" is the regular file written above, so it must give way to a directory; only its own
  // name is reported, not "a/b/c".
  beneath_parent made = open_parent_beneath(base_, "a/b/c/d", true);
  EXPECT_EQ(made.status, BENEATH_OK);
  EXPECT_EQ(made.removed, "c");
  beneath_parent missing = open_parent_beneath(base_, "none/c", false);
  EXPECT_EQ(missing.status, BENEATH_ERROR);
}

}  // namespace
}  // namespace drav

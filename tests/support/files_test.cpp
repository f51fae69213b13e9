/*
 * Checks the file helpers against a real file system: existence and size, making directories,
 * choosing unused names, reading whole files and lines, setting times, and finding the home
 * directory. Tests that touch files share a fixture that enters a fresh temporary directory, and
 * they build their files step by step, so later checks often rely on what earlier calls left
 * behind. The name checks need no files, while the home directory test changes the process
 * environment and puts it back.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/test_files.h"
#include "support/files.h"

namespace drav {
namespace {

// Each test runs in a private temporary directory that is also the current
// directory, so relative names stay inside it.
class Files : public ::testing::Test {
protected:
  // The members below have already created and entered the directory by the time this runs, so it
  // only stops the test if either step failed.
  void SetUp() override
  {
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(cwd_.ok());
  }
  static void put(const char* name, const std::string& data) { test::write_file(name, data); }
  static bool is_dir(const std::string& path)
  {
    struct stat st;
    // stat follows links, so a link to a directory counts too, and a missing path gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // The order of these three matters: dir_ is taken from tmp_ and cwd_ from dir_, and destruction
  // runs backwards, so cwd_ goes before tmp_.
  test::temp_dir tmp_{"drav-files-test"};
  const std::string dir_ = tmp_.path();
  test::scoped_chdir cwd_{dir_};
};

TEST_F(Files, ExistenceAndSize)
{
  put("f", "12345");
  ASSERT_EQ(::mkdir("d", 0755), 0);
  ASSERT_EQ(::symlink("missing", "dangling"), 0);
  ASSERT_EQ(::symlink("f", "link"), 0);
  EXPECT_TRUE(path_exists("f"));
  EXPECT_TRUE(path_exists("d"));
  EXPECT_FALSE(path_exists("dangling"));  // links are followed
  EXPECT_FALSE(path_exists("nothing"));
  EXPECT_TRUE(path_is_nondir("f"));
  EXPECT_TRUE(path_is_nondir("link"));
  EXPECT_FALSE(path_is_nondir("d"));
  // False does not imply a directory: a missing name gives it too.
  EXPECT_FALSE(path_is_nondir("nothing"));
  EXPECT_EQ(file_length("f"), 5);
  // -1 keeps a missing file apart from an empty one, whose length is 0.
  EXPECT_EQ(file_length("nothing"), -1);
}

TEST_F(Files, MakePath)
{
  ASSERT_EQ(::mkdir("a", 0755), 0);
  EXPECT_EQ(make_path("a/b/c"), 0);
  EXPECT_TRUE(is_dir("a/b/c"));
  EXPECT_EQ(make_path("a/b/c"), 0);  // existing: nothing to do
  EXPECT_EQ(make_path((dir_ + "/abs/x").c_str()), 0);
  EXPECT_TRUE(is_dir("abs/x"));
  EXPECT_EQ(make_path("p//q/"), 0);
  EXPECT_TRUE(is_dir("p/q"));
  put("plain", "");
  EXPECT_EQ(make_path("plain/sub"), -1);  // a file stands where a directory must go
}

TEST_F(Files, PickFreeNameAndExclusiveCreation)
{
  EXPECT_EQ(pick_free_name("file"), "file");
  put("file", "");
  put("file.1", "");
  EXPECT_EQ(pick_free_name("file"), "file.2");

  // Cleared first so that the EEXIST checked below must come from this call.
  errno = 0;
  EXPECT_EQ(open_exclusive("file", true), nullptr);
  EXPECT_EQ(errno, EEXIST);
  file_ptr fresh(open_exclusive("new", true));
  ASSERT_NE(fresh, nullptr);
  std::fputs("x", fresh.get());

  put("drav-log", "old");
  std::string chosen;
  file_ptr log(create_unique_file("drav-log", false, &chosen));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(chosen, "drav-log.1");
  // The name output may be null. "drav-log" and "drav-log.1" are both taken by now, so this call
  // lands on "drav-log.2".
  file_ptr again(create_unique_file("drav-log", false, nullptr));
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(path_exists("drav-log.2"));

  errno = 0;
  EXPECT_EQ(create_unique_file("no/such/dir/log", false, &chosen), nullptr);
  EXPECT_EQ(errno, ENOENT);  // any error but "exists" ends the search
}

TEST_F(Files, LoadFile)
{
  put("empty", "");
  std::string big;
  // 31 is odd, so i * 31 runs through all 256 byte values, NUL and newline included, before
  // repeating; 513 bytes cover them twice, plus one.
  for (int i = 0; i < 513; ++i)
    big.push_back(static_cast<char>(i * 31));
  put("big", big);
  auto empty = load_file("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->byte_count, 0);
  auto whole = load_file("big");
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->byte_count, 513);
  EXPECT_EQ(whole->data, big);
  EXPECT_FALSE(whole->mapped);
  EXPECT_EQ(load_file("missing"), nullptr);
  EXPECT_EQ(load_file("."), nullptr);  // reading a directory fails
}

TEST_F(Files, ReadFullLine)
{
  const std::string long_line(200, 'L');
  put("lines", "one\n" + long_line + "\r\n\nlast");
  std::FILE* f = std::fopen("lines", "r");
  ASSERT_NE(f, nullptr);
  // The null entry stands for the long line, which is built at run time. Line endings are kept as
  // they are, and the last line comes back without one.
  const char* want[] = {"one\n", nullptr, "\n", "last"};
  for (const char* w : want) {
    auto line = read_full_line(f);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, w ? std::string(w) : long_line + "\r\n");
  }
  // End of file is an empty optional, distinct from the blank line, which is returned as "\n".
  EXPECT_FALSE(read_full_line(f).has_value());
  std::fclose(f);
}

TEST_F(Files, SetFileTimesAndSymlinks)
{
  put("target", "keep");
  EXPECT_TRUE(set_file_times("target", 1000000000));
  struct stat st;
  ASSERT_EQ(::stat("target", &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_FALSE(set_file_times("missing", 1));  // the caller reports it

  ASSERT_EQ(::symlink("target", "link"), 0);
  EXPECT_EQ(unlink_if_symlink("link"), 0);
  struct stat lst;
  // lstat looks at the link itself, so its failure proves that the link is gone and not merely
  // dangling.
  EXPECT_NE(::lstat("link", &lst), 0);
  EXPECT_TRUE(path_exists("target"));
  EXPECT_EQ(unlink_if_symlink("target"), 0);  // a plain file stays
  EXPECT_TRUE(path_exists("target"));
  EXPECT_EQ(unlink_if_symlink("missing"), 0);
}

TEST(FileNames, PathBesideAndHtmlSuffix)
{
  EXPECT_EQ(path_beside("dir/sub/file.txt", "other"), "dir/sub/other");
  EXPECT_EQ(path_beside("file.txt", "other"), "other");
  // Everything up to the last slash is kept, so the root's own slash survives and "dir/" counts as
  // a directory with no file name.
  EXPECT_EQ(path_beside("/top", ".listing"), "/.listing");
  EXPECT_EQ(path_beside("dir/", ".listing"), "dir/.listing");

  struct row {
    const char* name;
    bool html;
  };
  // Case is ignored, and the suffix must follow a dot in the last component: "html" has no dot,
  // and the one in "dir.html/file" belongs to a directory.
  const row rows[] = {{"index.html", true},    {"a.HTM", true}, {"x.shtml", false},
                      {"page.html.gz", false}, {"html", false}, {"dir.html/file", false},
                      {".htm", true},          {"a.", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(has_html_suffix(r.name), r.html);
  }
}

// An empty HOME must not make "~/.netrc" read "/.netrc": it counts as unset,
// like a missing one, and the account's directory answers instead.
TEST(HomeDirectory, EmptyHomeFallsBackToTheAccount)
{
  const char* old = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // getpwuid returns static storage that a later call may overwrite, so the directory is copied
  // into account before home_directory runs.
  const passwd* pw = ::getpwuid(::getuid());
  std::optional<std::string> account;
  if (pw && pw->pw_dir && *pw->pw_dir)
    account = pw->pw_dir;

  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(home_directory(), std::optional<std::string>("/some/home"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(home_directory(), account);
  ::unsetenv("HOME");
  EXPECT_EQ(home_directory(), account);

  // If HOME was unset at the start, the unsetenv above has already restored that state.
  if (saved)
    ::setenv("HOME", saved->c_str(), 1);
}

}  // namespace
}  // namespace drav

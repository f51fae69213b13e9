#include "retrieve/local-file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/log_capture.h"
#include "common/test_files.h"
#include "support/files.h"

namespace drav {
namespace {

class LocalFile : public test::log_capture_test {
protected:
  // Opens NAME in the scratch directory and writes TEXT; returns the result
  // (RR_OK when the file opened).
  retr_result write(const std::string& name, const std::string& text, bool append,
                    bool created_before, bool* created = nullptr)
  {
    retr_result result = RR_OK;
    std::FILE* fp =
        open_body_file(set, dir.path() + "/" + name, append, created_before, result, created);
    if (!fp)
      return result;
    std::fputs(text.c_str(), fp);
    std::fclose(fp);
    return RR_OK;
  }
  std::string text_of(const std::string& name) { return test::read_file(dir.path() + "/" + name); }
  test::temp_dir dir;
  options set;
};

// A name chosen as free must not write over a file that appeared since; a
// file the same download created, a resumed one and kept names may be.
TEST_F(LocalFile, ExistingFilesAreWrittenOnlyWhenTheRulesAllow)
{
  bool created = false;
  EXPECT_EQ(write("d/a", "one", false, false, &created), RR_OK);  // makes the directory
  EXPECT_TRUE(created);
  EXPECT_EQ(text_of("d/a"), "one");

  output();
  EXPECT_EQ(write("d/a", "two", false, false, &created), RR_FILE_APPEARED);
  EXPECT_FALSE(created);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(output().find("has sprung into existence"), std::string::npos);
  EXPECT_EQ(text_of("d/a"), "one");

  EXPECT_EQ(write("d/a", "three", false, true, &created), RR_OK);  // our own earlier try
  EXPECT_FALSE(created);
  EXPECT_EQ(text_of("d/a"), "three");
  EXPECT_EQ(write("d/a", "+", true, false), RR_OK);  // resumed
  EXPECT_EQ(text_of("d/a"), "three+");

  set.continue_ = true;
  EXPECT_EQ(write("d/a", "four", false, false), RR_OK);
  EXPECT_EQ(text_of("d/a"), "four");
  set.continue_ = false;
  set.outputdocument = "x";
  EXPECT_EQ(write("d/a", "five", false, false), RR_OK);
  EXPECT_EQ(text_of("d/a"), "five");
}

TEST_F(LocalFile, OpenFailureIsReportedWithItsReason)
{
  // A directory stands at the name; kept names open it for writing.
  set.continue_ = true;
  EXPECT_EQ(write("d/x", "y", false, false), RR_OK);
  output();
  EXPECT_EQ(write("d", "y", false, false), RR_FILE_OPEN_ERROR);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_NE(output().find("/d: "), std::string::npos);
}

TEST_F(LocalFile, BackupsRotateBeforeTheFileIsWrittenAgain)
{
  set.backups = 2;
  set.continue_ = true;
  EXPECT_EQ(write("b", "1", false, false), RR_OK);
  EXPECT_EQ(write("b", "2", false, false), RR_OK);
  EXPECT_EQ(write("b", "3", false, false), RR_OK);
  EXPECT_EQ(text_of("b"), "3");
  EXPECT_EQ(text_of("b.1"), "2");
  EXPECT_EQ(text_of("b.2"), "1");
}

// Overwriting a file this run did not make goes to the part file beside it;
// the old copy changes only when the complete replacement is renamed over it.
TEST_F(LocalFile, AKeptFileIsReplacedOnlyThroughItsPartFile)
{
  set.dirstruct = true;
  set.backups = 1;
  const std::string f = dir.path() + "/f";
  ASSERT_EQ(write("f", "old", false, false), RR_OK);
  std::optional<std::string> part;
  retr_result result = RR_OK;
  std::FILE* fp = open_body_file(set, f, false, false, result, nullptr, &part);
  ASSERT_NE(fp, nullptr);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, f + ".drav-part");
  std::fputs("ne", fp);
  std::fclose(fp);
  EXPECT_EQ(text_of("f"), "old");
  EXPECT_FALSE(path_exists((dir.path() + "/f.1").c_str()));

  // A later try continues or restarts the same part file, never the old copy.
  fp = open_body_file(set, f, true, true, result, nullptr, &part);
  ASSERT_NE(fp, nullptr);
  std::fputs("w", fp);
  std::fclose(fp);
  EXPECT_EQ(text_of("f.drav-part"), "new");
  EXPECT_EQ(text_of("f"), "old");

  ASSERT_TRUE(commit_part_file(set, *part, f));
  EXPECT_EQ(text_of("f"), "new");
  EXPECT_EQ(text_of("f.1"), "old");
  EXPECT_FALSE(path_exists((dir.path() + "/f.drav-part").c_str()));

  // A file this download created is its own to write over in place; a
  // planted link is refused, not replaced by a rename.
  part.reset();
  fp = open_body_file(set, f, false, true, result, nullptr, &part);
  ASSERT_NE(fp, nullptr);
  std::fclose(fp);
  EXPECT_FALSE(part.has_value());
  test::write_file(dir.path() + "/outside", "keep");
  ASSERT_EQ(symlink((dir.path() + "/outside").c_str(), (dir.path() + "/l").c_str()), 0);
  EXPECT_EQ(open_body_file(set, dir.path() + "/l", false, false, result, nullptr, &part), nullptr);
  EXPECT_EQ(result, RR_FILE_OPEN_ERROR);
  EXPECT_FALSE(part.has_value());
  EXPECT_EQ(text_of("outside"), "keep");
}

TEST_F(LocalFile, LengthLine)
{
  const std::string type = "text/html";
  struct row {
    std::int64_t total;
    std::int64_t remaining;
    const std::string* type;
    const char* tail;
    const char* expected;
  };
  const row rows[] = {
      {-1, -1, nullptr, "\n", "Length: unspecified\n"},
      {-1, -1, &type, "\n", "Length: unspecified [text/html]\n"},
      {1023, -1, nullptr, "\n", "Length: 1023\n"},
      {1024, -1, &type, "\n", "Length: 1024 (1.0K) [text/html]\n"},
      {5000, 1023, nullptr, "\n", "Length: 5000 (4.9K), 1023 remaining\n"},
      {5000, 2000, nullptr, " (unauthoritative)\n",
       "Length: 5000 (4.9K), 2000 (2.0K) remaining (unauthoritative)\n"},
  };
  output();
  for (const row& r : rows) {
    log_length_line(r.total, r.remaining, "unspecified", r.type, r.tail);
    EXPECT_EQ(output(), r.expected);
  }
}

TEST_F(LocalFile, QuotaCountsOnlyWhatWentBeyondIt)
{
  run_context run(set);
  run.totals.bytes = 1 << 30;
  EXPECT_FALSE(quota_exceeded(run));  // no quota at all
  set.quota = 100;
  run.totals.bytes = 0;
  count_download(run.totals, 100);
  EXPECT_EQ(run.totals.files, 1);
  EXPECT_FALSE(quota_exceeded(run));  // reaching it is allowed
  count_download(run.totals, 1);
  EXPECT_TRUE(quota_exceeded(run));
}

}  // namespace
}  // namespace drav

#include "retrieve/registry.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

// The registries are process-wide, so each test uses its own host names.

TEST(DownloadRegistry, IndexUrlsShareAFileAndKeepTheFirstUrl)
{
  registry_note_download("http://r1/d/", "r1/d/index.html");
  registry_note_download("http://r1/d/index.html", "r1/d/index.html");
  EXPECT_EQ(registry_url_of_file("r1/d/index.html"), "http://r1/d/");
  EXPECT_EQ(registry_file_of_url("http://r1/d/"), "r1/d/index.html");
  EXPECT_EQ(registry_file_of_url("http://r1/d/index.html"), "r1/d/index.html");

  // The directory URL already mapped there (a crawl that did not fetch it
  // again) and then saved into the file after all keeps both names.
  registry_note_download("http://r1/e/index.html", "r1/e/index.html");
  registry_note_redirect("http://r1/e/", "http://r1/e/index.html");
  registry_note_download("http://r1/e/", "r1/e/index.html");
  EXPECT_EQ(registry_file_of_url("http://r1/e/index.html"), "r1/e/index.html");
  EXPECT_EQ(registry_file_of_url("http://r1/e/"), "r1/e/index.html");

  // Another URL saved into the same file takes it over completely.
  registry_note_download("http://r1/other", "r1/d/index.html");
  EXPECT_EQ(registry_url_of_file("r1/d/index.html"), "http://r1/other");
  EXPECT_FALSE(registry_file_of_url("http://r1/d/"));
  EXPECT_FALSE(registry_file_of_url("http://r1/d/index.html"));
}

TEST(DownloadRegistry, RedirectsMapToTheFinalFileAndForgettingDropsAll)
{
  registry_note_download("http://r2/final", "r2/final");
  registry_note_redirect("http://r2/start", "http://r2/final");
  registry_note_redirect("http://r2/second", "http://r2/final");
  EXPECT_EQ(registry_file_of_url("http://r2/start"), "r2/final");
  registry_note_redirect("http://r2/x", "http://r2/never-downloaded");
  EXPECT_FALSE(registry_file_of_url("http://r2/x"));

  registry_note_html("http://r2/final", "r2/final");
  EXPECT_TRUE(registry_is_html("r2/final"));
  registry_forget_file("r2/final");
  for (const char* url : {"http://r2/final", "http://r2/start", "http://r2/second"})
    EXPECT_FALSE(registry_file_of_url(url)) << url;
  EXPECT_FALSE(registry_url_of_file("r2/final"));
  EXPECT_TRUE(registry_is_html("r2/final"));  // the HTML set is left alone
}

TEST(DownloadRegistry, DownloadKindKeepsTheFirstRecordedKind)
{
  EXPECT_EQ(download_kind(DK_QUERY, "r3/a.html"), DK_NOT_SEEN);
  EXPECT_EQ(download_kind(DK_HTML_EXT_ADDED, "r3/a.html"), DK_NOT_SEEN);
  EXPECT_EQ(download_kind(DK_NORMAL, "r3/a.html"), DK_HTML_EXT_ADDED);
  EXPECT_EQ(download_kind(DK_QUERY, "r3/a.html"), DK_HTML_EXT_ADDED);
}

}  // namespace
}  // namespace drav

/*
 * Exercises the two-way record of which URL was saved in which local file, and the pool that
 * stores the URL texts. Downloads and redirects are noted first, then looked up from either side,
 * renamed around or forgotten. The registry is built on a pool, so each test creates the pool
 * first. The last test repeats the same calls from several threads and checks the combined state
 * after they have joined.
 */
#include "retrieve/registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace drav {
namespace {

class DownloadRegistry : public ::testing::Test {
protected:
  // Declared before reg_, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  url_pool urls_;
  download_registry reg_{urls_};
};

TEST_F(DownloadRegistry, IndexUrlsShareAFileAndKeepTheFirstUrl)
{
  reg_.note_download("http://r1/d/", "r1/d/index.html");
  reg_.note_download("http://r1/d/index.html", "r1/d/index.html");
  // Both URLs lead to the file, but the reverse lookup gives the one noted first.
  EXPECT_EQ(reg_.url_of_file("r1/d/index.html"), "http://r1/d/");
  EXPECT_EQ(reg_.file_of_url("http://r1/d/"), "r1/d/index.html");
  EXPECT_EQ(reg_.file_of_url("http://r1/d/index.html"), "r1/d/index.html");

  // The directory URL already mapped there (a crawl that did not fetch it
  // again) and then saved into the file after all keeps both names.
  reg_.note_download("http://r1/e/index.html", "r1/e/index.html");
  // The redirect alone already maps the directory URL to the file. The download noted next must
  // not be taken for a foreign URL, which would drop the index.html name.
  reg_.note_redirect("http://r1/e/", "http://r1/e/index.html");
  reg_.note_download("http://r1/e/", "r1/e/index.html");
  EXPECT_EQ(reg_.file_of_url("http://r1/e/index.html"), "r1/e/index.html");
  EXPECT_EQ(reg_.file_of_url("http://r1/e/"), "r1/e/index.html");

  // Another URL saved into the same file takes it over completely.
  reg_.note_download("http://r1/other", "r1/d/index.html");
  // Unlike the directory and index.html pair, an unrelated URL evicts the earlier owners, so
  // neither may still lead to contents that were overwritten.
  EXPECT_EQ(reg_.url_of_file("r1/d/index.html"), "http://r1/other");
  EXPECT_FALSE(reg_.file_of_url("http://r1/d/"));
  EXPECT_FALSE(reg_.file_of_url("http://r1/d/index.html"));
}

TEST_F(DownloadRegistry, RedirectsMapToTheFinalFileAndForgettingDropsAll)
{
  reg_.note_download("http://r2/final", "r2/final");
  reg_.note_redirect("http://r2/start", "http://r2/final");
  reg_.note_redirect("http://r2/second", "http://r2/final");
  EXPECT_EQ(reg_.file_of_url("http://r2/start"), "r2/final");
  // The target has no recorded file, so there is nothing for this URL to map to. A redirect
  // therefore has to be noted after its target's download.
  reg_.note_redirect("http://r2/x", "http://r2/never-downloaded");
  EXPECT_FALSE(reg_.file_of_url("http://r2/x"));

  reg_.note_html("r2/final");
  EXPECT_TRUE(reg_.is_html("r2/final"));
  // Forgetting goes by file, so it removes the URL that was downloaded and both that were
  // redirected to it.
  reg_.forget_file("r2/final");
  for (const char* url : {"http://r2/final", "http://r2/start", "http://r2/second"})
    EXPECT_FALSE(reg_.file_of_url(url)) << url;
  EXPECT_FALSE(reg_.url_of_file("r2/final"));
  EXPECT_TRUE(reg_.is_html("r2/final"));  // the HTML set is left alone
}

TEST_F(DownloadRegistry, DownloadKindKeepsTheFirstRecordedKind)
{
  // The call returns the kind held before it. DK_QUERY stores nothing, which is why the next call
  // still sees DK_NOT_SEEN; that one stores its kind, and the later DK_NORMAL does not replace it.
  EXPECT_EQ(reg_.download_kind(DK_QUERY, "r3/a.html"), DK_NOT_SEEN);
  EXPECT_EQ(reg_.download_kind(DK_HTML_EXT_ADDED, "r3/a.html"), DK_NOT_SEEN);
  EXPECT_EQ(reg_.download_kind(DK_NORMAL, "r3/a.html"), DK_HTML_EXT_ADDED);
  EXPECT_EQ(reg_.download_kind(DK_QUERY, "r3/a.html"), DK_HTML_EXT_ADDED);
}

TEST_F(DownloadRegistry, FreeNamesNumberTheNamesOtherUrlsHold)
{
  reg_.note_download("http://r4/q?a=1", "r4/q");
  reg_.note_download("http://r4/q?a=2", "r4/q.1");
  EXPECT_EQ(reg_.free_name("r4/q", "http://r4/q?a=1"), "r4/q");  // its own
  // r4/q and r4/q.1 belong to the other two URLs, so 2 is the first free number.
  EXPECT_EQ(reg_.free_name("r4/q", "http://r4/q?a=3"), "r4/q.2");
  reg_.note_download("http://r4/p.html?x", "r4/p.html");
  // With an extension the number goes before it, so the name still ends in .html.
  EXPECT_EQ(reg_.free_name("r4/p.html", "http://r4/p.html?y"), "r4/p.1.html");
  EXPECT_EQ(reg_.free_name("r4.d/p", "http://r4/z"), "r4.d/p");  // never seen
}

TEST_F(DownloadRegistry, TwoRunsKeepApart)
{
  // A second pool and registry stand for another run; neither the mapping nor the download kind
  // may show up there.
  url_pool other_urls;
  download_registry other(other_urls);
  reg_.note_download("http://r5/a", "r5/a");
  EXPECT_EQ(reg_.file_of_url("http://r5/a"), "r5/a");
  EXPECT_FALSE(other.file_of_url("http://r5/a"));
  EXPECT_EQ(other.download_kind(DK_QUERY, "r5/a"), DK_NOT_SEEN);
}

TEST(UrlPool, OneCopyOfEachTextWithItsMark)
{
  url_pool pool;
  const std::string text = "http://p/a";
  const std::string_view first = pool.intern(text);
  EXPECT_EQ(first, text);
  // The pool hands out its own copy, so the view does not depend on the caller's string.
  EXPECT_NE(first.data(), text.data());
  // A terminating NUL follows the text, so data() also works as a C string.
  EXPECT_EQ(first.data()[first.size()], '\0');
  // The argument is a separate buffer with equal text; getting the same pointer back shows that no
  // second copy was stored.
  EXPECT_EQ(pool.intern(std::string(text)).data(), first.data());
  // Zero means no mark, for a text in the pool and for one it has never seen alike.
  EXPECT_EQ(pool.mark_of(text), 0);
  EXPECT_EQ(pool.mark_of("http://p/never"), 0);
  const int a = pool.new_mark();
  const int b = pool.new_mark();
  EXPECT_NE(a, b);
  // Marking a text that is already stored keeps its address and only sets the mark.
  EXPECT_EQ(pool.intern_marked(text, b).data(), first.data());
  EXPECT_EQ(pool.mark_of(text), b);
  // Long texts get a block of their own and stay where they are.
  const std::string long_text(200000, 'x');
  const std::string_view big = pool.intern(long_text);
  for (int i = 0; i < 1000; ++i)
    pool.intern("http://p/" + std::to_string(i));
  // Comparing addresses after a thousand additions shows that stored texts do not move.
  EXPECT_EQ(pool.intern(long_text).data(), big.data());
  EXPECT_EQ(first, text);
}

// Jobs of one run record their downloads at once; every record must land
// whole, and texts handed out must stay put while others are added.
TEST(DownloadRegistryThreads, JobsRecordAndLookUpAtOnce)
{
  url_pool pool;
  download_registry reg(pool);
  constexpr int jobs = 8;
  constexpr int files = 400;
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&, j] {
      const int mark = pool.new_mark();
      for (int i = 0; i < files; ++i) {
        // The job number is part of the host and the directory, so jobs never touch each other's
        // entries and each can check its own results while the others write.
        const std::string url = "http://t" + std::to_string(j) + "/f" + std::to_string(i);
        const std::string file = "t" + std::to_string(j) + "/f" + std::to_string(i);
        reg.note_download(url, file);
        reg.note_redirect(url + "?r", url);
        reg.note_html(file);
        reg.download_kind(DK_NORMAL, file);
        // A name every job asks for: the answer is always a name no other
        // job's URL holds.
        const std::string free = reg.free_name("shared/p", url);
        const std::optional<std::string> owner = reg.url_of_file(free);
        EXPECT_TRUE(!owner || *owner == url);
        const std::string_view stored = pool.intern_marked(url, mark);
        EXPECT_EQ(pool.mark_of(stored), mark);
        EXPECT_EQ(reg.file_of_url(url + "?r"), file);
        if (i % 4 == 0)
          reg.forget_file(file);
      }
    });
  for (std::thread& t : threads)
    t.join();
  // All 3200 names are expected, including the forgotten ones, because forget_file leaves the HTML
  // set alone.
  EXPECT_EQ(reg.html_files().size(), static_cast<std::size_t>(jobs * files));
  for (int j = 0; j < jobs; ++j)
    for (int i = 0; i < files; ++i) {
      const std::string url = "http://t" + std::to_string(j) + "/f" + std::to_string(i);
      const std::string file = "t" + std::to_string(j) + "/f" + std::to_string(i);
      // Every fourth file was forgotten by its job, 100 of 400, and its redirect must be gone with
      // it.
      if (i % 4 == 0) {
        EXPECT_FALSE(reg.file_of_url(url));
        EXPECT_FALSE(reg.file_of_url(url + "?r"));
      } else {
        EXPECT_EQ(reg.file_of_url(url), file);
        EXPECT_EQ(reg.url_of_file(file), url);
      }
      // The recorded kind outlives forget_file, so this holds for both branches above.
      EXPECT_EQ(reg.download_kind(DK_QUERY, file), DK_NORMAL);
    }
}

}  // namespace
}  // namespace drav

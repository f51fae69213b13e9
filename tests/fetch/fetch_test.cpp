/*
 * Tests how a proxy is chosen for a URL and how whole URLs are fetched. The proxy test walks a
 * table of settings and environment variables and puts each row to both proxy_for_url and
 * url_uses_proxy. The fetch tests share a fixture that builds a run from one options object, opens
 * the run's log and goes through one helper into fetch_url, mostly against a loopback site with
 * canned answers. They then compare the result code with the file on disk, the run's registry and
 * its totals.
 */
#include "fetch/fetch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/http_site.h"
#include "common/run_log_file.h"
#include "common/test_files.h"
#include "log/log.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "url/url.h"

namespace drav {
namespace {

// Proxy choice of the URL driver.

TEST(ProxyForUrl, SettingsEnvironmentAndExceptions)
{
  struct row {
    const char* what;
    const char* url;
    const char* httpproxy;  // setting; null: unset
    const char* env_http;   // "http_proxy"; null: unset
    const char* env_ftp;    // "ftp_proxy"; null: unset
    std::vector<std::string> noproxy;
    bool useproxy;
    const char* expected;  // null: no proxy
  };
  const row rows[] = {
      {"setting wins",
       "http://h/x",
       "http://set:1/",
       "http://env:2/",
       nullptr,
       {},
       true,
       "http://set:1/"},
      {"environment", "http://h/x", nullptr, "http://env:2/", nullptr, {}, true, "http://env:2/"},
      {"shorthand expanded",
       "http://h/x",
       "127.0.0.1:3128",
       nullptr,
       nullptr,
       {},
       true,
       "http://127.0.0.1:3128"},
      {"empty text is none", "http://h/x", "", nullptr, nullptr, {}, true, nullptr},
      {"ftp ignores http_proxy", "ftp://h/x", nullptr, "http://env:2/", nullptr, {}, true, nullptr},
      {"ftp takes ftp_proxy",
       "ftp://h/x",
       nullptr,
       nullptr,
       "http://fenv:3/",
       {},
       true,
       "http://fenv:3/"},
      {"no_proxy suffix without label boundary",
       "http://www.example.org/",
       nullptr,
       "http://env:2/",
       nullptr,
       {"ample.org"},
       true,
       nullptr},
      {"no_proxy other host",
       "http://www.example.net/",
       nullptr,
       "http://env:2/",
       nullptr,
       {"example.org"},
       true,
       "http://env:2/"},
      {"useproxy off", "http://h/x", "http://set:1/", nullptr, nullptr, {}, false, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    options set;
    // A null setting becomes nullopt while "" stays a present but empty text, so the two cases
    // reach proxy_for_url as different values.
    set.httpproxy = r.httpproxy ? std::optional<std::string>(r.httpproxy) : std::nullopt;
    set.noproxy = r.noproxy;
    set.useproxy = r.useproxy;
    // The environment belongs to the process, so each row sets or clears both variables; a value
    // left by an earlier row or by the calling shell would otherwise decide the result.
    if (r.env_http)
      setenv("http_proxy", r.env_http, 1);
    else
      unsetenv("http_proxy");
    if (r.env_ftp)
      setenv("ftp_proxy", r.env_ftp, 1);
    else
      unsetenv("ftp_proxy");
    url_ptr url = url_from_text(r.url);
    ASSERT_TRUE(url);
    std::optional<std::string> proxy = proxy_for_url(set, *url);
    if (r.expected) {
      ASSERT_TRUE(proxy.has_value());
      EXPECT_EQ(*proxy, r.expected);
    } else {
      // The message is evaluated only when the check fails, and then proxy does hold a value to
      // dereference.
      EXPECT_FALSE(proxy.has_value()) << *proxy;
    }
    // The variant that takes the URL as text must give the same verdict as proxy_for_url.
    EXPECT_EQ(url_uses_proxy(set, r.url), r.expected != nullptr);
  }
  unsetenv("http_proxy");
  unsetenv("ftp_proxy");
}

// Whole URLs fetched through a run of their own against a loopback site.
class FetchUrl : public ::testing::Test {
protected:
  // Stops at an empty dir_ before it can become the prefix for saved files. One try and a
  // five-second read time-out keep a failing fetch short.
  void SetUp() override
  {
    ASSERT_FALSE(dir_.empty());
    set_.dirprefix = dir_;
    set_.verbose = 0;
    set_.readtimeout = 5;
    set_.tries = 1;
    logging_.emplace(run_);
    log_ = logging_->file();
  }
  // The kept entries are cleared while the log is still open. log_ came from logging_, so it is
  // nulled once that has ended.
  void TearDown() override
  {
    run_.net.kept.clear();
    logging_.reset();
    log_ = nullptr;
  }
  // The caller's two strings are filled through their addresses; flags starts at zero for each
  // call and is discarded.
  retr_result fetch(const std::string& url, std::optional<std::string>& local,
                    std::optional<std::string>& final_url)
  {
    int flags = 0;
    return fetch_url(run_, url.c_str(), &local, &final_url, nullptr, &flags, false);
  }

  // The order of these members matters: dir_ is built from tmp_ and run_ from set_, and
  // destruction in reverse order ends the log before the run and the directory last.
  test::temp_dir tmp_{"drav-fetch"};
  const std::string dir_ = tmp_.path();
  options set_;
  run_context run_{set_};
  std::optional<test::run_log_file> logging_;  // the run's log into log_
  std::FILE* log_ = nullptr;
};

// Two requests yield one file. Both URLs lead to it in the registry, but the way back from the
// file gives the final URL, and the totals count only the 4 bytes of "data".
TEST_F(FetchUrl, RedirectionIsFollowedAndBothUrlsNameTheFile)
{
  test::http_site site({
      {"/start", test::http_site::answer("302 Found", "Location: /final.txt\r\n", "")},
      {"/final.txt", test::http_site::answer("200 OK", "Content-Type: text/plain\r\n", "data")},
  });
  std::optional<std::string> local;
  std::optional<std::string> final_url;
  ASSERT_EQ(fetch(site.url("/start"), local, final_url), RR_OK);
  EXPECT_EQ(site.targets(), (std::vector<std::string>{"/start", "/final.txt"}));
  // Outside a crawl the name follows the URL given.
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, dir_ + "/start");
  EXPECT_EQ(test::read_file(*local), "data");
  EXPECT_EQ(final_url, site.url("/final.txt"));
  EXPECT_EQ(run_.registry.file_of_url(site.url("/start")), *local);
  EXPECT_EQ(run_.registry.file_of_url(site.url("/final.txt")), *local);
  EXPECT_EQ(run_.registry.url_of_file(*local), site.url("/final.txt"));
  EXPECT_EQ(run_.totals.files.load(), 1);
  EXPECT_EQ(run_.totals.bytes.load(), 4);
}

TEST_F(FetchUrl, FailuresLeaveNoFileAndNoRecord)
{
  test::http_site site({
      {"/loop", test::http_site::answer("302 Found", "Location: /loop\r\n", "")},
  });
  set_.maxredirect = 3;
  struct row {
    const char* path;
    retr_result result;
    std::size_t requests;  // made for this URL
  };
  const row rows[] = {
      {"/missing", RR_WRONG_STATUS, 1},
      {"/loop", RR_WRONG_STATUS, 4},  // the first and three redirections
  };
  // The site's list of targets grows through the whole test, so each row counts the difference: 1
  // after /missing, 5 after /loop, which makes 4 for the loop.
  std::size_t seen = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    std::optional<std::string> local;
    std::optional<std::string> final_url;
    EXPECT_EQ(fetch(site.url(r.path), local, final_url), r.result);
    EXPECT_EQ(site.targets().size() - seen, r.requests);
    seen = site.targets().size();
    EXPECT_FALSE(run_.registry.file_of_url(site.url(r.path)));
    EXPECT_FALSE(std::filesystem::exists(dir_ + r.path));
  }
  EXPECT_EQ(run_.totals.files.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

// The bracket of the IPv6 address is never closed, so the URL does not parse and no local name is
// set.
TEST_F(FetchUrl, UnparsableUrlIsRefusedBeforeAnyConnection)
{
  std::optional<std::string> local;
  std::optional<std::string> final_url;
  EXPECT_EQ(fetch("http://[::1/x", local, final_url), RR_BAD_URL);
  EXPECT_FALSE(local);
}

}  // namespace
}  // namespace drav

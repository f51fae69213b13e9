#include "http/http-exchange.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "common/http_site.h"
#include "common/loopback_peer.h"
#include "common/run_log_file.h"
#include "common/test_files.h"
#include "log/log.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "url/url.h"

namespace drav {
namespace {

using test::http_site;

// One exchange at a time through a run of its own: the settings are a local
// record, the files go to a private directory, the log to a scratch file.
class HttpExchange : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(dir_.empty());
    set_.dirprefix = dir_;
    set_.verbose = 0;
    set_.readtimeout = 5;
    set_.cookies = true;
    logging_.emplace(run_);
    log_ = logging_->file();
  }
  void TearDown() override
  {
    run_.net.kept.clear();
    logging_.reset();
    log_ = nullptr;
  }
  // One http_transact of URL_TEXT; FLAGS receive the DT_ bits.
  retr_result exchange(const std::string& url_text, http_status& hs, int& flags)
  {
    url_ptr url = url_from_text(url_text);
    EXPECT_TRUE(url);
    if (!url)
      return RR_BAD_URL;
    return http_transact(run_, *url, hs, flags, nullptr);
  }
  std::string logged() { return test::read_stream(log_); }

  test::temp_dir tmp_{"drav-exchange"};
  const std::string dir_ = tmp_.path();
  options set_;
  run_context run_{set_};
  std::optional<test::run_log_file> logging_;  // the run's log into log_
  std::FILE* log_ = nullptr;
};

TEST_F(HttpExchange, AnswersAndTheirResults)
{
  http_site site({
      {"/page.html", http_site::answer("200 OK", "Content-Type: text/html\r\n", "<p>hi</p>")},
      {"/moved", http_site::answer("301 Moved", "Location: /page.html\r\n", "")},
      {"/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten.."},
  });
  // The exchange reports what came; the retrieval loop judges it.
  struct row {
    const char* path;
    retr_result result;
    int status;
    bool retrieved;  // DT_RETRIEVED: a body for the local file came
    bool html;
    const char* file;  // saved under the download directory; null: none
    const char* body;
    std::int64_t announced;
  };
  const row rows[] = {
      {"/page.html", RR_TRANSFER_DONE, 200, true, true, "page.html", "<p>hi</p>", 9},
      {"/moved", RR_REDIRECTED, 301, false, false, nullptr, nullptr, 0},
      // An answer without a type may be a page.
      {"/missing", RR_TRANSFER_DONE, 404, false, true, nullptr, nullptr, 12},
      // Cut short: what came is kept, and the length says it is not all.
      {"/cut", RR_TRANSFER_DONE, 200, true, true, "cut", "only ten..", 100},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    http_status hs;
    int flags = 0;
    EXPECT_EQ(exchange(site.url(r.path), hs, flags), r.result);
    EXPECT_EQ(hs.status_code, r.status);
    EXPECT_EQ((flags & DT_RETRIEVED) != 0, r.retrieved);
    EXPECT_EQ((flags & DT_HTML) != 0, r.html);
    if (r.announced) {
      EXPECT_EQ(hs.content_length, r.announced);
    }
    if (r.file) {
      EXPECT_EQ(test::read_file(dir_ + "/" + r.file), r.body);
      EXPECT_EQ(hs.length_got, static_cast<std::int64_t>(std::string(r.body).size()));
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ + r.path));
    }
  }
  http_status moved;
  int flags = 0;
  ASSERT_EQ(exchange(site.url("/moved"), moved, flags), RR_REDIRECTED);
  EXPECT_EQ(moved.new_location, "/page.html");
}

TEST_F(HttpExchange, RefusedConnectionIsAnErrorOfTheTry)
{
  test::refusing_port closed;
  http_status hs;
  int flags = 0;
  const retr_result r =
      exchange("http://127.0.0.1:" + std::to_string(closed.port()) + "/x", hs, flags);
  EXPECT_TRUE(r == RR_CONN_ERROR || r == RR_CONN_IMPOSSIBLE) << r;
  EXPECT_EQ(flags & DT_RETRIEVED, 0);
}

// The run's jar takes the cookies one answer sets and the next request of
// the run sends them; a second run starts with an empty jar.
TEST_F(HttpExchange, CookiesGoThroughTheRunsJar)
{
  http_site site({
      {"/set", http_site::answer("200 OK", "Set-Cookie: id=42; Path=/\r\n", "set")},
      {"/use", http_site::answer("200 OK", "", "use")},
  });
  run_.cookies.prepare(set_);
  http_status first;
  int flags = 0;
  ASSERT_EQ(exchange(site.url("/set"), first, flags), RR_TRANSFER_DONE);
  http_status second;
  flags = 0;
  ASSERT_EQ(exchange(site.url("/use"), second, flags), RR_TRANSFER_DONE);
  ASSERT_EQ(site.requests().size(), 2u);
  EXPECT_EQ(site.requests()[0].find("Cookie:"), std::string::npos);
  EXPECT_NE(site.requests()[1].find("\r\nCookie: id=42\r\n"), std::string::npos)
      << site.requests()[1];

  options other_set = set_;
  run_context other(other_set);
  other.cookies.prepare(other_set);
  url_ptr url = url_from_text(site.url("/use"));
  http_status third;
  flags = 0;
  ASSERT_EQ(http_transact(other, *url, third, flags, nullptr), RR_TRANSFER_DONE);
  other.net.kept.clear();
  ASSERT_EQ(site.requests().size(), 3u);
  EXPECT_EQ(site.requests()[2].find("Cookie:"), std::string::npos);
}

}  // namespace
}  // namespace drav

#include "fetch/fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
    set.httpproxy = r.httpproxy ? std::optional<std::string>(r.httpproxy) : std::nullopt;
    set.noproxy = r.noproxy;
    set.useproxy = r.useproxy;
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
      EXPECT_FALSE(proxy.has_value()) << *proxy;
    }
    EXPECT_EQ(url_uses_proxy(set, r.url), r.expected != nullptr);
  }
  unsetenv("http_proxy");
  unsetenv("ftp_proxy");
}

}  // namespace
}  // namespace drav

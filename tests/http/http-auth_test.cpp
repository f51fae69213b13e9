#include "http/http-auth.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http-message.h"

namespace drav {
namespace {

TEST(HttpAuth, SchemesAndAnswers)
{
  EXPECT_TRUE(auth_scheme_known("Basic realm=\"x\""));
  EXPECT_TRUE(auth_scheme_known("digest"));
  EXPECT_FALSE(auth_scheme_known("Basicx realm=1"));
  EXPECT_FALSE(auth_scheme_known("Negotiate"));

  EXPECT_EQ(basic_value("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  // Expected response computed independently (MD5 of the documented inputs).
  const char* challenge =
      "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"";
  std::string expected = "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                         "response=\"670fd8c2df070c60b045671b8b24ff02\"";
  EXPECT_EQ(digest_value(challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html"),
            expected);
  EXPECT_EQ(digest_value(std::string(challenge) + ", opaque=\"5ccc\"", "Mufasa", "Circle Of Life",
                         "GET", "/dir/index.html"),
            expected + ", opaque=\"5ccc\"");
  EXPECT_FALSE(digest_value("Digest REALM=\"r\", nonce=\"n\"", "u", "p", "GET", "/"));
  // A quote or backslash in a value stays inside its quoted string.
  std::optional<std::string> forged =
      digest_value("Digest realm=\"r\", nonce=\"n\"", "u\", response=\"forged\\", "p", "GET", "/");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->rfind(R"(Digest username="u\", response=\"forged\\", realm="r", )", 0), 0u)
      << *forged;
  bool answered = false;
  EXPECT_EQ(authorization_value("basic realm=x", "u", "p", "GET", "/", answered),
            basic_value("u", "p"));
  EXPECT_TRUE(answered);
}

TEST(HttpAuth, BasicGoesUnaskedOnlyToTheOriginsOfItsRun)
{
  shared_text_set origins;
  url_ptr site = url_from_text("http://Site.test:8080/a");
  url_ptr same = url_from_text("http://site.TEST:8080/b");
  url_ptr other_port = url_from_text("http://site.test/b");
  url_ptr other_scheme = url_from_text("https://site.test:8080/b");
  ASSERT_TRUE(site && same && other_port && other_scheme);
  http_request req = http_request_make("GET", "/b");
  EXPECT_FALSE(send_basic_if_known(origins, *same, "u", "p", req));
  note_basic_authed_host(origins, *site);
  EXPECT_FALSE(send_basic_if_known(origins, *other_port, "u", "p", req));
  EXPECT_FALSE(send_basic_if_known(origins, *other_scheme, "u", "p", req));
  EXPECT_EQ(http_request_find(req, "Authorization"), nullptr);
  EXPECT_TRUE(send_basic_if_known(origins, *same, "u", "p", req));
  ASSERT_NE(http_request_find(req, "Authorization"), nullptr);
  EXPECT_EQ(*http_request_find(req, "Authorization"), basic_value("u", "p"));
  // Another run has learned nothing.
  shared_text_set next_run;
  http_request fresh = http_request_make("GET", "/b");
  EXPECT_FALSE(send_basic_if_known(next_run, *same, "u", "p", fresh));
}

}  // namespace
}  // namespace drav

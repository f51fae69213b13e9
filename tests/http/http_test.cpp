#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <clocale>
#include <cstring>
#include <string>

#include "driver/init.h"
#include "net/connect.h"
#include "net/host.h"
#include "support/loopback_peer.h"

namespace drav {
namespace {

TEST(HttpRequest, SerialisesInOrderAndReplacesInPlace)
{
  struct row {
    const char* what;
    std::vector<std::string> lines;  // user header lines put after the built-in ones
    const char* expected;
  };
  const row rows[] = {
      {"plain", {}, "GET /a?b=1 HTTP/1.0\r\nHost: h\r\nAccept: */*\r\n\r\n"},
      {"user header replaces Host at its place",
       {"host: other:81"},
       "GET /a?b=1 HTTP/1.0\r\nhost: other:81\r\nAccept: */*\r\n\r\n"},
      {"new header appended, value's leading blanks skipped",
       {"X-A:   1", "Accept:text/html"},
       "GET /a?b=1 HTTP/1.0\r\nHost: h\r\nAccept: text/html\r\nX-A: 1\r\n\r\n"},
      {"line without colon ignored",
       {"garbage"},
       "GET /a?b=1 HTTP/1.0\r\nHost: h\r\nAccept: */*\r\n\r\n"},
      {"line break in a value refused",
       {"X-Evil: a\r\nInjected: 1"},
       "GET /a?b=1 HTTP/1.0\r\nHost: h\r\nAccept: */*\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    http_request req = http_request_make("GET", "/a?b=1");
    http_request_put(req, "Host", "h");
    http_request_put(req, "Accept", "*/*");
    for (const std::string& line : r.lines)
      http_request_put_line(req, line);
    EXPECT_EQ(http_request_text(req), r.expected);
  }
}

TEST(HttpRequest, TargetStaysOneTokenAndDumpMasksSecrets)
{
  http_request req = http_request_make("HEAD", "/a b\r\nX: y");
  http_request_put(req, "Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  http_request_put(req, "Proxy-Authorization", "secret");
  EXPECT_EQ(http_request_text(req), "HEAD /a%20b%0D%0AX:%20y HTTP/1.0\r\n"
                                    "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
                                    "Proxy-Authorization: secret\r\n\r\n");
  std::string dump = http_request_dump_text(req);
  EXPECT_EQ(dump.find("QWxh"), std::string::npos);
  EXPECT_EQ(dump.find("secret"), std::string::npos);
  EXPECT_NE(dump.find("Authorization: Basic *****\r\n"), std::string::npos);
}

// Feeds TEXT to the finder the way read_until does, in pieces of STEP bytes,
// and returns the head length found (-1: none).
int finder_split(const std::string& text, std::size_t step)
{
  for (std::size_t have = 0; have < text.size();) {
    std::size_t n = std::min(step, text.size() - have);
    const char* end = head_end_finder(text.data(), text.data() + have, static_cast<int>(n));
    if (end)
      return static_cast<int>(end - text.data());
    have += n;
  }
  return -1;
}

TEST(HttpResponse, HeadEndFoundAcrossEverySplit)
{
  struct row {
    std::string text;
    int head_len;
  };
  const row rows[] = {
      {"HTTP/1.0 200 OK\r\nA: b\r\n\r\nBODY", 25},
      {"HTTP/1.0 200 OK\nA: b\n\nBODY", 22},
      {"HTTP/1.0 200 OK\r\nA: b\r\n", -1},
      {"<html>no head</html>", 0},
      {"HT", -1},
  };
  for (const row& r : rows) {
    for (std::size_t step = 1; step <= r.text.size(); ++step) {
      SCOPED_TRACE(r.text + " step " + std::to_string(step));
      int expected = r.head_len;
      // A head-less answer is only recognised on the first bytes; the short
      // "HT" is a prefix of HTTP and waits for more.
      EXPECT_EQ(finder_split(r.text, step), expected);
    }
  }
}

TEST(HttpResponse, ParsesRealWorldHeads)
{
  struct row {
    const char* what;
    std::string head;
    int status;
    const char* message;
    const char* header;
    const char* value;  // null: not found
  };
  const row rows[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, "OK", "content-length", "10"},
      {"lf only", "HTTP/1.0 302 Found\nLocation: /x \n\n", 302, "Found", "Location", "/x"},
      {"no reason", "HTTP/1.1 404\r\n\r\n", 404, "", "X", nullptr},
      {"no version", "HTTP 200 fine\r\n\r\n", 200, "fine", "X", nullptr},
      {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", -1, "", "X", nullptr},
      {"lower-case http", "http/1.1 200 OK\r\n\r\n", -1, "", "X", nullptr},
      {"blank before colon", "HTTP/1.0 200 OK\r\nContent-Length : 5\r\n\r\n", 200, "OK",
       "Content-Length", nullptr},
      {"folded", "HTTP/1.0 200 OK\r\nX-Long: a\r\n  b\r\nY: c\r\n\r\n", 200, "OK", "X-Long",
       "a\r\n  b"},
      {"empty value", "HTTP/1.0 200 OK\r\nX:\r\n\r\n", 200, "OK", "X", ""},
      {"no headers (0.9)", "", 200, "No headers, assuming HTTP/0.9", "X", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    http_response resp = http_response_parse(r.head);
    std::string message = "unset";
    EXPECT_EQ(http_response_status(resp, &message), r.status);
    if (r.status != -1) {
      EXPECT_EQ(message, r.message);
    }
    std::optional<std::string> v = http_response_header_copy(resp, r.header);
    if (r.value) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, r.value);
    } else {
      EXPECT_FALSE(v.has_value());
    }
  }
}

TEST(HttpResponse, RepeatedHeadersAndLinesOfAHeadAtTheSizeLimit)
{
  std::string head = "HTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\nX: y\r\nset-cookie: b=2\r\n";
  std::string filler = "X-Fill: ";
  std::size_t room = HTTP_HEAD_MAX_SIZE - 1 - head.size() - filler.size() - 4;
  head += filler + std::string(room, 'f') + "\r\n\r\n";
  ASSERT_EQ(head.size(), static_cast<std::size_t>(HTTP_HEAD_MAX_SIZE - 1));
  http_response resp = http_response_parse(head);
  EXPECT_EQ(http_response_line_count(resp), 5);
  std::string_view v;
  int i = http_response_header_at(resp, "Set-Cookie", 0, &v);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(v, "a=1");
  i = http_response_header_at(resp, "Set-Cookie", i + 1, &v);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(v, "b=2");
  EXPECT_EQ(http_response_header_at(resp, "Set-Cookie", i + 1, &v), -1);
  EXPECT_EQ(http_response_header_copy(resp, "X-Fill")->size(), room);
}

TEST(HttpResponse, ContentRange)
{
  struct row {
    const char* text;
    bool ok;
  };
  const row rows[] = {
      {"bytes 100-199/1000", true},
      {"bytes: 100-199/1000", true},
      {"100-199/1000", true},
      {"BYTES 100-199/1000", true},
      {"bytes 100-199/*", false},
      {"bytes ", false},
      {"bytes 100-/1000", false},
      {"bytes -199/1000", false},
      {"bytes 99999999999999999999-1/2", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    content_range cr;
    ASSERT_EQ(parse_range_header(r.text, cr), r.ok);
    if (r.ok) {
      EXPECT_EQ(cr.first, 100);
      EXPECT_EQ(cr.last, 199);
      EXPECT_EQ(cr.total, 1000);
    }
  }
}

TEST(HttpParams, NextHeaderParam)
{
  struct row {
    const char* text;
    char sep;
    const char* expected;  // name=value pairs joined by '|', "!" after a failure
  };
  const row rows[] = {
      {"attachment; filename=\"a b.txt\"", ';', "attachment|filename=a b.txt"},
      {"a=1 ; b = 2 ;c", ';', "a=1|b=2|c"},
      {"realm=\"r\", nonce=\"n\" , opaque=o", ',', "realm=r|nonce=n|opaque=o"},
      {"x=\"unterminated", ';', "!"},
      {"=v", ';', "!"},
      {"a b", ';', "!"},
      {"", ';', ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string got;
    std::size_t pos = 0;
    header_param p;
    std::string_view text = r.text;
    for (int guard = 0; guard < 10; ++guard) {
      std::size_t before = pos;
      if (!next_header_param(text, pos, p, r.sep)) {
        // A syntax error leaves unread text behind; the plain end does not.
        std::size_t rest = before;
        while (rest < text.size() && text[rest] == ' ')
          ++rest;
        if (rest < text.size())
          got += got.empty() ? "!" : "|!";
        break;
      }
      if (!got.empty())
        got += '|';
      got += std::string(p.name);
      if (p.has_value)
        got += "=" + std::string(p.value);
    }
    EXPECT_EQ(got, r.expected);
  }
}

TEST(HttpParams, ContentDispositionNamesStayInsideTheDirectory)
{
  struct row {
    const char* value;
    const char* prefix;
    const char* expected;  // null: no name
  };
  const row rows[] = {
      {"attachment; filename=\"report.pdf\"", nullptr, "report.pdf"},
      {"attachment; filename=report.pdf", "dl", "dl/report.pdf"},
      {"attachment; filename=report.pdf", "dl/", "dl/report.pdf"},
      {"attachment; filename=\"../../etc/passwd\"", nullptr, "passwd"},
      {"attachment; filename=\"C:\\\\x\\\\evil.exe\"", nullptr, "evil.exe"},
      {"attachment; filename=\"/tmp/\"; filename=\"second\"", nullptr, "second"},
      {"attachment; filename=\"..\"", nullptr, nullptr},
      {"attachment; filename=\"a/..\"", nullptr, nullptr},
      {"attachment; filename=\".\"", nullptr, nullptr},
      {"attachment; filename=\".bashrc\"", nullptr, nullptr},
      {"attachment; filename=\"a\x01z\"", nullptr, nullptr},
      {"attachment; filename=\"\"", nullptr, nullptr},
      {"inline", nullptr, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    opt.dirprefix = r.prefix ? std::optional<std::string>(r.prefix) : std::nullopt;
    std::optional<std::string> name = content_disposition_name(r.value);
    if (r.expected) {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, r.expected);
    } else {
      EXPECT_FALSE(name.has_value()) << *name;
    }
  }
  opt.dirprefix.reset();
}

TEST(HttpDates, AllFormatsGiveTheSameMoment)
{
  struct row {
    const char* text;
    std::time_t expected;
  };
  const row rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06-Nov-1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0200", 784111777},
      {"Sun, 06 Nov 1994 08:49:37", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", 784111777},  // "GMT" ends the check
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 junk", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_http_date(r.text), r.expected);
  }
}

TEST(HttpDates, EnglishNamesUnderAnotherLocale)
{
  const char* before = std::setlocale(LC_TIME, nullptr);
  std::string saved = before ? before : "C";
  bool switched = std::setlocale(LC_TIME, "de_DE.UTF-8") || std::setlocale(LC_TIME, "fr_FR.UTF-8");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  if (switched) {
    EXPECT_STRNE(std::setlocale(LC_TIME, nullptr), "C");  // restored afterwards
  }
  std::setlocale(LC_TIME, saved.c_str());
}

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
  bool answered = false;
  EXPECT_EQ(authorization_value("basic realm=x", "u", "p", "GET", "/", answered),
            basic_value("u", "p"));
  EXPECT_TRUE(answered);
}

// Both names stand for 127.0.0.1.
lookup_answer two_names_resolver(const char* name)
{
  lookup_answer answer;
  std::string n = name;
  if (n != "one.test" && n != "two.test")
    answer.error = EAI_NONAME;
  else
    answer.addresses.push_back(ipv4_addr(127, 0, 0, 1));
  return answer;
}

TEST(KeptConnection, ATlsConnectionServesOnlyHttpsOfTheNameItWasVerifiedFor)
{
  options saved = opt;
  opt.verbose = 0;
  run_net_state().hosts.clear();
  set_host_resolver(two_names_resolver);
  test::loopback_peer peer({test::pause_step(3)}, 2);
  net_addr local = ipv4_addr(127, 0, 0, 1);
  struct row {
    bool kept_secure;
    const char* host;
    bool secure;
    bool usable;
  } rows[] = {
      {false, "one.test", false, true},
      {false, "two.test", false, true},  // another name of the same address
      {false, "one.test", true, false},
      {true, "one.test", true, true},
      {true, "one.test", false, false},
      {true, "two.test", true, false},  // the certificate named one.test only
  };
  // One connection kept plain, then a second one kept as secure.
  int fd = -1;
  bool fd_secure = false;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.host) + (r.kept_secure ? " kept secure" : " kept plain") +
                 (r.secure ? ", https" : ", http"));
    if (fd < 0 || fd_secure != r.kept_secure) {
      fd = connect_to_address(run_net_state(), local, peer.port(), nullptr);
      fd_secure = r.kept_secure;
      ASSERT_GE(fd, 0);
    }
    keep_connection("one.test", peer.port(), fd, r.kept_secure);
    bool lookup_failed = true;
    EXPECT_EQ(kept_connection_usable(r.host, peer.port(), lookup_failed, r.secure), r.usable);
    EXPECT_FALSE(lookup_failed);
  }
  drop_kept_connection();
  set_host_resolver(nullptr);
  run_net_state().hosts.clear();
  opt = saved;
}

}  // namespace
}  // namespace drav

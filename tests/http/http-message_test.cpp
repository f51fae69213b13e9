#include "http/http-message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
      {"plain", {}, "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"},
      {"user header replaces Host at its place",
       {"host: other:81"},
       "GET /a?b=1 HTTP/1.1\r\nhost: other:81\r\nAccept: */*\r\n\r\n"},
      {"new header appended, value's leading blanks skipped",
       {"X-A:   1", "Accept:text/html"},
       "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nAccept: text/html\r\nX-A: 1\r\n\r\n"},
      {"line without colon ignored",
       {"garbage"},
       "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"},
      {"line break in a value refused",
       {"X-Evil: a\r\nInjected: 1"},
       "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"},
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
  EXPECT_EQ(http_request_text(req), "HEAD /a%20b%0D%0AX:%20y HTTP/1.1\r\n"
                                    "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
                                    "Proxy-Authorization: secret\r\n\r\n");
  // The old form differs in its request line only.
  http_request old_form = req;
  old_form.http10 = true;
  std::string old_text = http_request_text(old_form);
  EXPECT_EQ(old_text.substr(0, old_text.find('\n') + 1), "HEAD /a%20b%0D%0AX:%20y HTTP/1.0\r\n");
  EXPECT_EQ(old_text.substr(old_text.find('\n')),
            http_request_text(req).substr(http_request_text(req).find('\n')));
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
      {"signed code", "HTTP/1.1 +20 OK\r\n\r\n", -1, "", "X", nullptr},
      {"letter in code", "HTTP/1.1 2x0 OK\r\n\r\n", -1, "", "X", nullptr},
      {"four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", 200, "0 OK", "X", nullptr},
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

}  // namespace
}  // namespace drav

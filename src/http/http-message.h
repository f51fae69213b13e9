// HTTP messages: the request as it goes on the wire and the response head as
// it arrives, split into lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"
#include "settings/settings.h"

namespace drav {

// One header field of a request; both texts are owned copies, so the release
// marks of a C design have no counterpart here.
struct http_header {
  std::string name;
  std::string value;
};

// A request being built: the headers go on the wire in insertion order.
struct http_request {
  const char* method = "GET";  // "GET", "HEAD" or "POST"
  std::string arg;             // request target
  bool http10 = false;         // the old HTTP/1.0 request line
  std::vector<http_header> headers;
};

// A new request with no headers.
http_request http_request_make(const char* method, std::string arg);

// Sets header NAME to VALUE. A header of the same name (ASCII case ignored)
// is overwritten at its position, otherwise the header is appended. A value
// or name holding CR or LF is refused (logged, nothing set): such text comes
// from settings or URLs and must never add a header line. Returns whether the
// header was set.
bool http_request_put(http_request& req, std::string_view name, std::string_view value);

// Puts one user `header` line «Name: value»; a line without ":" is ignored.
bool http_request_put_line(http_request& req, std::string_view line);

// Value of header NAME in REQ, or null.
const std::string* http_request_find(const http_request& req, std::string_view name);

// The request as HTTP/1.1 (or HTTP/1.0) text, exactly as written on the wire.
std::string http_request_text(const http_request& req);

// The request text for the debug dump: Authorization and Proxy-Authorization
// values are masked so that no secret reaches the log.
std::string http_request_dump_text(const http_request& req);

// Serialises REQ onto socket FD (a dump first under SET's `debug`), waiting
// at most `readtimeout` for each stalled chunk. Negative on failure, after
// "Failed writing HTTP request: %s.\n".
int http_request_write(const options& set, const http_request& req, socket_ref fd);

// Finder for read_until: the position just after the end of a response head
// («\n\r\n» or «\n\n»), START itself for a head-less HTTP/0.9 answer, or null
// when the end has not arrived yet.
const char* head_end_finder(const char* start, const char* peeked, int peeked_len);

// Initial and maximum sizes of a response head.
inline constexpr int HTTP_HEAD_INITIAL_SIZE = 512;
inline constexpr int HTTP_HEAD_MAX_SIZE = 65536;

// A received response head split into lines. lines[0] is the status line,
// lines[1..n-1] the header lines (continuation lines belong to the line
// before), lines[n] the offset of the empty line that ends the head. An
// empty head (HTTP/0.9) has no lines at all.
struct http_response {
  std::string head;
  std::vector<std::size_t> lines;
};

http_response http_response_parse(std::string head);

// Number of status and header lines (0 for a head-less answer).
inline int http_response_line_count(const http_response& resp)
{
  return resp.lines.empty() ? 0 : static_cast<int>(resp.lines.size()) - 1;
}

// Text of line I including its line end (and folded continuations).
std::string_view http_response_line(const http_response& resp, int i);

// Finds header NAME from line max(START, 1) on. Returns its line index and
// sets VALUE (trimmed, continuations included), or -1.
int http_response_header_at(const http_response& resp, std::string_view name, int start,
                            std::string_view* value);

// A copy of the first NAME header's value, or none.
std::optional<std::string> http_response_header_copy(const http_response& resp,
                                                     std::string_view name);

// The status code (-1 for a malformed status line; 200 for a head-less
// answer), and the reason text in MESSAGE when given (possibly empty).
int http_response_status(const http_response& resp, std::string* message);

// Logs one head line at LOGL_VERBOSE as PREFIX and the escaped line.
void print_response_line(const char* prefix, std::string_view line);

}  // namespace drav

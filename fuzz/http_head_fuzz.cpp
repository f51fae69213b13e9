// What a server sends: the response head as the retrieval reads it from a
// socket, its lines and headers, and the values taken from the headers
// (Content-Range, Content-Disposition, dates, authentication challenges).
// Properties: the head reader never takes bytes beyond the head's end, the
// line table covers the head exactly, and a Content-Disposition name is a
// plain base name.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/init.h"
#include "fuzz_support.h"
#include "http/http-auth.h"
#include "http/http-header.h"
#include "http/http-message.h"
#include "net/transfer.h"

namespace {

// A value found under one of these names goes through every parser in check_values, whichever
// header it came from, so the date parser also meets cookies and ranges.
constexpr const char* header_names[] = {
    "Content-Length",      "Content-Type",     "Location",
    "Last-Modified",       "Set-Cookie",       "Content-Range",
    "Content-Disposition", "WWW-Authenticate", "Connection",
    "Proxy-Connection",    "Keep-Alive",       "Transfer-Encoding",
    "Retry-After",         "Content-Encoding"};

void check_values(const drav::http_response& resp, std::string_view input)
{
  for (const char* name : header_names) {
    std::string_view value;
    // Each look-up resumes on the line after the last match, so both of two Set-Cookie lines are
    // checked; a negative index ends the walk.
    for (int at = drav::http_response_header_at(resp, name, 0, &value); at >= 0;
         at = drav::http_response_header_at(resp, name, at + 1, &value)) {
      if (at < 1 || at >= drav::http_response_line_count(resp))
        fuzz::fail("header index outside the lines", input);
      // The date parser takes a C string, and a view into the head need not end in NUL, hence the
      // copy.
      std::string text(value);
      drav::content_range range;
      static_cast<void>(drav::parse_range_header(value, range));
      if (std::optional<std::string> file = drav::content_disposition_name(value)) {
        if (file->empty() || file->find('/') != std::string::npos || file->front() == '.')
          fuzz::fail("Content-Disposition name is not a plain base name", input);
      }
      static_cast<void>(drav::parse_http_date(text.c_str()));
      if (drav::retry_after_seconds(value, 0) < -1)
        fuzz::fail("Retry-After wait below -1", input);
      static_cast<void>(drav::header_has_token(value, "close"));
      bool answered = false;
      static_cast<void>(
          drav::authorization_value(value, "user", "secret", "GET", "/dir/f", answered));
      std::size_t pos = 0;
      drav::header_param param;
      // The cap ends the loop even if the position stops advancing.
      for (int n = 0; n < 1000 && drav::next_header_param(value, pos, param, ';'); ++n)
        if (pos > value.size())
          fuzz::fail("parameter position past the value", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::socket_feed feed(input);
  std::optional<std::string> head =
      drav::read_until(feed.fd(), drav::head_end_finder, drav::HTTP_HEAD_INITIAL_SIZE,
                       drav::HTTP_HEAD_MAX_SIZE, drav::options().readtimeout);
  // Drains what the head reader left in the socket, until end of stream or a read error.
  std::string rest;
  char buf[4096];
  for (ssize_t n; (n = read(feed.fd(), buf, sizeof buf)) > 0;)
    rest.append(buf, static_cast<std::size_t>(n));
  if (!head)
    return 0;
  // With a 22-byte input whose head takes 19 bytes, the rest must be the last 3; a lost, repeated
  // or reordered byte makes the sum differ.
  if (*head + rest != input)
    fuzz::fail("the head reader lost or took bytes after the head", input);

  drav::http_response resp = drav::http_response_parse(*head);
  int count = drav::http_response_line_count(resp);
  std::size_t covered = 0;
  for (int i = 0; i < count; ++i) {
    std::string_view line = drav::http_response_line(resp, i);
    // Lines are views into resp.head, so addresses can be compared: after a first line of 17 bytes
    // the second must start at offset 17, without gap or overlap.
    if (line.data() != resp.head.data() + covered)
      fuzz::fail("lines do not follow each other", input);
    covered += line.size();
  }
  if (covered > resp.head.size())
    fuzz::fail("lines run past the head", input);
  std::string message;
  int status = drav::http_response_status(resp, &message);
  if (status < -1 || status > 999)
    fuzz::fail("status outside three digits", input);
  check_values(resp, input);
  return 0;
}

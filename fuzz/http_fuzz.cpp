// Feeds arbitrary bytes to the HTTP response readers and checks what the
// exchange relies on: the end of a head is found at the same place however
// the bytes arrive, header look-ups stay inside the head, parameter reading
// always moves forward, a Content-Range lies inside its total, and a
// Content-Disposition name is a plain base name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http-header.h"
#include "http/http-message.h"
#include "support/ascii.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input)
{
  std::fprintf(stderr, "property failed: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// The head length the finder reports when the bytes come STEP at a time.
long head_end(std::string_view text, std::size_t step)
{
  for (std::size_t have = 0; have < text.size();) {
    std::size_t n = text.size() - have < step ? text.size() - have : step;
    const char* end = drav::head_end_finder(text.data(), text.data() + have, static_cast<int>(n));
    if (end) {
      if (end < text.data() || end > text.data() + have + n)
        fail("finder points outside the peeked bytes", text);
      return end - text.data();
    }
    have += n;
  }
  return -1;
}

void check_params(std::string_view value, char separator, std::string_view input)
{
  std::size_t pos = 0;
  drav::header_param p;
  for (int guard = 0; guard <= static_cast<int>(value.size()) + 1; ++guard) {
    std::size_t before = pos;
    if (!drav::next_header_param(value, pos, p, separator))
      return;
    if (pos <= before || pos > value.size())
      fail("parameter reading did not move forward", input);
  }
  fail("parameter reading did not end", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  long whole = head_end(input, input.size() ? input.size() : 1);
  // A head-less answer is recognised on the first four bytes, so splits are
  // compared from four bytes a piece on.
  if (head_end(input, 4) != whole || head_end(input, 7) != whole)
    fail("head end depends on how the bytes arrive", input);

  std::string head(input.substr(0, whole < 0 ? input.size() : static_cast<std::size_t>(whole)));
  drav::http_response resp = drav::http_response_parse(head);
  std::string message;
  int status = drav::http_response_status(resp, &message);
  if (status < -1 || status > 999)
    fail("status out of range", input);
  for (int i = 1; i < drav::http_response_line_count(resp); ++i) {
    std::string_view line = drav::http_response_line(resp, i);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      continue;
    std::string_view value;
    int at = drav::http_response_header_at(resp, line.substr(0, colon), 1, &value);
    if (at < 1 || at > i)
      fail("a header line is not found by its own name", input);
    if (value.data() < resp.head.data() ||
        value.data() + value.size() > resp.head.data() + resp.head.size())
      fail("header value outside the head", input);
    check_params(value, ';', input);
    check_params(value, ',', input);
    drav::content_range cr;
    if (drav::parse_range_header(value, cr) &&
        (cr.first < 0 || cr.first > cr.last || cr.last >= cr.total))
      fail("range outside its total", input);
    std::int64_t refused_total = -1;
    if (drav::parse_unsatisfied_range(value, refused_total) && refused_total < 0)
      fail("negative total of a refused range", input);
    std::optional<std::string> name = drav::content_disposition_name(value);
    if (name) {
      if (name->empty() || name->front() == '.' || name->find('/') != std::string::npos ||
          name->find('\\') != std::string::npos)
        fail("Content-Disposition name is not a plain base name", input);
      for (char c : *name)
        if (drav::c_iscntrl(c))
          fail("control byte in a Content-Disposition name", input);
    }
    std::string date(value);
    (void)drav::parse_http_date(date.c_str());
  }
  return 0;
}

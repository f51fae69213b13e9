/*
 * Turns a set of request headers into the text that goes on the wire, and cuts a received head
 * into lines for lookup. Both the sent text and its debug dump come from request_text, which
 * differs between them only in masking credentials. For answers, head_end_finder locates where the
 * head stops, http_response_parse takes over that text and records line offsets, and the lookups
 * then work from these. The views they hand out point into the response's own head string, so they
 * last only as long as it does.
 */
#include "http/http-message.h"

#include <charconv>
#include <cstring>

#include "log/log.h"
#include "net/connect.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "url/url.h"

namespace drav {
namespace {

// A CR or LF inside a name or value would end the header early and send the remainder as a line of
// its own.
bool has_line_break(std::string_view text)
{
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool is_secret_header(std::string_view name)
{
  return ascii_iequals(name, "Authorization") || ascii_iequals(name, "Proxy-Authorization");
}

// The request target must stay one token on the request line, whatever the
// URL parser let through.
void append_target(std::string& out, std::string_view arg)
{
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : arg) {
    unsigned char b = static_cast<unsigned char>(c);
    // Space becomes %20 (0x20 >> 4 is 2, 0x20 & 15 is 0). Bytes from 0x80 up pass unchanged.
    if (b <= 0x20 || b == 0x7f) {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
}

std::string request_text(const http_request& req, bool mask_secrets)
{
  // The 12 is the blank after the method plus the 11 bytes of " HTTP/1.1\r\n"; the 4 per header is
  // ": " and the line end. Escapes may exceed this, which only costs a regrowth.
  std::size_t size = std::strlen(req.method) + req.arg.size() + 12;
  for (const http_header& h : req.headers)
    size += h.name.size() + h.value.size() + 4;
  size += 2;
  std::string out;
  out.reserve(size);
  out += req.method;
  out += ' ';
  append_target(out, req.arg);
  out += req.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const http_header& h : req.headers) {
    out += h.name;
    out += ": ";
    if (mask_secrets && is_secret_header(h.name)) {
      // Keep the scheme word so the dump still shows what kind of answer went out.
      std::size_t blank = h.value.find(' ');
      // "Basic abc" has its blank at 5, so "Basic " is kept and "*****" follows. A value without a
      // blank is hidden whole.
      out.append(h.value, 0, blank == std::string::npos ? 0 : blank + 1);
      out += "*****";
    } else {
      out += h.value;
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests.

http_request http_request_make(const char* method, std::string arg)
{
  http_request req;
  req.method = method;
  req.arg = std::move(arg);
  req.headers.reserve(8);
  return req;
}

// Replaces a header of the same name in place, ignoring case, so each name goes out at most once.
// On false the request is unchanged.
bool http_request_put(http_request& req, std::string_view name, std::string_view value)
{
  if (has_line_break(name) || has_line_break(value)) {
    std::string shown(name);
    log_printf(LOGL_NORMAL, _("Header `%s' contains a line break; not sent.\n"),
               escape_unprintable(shown).c_str());
    return false;
  }
  for (http_header& h : req.headers) {
    if (ascii_iequals(h.name, name)) {
      h.name.assign(name);
      h.value.assign(value);
      return true;
    }
  }
  req.headers.push_back(http_header{std::string(name), std::string(value)});
  return true;
}

bool http_request_put_line(http_request& req, std::string_view line)
{
  // Only the first colon splits, so "X-Time: 10:30" gives the value "10:30".
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && c_isspace(value.front()))
    value.remove_prefix(1);
  return http_request_put(req, line.substr(0, colon), value);
}

// The pointer refers into the header list; a later http_request_put may overwrite the value or
// move it.
const std::string* http_request_find(const http_request& req, std::string_view name)
{
  for (const http_header& h : req.headers)
    if (ascii_iequals(h.name, name))
      return &h.value;
  return nullptr;
}

std::string http_request_text(const http_request& req)
{
  return request_text(req, false);
}

std::string http_request_dump_text(const http_request& req)
{
  return request_text(req, true);
}

// ---------------------------------------------------------------------------
// Responses.

const char* head_end_finder(const char* start, const char* peeked, int peeked_len)
{
  // Only at the very start can the answer prove to have no head: returning START means an empty
  // one, which http_response_status later reports as 200. Fewer than four bytes are compared as
  // far as they go, so "HT" still passes.
  if (peeked == start) {
    int n = peeked_len < 4 ? peeked_len : 4;
    if (std::memcmp(start, "HTTP", static_cast<std::size_t>(n)) != 0)
      return start;
  }
  // The blank line may straddle two peeks. With "\n\r" already read and "\n" just peeked, the scan
  // must begin two bytes back to see it.
  const char* p = peeked - start < 2 ? start : peeked - 2;
  const char* end = peeked + peeked_len;
  for (; p < end; ++p) {
    if (*p != '\n')
      continue;
    if (p + 1 < end && p[1] == '\n')
      return p + 2;
    if (p + 2 < end && p[1] == '\r' && p[2] == '\n')
      return p + 3;
  }
  // Null means the end has not arrived yet.
  return nullptr;
}

http_response http_response_parse(std::string head)
{
  http_response resp;
  resp.head = std::move(head);
  const std::string& h = resp.head;
  if (h.empty())
    return resp;
  resp.lines.reserve(16);
  std::size_t pos = 0;
  for (;;) {
    bool empty_line = pos >= h.size() || h[pos] == '\n' ||
                      (h[pos] == '\r' && pos + 1 < h.size() && h[pos + 1] == '\n');
    if (empty_line) {
      resp.lines.push_back(pos);
      break;
    }
    // A folded line gets no offset and so stays part of the header before it, inner line break
    // included.
    bool continuation = !resp.lines.empty() && (h[pos] == ' ' || h[pos] == '\t');
    if (!continuation)
      resp.lines.push_back(pos);
    std::size_t nl = h.find('\n', pos);
    if (nl == std::string::npos) {
      resp.lines.push_back(h.size());
      break;
    }
    pos = nl + 1;
  }
  return resp;
}

std::string_view http_response_line(const http_response& resp, int i)
{
  // I + 1 must also be a valid index. The view includes the line end.
  std::size_t b = resp.lines[static_cast<std::size_t>(i)];
  std::size_t e = resp.lines[static_cast<std::size_t>(i) + 1];
  return std::string_view(resp.head).substr(b, e - b);
}

int http_response_header_at(const http_response& resp, std::string_view name, int start,
                            std::string_view* value)
{
  int count = http_response_line_count(resp);
  for (int i = start < 1 ? 1 : start; i < count; ++i) {
    std::string_view line = http_response_line(resp, i);
    // The length test keeps the index in bounds, and the colon test stops "Content" from matching
    // "Content-Length: 5".
    if (line.size() <= name.size() || line[name.size()] != ':')
      continue;
    if (!ascii_iequals(line.substr(0, name.size()), name))
      continue;
    if (value)
      *value = trim_space(line.substr(name.size() + 1));
    return i;
  }
  return -1;
}

// Takes the first match; a header present but empty gives an empty string, not none.
std::optional<std::string> http_response_header_copy(const http_response& resp,
                                                     std::string_view name)
{
  std::string_view value;
  if (http_response_header_at(resp, name, 1, &value) < 0)
    return std::nullopt;
  return std::string(value);
}

int http_response_status(const http_response& resp, std::string* message)
{
  if (resp.lines.empty()) {
    if (message)
      *message = "No headers, assuming HTTP/0.9";
    return 200;
  }
  std::string_view line = http_response_line(resp, 0);
  if (line.size() < 4 || line.substr(0, 4) != "HTTP")
    return -1;
  std::size_t p = 4;
  // The version is optional. In "HTTP/1.1 200 OK" P reaches 8 here, then 9 past the blank, and the
  // message is read from 12.
  if (p < line.size() && line[p] == '/') {
    ++p;
    while (p < line.size() && c_isdigit(line[p]))
      ++p;
    if (p < line.size() && line[p] == '.')
      ++p;
    while (p < line.size() && c_isdigit(line[p]))
      ++p;
  }
  while (p < line.size() && c_isspace(line[p]))
    ++p;
  // P never passes the end, so the subtraction cannot wrap, and testing it first keeps the three
  // digit reads in bounds.
  if (line.size() - p < 3 || !c_isdigit(line[p]) || !c_isdigit(line[p + 1]) ||
      !c_isdigit(line[p + 2]))
    return -1;
  int status = 0;
  std::from_chars(line.data() + p, line.data() + p + 3, status);
  if (message)
    *message = std::string(trim_space(line.substr(p + 3)));
  return status;
}

void print_response_line(const char* prefix, std::string_view line)
{
  // A server may echo the credentials it was given in a URL it sends back.
  log_printf(LOGL_VERBOSE, "%s%s\n", prefix,
             escape_unprintable(mask_url_passwords_in(line)).c_str());
}

int http_request_write(const options& set, const http_request& req, socket_ref fd)
{
  std::string text = http_request_text(req);
  if (set.debug)
    debug_printf("\n---request begin---\n%s---request end---\n",
                 http_request_dump_text(req).c_str());
  int result = sock_write(fd, text.data(), static_cast<int>(text.size()), set.readtimeout);
  if (result < 0)
    log_printf(LOGL_VERBOSE, _("Failed writing HTTP request: %s.\n"), sock_errstr(fd));
  return result;
}

}  // namespace drav

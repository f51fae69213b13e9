#include "http/http.h"

#include <md5.h>

#include <charconv>
#include <clocale>
#include <cstring>
#include <memory>

#include "driver/init.h"
#include "log/log.h"
#include "support/hashmap.h"
#include "support/utils.h"

namespace drav {
namespace {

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
  std::size_t size = std::strlen(req.method) + req.arg.size() + 12;
  for (const http_header& h : req.headers)
    size += h.name.size() + h.value.size() + 4;
  size += 2;
  std::string out;
  out.reserve(size);
  out += req.method;
  out += ' ';
  append_target(out, req.arg);
  out += " HTTP/1.0\r\n";
  for (const http_header& h : req.headers) {
    out += h.name;
    out += ": ";
    if (mask_secrets && is_secret_header(h.name)) {
      // Keep the scheme word so the dump still shows what kind of answer went out.
      std::size_t blank = h.value.find(' ');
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

bool is_ws(char c)
{
  return c_isspace(c);
}

std::string_view trim(std::string_view s)
{
  while (!s.empty() && is_ws(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back()))
    s.remove_suffix(1);
  return s;
}

// Reads leading digits as a non-negative wide integer; false without digits
// or on overflow.
bool read_digits(std::string_view text, std::size_t& pos, std::int64_t& out)
{
  if (pos >= text.size() || !c_isdigit(text[pos]))
    return false;
  std::size_t end = pos;
  while (end < text.size() && c_isdigit(text[end]))
    ++end;
  auto res = std::from_chars(text.data() + pos, text.data() + end, out);
  if (res.ec != std::errc())
    return false;
  pos = end;
  return true;
}

constexpr const char* http_date_formats[] = {
    "%a, %d %b %Y %T",  // RFC 1123
    "%A, %d-%b-%y %T",  // RFC 850
    "%a %b %d %T %Y",   // asctime
    "%a, %d-%b-%Y %T",  // old cookie expiry dates
};

bool date_tail_ok(const char* rest)
{
  while (c_isspace(*rest))
    ++rest;
  if (*rest == '\0')
    return true;
  if (std::strncmp(rest, "GMT", 3) == 0)
    return true;
  return (*rest == '+' || *rest == '-') && c_isdigit(rest[1]);
}

void append_md5_hex(std::string& out, std::string_view data)
{
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &ctx);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
}

std::string md5_hex(std::string_view data)
{
  std::string out;
  append_md5_hex(out, data);
  return out;
}

// Host names that answered with a Basic challenge; none before the first.
std::unique_ptr<text_set_nocase> basic_authed_hosts;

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

bool http_request_put(http_request& req, std::string_view name, std::string_view value)
{
  if (has_line_break(name) || has_line_break(value)) {
    std::string shown(name);
    log_printf(LOGL_NORMAL, _("Header `%s' contains a line break; not sent.\n"),
               escape_unprintable(shown.c_str()));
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
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && c_isspace(value.front()))
    value.remove_prefix(1);
  return http_request_put(req, line.substr(0, colon), value);
}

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
  if (peeked == start) {
    int n = peeked_len < 4 ? peeked_len : 4;
    if (std::memcmp(start, "HTTP", static_cast<std::size_t>(n)) != 0)
      return start;
  }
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
    if (line.size() <= name.size() || line[name.size()] != ':')
      continue;
    if (!ascii_iequals(line.substr(0, name.size()), name))
      continue;
    if (value)
      *value = trim(line.substr(name.size() + 1));
    return i;
  }
  return -1;
}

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
  if (line.size() - p < 3 || !c_isdigit(line[p]) || !c_isdigit(line[p + 1]) ||
      !c_isdigit(line[p + 2]))
    return -1;
  int status = (line[p] - '0') * 100 + (line[p + 1] - '0') * 10 + (line[p + 2] - '0');
  if (message)
    *message = std::string(trim(line.substr(p + 3)));
  return status;
}

bool parse_range_header(std::string_view text, content_range& out)
{
  std::size_t p = 0;
  if (ascii_istarts_with(text, "bytes")) {
    p = 5;
    if (p < text.size() && text[p] == ':')
      ++p;
    while (p < text.size() && c_isspace(text[p]))
      ++p;
    if (p >= text.size())
      return false;
  }
  content_range r;
  if (!read_digits(text, p, r.first) || p >= text.size() || text[p++] != '-')
    return false;
  if (!read_digits(text, p, r.last) || p >= text.size() || text[p++] != '/')
    return false;
  if (!read_digits(text, p, r.total))
    return false;
  out = r;
  return true;
}

void print_response_line(const char* prefix, std::string_view line)
{
  std::string copy(line);
  log_printf(LOGL_VERBOSE, "%s%s\n", prefix, escape_unprintable(copy.c_str()));
}

// ---------------------------------------------------------------------------
// Header parameters and dates.

bool next_header_param(std::string_view text, std::size_t& pos, header_param& out,
                       char separator)
{
  std::size_t p = pos;
  std::size_t n = text.size();
  while (p < n && c_isspace(text[p]))
    ++p;
  if (p >= n)
    return false;
  std::size_t name_begin = p;
  while (p < n && !c_isspace(text[p]) && text[p] != '=' && text[p] != separator)
    ++p;
  if (p == name_begin)
    return false;
  out.name = text.substr(name_begin, p - name_begin);
  out.value = {};
  out.has_value = false;
  while (p < n && c_isspace(text[p]))
    ++p;
  if (p >= n) {
    pos = p;
    return true;
  }
  if (text[p] == separator) {
    pos = p + 1;
    return true;
  }
  if (text[p] != '=')
    return false;
  ++p;
  while (p < n && c_isspace(text[p]))
    ++p;
  out.has_value = true;
  if (p < n && text[p] == '"') {
    std::size_t close = text.find('"', p + 1);
    if (close == std::string_view::npos)
      return false;
    out.value = text.substr(p + 1, close - p - 1);
    p = close + 1;
    std::size_t sep = text.find(separator, p);
    pos = sep == std::string_view::npos ? n : sep + 1;
    return true;
  }
  std::size_t value_begin = p;
  while (p < n && text[p] != separator)
    ++p;
  std::size_t value_end = p;
  while (value_end > value_begin && c_isspace(text[value_end - 1]))
    --value_end;
  out.value = text.substr(value_begin, value_end - value_begin);
  pos = p < n ? p + 1 : n;
  return true;
}

std::time_t parse_http_date(const char* text)
{
  const char* current = std::setlocale(LC_TIME, nullptr);
  std::string saved = current ? current : "C";
  std::setlocale(LC_TIME, "C");
  std::time_t result = -1;
  for (const char* format : http_date_formats) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    const char* rest = strptime(text, format, &t);
    if (rest && date_tail_ok(rest)) {
      result = utc_to_epoch(t);
      break;
    }
  }
  std::setlocale(LC_TIME, saved.c_str());
  return result;
}

std::optional<std::string> content_disposition_name(std::string_view value)
{
  std::size_t pos = 0;
  header_param param;
  while (next_header_param(value, pos, param, ';')) {
    if (!ascii_iequals(param.name, "filename"))
      continue;
    std::string_view name = param.value;
    std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos)
      name.remove_prefix(cut + 1);
    if (name.empty())
      continue;
    // The server chooses this name: only a plain, visible base name may
    // land in the download directory.
    if (name.front() == '.')
      return std::nullopt;
    for (char c : name)
      if (c_iscntrl(c) || c == '\x7f')
        return std::nullopt;
    std::string out;
    if (opt.dirprefix && !opt.dirprefix->empty()) {
      out = *opt.dirprefix;
      if (out.back() != '/')
        out += '/';
    }
    out += name;
    return out;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Authentication.

bool auth_scheme_known(std::string_view value)
{
  for (std::string_view scheme : {std::string_view("Basic"), std::string_view("Digest")}) {
    if (ascii_istarts_with(value, scheme) &&
        (value.size() == scheme.size() || c_isspace(value[scheme.size()])))
      return true;
  }
  return false;
}

std::string basic_value(std::string_view user, std::string_view password)
{
  std::string pair(user);
  pair += ':';
  pair += password;
  return "Basic " + encode_base64(pair);
}

std::optional<std::string> digest_value(std::string_view challenge, std::string_view user,
                                        std::string_view password, std::string_view method,
                                        std::string_view path)
{
  std::optional<std::string> realm, opaque, nonce;
  std::string_view rest = challenge.size() >= 6 ? challenge.substr(6) : std::string_view();
  std::size_t pos = 0;
  header_param param;
  while (next_header_param(rest, pos, param, ',')) {
    if (param.name == "realm")
      realm = std::string(param.value);
    else if (param.name == "opaque")
      opaque = std::string(param.value);
    else if (param.name == "nonce")
      nonce = std::string(param.value);
  }
  if (!realm || !nonce)
    return std::nullopt;
  std::string a1 = md5_hex(std::string(user) + ':' + *realm + ':' + std::string(password));
  std::string a2 = md5_hex(std::string(method) + ':' + std::string(path));
  std::string response = md5_hex(a1 + ':' + *nonce + ':' + a2);
  std::string out = "Digest username=\"" + std::string(user) + "\", realm=\"" + *realm +
                    "\", nonce=\"" + *nonce + "\", uri=\"" + std::string(path) +
                    "\", response=\"" + response + "\"";
  if (opaque)
    out += ", opaque=\"" + *opaque + "\"";
  return out;
}

std::optional<std::string> authorization_value(std::string_view challenge,
                                               std::string_view user,
                                               std::string_view password,
                                               std::string_view method,
                                               std::string_view path, bool& answered)
{
  answered = true;
  if (!challenge.empty() && c_toupper(challenge.front()) == 'B')
    return basic_value(user, password);
  return digest_value(challenge, user, password, method, path);
}

bool send_basic_if_known(std::string_view host, std::string_view user,
                         std::string_view password, http_request& req)
{
  std::string key(host);
  if (basic_authed_hosts && text_set_has(*basic_authed_hosts, key)) {
    debug_printf("Found `%s' in basic_authed_hosts.\n", key.c_str());
    http_request_put(req, "Authorization", basic_value(user, password));
    return true;
  }
  debug_printf("Host `%s' has not issued a general basic challenge.\n", key.c_str());
  return false;
}

void note_basic_authed_host(std::string_view host)
{
  if (!basic_authed_hosts)
    basic_authed_hosts = std::make_unique<text_set_nocase>(0);
  std::string key(host);
  if (text_set_insert(*basic_authed_hosts, key))
    debug_printf("Inserted `%s' into basic_authed_hosts\n", key.c_str());
}

}  // namespace drav

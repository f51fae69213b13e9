#include "http/http.h"

#include <locale.h>
#include <md5.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cookies/cookies.h"
#include "driver/init.h"
#include "driver/main.h"
#include "log/log.h"
#include "net/connect.h"
#include "net/tls.h"
#include "recursive/convert.h"
#include "recursive/spider.h"
#include "retrieve/retr.h"
#include "support/credentials.h"
#include "support/hashmap.h"
#include "support/utils.h"
#include "url/url.h"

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
      *value = trim_space(line.substr(name.size() + 1));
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
    *message = std::string(trim_space(line.substr(p + 3)));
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

bool next_header_param(std::string_view text, std::size_t& pos, header_param& out, char separator)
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
  // Month and day names are English whatever the user's locale. Switching
  // only this thread's locale, to one made once, costs far less per
  // response than setting and restoring the process's LC_TIME.
  static locale_t c_time = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  locale_t saved = c_time ? uselocale(c_time) : static_cast<locale_t>(nullptr);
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
  if (saved)
    uselocale(saved);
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
                    "\", nonce=\"" + *nonce + "\", uri=\"" + std::string(path) + "\", response=\"" +
                    response + "\"";
  if (opaque)
    out += ", opaque=\"" + *opaque + "\"";
  return out;
}

std::optional<std::string> authorization_value(std::string_view challenge, std::string_view user,
                                               std::string_view password, std::string_view method,
                                               std::string_view path, bool& answered)
{
  answered = true;
  if (!challenge.empty() && c_toupper(challenge.front()) == 'B')
    return basic_value(user, password);
  return digest_value(challenge, user, password, method, path);
}

bool send_basic_if_known(std::string_view host, std::string_view user, std::string_view password,
                         http_request& req)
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

// ---------------------------------------------------------------------------
// Exchange.

namespace {

struct kept_connection_record {
  bool in_use = false;
  int sock = -1;
  std::string host;
  int port = 0;
  bool secure = false;  // carries TLS, verified for `host`
};
kept_connection_record kept_connection;

// Reads and throws away a short body so that the connection can serve the
// next request; longer bodies are not worth the wait.
bool skip_short_body(int sock, std::int64_t length)
{
  if (length < 0 || length > 4096)
    return false;
  debug_printf("Skipping %s bytes of body: [", decimal_text(length));
  char buf[512];
  while (length > 0) {
    int want = length < static_cast<std::int64_t>(sizeof buf) ? static_cast<int>(length)
                                                              : static_cast<int>(sizeof buf);
    int got = sock_read(sock, buf, want, -1);
    if (got <= 0) {
      debug_printf("] aborting (%s).\n", got == 0 ? "EOF received" : sock_errstr(sock));
      return false;
    }
    debug_printf("%.*s", got, buf);
    length -= got;
  }
  debug_printf("] done.\n");
  return true;
}

// Sends the POST file, never more than the PROMISED length that went out as
// Content-Length.
int send_post_file(int sock, const char* name, std::int64_t promised)
{
  debug_printf("[writing POST file %s ... ", name);
  file_ptr f(std::fopen(name, "rb"));
  if (!f)
    return -1;
  char buf[8192];
  std::int64_t written = 0;
  while (written < promised) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(promised - written, static_cast<std::int64_t>(sizeof buf)));
    std::size_t got = std::fread(buf, 1, want, f.get());
    if (got == 0)
      break;
    if (sock_write(sock, buf, static_cast<int>(got), -1) < 0)
      return -1;
    written += static_cast<std::int64_t>(got);
  }
  if (written < promised) {
    errno = EINVAL;
    return -1;
  }
  debug_printf("done]\n");
  return 0;
}

// Content-Length as the C library reads it; -1 for negative or overflowing
// values.
std::int64_t content_length_value(std::string_view value)
{
  std::string copy(value.substr(0, 255));
  errno = 0;
  long long n = std::strtoll(copy.c_str(), nullptr, 10);
  if (errno == ERANGE || n < 0)
    return -1;
  return n;
}

std::string host_header_value(const parsed_url& url)
{
  std::string out = url_host_authority(url);
  if (url.port != scheme_default_port(url.scheme))
    out += ":" + std::to_string(url.port);
  return out;
}

struct credentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

credentials request_credentials(const parsed_url& url)
{
  credentials c{url.user, url.passwd};
  if (opt.netrc && (!c.user || !c.password))
    netrc_lookup(url.host, c.user, c.password, false);
  if (!c.user)
    c.user = opt.httpuser ? opt.httpuser : opt.user;
  if (!c.password)
    c.password = opt.httppassword ? opt.httppassword : opt.password;
  return c;
}

void put_proxy_credentials(http_request& req, const parsed_url& proxy)
{
  std::optional<std::string> puser = opt.proxyuser, ppass = opt.proxypassword;
  if (!puser || !ppass) {
    puser = proxy.user;
    ppass = proxy.passwd;
  }
  if (puser && ppass)
    http_request_put(req, "Proxy-Authorization", basic_value(*puser, *ppass));
}

http_request build_request(const parsed_url& url, const http_status& hs, int flags,
                           const parsed_url* proxy, bool keep_alive_inhibited,
                           const credentials& cred, bool& basic_sent, std::int64_t& post_length)
{
  const char* method = (flags & DT_HEAD_ONLY)           ? "HEAD"
                       : (opt.postdata || opt.postfile) ? "POST"
                                                        : "GET";
  // The user-info travels in Authorization headers only, never in the
  // request line where a proxy would log it.
  std::string target = proxy ? url_render(url, URL_OMIT_AUTH) : url_request_path(url);
  http_request req = http_request_make(method, std::move(target));
  // The address of a page that came over TLS never goes out in clear text.
  if (hs.referring_url &&
      !(url.scheme == SCH_HTTP && scheme_from_text(hs.referring_url) == SCH_HTTPS))
    http_request_put(req, "Referer", hs.referring_url);
  if (flags & DT_NO_CACHE)
    http_request_put(req, "Pragma", "no-cache");
  if (hs.restart_at != 0)
    http_request_put(req, "Range", text_printf("bytes=%s-", decimal_text(hs.restart_at)));
  if (!opt.useragent)
    http_request_put(req, "User-Agent", text_printf("Drav/%s", DRAV_VERSION));
  else if (!opt.useragent->empty())
    http_request_put(req, "User-Agent", *opt.useragent);
  http_request_put(req, "Accept", "*/*");
  basic_sent = false;
  if (cred.user && cred.password && !url.user)
    basic_sent = send_basic_if_known(url.host, *cred.user, *cred.password, req);
  if (proxy)
    put_proxy_credentials(req, *proxy);
  http_request_put(req, "Host", host_header_value(url));
  if (!keep_alive_inhibited)
    http_request_put(req, "Connection", "Keep-Alive");
  if (opt.cookies) {
    if (cookie_store* store = cookies_current()) {
      std::optional<std::string> value =
          cookie_header_value(*store, url.host, url.path, url.scheme == SCH_HTTPS);
      if (value)
        http_request_put(req, "Cookie", *value);
    }
  }
  post_length = 0;
  if (opt.postdata || opt.postfile) {
    http_request_put(req, "Content-Type", "application/x-www-form-urlencoded");
    if (opt.postdata) {
      post_length = static_cast<std::int64_t>(opt.postdata->size());
    } else {
      post_length = file_length(opt.postfile->c_str());
      if (post_length < 0) {
        log_printf(LOGL_NORMAL, _("POST data file `%s' missing: %s\n"), opt.postfile->c_str(),
                   std::strerror(errno));
        post_length = 0;
      }
    }
    http_request_put(req, "Content-Length", decimal_text(post_length));
  }
  for (const std::string& line : opt.header)
    http_request_put_line(req, line);
  return req;
}

void log_server_response(const http_response& resp, int status, const std::string& message);

// Asks PROXY, on the connected SOCK, for a tunnel to URL's host and port.
// False with RESULT set after a message when the proxy refuses.
bool open_tunnel(int sock, const parsed_url& url, const parsed_url& proxy, int& result)
{
  std::string authority = url_host_authority(url);
  authority += ":" + std::to_string(url.port);
  http_request req = http_request_make("CONNECT", authority);
  if (!opt.useragent)
    http_request_put(req, "User-Agent", text_printf("Drav/%s", DRAV_VERSION));
  else if (!opt.useragent->empty())
    http_request_put(req, "User-Agent", *opt.useragent);
  http_request_put(req, "Host", authority);
  put_proxy_credentials(req, proxy);
  if (http_request_write(req, sock) < 0) {
    result = RR_WRITE_FAILED;
    return false;
  }
  log_printf(LOGL_VERBOSE, _("%s request sent, awaiting response... "), "Proxy tunnel");
  std::optional<std::string> head =
      read_until(sock, head_end_finder, HTTP_HEAD_INITIAL_SIZE, HTTP_HEAD_MAX_SIZE);
  if (!head) {
    if (errno != 0)
      log_printf(LOGL_NORMAL, _("Read error (%s) in headers.\n"), sock_errstr(sock));
    else
      log_puts(LOGL_NORMAL, _("No data received.\n"));
    result = RR_PROXY_ERROR;
    return false;
  }
  if (opt.debug)
    debug_printf("\n---response begin---\n%s---response end---\n", head->c_str());
  http_response resp = http_response_parse(std::move(*head));
  std::string message;
  int status = http_response_status(resp, &message);
  log_server_response(resp, status, message);
  if (status == 200)
    return true;
  // Whatever the proxy sent instead is its own page, never the document.
  log_printf(LOGL_NORMAL, _("Proxy tunnel to %s refused: %d %s.\n"),
             escape_unprintable(authority.c_str()), status, escape_unprintable(message.c_str()));
  result = status == 407 ? RR_AUTH_FAILED : RR_CONN_IMPOSSIBLE;
  return false;
}

// Makes a fresh connection to URL (through PROXY when given) ready for the
// request: the tunnel and TLS for https. -1 with RESULT set on failure.
int connect_for_request(const parsed_url& url, const parsed_url* proxy, int& result)
{
  const std::string& host = proxy ? proxy->host : url.host;
  int port = proxy ? proxy->port : url.port;
  int sock = connect_to_host_name(run_net_state(), host.c_str(), port);
  if (sock == CONNECT_NO_HOST) {
    result = RR_HOST_NOT_FOUND;
    return -1;
  }
  if (sock < 0) {
    result = connect_error_retryable(errno) ? RR_CONN_ERROR : RR_CONN_IMPOSSIBLE;
    return -1;
  }
  if (url.scheme != SCH_HTTPS)
    return sock;
  socket_guard guard(sock);
  if (proxy && !open_tunnel(sock, url, *proxy, result))
    return -1;
  // A certificate that does not verify, or a peer with no common protocol,
  // fails the same way on every try.
  if (tls_connect(sock, url_host_unzoned(url).c_str()) != TLS_OK) {
    result = RR_CONN_IMPOSSIBLE;
    return -1;
  }
  return guard.release();
}

// Connects for the exchange or takes the kept connection. Returns the socket,
// or -1 with RESULT set.
int open_connection(const parsed_url& url, const parsed_url* proxy, bool keep_alive_inhibited,
                    int& result)
{
  const std::string& host = proxy ? proxy->host : url.host;
  int port = proxy ? proxy->port : url.port;
  bool secure = url.scheme == SCH_HTTPS;
  bool lookup_failed = false;
  if (!keep_alive_inhibited && kept_connection_usable(host, port, lookup_failed, secure)) {
    log_printf(LOGL_VERBOSE, _("Reusing existing connection to %s:%d.\n"),
               escape_unprintable(url_host_in_text(proxy ? *proxy : url).c_str()), port);
    debug_printf("Reusing fd %d.\n", kept_connection.sock);
    return kept_connection.sock;
  }
  if (lookup_failed) {
    result = RR_HOST_NOT_FOUND;
    return -1;
  }
  return connect_for_request(url, proxy, result);
}

int send_request(const http_request& req, int sock, std::int64_t post_length)
{
  if (http_request_write(req, sock) < 0)
    return -1;
  if (opt.postdata) {
    debug_printf("[POST data: %s]\n", opt.postdata->c_str());
    if (sock_write(sock, opt.postdata->data(), static_cast<int>(opt.postdata->size()), -1) < 0)
      return -1;
  } else if (opt.postfile) {
    if (send_post_file(sock, opt.postfile->c_str(), post_length) < 0)
      return -1;
  }
  return 0;
}

void log_server_response(const http_response& resp, int status, const std::string& message)
{
  if (!opt.serverresponse) {
    std::string shown = message;
    log_printf(LOGL_VERBOSE, "%2d %s\n", status, escape_unprintable(shown.c_str()));
    return;
  }
  log_puts(LOGL_VERBOSE, "\n");
  for (int i = 0; i < http_response_line_count(resp); ++i) {
    std::string_view line = without_line_end(http_response_line(resp, i));
    print_response_line("  ", line);
  }
}

bool keeping_existing_names()
{
  return opt.noclobber || opt.continue_ || opt.timestamping || opt.dirstruct ||
         opt.outputdocument.has_value();
}

// Chooses the local name once per URL. Returns RR_NOTHING_TO_DO when the
// file exists and must not be touched, else 0.
int settle_local_name(const parsed_url& url, http_status& hs, const http_response& resp, int& flags)
{
  if (!hs.save_name && opt.contentdisposition) {
    std::string_view value;
    if (http_response_header_at(resp, "Content-Disposition", 1, &value) > 0)
      hs.save_name = content_disposition_name(value.substr(0, 255));
  }
  bool absent = false;
  if (!hs.save_name)
    hs.save_name = url_local_name(hs.naming_url ? *hs.naming_url : url, &absent);
  const char* name = hs.save_name->c_str();
  if (!absent && path_exists(name)) {
    if (opt.noclobber) {
      log_printf(LOGL_VERBOSE, _("File `%s' already there; not retrieving.\n\n"), name);
      flags |= DT_RETRIEVED;
      if (has_html_suffix(*hs.save_name))
        flags |= DT_HTML;
      return RR_NOTHING_TO_DO;
    }
    if (!keeping_existing_names())
      hs.save_name = pick_free_name(*hs.save_name);
  }
  if (opt.timestamping && !hs.local_copy_checked) {
    std::string orig = *hs.save_name + ".orig";
    std::string copy = opt.backupconverted && path_exists(orig.c_str()) ? orig : *hs.save_name;
    struct stat st;
    if (!(absent && copy == *hs.save_name) && stat(copy.c_str(), &st) == 0) {
      hs.local_copy_name = copy;
      hs.local_copy_size = st.st_size;
      hs.local_copy_time = st.st_mtime;
    }
  }
  hs.name_checked = true;
  return 0;
}

// Adds ".html" to a page's name that lacks an HTML suffix.
void add_html_suffix(http_status& hs, int& flags)
{
  std::string& name = *hs.save_name;
  std::size_t dot = name.rfind('.');
  std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
  if (dot != std::string::npos && (ascii_iequals(ext, "htm") || ascii_iequals(ext, "html")))
    return;
  std::string base = name;
  name = base + ".html";
  if (!keeping_existing_names())
    for (int n = 1; path_exists(name.c_str()); ++n)
      name = base + "." + std::to_string(n) + ".html";
  flags |= DT_HTML_SUFFIX_ADDED;
}

void log_length(std::int64_t contlen, std::int64_t range_start, std::int64_t total,
                const std::optional<std::string>& type)
{
  log_puts(LOGL_VERBOSE, _("Length: "));
  if (contlen == -1) {
    log_puts(LOGL_VERBOSE, opt.ignorelength ? _("ignored") : _("unspecified"));
  } else {
    log_puts(LOGL_VERBOSE, decimal_text(total));
    if (total >= 1024)
      log_printf(LOGL_VERBOSE, " (%s)", human_size(total));
    if (range_start != 0) {
      if (contlen >= 1024)
        log_printf(LOGL_VERBOSE, _(", %s (%s) remaining"), decimal_text(contlen),
                   human_size(contlen));
      else
        log_printf(LOGL_VERBOSE, _(", %s remaining"), decimal_text(contlen));
    }
  }
  if (type) {
    std::string shown = *type;
    log_printf(LOGL_VERBOSE, " [%s]\n", escape_unprintable(shown.c_str()));
  } else {
    log_puts(LOGL_VERBOSE, "\n");
  }
}

// Opens the local file for the body, or reports why not.
std::FILE* open_body_file(const http_status& hs, int sock, int& result)
{
  if (document_stream)
    return document_stream;
  const std::string& name = *hs.save_name;
  make_dirs_for_file(name);
  if (opt.backups != 0)
    rotate_backup_files(name);
  std::FILE* fp = nullptr;
  if (hs.restart_at != 0)
    fp = std::fopen(name.c_str(), "ab");
  else if (keeping_existing_names())
    fp = std::fopen(name.c_str(), "wb");
  else
    fp = open_exclusive(name.c_str(), true);
  if (fp)
    return fp;
  int saved = errno;
  if (saved == EEXIST) {
    log_printf(LOGL_NORMAL, _("%s has sprung into existence.\n"), name.c_str());
    result = RR_FILE_APPEARED;
  } else {
    log_printf(LOGL_NORMAL, "%s: %s\n", name.c_str(), std::strerror(saved));
    result = RR_FILE_OPEN_ERROR;
  }
  close_or_drop(sock);
  errno = saved;
  return nullptr;
}

}  // namespace

void keep_connection(std::string_view host, int port, int fd, bool secure)
{
  if (kept_connection.in_use) {
    if (kept_connection.sock == fd)
      return;
    drop_kept_connection();
  }
  kept_connection.in_use = true;
  kept_connection.sock = fd;
  kept_connection.host = std::string(host);
  kept_connection.port = port;
  kept_connection.secure = secure;
  debug_printf("Registered socket %d for persistent reuse.\n", fd);
}

void drop_kept_connection()
{
  if (!kept_connection.in_use)
    return;
  debug_printf("Disabling further reuse of socket %d.\n", kept_connection.sock);
  sock_close(kept_connection.sock);
  kept_connection = kept_connection_record{};
}

void close_or_drop(int fd)
{
  if (kept_connection.in_use && kept_connection.sock == fd)
    drop_kept_connection();
  else
    sock_close(fd);
}

bool kept_connection_usable(std::string_view host, int port, bool& lookup_failed, bool secure)
{
  lookup_failed = false;
  if (!kept_connection.in_use || kept_connection.port != port || kept_connection.secure != secure)
    return false;
  if (!ascii_iequals(kept_connection.host, host)) {
    // The certificate was checked for the kept name only.
    if (secure)
      return false;
    net_addr peer;
    if (!socket_side_address(kept_connection.sock, peer, SIDE_PEER)) {
      drop_kept_connection();
      return false;
    }
    std::string name(host);
    addr_list_ptr list = run_net_state().hosts.resolve(name.c_str(), 0);
    if (!list) {
      lookup_failed = true;
      return false;
    }
    if (!addr_list_contains(*list, peer))
      return false;
  }
  if (!socket_still_open(kept_connection.sock)) {
    drop_kept_connection();
    return false;
  }
  return true;
}

int http_request_write(const http_request& req, int fd)
{
  std::string text = http_request_text(req);
  if (opt.debug)
    debug_printf("\n---request begin---\n%s---request end---\n",
                 http_request_dump_text(req).c_str());
  int result = sock_write(fd, text.data(), static_cast<int>(text.size()), -1);
  if (result < 0)
    log_printf(LOGL_VERBOSE, _("Failed writing HTTP request: %s.\n"), sock_errstr(fd));
  return result;
}

namespace {

// The state of one exchange, shared by its steps.
struct exchange {
  const parsed_url& url;
  http_status& hs;
  int& flags;
  const parsed_url* proxy;
  // The proxy the request itself is addressed to: none inside a tunnel.
  const parsed_url* request_proxy = nullptr;
  bool keep_alive_inhibited = false;
  std::string conn_host{};
  int conn_port = 0;
  credentials cred{};
  bool basic_sent = false;
  bool challenge_answered = false;
  bool head_only = false;
  std::int64_t post_length = 0;
  http_request req{};
  int sock = -1;
  http_response resp{};
  int status = -1;
  std::string message{};
  std::int64_t contlen = -1;  // the announced Content-Length, -1 when unknown
  bool persistent = false;
};

// Whether FD is the kept connection (reused rather than opened for this try).
bool is_kept_socket(int fd)
{
  return kept_connection.in_use && kept_connection.sock == fd;
}

// Sends the request and reads the answer's head. Returns 0, or the result
// that ends the exchange (the socket is then closed).
int request_and_read_head(exchange& x)
{
  // A server may close a kept connection just as the request goes out; then
  // nothing at all comes back and the request is sent once more on a new
  // connection. POST is not repeated: the server may have acted on it.
  bool may_repeat = std::strcmp(x.req.method, "POST") != 0;
  for (;;) {
    int result = RR_CONN_ERROR;
    x.sock = open_connection(x.url, x.proxy, x.keep_alive_inhibited, result);
    if (x.sock < 0)
      return result;
    bool reused = is_kept_socket(x.sock);
    if (send_request(x.req, x.sock, x.post_length) < 0) {
      close_or_drop(x.sock);
      return RR_WRITE_FAILED;
    }
    log_printf(LOGL_VERBOSE, _("%s request sent, awaiting response... "),
               x.request_proxy ? "Proxy" : "HTTP");
    x.flags &= ~DT_RETRIEVED;
    std::optional<std::string> head =
        read_until(x.sock, head_end_finder, HTTP_HEAD_INITIAL_SIZE, HTTP_HEAD_MAX_SIZE);
    if (!head && reused && may_repeat && (errno == 0 || errno == ECONNRESET)) {
      debug_printf("Kept connection %d closed by the server; connecting again.\n", x.sock);
      close_or_drop(x.sock);
      may_repeat = false;
      continue;
    }
    if (!head) {
      if (errno != 0) {
        log_printf(LOGL_NORMAL, _("Read error (%s) in headers.\n"), sock_errstr(x.sock));
        close_or_drop(x.sock);
        return RR_HTTP_HEAD_ERROR;
      }
      log_puts(LOGL_NORMAL, _("No data received.\n"));
      close_or_drop(x.sock);
      return RR_HTTP_NO_DATA;
    }
    if (opt.debug)
      debug_printf("\n---response begin---\n%s---response end---\n", head->c_str());
    x.resp = http_response_parse(std::move(*head));
    x.message.clear();
    x.status = http_response_status(x.resp, &x.message);
    log_server_response(x.resp, x.status, x.message);
    return 0;
  }
}

// Reads Content-Length and decides whether the connection stays open.
void note_length_and_persistence(exchange& x)
{
  x.contlen = -1;
  std::string_view value;
  if (!opt.ignorelength && http_response_header_at(x.resp, "Content-Length", 1, &value) > 0)
    x.contlen = content_length_value(value);
  x.persistent = false;
  if (!x.keep_alive_inhibited && x.contlen != -1) {
    if (http_response_header_at(x.resp, "Keep-Alive", 1, nullptr) > 0 ||
        (http_response_header_at(x.resp, "Connection", 1, &value) > 0 &&
         ascii_iequals(value, "Keep-Alive")))
      x.persistent = true;
  }
  if (x.persistent)
    keep_connection(x.conn_host, x.conn_port, x.sock, x.url.scheme == SCH_HTTPS);
}

// Keeps the connection when its short body can be drained, else closes it.
void drain_or_close(exchange& x)
{
  if (!(x.persistent && !x.head_only && skip_short_body(x.sock, x.contlen)))
    close_or_drop(x.sock);
}

// Prepares the answer to a 401. Returns 0 when the request is to be sent
// again, else RR_AUTH_FAILED.
int answer_challenge(exchange& x)
{
  drain_or_close(x);
  if (x.challenge_answered || !x.cred.user || !x.cred.password) {
    log_puts(LOGL_NORMAL, _("Authorization failed.\n"));
    return RR_AUTH_FAILED;
  }
  std::string_view challenge;
  bool found = false;
  for (int i = http_response_header_at(x.resp, "WWW-Authenticate", 1, &challenge); i > 0;
       i = http_response_header_at(x.resp, "WWW-Authenticate", i + 1, &challenge)) {
    if (auth_scheme_known(challenge)) {
      found = true;
      break;
    }
  }
  if (!found) {
    log_puts(LOGL_NORMAL, _("Unknown authentication scheme.\n"));
    log_puts(LOGL_NORMAL, _("Authorization failed.\n"));
    return RR_AUTH_FAILED;
  }
  bool is_basic = c_toupper(challenge.front()) == 'B';
  if (x.basic_sent && is_basic) {
    log_puts(LOGL_NORMAL, _("Authorization failed.\n"));
    return RR_AUTH_FAILED;
  }
  std::optional<std::string> answer =
      authorization_value(challenge, *x.cred.user, *x.cred.password, x.req.method,
                          url_request_path(x.url), x.challenge_answered);
  if (answer)
    http_request_put(x.req, "Authorization", *answer);
  if (is_basic && !x.url.user)
    note_basic_authed_host(x.url.host);
  return 0;
}

// Records what the answer says in the status record and the cookie store;
// hands back the Content-Type and the start of a Content-Range.
void record_answer(exchange& x, std::optional<std::string>& type, std::int64_t& range_start)
{
  http_status& hs = x.hs;
  hs.status_code = x.status;
  if (x.status == -1)
    hs.status_text = "Malformed status line";
  else if (x.message.empty())
    hs.status_text = "(no description)";
  else
    hs.status_text = x.message;
  type = http_response_header_copy(x.resp, "Content-Type");
  if (type) {
    std::size_t semi = type->find(';');
    if (semi != std::string::npos)
      type->resize(semi);
    while (!type->empty() && c_isspace(type->back()))
      type->pop_back();
  }
  hs.new_location = http_response_header_copy(x.resp, "Location");
  hs.last_modified = http_response_header_copy(x.resp, "Last-Modified");
  if (opt.cookies) {
    if (cookie_store* store = cookies_current()) {
      std::string_view cookie;
      for (int i = http_response_header_at(x.resp, "Set-Cookie", 1, &cookie); i > 0;
           i = http_response_header_at(x.resp, "Set-Cookie", i + 1, &cookie))
        cookie_take(*store, x.url.host, x.url.path, x.url.scheme == SCH_HTTPS, cookie);
    }
  }
  range_start = 0;
  std::string_view range;
  content_range cr;
  if (http_response_header_at(x.resp, "Content-Range", 1, &range) > 0 &&
      parse_range_header(range.substr(0, 255), cr))
    range_start = cr.first;
}

void log_redirection(const http_status& hs)
{
  if (hs.new_location) {
    std::string shown = *hs.new_location;
    log_printf(LOGL_VERBOSE, _("Location: %s%s\n"), escape_unprintable_uri(shown.c_str()),
               _(" [following]"));
  } else {
    log_printf(LOGL_VERBOSE, _("Location: %s%s\n"), _("unspecified"), "");
  }
}

// Copies the body into the local file or the output document.
int save_body(exchange& x, std::int64_t range_start)
{
  http_status& hs = x.hs;
  int result = RR_TRANSFER_DONE;
  std::FILE* fp = open_body_file(hs, x.sock, result);
  if (!fp)
    return result;
  if (opt.verbose > 0) {
    const char* shown = *hs.save_name == "-" ? "STDOUT" : hs.save_name->c_str();
    log_printf(LOGL_NORMAL, _("Saving to: `%s'\n"), shown);
  }
  if (opt.saveheaders && hs.restart_at == 0)
    std::fwrite(x.resp.head.data(), 1, x.resp.head.size(), fp);
  int body_flags = x.contlen != -1 ? BODY_READ_LENGTH : 0;
  if (hs.restart_at != 0 && range_start == 0)
    body_flags |= BODY_SKIP_OFFSET;
  std::int64_t written = 0;
  hs.bytes_read = 0;
  hs.read_result = read_body(x.sock, fp, x.contlen == -1 ? 0 : x.contlen, hs.restart_at,
                             &hs.bytes_read, &written, &hs.download_seconds, body_flags);
  int saved = errno;
  hs.length_got = hs.restart_at + written;
  if (hs.read_result == -1)
    hs.read_error_text = sock_errstr(x.sock);
  else if (hs.read_result == -2)
    hs.read_error_text = std::strerror(saved);
  if (!(hs.read_result == 0 && x.persistent))
    close_or_drop(x.sock);
  // A failure to flush the last bytes is a write error like any other.
  if (fp != document_stream && std::fclose(fp) != 0 && hs.read_result == 0) {
    saved = errno;
    hs.read_result = -2;
    hs.read_error_text = std::strerror(saved);
  }
  errno = saved;
  return hs.read_result == -2 ? RR_FILE_WRITE_ERROR : RR_TRANSFER_DONE;
}

// What the answer (not a 401) means once its head has been recorded.
int act_on_answer(exchange& x)
{
  http_status& hs = x.hs;
  std::optional<std::string> type;
  std::int64_t range_start = 0;
  record_answer(x, type, range_start);
  if (x.status >= 200 && x.status < 300)
    x.flags |= DT_RETRIEVED;
  bool redirect = x.status == 301 || x.status == 302 || x.status == 303 || x.status == 307 ||
                  (x.status == 300 && hs.new_location);
  if (redirect) {
    log_redirection(hs);
    drain_or_close(x);
    return RR_REDIRECTED;
  }
  if (x.status == 300)
    x.flags |= DT_RETRIEVED;
  if (!type || ascii_istarts_with(*type, "text/html") ||
      ascii_istarts_with(*type, "application/xhtml+xml"))
    x.flags |= DT_HTML;
  else
    x.flags &= ~DT_HTML;
  if (type && ascii_istarts_with(*type, "text/css"))
    x.flags |= DT_CSS;
  if (opt.htmlextension && (x.flags & DT_HTML) && hs.save_name)
    add_html_suffix(hs, x.flags);
  if ((x.flags & DT_HTML) && hs.save_name) {
    std::string_view value;
    if (http_response_header_at(x.resp, "Content-Type", 0, &value) > 0)
      registry_note_charset(*hs.save_name, content_type_charset(value));
  }

  if (x.status == 416) {
    log_puts(LOGL_VERBOSE, _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs.length_got = x.contlen;
    hs.read_result = 0;
    x.flags |= DT_RETRIEVED;
    close_or_drop(x.sock);
    return RR_NOTHING_TO_DO;
  }
  if ((range_start != 0 && range_start != hs.restart_at) || (x.status == 206 && range_start == 0)) {
    close_or_drop(x.sock);
    return RR_RANGE_ERROR;
  }
  hs.content_length = x.contlen == -1 ? -1 : x.contlen + range_start;
  if (opt.verbose > 0 && (x.flags & DT_RETRIEVED))
    log_length(x.contlen, range_start, hs.content_length, type);

  if (!(x.flags & DT_RETRIEVED) || x.head_only) {
    hs.length_got = 0;
    hs.read_result = 0;
    if (x.head_only) {
      if (!x.persistent)
        close_or_drop(x.sock);
    } else {
      drain_or_close(x);
    }
    return RR_TRANSFER_DONE;
  }
  return save_body(x, range_start);
}

}  // namespace

int http_transact(const parsed_url& url, http_status& hs, int& flags, const parsed_url* proxy)
{
  exchange x{url, hs, flags, proxy};
  x.keep_alive_inhibited = !opt.httpkeepalive || opt.ignorelength || proxy != nullptr;
  x.conn_host = proxy ? proxy->host : url.host;
  x.conn_port = proxy ? proxy->port : url.port;
  // Inside a tunnel the request goes to the origin server as if directly:
  // no absolute URL and no proxy credentials for it to see.
  x.request_proxy = url.scheme == SCH_HTTPS ? nullptr : proxy;
  x.cred = request_credentials(url);
  x.req = build_request(url, hs, flags, x.request_proxy, x.keep_alive_inhibited, x.cred,
                        x.basic_sent, x.post_length);
  x.head_only = (flags & DT_HEAD_ONLY) != 0;
  for (;;) {
    if (int result = request_and_read_head(x))
      return result;
    if (!hs.name_checked && settle_local_name(url, hs, x.resp, flags) == RR_NOTHING_TO_DO) {
      close_or_drop(x.sock);
      return RR_NOTHING_TO_DO;
    }
    note_length_and_persistence(x);
    if (x.status != 401)
      break;
    if (int result = answer_challenge(x))
      return result;
  }
  return act_on_answer(x);
}

// ---------------------------------------------------------------------------
// Retrieval loop.

namespace {

bool path_has_wildcards(std::string_view path)
{
  return path.find_first_of("*?[]") != std::string_view::npos;
}

// Whether another try may follow TRY_COUNT.
bool tries_left(int try_count)
{
  return opt.tries == 0 || try_count < opt.tries;
}

void count_download(const http_status& hs, int flags)
{
  ++opt.files_downloaded;
  run_total_bytes += hs.length_got;
  download_kind((flags & DT_HTML_SUFFIX_ADDED) ? DK_HTML_EXT_ADDED : DK_NORMAL, *hs.save_name);
}

// The time-stamping check after the HEAD answer. Returns true when the local
// copy is current and nothing more is to be done.
bool local_copy_is_current(const http_status& hs, std::time_t remote_time)
{
  if (!hs.local_copy_name || !hs.last_modified || remote_time == -1)
    return false;
  if (hs.local_copy_time >= remote_time) {
    if (hs.content_length == -1 || hs.content_length == hs.local_copy_size) {
      log_printf(LOGL_VERBOSE,
                 _("Server file no newer than local file `%s' -- not retrieving.\n\n"),
                 hs.local_copy_name->c_str());
      return true;
    }
    log_printf(LOGL_VERBOSE, _("The sizes do not match (local %s) -- retrieving.\n"),
               decimal_text(hs.local_copy_size));
    log_puts(LOGL_VERBOSE, "\n");
    return false;
  }
  log_puts(LOGL_VERBOSE, _("Remote file is newer, retrieving.\n"));
  log_puts(LOGL_VERBOSE, "\n");
  return false;
}

enum first_answer_verdict : int {
  FA_FINISH,    // a plain answer: go on with the saved-file lines
  FA_NEXT_TRY,  // the HEAD phase is over and a GET follows
  FA_DONE,      // nothing more to do: RR_OK
};

// Decides what the first answer of a URL means for time-stamping, `continue`
// and spider mode.
int judge_first_answer(http_status& hs, int& flags, bool& name_known, std::time_t& remote_time)
{
  bool was_head = (flags & DT_HEAD_ONLY) != 0;
  bool need_get = false;
  if (opt.timestamping && !hs.last_modified)
    log_puts(LOGL_NORMAL, _("Last-modified header missing -- time-stamps turned off.\n"));
  if (hs.last_modified) {
    remote_time = parse_http_date(hs.last_modified->c_str());
    if (remote_time == -1)
      log_puts(LOGL_VERBOSE, _("Last-modified header invalid -- time-stamp ignored.\n"));
  }
  if (opt.timestamping) {
    if (local_copy_is_current(hs, remote_time))
      return FA_DONE;
    hs.local_copy_checked = true;
    need_get = true;
  }
  if (opt.continue_) {
    name_known = true;
    need_get = true;
  }
  if (opt.spider) {
    if (!opt.recursive) {
      log_puts(LOGL_VERBOSE,
               _("Remote file exists but recursion is disabled -- not retrieving.\n\n"));
      return FA_DONE;
    }
    if (flags & DT_HTML) {
      log_puts(LOGL_VERBOSE, _("Remote file exists and could contain links to other "
                               "resources -- retrieving.\n\n"));
      need_get = true;
    } else {
      log_puts(LOGL_VERBOSE,
               _("Remote file exists but does not contain any link -- not retrieving.\n\n"));
      return FA_DONE;
    }
  }
  flags &= ~DT_HEAD_ONLY;
  return was_head && need_get ? FA_NEXT_TRY : FA_FINISH;
}

// The state of one URL's tries.
struct try_state {
  http_status hs;
  bool name_known = false;
  bool head_done = false;
  std::time_t remote_time = -1;
  int try_count = 0;
  std::string shown_url;  // the URL with its password hidden
};

void log_try_header(const try_state& t)
{
  if (opt.spider && !t.head_done)
    log_puts(LOGL_VERBOSE, _("Spider mode enabled. Check if remote file exists.\n"));
  if (opt.verbose <= 0)
    return;
  std::string started = clock_text(std::time(nullptr));
  if (t.try_count == 1) {
    log_printf(LOGL_NORMAL, "--%s--  %s\n", started.c_str(), t.shown_url.c_str());
  } else {
    std::string tries = text_printf(_("(try:%2d)"), t.try_count);
    log_printf(LOGL_NORMAL, "--%s--  %s  %s\n", started.c_str(), tries.c_str(),
               t.shown_url.c_str());
  }
}

// Chooses HEAD or GET, the restart offset and the cache request of a try.
void prepare_try(try_state& t, int& flags, const parsed_url* proxy)
{
  http_status& hs = t.hs;
  if ((opt.spider || opt.timestamping) && !t.head_done)
    flags |= DT_HEAD_ONLY;
  else if (opt.continue_ && !t.name_known)
    flags |= DT_HEAD_ONLY;
  else
    flags &= ~DT_HEAD_ONLY;
  if (opt.continue_ && t.name_known && hs.save_name && path_is_nondir(hs.save_name->c_str()))
    hs.restart_at = file_length(hs.save_name->c_str());
  else if (t.try_count > 1)
    hs.restart_at = hs.length_got;
  else
    hs.restart_at = 0;
  if (hs.restart_at < 0)
    hs.restart_at = 0;
  if ((proxy && t.try_count > 1) || !opt.cache)
    flags |= DT_NO_CACHE;
  else
    flags &= ~DT_NO_CACHE;
}

// What an exchange's result means for the loop: an end with a result, or
// another try (LOOP_RETRY) or a look at the answer (LOOP_ANSWER).
constexpr int LOOP_RETRY = -1;
constexpr int LOOP_ANSWER = -2;

int judge_exchange(const try_state& t, int err)
{
  const http_status& hs = t.hs;
  switch (err) {
    case RR_FILE_OPEN_ERROR:
    case RR_FILE_WRITE_ERROR: {
      int saved = errno;
      log_puts(LOGL_VERBOSE, "\n");
      log_printf(LOGL_NORMAL, _("Cannot write to `%s' (%s).\n"),
                 hs.save_name ? hs.save_name->c_str() : "", std::strerror(saved));
      return err;
    }
    case RR_HOST_NOT_FOUND:
    case RR_CONN_IMPOSSIBLE:
    case RR_AUTH_FAILED:
      return err;
    case RR_REDIRECTED:
      if (!hs.new_location) {
        log_printf(LOGL_NORMAL, _("ERROR: Redirection (%d) without location.\n"), hs.status_code);
        return RR_WRONG_STATUS;
      }
      return RR_REDIRECTED;
    case RR_NOTHING_TO_DO:
      return RR_OK;
    case RR_TRANSFER_DONE:
      return LOOP_ANSWER;
    default:  // connection, head, range and creation races: try again
      retry_notice(t.try_count, opt.tries);
      return LOOP_RETRY;
  }
}

int report_error_status(const try_state& t, const parsed_url& url, const std::string& finished)
{
  if (opt.verbose <= 0)
    log_printf(LOGL_BRIEF, "%s:\n", t.shown_url.c_str());
  if (opt.spider) {
    spider_note_broken(url.url);
    log_puts(LOGL_NORMAL, _("Remote file does not exist -- broken link!!!\n"));
  } else {
    log_printf(LOGL_NORMAL, _("%s ERROR %d: %s.\n"), finished.c_str(), t.hs.status_code,
               escape_unprintable(t.hs.status_text.c_str()));
  }
  log_puts(LOGL_VERBOSE, "\n");
  return RR_WRONG_STATUS;
}

void set_remote_time(const try_state& t)
{
  const http_status& hs = t.hs;
  bool complete =
      hs.length_got == hs.content_length || (hs.read_result == 0 && hs.content_length == -1);
  if (t.remote_time == -1 || !complete)
    return;
  if (document_stream) {
    if (document_stream_is_file && opt.outputdocument)
      set_file_times(opt.outputdocument->c_str(), t.remote_time);
  } else if (hs.save_name) {
    set_file_times(hs.save_name->c_str(), t.remote_time);
  }
}

// Logs the outcome of a body transfer. Returns RR_OK for a complete file,
// LOOP_RETRY when the transfer broke off.
int finish_transfer(try_state& t, int flags, const std::string& finished)
{
  http_status& hs = t.hs;
  set_remote_time(t);
  std::string rate = rate_text(hs.bytes_read, hs.download_seconds);
  run_total_seconds += hs.download_seconds;
  const char* name = hs.save_name ? hs.save_name->c_str() : "";
  std::string got = decimal_text(hs.length_got);
  if (hs.length_got == hs.content_length || (hs.read_result == 0 && hs.content_length == -1)) {
    if (flags & DT_RETRIEVED) {
      if (hs.content_length != -1) {
        std::string total = decimal_text(hs.content_length);
        log_printf(LOGL_VERBOSE, _("%s (%s) - `%s' saved [%s/%s]\n\n"), finished.c_str(),
                   rate.c_str(), name, got.c_str(), total.c_str());
        log_printf(LOGL_BRIEF, "%s URL:%s [%s/%s] -> \"%s\" [%d]\n", finished.c_str(),
                   t.shown_url.c_str(), got.c_str(), total.c_str(), name, t.try_count);
      } else {
        log_printf(LOGL_VERBOSE, _("%s (%s) - `%s' saved [%s]\n\n"), finished.c_str(), rate.c_str(),
                   name, got.c_str());
        log_printf(LOGL_BRIEF, "%s URL:%s [%s] -> \"%s\" [%d]\n", finished.c_str(),
                   t.shown_url.c_str(), got.c_str(), name, t.try_count);
      }
    }
    count_download(hs, flags);
    return RR_OK;
  }
  if (hs.read_result == 0) {
    log_printf(LOGL_VERBOSE, _("%s (%s) - Connection closed at byte %s. "), finished.c_str(),
               rate.c_str(), got.c_str());
  } else if (hs.content_length == -1) {
    log_printf(LOGL_VERBOSE, _("%s (%s) - Read error at byte %s (%s)."), finished.c_str(),
               rate.c_str(), got.c_str(), hs.read_error_text.c_str());
  } else {
    log_printf(LOGL_VERBOSE, _("%s (%s) - Read error at byte %s/%s (%s). "), finished.c_str(),
               rate.c_str(), got.c_str(), decimal_text(hs.content_length),
               hs.read_error_text.c_str());
  }
  retry_notice(t.try_count, opt.tries);
  return LOOP_RETRY;
}

// Runs the tries of one URL; returns the loop's result.
int run_tries(try_state& t, const parsed_url& url, std::optional<std::string>* new_location,
              int& flags, const parsed_url* proxy)
{
  for (;;) {
    ++t.try_count;
    pause_between_tries(t.try_count);
    log_try_header(t);
    prepare_try(t, flags, proxy);
    int err = http_transact(url, t.hs, flags, proxy);
    std::string finished = clock_text(std::time(nullptr));
    if (t.hs.new_location && new_location)
      *new_location = t.hs.new_location;

    int verdict = judge_exchange(t, err);
    if (verdict == LOOP_ANSWER) {
      if (!(flags & DT_RETRIEVED))
        return report_error_status(t, url, finished);
      if (!t.head_done) {
        bool was_head = (flags & DT_HEAD_ONLY) != 0;
        int first = judge_first_answer(t.hs, flags, t.name_known, t.remote_time);
        t.head_done = true;
        if (first == FA_DONE)
          return RR_OK;
        // Only the HEAD phase gives its try back: a plain GET answered at
        // once is still try 1 in the brief line and for the retry notice.
        if (was_head)
          t.try_count = 0;
        if (first == FA_NEXT_TRY)
          continue;
      }
      verdict = finish_transfer(t, flags, finished);
    }
    if (verdict != LOOP_RETRY)
      return verdict;
    if (!tries_left(t.try_count))
      return RR_TRIES_EXCEEDED;
  }
}

}  // namespace

int http_retrieve_loop(const parsed_url& url, std::optional<std::string>* new_location,
                       std::optional<std::string>* local_file, const char* referer, int& flags,
                       const parsed_url* proxy, const parsed_url* naming_url)
{
  if (new_location)
    new_location->reset();
  if (opt.cookies)
    cookies_prepare();
  if (opt.glob && path_has_wildcards(url.path))
    log_puts(LOGL_VERBOSE, _("Warning: wildcards not supported in HTTP.\n"));
  flags = 0;
  try_state t;
  t.hs.referring_url = referer;
  t.hs.naming_url = naming_url;
  if (opt.outputdocument) {
    t.hs.save_name = *opt.outputdocument;
    t.name_known = true;
  }
  t.shown_url = url_render(url, URL_MASK_PASSWORD);
  int result = run_tries(t, url, new_location, flags, proxy);
  if (result == RR_OK && local_file) {
    if (opt.outputdocument)
      *local_file = *opt.outputdocument == "-" ? std::nullopt : opt.outputdocument;
    else
      *local_file = t.hs.save_name;
  }
  return result;
}

}  // namespace drav

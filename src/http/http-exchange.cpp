#include "http/http-exchange.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cookies/cookies.h"
#include "http/http-auth.h"
#include "http/http-header.h"
#include "http/http-message.h"
#include "log/log.h"
#include "log/rate.h"
#include "net/connect.h"
#include "net/tls.h"
#include "net/transfer.h"
#include "retrieve/local-file.h"
#include "retrieve/registry.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "retrieve/tries.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/credentials.h"
#include "support/files.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {

namespace {

// Reads and throws away a short body so that the connection can serve the
// next request; longer bodies are not worth the wait.
bool skip_short_body(socket_ref sock, std::int64_t length, double timeout)
{
  if (length < 0 || length > 4096)
    return false;
  debug_printf("Skipping %s bytes of body: [", decimal_text(length).c_str());
  char buf[512];
  while (length > 0) {
    int want = length < static_cast<std::int64_t>(sizeof buf) ? static_cast<int>(length)
                                                              : static_cast<int>(sizeof buf);
    int got = sock_read(sock, buf, want, timeout);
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
int send_post_file(socket_ref sock, const char* name, std::int64_t promised, double timeout)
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
    if (sock_write(sock, buf, static_cast<int>(got), timeout) < 0)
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

// Content-Length as the C library reads it (of its first 255 bytes); -1 for
// negative or overflowing values.
std::int64_t content_length_value(std::string_view value)
{
  leading_integer n = read_leading_integer(value.substr(0, 255));
  if (n.overflow || n.value < 0)
    return -1;
  return n.value;
}

std::string host_header_value(const parsed_url& url)
{
  std::string out = url_host_authority(url);
  if (url.port != scheme_default_port(url.scheme)) {
    out.push_back(':');
    out.append(std::to_string(url.port));
  }
  return out;
}

struct credentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool withheld = false;  // the user's own were kept from another origin
};

// The user's own credentials (options, startup files, the user-info of the
// URL given) belong to the scheme, host and port they were given for: a
// server elsewhere that asks for them, after a redirection or as a link of
// a crawl, must not learn them unless `authallhosts` says so. The user-info
// of the URL itself and the credentials file name their host already.
credentials request_credentials(const options& set, netrc_file& netrc, const parsed_url& url,
                                const parsed_url* origin)
{
  credentials c{url.user, url.passwd};
  const bool users_origin = !origin || set.authallhosts || same_origin(url, *origin);
  if (users_origin && origin && !c.user && !c.password) {
    c.user = origin->user;
    c.password = origin->passwd;
  }
  if (set.netrc && (!c.user || !c.password))
    netrc.lookup(set, url.host, c.user, c.password, false);
  std::optional<std::string> user = set.httpuser ? set.httpuser : set.user;
  std::optional<std::string> password = set.httppassword ? set.httppassword : set.password;
  if (!users_origin) {
    c.withheld =
        (!c.user && (user || origin->user)) || (!c.password && (password || origin->passwd));
    return c;
  }
  if (!c.user)
    c.user = std::move(user);
  if (!c.password)
    c.password = std::move(password);
  return c;
}

void put_proxy_credentials(const options& set, http_request& req, const parsed_url& proxy)
{
  std::optional<std::string> puser = set.proxyuser, ppass = set.proxypassword;
  if (!puser || !ppass) {
    puser = proxy.user;
    ppass = proxy.passwd;
  }
  if (puser && ppass)
    http_request_put(req, "Proxy-Authorization", basic_value(*puser, *ppass));
}

// Names that already hold compressed data: asking for them compressed
// invites a server to label them so, and a decoder to undo what the file is.
bool compressed_name(std::string_view name)
{
  static constexpr std::string_view suffixes[] = {".gz", ".tgz", ".br",  ".zst",
                                                  ".xz", ".bz2", ".zip", ".7z"};
  for (std::string_view s : suffixes)
    if (name.size() >= s.size() && ascii_iequals(name.substr(name.size() - s.size()), s))
      return true;
  return false;
}

// Whether the request asks for a compressed body. A HEAD, a time-stamp or
// size check and a range never do: lengths must stay those of the file, and
// a resumed file must never mix encoded and decoded bytes.
bool compression_wanted(const options& set, const parsed_url& url, const http_status& hs, int flags)
{
  if (set.compression == COMPRESSION_NONE || (flags & DT_HEAD_ONLY) || hs.restart_at != 0 ||
      compressed_name(url.path))
    return false;
  return set.compression == COMPRESSION_GZIP || (flags & DT_SCAN);
}

bool posts(const options& set, const http_status& hs)
{
  return hs.post && (set.postdata || set.postfile);
}

http_request build_request(run_context& run, const parsed_url& url, const http_status& hs,
                           int flags, const parsed_url* proxy, bool keep_alive_inhibited,
                           const credentials& cred, bool ask_compression, bool& basic_sent,
                           std::int64_t& post_length)
{
  const options& set = run.set;
  const char* method = (flags & DT_HEAD_ONLY) ? "HEAD" : posts(set, hs) ? "POST" : "GET";
  // The user-info travels in Authorization headers only, never in the
  // request line where a proxy would log it.
  std::string target = proxy ? url_render(url, URL_OMIT_AUTH) : url_request_path(url);
  http_request req = http_request_make(method, std::move(target));
  req.http10 = set.http10;
  // The address of a page that came over TLS never goes out in clear text.
  if (hs.referring_url &&
      !(url.scheme == SCH_HTTP && scheme_from_text(hs.referring_url) == SCH_HTTPS))
    http_request_put(req, "Referer", hs.referring_url);
  if (flags & DT_NO_CACHE)
    http_request_put(req, "Pragma", "no-cache");
  if (hs.restart_at != 0) {
    http_request_put(req, "Range", text_printf("bytes=%s-", decimal_text(hs.restart_at).c_str()));
    // A server whose document changed since then answers with all of it.
    if (hs.validator)
      http_request_put(req, "If-Range", *hs.validator);
  }
  if (!set.useragent)
    http_request_put(req, "User-Agent", text_printf("Drav/%s", DRAV_VERSION));
  else if (!set.useragent->empty())
    http_request_put(req, "User-Agent", *set.useragent);
  http_request_put(req, "Accept", "*/*");
  if (ask_compression)
    http_request_put(req, "Accept-Encoding", "gzip, deflate, br, zstd");
  basic_sent = false;
  if (cred.user && cred.password && !url.user)
    basic_sent = send_basic_if_known(run.basic_auth, url, *cred.user, *cred.password, req);
  if (proxy)
    put_proxy_credentials(set, req, *proxy);
  http_request_put(req, "Host", host_header_value(url));
  // HTTP/1.1 keeps the connection unless told otherwise; HTTP/1.0 only on request.
  if (set.http10 && !keep_alive_inhibited)
    http_request_put(req, "Connection", "Keep-Alive");
  else if (!set.http10 && keep_alive_inhibited)
    http_request_put(req, "Connection", "close");
  if (set.cookies) {
    std::optional<std::string> value =
        run.cookies.header_value(url.host, url.path, url.scheme == SCH_HTTPS);
    if (value)
      http_request_put(req, "Cookie", *value);
  }
  post_length = 0;
  if (posts(set, hs)) {
    http_request_put(req, "Content-Type", "application/x-www-form-urlencoded");
    if (set.postdata) {
      post_length = static_cast<std::int64_t>(set.postdata->size());
    } else {
      post_length = file_length(set.postfile->c_str());
      if (post_length < 0) {
        log_printf(LOGL_NORMAL, _("POST data file `%s' missing: %s\n"), set.postfile->c_str(),
                   std::strerror(errno));
        post_length = 0;
      }
    }
    http_request_put(req, "Content-Length", decimal_text(post_length).c_str());
  }
  for (const std::string& line : set.header)
    http_request_put_line(req, line);
  return req;
}

void log_server_response(const options& set, const http_response& resp, int status,
                         const std::string& message);

// Why a body could not be read, for the "Giving up" line.
std::string body_error_text(const body_decoding& decoding, content_coding coding)
{
  switch (decoding.chunk_status) {
    case chunked_status::bad_size:
      return _("malformed chunked body (invalid chunk size)");
    case chunked_status::size_too_large:
      return _("malformed chunked body (chunk size too large)");
    case chunked_status::line_too_long:
      return _("malformed chunked body (chunk-size line too long)");
    case chunked_status::bad_chunk_end:
      return _("malformed chunked body (chunk data not followed by a line end)");
    case chunked_status::trailer_too_long:
      return _("malformed chunked body (trailer too long)");
    case chunked_status::more:
    case chunked_status::done:
      break;
  }
  switch (decoding.content_status) {
    case decode_status::corrupt:
      return text_printf(_("%s data corrupt"), content_coding_name(coding));
    case decode_status::ratio_exceeded:
      return _("decompression stopped: the body expands more than 500 times");
    case decode_status::size_exceeded:
      return _("decompression stopped: the decoded body exceeds 4 GiB");
    case decode_status::no_memory:
      return _("out of memory decoding the body");
    case decode_status::ok:
      break;
  }
  return _("unreadable body");
}

// Asks PROXY, on the connected SOCK, for a tunnel to URL's host and port.
// False with RESULT set after a message when the proxy refuses.
bool open_tunnel(const options& set, socket_ref sock, const parsed_url& url,
                 const parsed_url& proxy, int& result)
{
  std::string authority = url_host_authority(url);
  authority.push_back(':');
  authority.append(std::to_string(url.port));
  http_request req = http_request_make("CONNECT", authority);
  req.http10 = set.http10;
  if (!set.useragent)
    http_request_put(req, "User-Agent", text_printf("Drav/%s", DRAV_VERSION));
  else if (!set.useragent->empty())
    http_request_put(req, "User-Agent", *set.useragent);
  http_request_put(req, "Host", authority);
  put_proxy_credentials(set, req, proxy);
  if (http_request_write(set, req, sock) < 0) {
    result = RR_WRITE_FAILED;
    return false;
  }
  log_printf(LOGL_VERBOSE, _("%s request sent, awaiting response... "), "Proxy tunnel");
  std::optional<std::string> head = read_until(sock, head_end_finder, HTTP_HEAD_INITIAL_SIZE,
                                               HTTP_HEAD_MAX_SIZE, set.readtimeout);
  if (!head) {
    if (errno != 0)
      log_printf(LOGL_NORMAL, _("Read error (%s) in headers.\n"), sock_errstr(sock));
    else
      log_puts(LOGL_NORMAL, _("No data received.\n"));
    result = RR_PROXY_ERROR;
    return false;
  }
  if (set.debug)
    debug_printf("\n---response begin---\n%s---response end---\n",
                 mask_url_passwords_in(*head).c_str());
  http_response resp = http_response_parse(std::move(*head));
  std::string message;
  int status = http_response_status(resp, &message);
  log_server_response(set, resp, status, message);
  if (status == 200)
    return true;
  // Whatever the proxy sent instead is its own page, never the document.
  log_printf(LOGL_NORMAL, _("Proxy tunnel to %s refused: %d %s.\n"),
             escape_unprintable(authority).c_str(), status, escape_unprintable(message).c_str());
  result = status == 407 ? RR_AUTH_FAILED : RR_CONN_IMPOSSIBLE;
  return false;
}

// What a connection for URL (through PROXY when given) must be: where it
// goes, and for https the name its certificate was checked against.
connection_key key_for(const parsed_url& url, const parsed_url* proxy, const std::string& tls_name)
{
  connection_key key;
  key.scheme = url.scheme == SCH_HTTPS ? "https" : "http";
  key.host = proxy ? proxy->host : url.host;
  key.port = proxy ? proxy->port : url.port;
  if (url.scheme == SCH_HTTPS)
    key.tls_name = tls_name;
  return key;
}

// Makes a fresh connection to URL (through PROXY when given) ready for the
// request: the tunnel and TLS for https. A closed connection with RESULT set
// on failure.
connection connect_for_request(net_state& net, const parsed_url& url, const parsed_url* proxy,
                               std::unique_ptr<connection_tie> place, int& result)
{
  std::string tls_name = url_host_unzoned(url);
  connection_key key = key_for(url, proxy, tls_name);
  std::string host(key.host);
  int fd = connect_to_host_name(net, host.c_str(), key.port);
  if (fd == CONNECT_NO_HOST) {
    result = RR_HOST_NOT_FOUND;
    return connection();
  }
  if (fd < 0) {
    result = connect_error_retryable(errno, net.set.retryconnrefused) ? RR_CONN_ERROR
                                                                      : RR_CONN_IMPOSSIBLE;
    return connection();
  }
  connection conn(fd);
  conn.tie(std::move(place));
  conn.peer().scheme = std::string(key.scheme);
  conn.peer().host = host;
  conn.peer().port = key.port;
  if (url.scheme != SCH_HTTPS)
    return conn;
  if (proxy && !open_tunnel(net.set, conn, url, *proxy, result))
    return connection();
  // A certificate that does not verify, or a peer with no common protocol,
  // fails the same way on every try.
  if (net.tls.connect(conn, tls_name.c_str()) != TLS_OK) {
    result = RR_CONN_IMPOSSIBLE;
    return connection();
  }
  return conn;
}

// Takes a kept connection when one serves the request, else connects.
// REUSED tells which. A closed connection with RESULT set on failure.
connection open_connection(net_state& net, const parsed_url& url, const parsed_url* proxy,
                           bool keep_alive_inhibited, bool& reused, int& result)
{
  reused = false;
  std::string tls_name = url_host_unzoned(url);
  connection_key key = key_for(url, proxy, tls_name);
  for (;;) {
    if (!keep_alive_inhibited) {
      bool lookup_failed = false;
      connection kept = net.kept.take(net.hosts, key, lookup_failed);
      if (kept.is_open()) {
        log_printf(LOGL_VERBOSE, _("Reusing existing connection to %s:%d.\n"),
                   escape_unprintable(url_host_in_text(proxy ? *proxy : url)).c_str(), key.port);
        reused = true;
        return kept;
      }
      if (lookup_failed) {
        result = RR_HOST_NOT_FOUND;
        return connection();
      }
    }
    // Waits here while the host has as many connections open as it may;
    // one that comes back meanwhile is taken instead.
    bool came_back = false;
    std::unique_ptr<connection_tie> place = net.kept.admit(key, !keep_alive_inhibited, came_back);
    if (came_back)
      continue;
    return connect_for_request(net, url, proxy, std::move(place), result);
  }
}

int send_request(const options& set, const http_request& req, socket_ref sock, bool post,
                 std::int64_t post_length)
{
  if (http_request_write(set, req, sock) < 0)
    return -1;
  if (!post)
    return 0;
  if (set.postdata) {
    debug_printf("[POST data: %s]\n", set.postdata->c_str());
    if (sock_write(sock, set.postdata->data(), static_cast<int>(set.postdata->size()),
                   set.readtimeout) < 0)
      return -1;
  } else if (set.postfile) {
    if (send_post_file(sock, set.postfile->c_str(), post_length, set.readtimeout) < 0)
      return -1;
  }
  return 0;
}

void log_server_response(const options& set, const http_response& resp, int status,
                         const std::string& message)
{
  if (!set.serverresponse) {
    log_printf(LOGL_VERBOSE, "%2d %s\n", status, escape_unprintable(message).c_str());
    return;
  }
  log_puts(LOGL_VERBOSE, "\n");
  for (int i = 0; i < http_response_line_count(resp); ++i) {
    std::string_view line = without_line_end(http_response_line(resp, i));
    print_response_line("  ", line);
  }
}

// A name the server gives stands where the URL's own name would: in the
// directories that -P, -x or -r make for it, not in the download root.
std::string beside_own_name(const options& set, const parsed_url& naming, const std::string& base)
{
  const std::string own = url_plain_local_name(set, naming);
  const std::size_t slash = own.rfind('/');
  return slash == std::string::npos ? base : own.substr(0, slash + 1) + base;
}

// Chooses the local name once per URL. Returns RR_NOTHING_TO_DO when the
// file exists and must not be touched, else 0.
int settle_local_name(const options& set, const download_registry& registry, const parsed_url& url,
                      http_status& hs, const http_response& resp, int& flags)
{
  const parsed_url& naming = hs.naming_url ? *hs.naming_url : url;
  if (!hs.save_name && set.contentdisposition) {
    std::string_view value;
    if (http_response_header_at(resp, "Content-Disposition", 1, &value) > 0)
      if (std::optional<std::string> base = content_disposition_name(value.substr(0, 255)))
        hs.save_name = beside_own_name(set, naming, *base);
  }
  bool absent = false;
  if (!hs.save_name) {
    hs.save_name = url_local_name(set, naming, &absent);
    if (set.convertlinks && set.dirstruct && naming.query && !naming.query->empty()) {
      std::string free = registry.free_name(*hs.save_name, naming.url);
      if (free != *hs.save_name) {
        hs.save_name = std::move(free);
        absent = false;
      }
    }
  }
  const char* name = hs.save_name->c_str();
  hs.name_absent = absent || !path_exists(name);
  if (!hs.name_absent) {
    if (set.noclobber) {
      log_printf(LOGL_VERBOSE, _("File `%s' already there; not retrieving.\n\n"), name);
      hs.skipped = "already-there";
      flags |= DT_RETRIEVED;
      if (has_html_suffix(*hs.save_name))
        flags |= DT_HTML;
      return RR_NOTHING_TO_DO;
    }
    if (!local_name_reused(set))
      hs.save_name = pick_free_name(*hs.save_name);
  }
  if (set.timestamping && !hs.local_copy_checked) {
    std::string orig = *hs.save_name + ".orig";
    std::string copy = set.backupconverted && path_exists(orig.c_str()) ? orig : *hs.save_name;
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
void add_html_suffix(const options& set, http_status& hs, int& flags)
{
  std::string& name = *hs.save_name;
  std::size_t dot = name.rfind('.');
  std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
  if (dot != std::string::npos && (ascii_iequals(ext, "htm") || ascii_iequals(ext, "html")))
    return;
  std::string base = name;
  name = base + ".html";
  hs.name_absent = false;  // not looked at under its new name
  if (!local_name_reused(set))
    for (int n = 1; path_exists(name.c_str()); ++n)
      name = base + "." + std::to_string(n) + ".html";
  flags |= DT_HTML_SUFFIX_ADDED;
}

void log_length(const options& set, std::int64_t contlen, std::int64_t range_start,
                std::int64_t total, const std::optional<std::string>& type)
{
  log_length_line(contlen == -1 ? -1 : total, range_start != 0 ? contlen : -1,
                  set.ignorelength ? _("ignored") : _("unspecified"), type ? &*type : nullptr,
                  "\n");
}

// The stream for the body: -O's, or the local file. Null after the message
// (the connection is then closed) with RESULT set.
std::FILE* body_stream(run_context& run, http_status& hs, connection& conn, retr_result& result)
{
  if (run.document)
    return run.document;
  // Without a replacement to continue, a name found empty is opened as it
  // is: looking once more for a copy to keep would cost a walk to its
  // directory for every file of a crawl.
  std::optional<std::string>* part = hs.name_absent && !hs.part_name ? nullptr : &hs.part_name;
  std::FILE* fp = open_body_file(run.set, *hs.save_name, hs.restart_at != 0, hs.file_started,
                                 result, nullptr, part);
  if (fp)
    return fp;
  int saved = errno;
  conn.close();
  errno = saved;
  return nullptr;
}

}  // namespace

namespace {

// The state of one exchange, shared by its steps.
struct exchange {
  run_context& run;
  const parsed_url& url;
  http_status& hs;
  int& flags;
  const parsed_url* proxy;
  // The proxy the request itself is addressed to: none inside a tunnel.
  const parsed_url* request_proxy = nullptr;
  bool keep_alive_inhibited = false;
  credentials cred{};
  bool basic_sent = false;
  bool challenge_answered = false;
  bool head_only = false;
  std::int64_t post_length = 0;
  http_request req{};
  // The connection in use; at the end of the exchange it goes back to the
  // run's cache when the answer allowed that (`persistent`) and nothing
  // closed it since.
  connection conn{};
  http_response resp{};
  int status = -1;
  std::string message{};
  std::int64_t contlen = -1;  // the announced Content-Length, -1 when unknown
  bool persistent = false;
  bool ask_compression = false;
  bool chunked = false;                              // Transfer-Encoding: chunked
  content_coding coding = content_coding::identity;  // Content-Encoding

  exchange(run_context& r, const parsed_url& u, http_status& h, int& f, const parsed_url* p)
      : run(r), url(u), hs(h), flags(f), proxy(p)
  {
  }
  exchange(const exchange&) = delete;
  exchange& operator=(const exchange&) = delete;
  ~exchange() { release_connection(); }

  // Hands the connection back for the next request, or closes it.
  void release_connection()
  {
    if (conn.is_open() && persistent)
      run.net.kept.keep(std::move(conn));
    conn.close();
    persistent = false;
  }
};

// request_and_read_head's value when the head has been read. Not 0: that is
// RR_HOST_NOT_FOUND, which would let an unresolvable name go on as if an
// answer had come.
constexpr int HEAD_READ = -1;

// Sends the request and reads the answer's head. Returns HEAD_READ, or the
// result that ends the exchange (the socket is then closed).
int request_and_read_head(exchange& x)
{
  // A server may close a kept connection just as the request goes out; then
  // nothing at all comes back and the request is sent once more on a new
  // connection. POST is not repeated: the server may have acted on it.
  bool may_repeat = std::strcmp(x.req.method, "POST") != 0;
  for (;;) {
    int result = RR_CONN_ERROR;
    // The connection of the answer before (a 401) serves this request too
    // when it can.
    x.release_connection();
    bool reused = false;
    x.conn = open_connection(x.run.net, x.url, x.proxy, x.keep_alive_inhibited, reused, result);
    if (!x.conn.is_open())
      return result;
    if (send_request(x.run.set, x.req, x.conn, posts(x.run.set, x.hs), x.post_length) < 0) {
      x.conn.close();
      return RR_WRITE_FAILED;
    }
    log_printf(LOGL_VERBOSE, _("%s request sent, awaiting response... "),
               x.request_proxy ? "Proxy" : "HTTP");
    x.flags &= ~DT_RETRIEVED;
    std::optional<std::string> head = read_until(x.conn, head_end_finder, HTTP_HEAD_INITIAL_SIZE,
                                                 HTTP_HEAD_MAX_SIZE, x.run.set.readtimeout);
    if (!head && reused && may_repeat && (errno == 0 || errno == ECONNRESET)) {
      debug_printf("Kept connection %d closed by the server; connecting again.\n", x.conn.fd());
      x.conn.close();
      may_repeat = false;
      continue;
    }
    if (!head) {
      if (errno != 0) {
        log_printf(LOGL_NORMAL, _("Read error (%s) in headers.\n"), sock_errstr(x.conn));
        x.conn.close();
        return RR_HTTP_HEAD_ERROR;
      }
      log_puts(LOGL_NORMAL, _("No data received.\n"));
      x.conn.close();
      return RR_HTTP_NO_DATA;
    }
    if (x.run.set.debug)
      debug_printf("\n---response begin---\n%s---response end---\n",
                   mask_url_passwords_in(*head).c_str());
    x.resp = http_response_parse(std::move(*head));
    x.message.clear();
    x.status = http_response_status(x.resp, &x.message);
    log_server_response(x.run.set, x.resp, x.status, x.message);
    return HEAD_READ;
  }
}

// Reads Content-Length and decides whether the connection stays open.
void note_length_and_persistence(exchange& x)
{
  x.contlen = -1;
  std::string_view value;
  bool has_length = false;
  if (!x.run.set.ignorelength && http_response_header_at(x.resp, "Content-Length", 1, &value) > 0) {
    x.contlen = content_length_value(value);
    has_length = true;
  }
  // The framing comes first: a chunked body ends with its last chunk,
  // whatever length the head also claims, and such a head is too odd to
  // trust the connection after it.
  x.chunked = false;
  bool other_transfer_coding = false;
  if (http_response_header_at(x.resp, "Transfer-Encoding", 1, &value) > 0) {
    std::size_t comma = value.rfind(',');
    std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    last = trim_space(last);
    x.chunked = ascii_iequals(last, "chunked");
    other_transfer_coding = !x.chunked;
    x.contlen = -1;
  }
  x.coding = content_coding::identity;
  if (http_response_header_at(x.resp, "Content-Encoding", 1, &value) > 0)
    x.coding = content_coding_of(value);
  bool framed = x.chunked || x.contlen != -1 || x.head_only;
  x.persistent = false;
  if (!x.keep_alive_inhibited && framed && !other_transfer_coding && !(x.chunked && has_length)) {
    bool says_close = false;
    bool says_keep = http_response_header_at(x.resp, "Keep-Alive", 1, nullptr) > 0;
    for (int i = http_response_header_at(x.resp, "Connection", 1, &value); i > 0;
         i = http_response_header_at(x.resp, "Connection", i + 1, &value)) {
      if (header_has_token(value, "close"))
        says_close = true;
      if (header_has_token(value, "keep-alive"))
        says_keep = true;
    }
    // An HTTP/1.1 server keeps an HTTP/1.1 request's connection unless it
    // says otherwise; in the old form only an offer keeps it.
    bool http11 = !x.run.set.http10 && ascii_istarts_with(x.resp.head, "HTTP/1.1");
    x.persistent = !says_close && (says_keep || http11);
  }
}

// Keeps the connection when its short body can be drained, else closes it.
void drain_or_close(exchange& x)
{
  if (x.persistent && x.head_only)
    return;
  if (!(x.persistent && !x.chunked && skip_short_body(x.conn, x.contlen, x.run.set.readtimeout)))
    x.conn.close();
}

// Prepares the answer to a 401. Returns 0 when the request is to be sent
// again, else RR_AUTH_FAILED.
int answer_challenge(exchange& x)
{
  drain_or_close(x);
  if (x.challenge_answered || !x.cred.user || !x.cred.password) {
    if (!x.challenge_answered && x.cred.withheld)
      log_printf(LOGL_NORMAL,
                 _("Credentials given for another host are not sent to %s%s:%d "
                   "(--auth-all-hosts sends them).\n"),
                 scheme_table[x.url.scheme].prefix, url_host_in_text(x.url).c_str(), x.url.port);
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
    note_basic_authed_host(x.run.basic_auth, x.url);
  return 0;
}

// Records what the answer says in the status record and the cookie store;
// hands back the Content-Type and the Content-Range of a 206 (all zero
// when there is none or it is unreadable).
void record_answer(exchange& x, std::optional<std::string>& type, content_range& range)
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
  if (x.run.set.cookies) {
    std::string_view cookie;
    for (int i = http_response_header_at(x.resp, "Set-Cookie", 1, &cookie); i > 0;
         i = http_response_header_at(x.resp, "Set-Cookie", i + 1, &cookie))
      x.run.cookies.take(x.url.host, x.url.path, x.url.scheme == SCH_HTTPS, cookie);
  }
  range = content_range{};
  std::string_view value;
  content_range cr;
  if (x.status == 206 && http_response_header_at(x.resp, "Content-Range", 1, &value) > 0 &&
      parse_range_header(value.substr(0, 255), cr))
    range = cr;
}

void log_redirection(const http_status& hs)
{
  if (hs.new_location) {
    std::string shown = *hs.new_location;
    log_printf(LOGL_VERBOSE, _("Location: %s%s\n"),
               escape_unprintable_uri(shown_url(shown).c_str()).c_str(), _(" [following]"));
  } else {
    log_printf(LOGL_VERBOSE, _("Location: %s%s\n"), _("unspecified"), "");
  }
}

// Copies the body into the local file or the output document. OTHER_VERSION:
// a whole body that answers a range request is of another version of the
// document than the bytes already here, which are then dropped.
retr_result save_body(exchange& x, std::int64_t range_start, bool other_version)
{
  http_status& hs = x.hs;
  int body_flags = x.contlen != -1 ? BODY_READ_LENGTH : 0;
  if (hs.restart_at != 0 && range_start == 0) {
    if (other_version) {
      log_puts(LOGL_NORMAL, _("The server sent another version of the file; the transfer "
                              "starts again from byte 0.\n"));
      hs.restart_at = 0;
    } else {
      // The bytes already here are kept, but all of them come again.
      log_printf(LOGL_NORMAL,
                 _("The server ignored the range request; the transfer starts again from "
                   "byte 0.\n"));
      body_flags |= BODY_SKIP_OFFSET;
    }
  }
  retr_result result = RR_TRANSFER_DONE;
  std::FILE* fp = body_stream(x.run, hs, x.conn, result);
  if (!fp)
    return result;
  if (x.run.set.verbose > 0) {
    const char* shown = *hs.save_name == "-" ? "STDOUT" : hs.save_name->c_str();
    log_printf(LOGL_NORMAL, _("Saving to: `%s'\n"), shown);
  }
  if (x.run.set.saveheaders && hs.restart_at == 0)
    std::fwrite(x.resp.head.data(), 1, x.resp.head.size(), fp);
  chunked_decoder chunked;
  content_decoder content;
  body_decoding decoding;
  if (x.chunked)
    decoding.chunked = &chunked;
  if (hs.decoded_body) {
    if (!content.start(x.coding)) {
      if (fp != x.run.document)
        std::fclose(fp);
      x.conn.close();
      log_puts(LOGL_NORMAL, _("Cannot decode the body: out of memory.\n"));
      return RR_BODY_ERROR;
    }
    decoding.content = &content;
  }
  std::int64_t written = 0;
  hs.bytes_read = 0;
  hs.file_started = hs.file_started || fp != x.run.document;
  hs.read_result = read_body(x.run.set, x.run.body, x.conn, fp, x.contlen == -1 ? 0 : x.contlen,
                             hs.restart_at, &hs.bytes_read, &written, &hs.download_seconds,
                             body_flags, &decoding, &x.run.net.rate);
  int saved = errno;
  hs.length_got = hs.restart_at + written;
  // A body that stops before its framing or its compressed data ends is
  // cut short, like one shorter than its length.
  hs.body_cut = hs.read_result == 0 &&
                ((x.chunked && !chunked.finished()) || (hs.decoded_body && !content.finished()) ||
                 (x.contlen != -1 && hs.bytes_read < x.contlen));
  if (hs.read_result == -1)
    hs.read_error_text = sock_errstr(x.conn);
  else if (hs.read_result == -2)
    hs.read_error_text = std::strerror(saved);
  else if (hs.read_result == -3)
    hs.read_error_text = body_error_text(decoding, x.coding);
  if (!(hs.read_result == 0 && !hs.body_cut && x.persistent && !decoding.extra_bytes))
    x.conn.close();
  // A failure to flush the last bytes is a write error like any other.
  if (fp != x.run.document && std::fclose(fp) != 0 && hs.read_result == 0) {
    saved = errno;
    hs.read_result = -2;
    hs.read_error_text = std::strerror(saved);
  }
  if (hs.read_result == -3 && fp != x.run.document && hs.restart_at == 0 && hs.save_name) {
    // What came before the fault is a fragment of a body that cannot be
    // had: no file is better than one that looks like the document. Only
    // the file written is removed, never an older copy beside it.
    (void)unlink_in_tree(x.run.set, hs.part_name ? *hs.part_name : *hs.save_name);
    hs.file_started = false;
  }
  errno = saved;
  return hs.read_result == -2 ? RR_FILE_WRITE_ERROR : RR_TRANSFER_DONE;
}

// The validator a range request continuing this answer's body names in
// If-Range: a strong ETag, else the Last-Modified date.
std::optional<std::string> range_validator(const exchange& x)
{
  std::optional<std::string> etag = http_response_header_copy(x.resp, "ETag");
  if (etag && !etag->empty() && !ascii_istarts_with(*etag, "W/"))
    return etag;
  return x.hs.last_modified;
}

// A 416 to a range request: the local file is complete only when its
// length is the whole length the server announced in this run (now or
// before). Anything else is a failure: the file may be cut or of another
// version, and nothing here can tell which.
retr_result answer_unsatisfiable(exchange& x)
{
  http_status& hs = x.hs;
  hs.retry_after = -1;
  std::int64_t total = hs.announced_total;
  std::string_view value;
  std::int64_t said = -1;
  if (http_response_header_at(x.resp, "Content-Range", 1, &value) > 0 &&
      parse_unsatisfied_range(value.substr(0, 255), said))
    total = said;
  drain_or_close(x);
  if (hs.restart_at > 0 && total == hs.restart_at) {
    if (hs.part_name) {
      if (!commit_part_file(x.run.set, *hs.part_name, *hs.save_name))
        return RR_FILE_WRITE_ERROR;
      hs.part_name.reset();
    }
    log_puts(LOGL_VERBOSE, _("\n    The file is already fully retrieved; nothing to do.\n\n"));
    hs.skipped = "already-there";
    hs.length_got = hs.restart_at;
    hs.read_result = 0;
    x.flags |= DT_RETRIEVED;
    return RR_NOTHING_TO_DO;
  }
  if (hs.restart_at > 0) {
    const std::string& name = hs.part_name ? *hs.part_name : *hs.save_name;
    std::string have = decimal_text(hs.restart_at);
    if (total < 0)
      log_printf(LOGL_NORMAL,
                 _("The server refused the range from byte %s without telling the file's "
                   "length: `%s' cannot be known to be complete.\n"),
                 have.c_str(), name.c_str());
    else
      log_printf(LOGL_NORMAL,
                 _("The server refused the range from byte %s, but the file is %s bytes "
                   "long: `%s' is not complete.\n"),
                 have.c_str(), decimal_text(total).c_str(), name.c_str());
  }
  // Reported by the loop as the error answer it is.
  hs.length_got = 0;
  hs.read_result = 0;
  return RR_TRANSFER_DONE;
}

// Whether the 206 answer continues the body already here: it starts where
// asked, its length is its range's, and its document is as long as the one
// announced before. A document of another length sets `start_over`.
bool range_continues(exchange& x, const content_range& range)
{
  http_status& hs = x.hs;
  if (range.total == 0) {
    log_puts(LOGL_NORMAL, _("The partial answer has no usable Content-Range.\n"));
    return false;
  }
  if (range.first != hs.restart_at) {
    log_printf(LOGL_NORMAL, _("The partial answer starts at byte %s, not at byte %s.\n"),
               decimal_text(range.first).c_str(), decimal_text(hs.restart_at).c_str());
    return false;
  }
  if (x.contlen != -1 && x.contlen != range.last - range.first + 1) {
    log_printf(LOGL_NORMAL,
               _("The partial answer's length %s does not match its range of %s bytes.\n"),
               decimal_text(x.contlen).c_str(), decimal_text(range.last - range.first + 1).c_str());
    return false;
  }
  if (hs.announced_total != -1 && range.total != hs.announced_total) {
    std::string got = decimal_text(range.total);
    std::string before = decimal_text(hs.announced_total);
    if (x.run.document) {
      // What went to the output document cannot be taken back.
      log_printf(LOGL_NORMAL,
                 _("The partial answer is of a file of %s bytes, not %s: another version, "
                   "which cannot continue the output document.\n"),
                 got.c_str(), before.c_str());
      return false;
    }
    log_printf(LOGL_NORMAL,
               _("The partial answer is of a file of %s bytes, not %s: another version; "
                 "starting over from byte 0.\n"),
               got.c_str(), before.c_str());
    hs.start_over = true;
    hs.announced_total = -1;
    hs.validator.reset();
    return false;
  }
  return true;
}

// What the answer (not a 401) means once its head has been recorded.
retr_result act_on_answer(exchange& x)
{
  http_status& hs = x.hs;
  std::optional<std::string> type;
  content_range range;
  record_answer(x, type, range);
  if (x.status >= 200 && x.status < 300)
    x.flags |= DT_RETRIEVED;
  bool redirect = x.status == 301 || x.status == 302 || x.status == 303 || x.status == 307 ||
                  x.status == 308 || (x.status == 300 && hs.new_location);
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
  if (x.run.set.htmlextension && (x.flags & DT_HTML) && hs.save_name)
    add_html_suffix(x.run.set, hs, x.flags);
  if ((x.flags & DT_HTML) && hs.save_name) {
    std::string_view value;
    if (http_response_header_at(x.resp, "Content-Type", 0, &value) > 0)
      x.run.registry.note_charset(*hs.save_name, content_type_charset(value));
  }

  if (x.status == 416 && hs.restart_at != 0)
    return answer_unsatisfiable(x);
  std::int64_t range_start = 0;
  if (x.status == 206) {
    if (hs.restart_at == 0 || !range_continues(x, range)) {
      x.conn.close();
      return RR_RANGE_ERROR;
    }
    range_start = range.first;
  }
  // A body is decoded only when compression was asked for: anything else
  // that comes with a Content-Encoding is saved exactly as sent. The
  // decoded length is known only at the end.
  hs.decoded_body = x.ask_compression && x.coding != content_coding::identity &&
                    x.coding != content_coding::other && !x.head_only;
  bool other_version = false;
  if (x.status == 206) {
    hs.content_length = range.total;
    hs.announced_total = range.total;
  } else {
    hs.content_length = x.contlen == -1 || hs.decoded_body ? -1 : x.contlen;
    if (x.status == 200) {
      // A whole body that answers a range request replaces the bytes here
      // when it is not the document they came from: If-Range was sent (a
      // server honouring it sends all only for a changed document), or its
      // length differs from the one announced before. The output document
      // cannot be started again: there the bytes are skipped as before.
      std::int64_t before = hs.announced_total;
      other_version = hs.restart_at != 0 && !x.run.document &&
                      ((hs.validator && !x.head_only) ||
                       (x.contlen != -1 && before != -1 && x.contlen != before) ||
                       (x.contlen != -1 && x.contlen < hs.restart_at));
      if (!hs.decoded_body) {
        hs.announced_total = x.contlen;
        hs.validator = range_validator(x);
      }
    }
  }
  if (x.run.set.verbose > 0 && (x.flags & DT_RETRIEVED))
    log_length(x.run.set, x.contlen, range_start, hs.content_length, type);

  hs.retry_after = -1;
  if (x.status == 429 || x.status == 503) {
    std::string_view value;
    if (http_response_header_at(x.resp, "Retry-After", 1, &value) > 0)
      hs.retry_after = retry_after_seconds(value, std::time(nullptr));
  }
  if (!(x.flags & DT_RETRIEVED) || x.head_only) {
    hs.length_got = 0;
    hs.read_result = 0;
    if (x.head_only) {
      if (!x.persistent)
        x.conn.close();
    } else {
      drain_or_close(x);
    }
    return RR_TRANSFER_DONE;
  }
  return save_body(x, range_start, other_version);
}

}  // namespace

retr_result http_transact(run_context& run, const parsed_url& url, http_status& hs, int& flags,
                          const parsed_url* proxy)
{
  exchange x{run, url, hs, flags, proxy};
  x.keep_alive_inhibited = !run.set.httpkeepalive || run.set.ignorelength || proxy != nullptr;
  // Inside a tunnel the request goes to the origin server as if directly:
  // no absolute URL and no proxy credentials for it to see.
  x.request_proxy = url.scheme == SCH_HTTPS ? nullptr : proxy;
  x.cred = request_credentials(run.set, run.netrc, url, hs.auth_origin);
  x.ask_compression = compression_wanted(run.set, url, hs, flags);
  x.req = build_request(run, url, hs, flags, x.request_proxy, x.keep_alive_inhibited, x.cred,
                        x.ask_compression, x.basic_sent, x.post_length);
  x.head_only = (flags & DT_HEAD_ONLY) != 0;
  for (;;) {
    if (int result = request_and_read_head(x); result != HEAD_READ)
      return static_cast<retr_result>(result);
    if (!hs.name_checked &&
        settle_local_name(run.set, run.registry, url, hs, x.resp, flags) == RR_NOTHING_TO_DO) {
      x.conn.close();
      return RR_NOTHING_TO_DO;
    }
    note_length_and_persistence(x);
    if (x.status != 401)
      break;
    if (int result = answer_challenge(x))
      return static_cast<retr_result>(result);
  }
  return act_on_answer(x);
}

}  // namespace drav

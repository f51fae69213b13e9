// The HTTP client: request and response messages, one exchange with the kept
// connection, the retrieval loop with tries and time-stamping, header
// parameters and dates, and the authentication answers.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct parsed_url;

// ---------------------------------------------------------------------------
// Messages.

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

// The request as HTTP/1.0 text, exactly as written on the wire.
std::string http_request_text(const http_request& req);

// The request text for the debug dump: Authorization and Proxy-Authorization
// values are masked so that no secret reaches the log.
std::string http_request_dump_text(const http_request& req);

// Serialises REQ onto socket FD (debug dump first). Negative on failure,
// after "Failed writing HTTP request: %s.\n".
int http_request_write(const http_request& req, int fd);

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

// A parsed Content-Range value: bytes FIRST-LAST/TOTAL.
struct content_range {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};

// Reads «bytes 100-199/1000», «bytes: 100-199/1000» or «100-199/1000».
// Returns false for anything else (a total of «*» included).
[[nodiscard]] bool parse_range_header(std::string_view text, content_range& out);

// Logs one head line at LOGL_VERBOSE as PREFIX and the escaped line.
void print_response_line(const char* prefix, std::string_view line);

// ---------------------------------------------------------------------------
// Header parameters and dates.

// One «name=value» parameter of a header value; VALUE is empty and
// HAS_VALUE false for a bare name.
struct header_param {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};

// Reads the parameter at POS in TEXT and advances POS past it and its
// separator. False at the end of the text or on a syntax error.
bool next_header_param(std::string_view text, std::size_t& pos, header_param& out, char separator);

// Seconds since 1970 (UTC) of an HTTP date in the RFC 1123, RFC 850, asctime
// or old cookie form, independent of the locale; -1 when none matches.
std::time_t parse_http_date(const char* text);

// The file name a Content-Disposition value names, already placed under
// `dirprefix`, or none. Only a plain base name is accepted: empty, ".",
// "..", dot-leading names and names with control bytes give none.
std::optional<std::string> content_disposition_name(std::string_view value);

// ---------------------------------------------------------------------------
// Authentication.

// True when VALUE begins with "Basic" or "Digest" followed by its end or
// whitespace.
bool auth_scheme_known(std::string_view value);

// "Basic " and the Base64 of «user:password».
std::string basic_value(std::string_view user, std::string_view password);

// The Digest answer to CHALLENGE, or none when realm or nonce is missing.
std::optional<std::string> digest_value(std::string_view challenge, std::string_view user,
                                        std::string_view password, std::string_view method,
                                        std::string_view path);

// The Authorization value for CHALLENGE (Basic or Digest); sets ANSWERED.
std::optional<std::string> authorization_value(std::string_view challenge, std::string_view user,
                                               std::string_view password, std::string_view method,
                                               std::string_view path, bool& answered);

// Puts Basic credentials when HOST has issued a Basic challenge before in this
// run; returns whether it did.
bool send_basic_if_known(std::string_view host, std::string_view user, std::string_view password,
                         http_request& req);

// Records that HOST answered with a Basic challenge.
void note_basic_authed_host(std::string_view host);

// ---------------------------------------------------------------------------
// Exchange.

// What one URL's exchanges have learnt; owned by the retrieval loop and kept
// across its tries.
struct http_status {
  std::int64_t length_got = 0;       // bytes of the file present after the exchange
  std::int64_t content_length = -1;  // announced total, -1 when unknown
  std::int64_t restart_at = 0;       // offset the body was requested from
  int read_result = -1;              // read_body's result; -1 before any body
  std::string read_error_text;
  std::optional<std::string> new_location;
  std::optional<std::string> last_modified;
  std::string status_text;
  int status_code = -1;
  std::int64_t bytes_read = 0;  // bytes read from the socket in this exchange
  double download_seconds = 0;
  const char* referring_url = nullptr;
  std::optional<std::string> save_name;
  // The URL the local name is made from; null: the URL being fetched. Lets
  // the driver keep naming a redirected download after the URL the user gave.
  const parsed_url* naming_url = nullptr;
  bool name_checked = false;
  bool local_copy_checked = false;
  std::optional<std::string> local_copy_name;
  std::int64_t local_copy_size = 0;
  std::time_t local_copy_time = 0;
};

// One HTTP exchange for URL through PROXY (or none). FLAGS (DT_ bits) are
// read and updated. Returns an RR_ result; see the retrieval loop for how
// each is treated.
int http_transact(const parsed_url& url, http_status& hs, int& flags, const parsed_url* proxy);

// The process-wide kept connection. SECURE marks one carrying TLS: it
// serves only https requests, and only for the host name it was verified for.
void keep_connection(std::string_view host, int port, int fd, bool secure = false);
bool kept_connection_usable(std::string_view host, int port, bool& lookup_failed,
                            bool secure = false);
void drop_kept_connection();
void close_or_drop(int fd);

// ---------------------------------------------------------------------------
// Retrieval loop.

// Retrieves URL completely (HEAD phase, tries, resumption). NEW_LOCATION
// receives a redirection target; LOCAL_FILE the local name on RR_OK.
// NAMING_URL, when given, is the URL the local name is made from.
int http_retrieve_loop(const parsed_url& url, std::optional<std::string>* new_location,
                       std::optional<std::string>* local_file, const char* referer, int& flags,
                       const parsed_url* proxy, const parsed_url* naming_url = nullptr);

}  // namespace drav

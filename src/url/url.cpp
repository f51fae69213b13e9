#include "url/url.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <idn2.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/beneath.h"
#include "support/check.h"
#include "support/files.h"
#include "support/text.h"

namespace drav {
namespace {

constexpr char hex_upper[] = "0123456789ABCDEF";

constexpr unsigned char url_class_of(int c)
{
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return 0;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
      return 0;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ';':
    case '=':
    case '?':
      return URLCH_RESERVED;
    case '#':
    case ':':
    case '@':
    case '[':
    case ']':
      return URLCH_RESERVED | URLCH_UNSAFE;
    default:
      return URLCH_UNSAFE;
  }
}

constexpr unsigned char fname_class_of(int c)
{
  unsigned char m = 0;
  if (c == '/' || c == 0)
    m |= FNCH_UNIX;
  switch (c) {
    case '/':
    case '\\':
    case '|':
    case ':':
    case '?':
    case '"':
    case '*':
    case '<':
    case '>':
    case 0:
      m |= FNCH_WINDOWS;
      break;
    default:
      break;
  }
  if (c <= 0x1f || c == 0x7f || (c >= 0x80 && c <= 0x9f))
    m |= FNCH_CONTROL;
  return m;
}

struct class_tables {
  unsigned char url[256];
  unsigned char fname[256];
};

constexpr class_tables make_class_tables()
{
  class_tables t{};
  for (int c = 0; c < 256; ++c) {
    t.url[c] = url_class_of(c);
    t.fname[c] = fname_class_of(c);
  }
  return t;
}

constexpr class_tables the_tables = make_class_tables();

inline unsigned url_class(char c)
{
  return url_char_class[static_cast<unsigned char>(c)];
}

inline bool is_escape_at(std::string_view s, std::size_t i)
{
  return s[i] == '%' && i + 2 < s.size() && c_isxdigit(s[i + 1]) && c_isxdigit(s[i + 2]);
}

inline void put_escape(std::string& out, unsigned char byte)
{
  out += '%';
  out += hex_upper[byte >> 4];
  out += hex_upper[byte & 15];
}

// The separators a scheme recognises after the host: ";" for params, "?" for
// the query, "#" for the fragment.
std::string_view scheme_separators(int scheme)
{
  static constexpr std::string_view all[] = {"", ";", "?", ";?", "#", ";#", "?#", ";?#"};
  unsigned f = scheme_table[scheme].flags;
  unsigned index = ((f & SCHF_PARAMS) ? 1u : 0u) | ((f & SCHF_QUERY) ? 2u : 0u) |
                   ((f & SCHF_FRAGMENT) ? 4u : 0u);
  return all[index];
}

// User names, passwords and host names are written escaped with the unsafe
// class; "/", "?" and ";" are escaped as well, since a decoded one of those
// would end the component early and make the text name another host.
std::string escape_authority_part(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((url_class(c) & URLCH_UNSAFE) || c == '/' || c == '?' || c == ';')
      put_escape(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// Every "%3A" of TEXT back into ":".
void restore_colons(std::string& text)
{
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size(); ++r) {
    if (text[r] == '%' && r + 2 < text.size() && text[r + 1] == '3' && text[r + 2] == 'A') {
      text[w++] = ':';
      r += 2;
    } else {
      text[w++] = text[r];
    }
  }
  text.resize(w);
}

void split_dir_and_file(parsed_url& u)
{
  std::size_t slash = u.path.rfind('/');
  if (slash == std::string::npos) {
    u.dir.clear();
    u.file = u.path;
  } else {
    u.dir = u.path.substr(0, slash);
    u.file = u.path.substr(slash + 1);
  }
  unescape_in_place(u.dir);
  unescape_in_place(u.file);
}

// Escapes a directory or file name for the path, keeping "/" in the
// directory as the separator it is.
void rebuild_path(parsed_url& u)
{
  std::string dir = escape_by_class(u.dir, URLCH_RESERVED | URLCH_UNSAFE);
  std::string out;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (dir.compare(i, 3, "%2F") == 0) {
      out += '/';
      i += 2;
    } else {
      out += dir[i];
    }
  }
  std::string file = escape_by_class(u.file, URLCH_RESERVED | URLCH_UNSAFE);
  if (out.empty()) {
    u.path = std::move(file);
  } else {
    out += '/';
    out += file;
    u.path = std::move(out);
  }
  u.url = url_render(u, URL_SHOW_ALL);
}

}  // namespace

const unsigned char url_char_class[256] = {
#define R(i) the_tables.url[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i)                                                                                     \
  R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R
};

const unsigned char fname_char_class[256] = {
#define R(i) the_tables.fname[i]
    R64(0), R64(64), R64(128), R64(192)
#undef R
#undef R8
#undef R64
};

// ---------------------------------------------------------------------------
// Schemes

int scheme_from_text(std::string_view text)
{
  for (int i = 0; scheme_table[i].name; ++i)
    if (ascii_istarts_with(text, scheme_table[i].prefix))
      return i;
  return SCH_UNKNOWN;
}

int scheme_default_port(int scheme)
{
  DRAV_CHECK(scheme >= 0 && scheme < SCH_UNKNOWN);
  return scheme_table[scheme].default_port;
}

bool text_has_scheme(std::string_view text)
{
  std::size_t i = 0;
  while (i < text.size() && (c_isalnum(text[i]) || text[i] == '+' || text[i] == '-'))
    ++i;
  return i > 0 && i < text.size() && text[i] == ':';
}

// ---------------------------------------------------------------------------
// Escaping

std::string escape_by_class(std::string_view text, unsigned mask)
{
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (url_class(c) & mask)
      put_escape(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

std::string url_escape_copy(std::string_view text)
{
  return escape_by_class(text, URLCH_UNSAFE);
}

std::string reescape_unsafe(std::string_view text)
{
  std::size_t newlen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%')
      newlen += is_escape_at(text, i) ? 1 : 3;
    else
      newlen += url_class(text[i]) == URLCH_UNSAFE ? 3 : 1;
  }
  std::string out;
  out.reserve(newlen);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' ? !is_escape_at(text, i) : url_class(c) == URLCH_UNSAFE)
      put_escape(out, static_cast<unsigned char>(c));
    else
      out += c;
  }
  DRAV_CHECK(out.size() == newlen);
  return out;
}

void unescape_in_place(std::string& text)
{
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size(); ++r) {
    if (is_escape_at(text, r)) {
      int byte = hex_digit_value(text[r + 1]) * 16 + hex_digit_value(text[r + 2]);
      if (byte != 0) {
        text[w++] = static_cast<char>(byte);
        r += 2;
        continue;
      }
    }
    text[w++] = text[r];
  }
  text.resize(w);
}

bool url_text_equal(std::string_view a, std::string_view b)
{
  // Decodes one character at *I; false when a "%" lacks its two digits.
  auto next = [](std::string_view s, std::size_t& i, char& out) {
    if (s[i] != '%') {
      out = s[i++];
      return true;
    }
    if (i + 1 < s.size() && s[i + 1] == '%') {
      out = '%';
      i += 1;
      return true;
    }
    if (i + 2 >= s.size())
      return false;
    if (!c_isxdigit(s[i + 1]) || !c_isxdigit(s[i + 2]))
      return false;
    out = static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
    i += 3;
    return true;
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char ca, cb;
    if (!next(a, i, ca) || !next(b, j, cb))
      return false;
    if (c_tolower(ca) != c_tolower(cb))
      return false;
  }
  return i == a.size() && j == b.size();
}

bool path_collapse_dots(std::string& path)
{
  std::string& s = path;
  const std::size_t n = s.size();
  std::size_t r = 0, w = 0;
  while (r < n) {
    if (s[r] == '.' && (r + 1 == n || s[r + 1] == '/')) {
      r = r + 2 > n ? n : r + 2;
      continue;
    }
    if (s[r] == '.' && r + 1 < n && s[r + 1] == '.' && (r + 2 == n || s[r + 2] == '/')) {
      if (w > 0) {
        --w;
        while (w > 0 && s[w - 1] != '/')
          --w;
      }
      r = r + 3 > n ? n : r + 3;
      continue;
    }
    while (r < n && s[r] != '/')
      s[w++] = s[r++];
    if (r < n)
      s[w++] = s[r++];
  }
  s.resize(w);
  return r != w;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// The bounds of every component within the re-escaped text.
struct url_parts {
  std::optional<std::string_view> userinfo, path, params, query, fragment;
  std::string_view host;  // without the brackets of an IP literal
  bool ip_literal = false;
  int port = 0;
};

// A scan over the re-escaped text.
struct url_scan {
  std::string_view s;
  std::size_t p = 0;

  bool at(char c) const { return p < s.size() && s[p] == c; }
  // The text from the scan point to the first byte of SET (or the end); the
  // scan moves there.
  std::string_view take_until(std::string_view set)
  {
    std::size_t end = s.find_first_of(set, p);
    if (end == std::string_view::npos)
      end = s.size();
    std::string_view part = s.substr(p, end - p);
    p = end;
    return part;
  }
};

// Decimal digits only, never above 65535 along the way; "0" is a port.
bool parse_port(std::string_view text, int& port)
{
  if (text.empty()) {
    port = 0;
    return true;
  }
  if (!std::all_of(text.begin(), text.end(), c_isdigit))
    return false;
  unsigned value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value);
  if (ec != std::errc() || end != last || value > 65535)
    return false;
  port = static_cast<int>(value);
  return true;
}

// User-info, host and port. Returns a UPE_ code.
int split_authority(url_scan& in, int scheme, url_parts& out)
{
  const std::string seps(scheme_separators(scheme));
  std::size_t q = in.s.find_first_of("@/?#;", in.p);
  if (q != std::string_view::npos && in.s[q] == '@') {
    out.userinfo = in.s.substr(in.p, q - in.p);
    in.p = q + 1;
  }

  if (in.at('[')) {
    // The literal ends at the first "]" before anything that ends the
    // authority; a "]" further on belongs to the path.
    std::size_t close = in.s.find_first_of("]/?#", in.p + 1);
    if (close == std::string_view::npos || in.s[close] != ']')
      return UPE_IPV6_UNTERMINATED;
    out.host = in.s.substr(in.p + 1, close - in.p - 1);
    out.ip_literal = true;
    in.p = close + 1;
    if (in.p < in.s.size() && in.s[in.p] != ':' && in.s[in.p] != '/' &&
        seps.find(in.s[in.p]) == std::string::npos)
      return UPE_HOST;
  } else {
    out.host = in.take_until(":/" + seps);
    if (out.host.empty())
      return UPE_HOST;
  }

  out.port = scheme_table[scheme].default_port;
  if (in.at(':')) {
    ++in.p;
    std::string_view digits = in.take_until("/" + seps);
    if (!digits.empty() && !parse_port(digits, out.port))
      return UPE_PORT;
  }
  return UPE_OK;
}

// Path, params, query and fragment, each only where the scheme knows it.
void split_rest(url_scan& in, int scheme, url_parts& out)
{
  const std::string_view seps = scheme_separators(scheme);
  const unsigned flags = scheme_table[scheme].flags;
  if (in.at('/')) {
    ++in.p;
    out.path = in.take_until(seps);
  }
  if ((flags & SCHF_PARAMS) && in.at(';')) {
    ++in.p;
    out.params = in.take_until(seps.substr(seps.find(';') + 1));
  }
  if ((flags & SCHF_QUERY) && in.at('?')) {
    ++in.p;
    out.query = in.take_until((flags & SCHF_FRAGMENT) ? "#" : "");
  }
  if ((flags & SCHF_FRAGMENT) && in.at('#')) {
    ++in.p;
    out.fragment = in.s.substr(in.p);
    in.p = in.s.size();
  }
  // The terminator sets leave nothing behind.
  DRAV_CHECK(in.p == in.s.size());
}

// ADDR in the form RFC 5952 recommends: lower-case hex without leading
// zeros, the longest run of two or more zero groups (the first of equal
// runs) as "::", dotted decimal only for an IPv4-mapped address. inet_ntop
// also writes the long-deprecated IPv4-compatible form, which turned
// «::1:8080» into «::0.1.128.128».
std::string ipv6_text(const in6_addr& addr)
{
  unsigned groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<unsigned>(addr.s6_addr[2 * i]) << 8 | addr.s6_addr[2 * i + 1];
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  const bool mapped = best == 0 && best_len == 5 && groups[5] == 0xffff;
  std::string out;
  const int last = mapped ? 6 : 8;
  for (int i = 0; i < last; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':')
      out += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  if (mapped) {
    char buf[20];
    std::snprintf(buf, sizeof buf, ":%u.%u.%u.%u", addr.s6_addr[12], addr.s6_addr[13],
                  addr.s6_addr[14], addr.s6_addr[15]);
    out += buf;
  }
  return out;
}

// The text between the brackets as the host field holds it: the address as
// ipv6_text writes it (so that equal addresses compare equal however they
// were written), then "%" and the decoded zone identifier when the text had
// one. A zone is written «%25zone» in a URL; its letters keep their case,
// interface names being case-sensitive.
int canonical_ip_literal(std::string_view text, std::string& host)
{
  std::string_view address = text, zone;
  std::size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    if (text.compare(pct, 3, "%25") != 0)
      return UPE_IPV6_INVALID;
    address = text.substr(0, pct);
    zone = text.substr(pct + 3);
    if (zone.empty())
      return UPE_IPV6_INVALID;
  }
  // The longest textual IPv6 address (with an IPv4 tail) has 45 characters.
  char buf[INET6_ADDRSTRLEN];
  if (address.empty() || address.size() >= sizeof buf)
    return UPE_IPV6_INVALID;
  std::memcpy(buf, address.data(), address.size());
  buf[address.size()] = '\0';
  in6_addr a{};
  if (::inet_pton(AF_INET6, buf, &a) != 1)
    return UPE_IPV6_INVALID;
  host = ipv6_text(a);
  if (!zone.empty()) {
    std::string z(zone);
    unescape_in_place(z);
    // Interface names and numbers: unreserved characters only, so that the
    // zone can stand in a file name and a log line as it is.
    if (z.size() > 64)
      return UPE_IPV6_INVALID;
    for (char c : z)
      if (url_class(c) != 0 || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')')
        return UPE_IPV6_INVALID;
    host += '%';
    host += z;
  }
  return UPE_OK;
}

// A host name that is not plain ASCII goes through IDNA 2008 with the UTS #46
// mapping, as browsers do, so that every later use (lookup, Host header, TLS
// name check, cookies, file names, logs) sees the one ASCII form.
int international_host_to_ascii(std::string& host)
{
  bool ascii = true;
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80)
      ascii = false;
    // A decoded ":" would make the host read as an IPv6 literal once shown.
    if (c == ':')
      return UPE_HOST;
  }
  if (ascii)
    return UPE_OK;
  char* converted = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()),
                          reinterpret_cast<std::uint8_t**>(&converted),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !converted) {
    idn2_free(converted);
    return UPE_IDNA;
  }
  host = converted;
  idn2_free(converted);
  // The mapping turns some characters (a no-break space, fullwidth symbols)
  // into ASCII that has no place in a host name.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return UPE_IDNA;
  return host.empty() ? UPE_HOST : UPE_OK;
}

int split_parts(std::string_view s, int scheme, url_parts& out)
{
  url_scan in{s, std::strlen(scheme_table[scheme].prefix)};
  int code = split_authority(in, scheme, out);
  if (code != UPE_OK)
    return code;
  split_rest(in, scheme, out);
  return UPE_OK;
}

}  // namespace

url_ptr url_from_text(std::string_view text, int* error)
{
  auto fail = [error](int code) {
    if (error)
      *error = code;
    return url_ptr();
  };

  int scheme = scheme_from_text(text);
  if (scheme == SCH_UNKNOWN)
    return fail(UPE_SCHEME);

  std::string s = reescape_unsafe(text);
  url_parts parts;
  int code = split_parts(s, scheme, parts);
  if (code != UPE_OK)
    return fail(code);

  auto u = std::make_unique<parsed_url>();
  if (parts.userinfo) {
    std::string_view ui = *parts.userinfo;
    if (ui.empty() || ui[0] == ':')
      return fail(UPE_USER);
    std::size_t colon = ui.find(':');
    u->user = std::string(ui.substr(0, colon));
    unescape_in_place(*u->user);
    if (colon != std::string_view::npos) {
      u->passwd = std::string(ui.substr(colon + 1));
      unescape_in_place(*u->passwd);
    }
  }

  u->scheme = scheme;
  if (parts.ip_literal) {
    code = canonical_ip_literal(parts.host, u->host);
  } else {
    u->host = copy_lowercase(parts.host);
    if (u->host.find('%') != std::string::npos)
      unescape_in_place(u->host);
    code = international_host_to_ascii(u->host);
  }
  if (code != UPE_OK)
    return fail(code);
  bool host_changed = u->host != parts.host;
  u->port = parts.port;
  u->path = parts.path ? std::string(*parts.path) : std::string();
  bool path_changed = path_collapse_dots(u->path);
  split_dir_and_file(*u);
  if (parts.params)
    u->params = std::string(*parts.params);
  if (parts.query)
    u->query = std::string(*parts.query);
  if (parts.fragment)
    u->fragment = std::string(*parts.fragment);

  if (path_changed || parts.fragment || host_changed || !parts.path || parts.path->empty())
    u->url = url_render(*u, URL_SHOW_ALL);
  else
    u->url = std::move(s);
  if (error)
    *error = UPE_OK;
  return u;
}

void url_release(url_ptr& url)
{
  url.reset();
}

const char* url_error_text(int error_code)
{
  static constexpr const char* parse_errors[] = {
      N_("No error"),
      N_("Unsupported scheme"),
      N_("Invalid host name"),
      N_("Bad port number"),
      N_("Invalid user name"),
      N_("Unterminated IPv6 numeric address"),
      N_("Invalid IPv6 numeric address"),
      N_("International host name that cannot be converted to ASCII (IDNA 2008)"),
  };
  constexpr int count = static_cast<int>(sizeof parse_errors / sizeof parse_errors[0]);
  static_assert(count == UPE_IDNA + 1);
  DRAV_CHECK(error_code >= 0 && error_code < count);
  return _(parse_errors[error_code]);
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// The part from the path on, «/path;params?query», as a request line and the
// full text of a URL both end.
void append_request_path(std::string& out, const parsed_url& url)
{
  out += '/';
  out += url.path;
  if (url.params) {
    out += ';';
    out += *url.params;
  }
  if (url.query) {
    out += '?';
    out += *url.query;
  }
}

}  // namespace

std::string url_render(const parsed_url& url, int mode)
{
  DRAV_CHECK(url.scheme >= 0 && url.scheme < SCH_UNKNOWN);
  const scheme_row& row = scheme_table[url.scheme];

  std::string out = row.prefix;
  if (mode != URL_OMIT_AUTH && url.user) {
    out += escape_authority_part(*url.user);
    if (url.passwd) {
      out += ':';
      out += mode == URL_MASK_PASSWORD ? std::string("*password*")
                                       : escape_authority_part(*url.passwd);
    }
    out += '@';
  }
  out += url_host_in_text(url);
  if (url.port != row.default_port) {
    out += ':';
    out += decimal_text(url.port);
  }
  append_request_path(out, url);
  return out;
}

bool same_origin(const parsed_url& a, const parsed_url& b)
{
  return a.scheme == b.scheme && a.port == b.port && a.host == b.host;
}

std::optional<text_span> url_password_span(std::string_view url_text)
{
  std::size_t scheme_end = url_text.find("://");
  if (scheme_end == std::string_view::npos)
    return std::nullopt;
  std::size_t start = scheme_end + 3;
  std::size_t end = url_text.find_first_of("/?#", start);
  std::size_t at = url_text.rfind('@', end);
  if (at == std::string_view::npos || at < start)
    return std::nullopt;
  std::size_t colon = url_text.find(':', start);
  if (colon == std::string_view::npos || colon > at)
    return std::nullopt;
  return text_span{colon + 1, at - colon - 1};
}

std::string mask_url_password(std::string_view url_text)
{
  std::optional<text_span> span = url_password_span(url_text);
  if (!span)
    return std::string(url_text);
  std::string out(url_text.substr(0, span->first));
  out += "*password*";
  out += url_text.substr(span->first + span->length);
  return out;
}

std::string mask_url_passwords_in(std::string_view text)
{
  std::string out;
  std::size_t copied = 0;
  std::size_t mark = text.find("://");
  while (mark != std::string_view::npos) {
    std::size_t end = text.find_first_of(" \t\r\n<>\"'", mark + 3);
    if (end == std::string_view::npos)
      end = text.size();
    if (std::optional<text_span> span = url_password_span(text.substr(mark, end - mark))) {
      out.append(text.substr(copied, mark + span->first - copied));
      out += "*password*";
      copied = mark + span->first + span->length;
    }
    mark = text.find("://", end);
  }
  if (copied == 0)
    return std::string(text);
  out.append(text.substr(copied));
  return out;
}

shown_url::shown_url(const char* text) : plain_(text ? text : "")
{
  if (std::strchr(plain_, '@') && url_password_span(plain_))
    masked_ = mask_url_password(plain_);
}

std::string url_host_in_text(const parsed_url& url)
{
  std::string host = escape_authority_part(url.host);
  restore_colons(host);
  if (url.host.find(':') == std::string::npos)
    return host;
  return "[" + host + "]";
}

std::string url_host_unzoned(const parsed_url& url)
{
  if (url.host.find(':') == std::string::npos)
    return url.host;
  return url.host.substr(0, url.host.find('%'));
}

std::string url_host_authority(const parsed_url& url)
{
  if (url.host.find(':') == std::string::npos)
    return url.host;
  return "[" + url_host_unzoned(url) + "]";
}

std::string url_request_path(const parsed_url& url)
{
  std::string out;
  append_request_path(out, url);
  return out;
}

void url_replace_dir(parsed_url& url, std::string_view dir)
{
  url.dir = std::string(dir);
  rebuild_path(url);
}

void url_replace_file(parsed_url& url, std::string_view file)
{
  url.file = std::string(file);
  rebuild_path(url);
}

// ---------------------------------------------------------------------------
// Shorthand and merging

std::optional<std::string> url_expand_shorthand(std::string_view text)
{
  if (scheme_from_text(text) != SCH_UNKNOWN)
    return std::nullopt;
  // The colons of a bracketed IPv6 address are not the «host:» of the FTP
  // form.
  std::size_t from = 0;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close != std::string_view::npos)
      from = close + 1;
  }
  std::size_t p = text.find_first_of(":/", from);
  if (p == 0)
    return std::nullopt;
  std::string out;
  if (p != std::string_view::npos && text[p] == ':') {
    if (text.substr(p + 1, 2) == "//")
      return std::nullopt;
    std::size_t q = p + 1;
    while (q < text.size() && c_isdigit(text[q]))
      ++q;
    if (q > p + 1 && (q == text.size() || text[q] == '/')) {
      out = "http://";
      out += text;
      return out;
    }
    out = "ftp://";
    out += text;
    out[6 + p] = '/';
    return out;
  }
  out = "http://";
  out += text;
  return out;
}

std::string url_resolve_link(std::string_view base, std::string_view link)
{
  if (text_has_scheme(link))
    return std::string(link);
  if (link.empty())
    return std::string(base);

  int scheme = scheme_from_text(base);
  if (scheme == SCH_UNKNOWN)
    scheme = SCH_HTTP;
  std::size_t end = base.find_first_of(scheme_separators(scheme));
  if (end == std::string_view::npos)
    end = base.size();
  std::string_view head = base.substr(0, end);

  auto join = [](std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size() + 1);
    out += a;
    out += b;
    return out;
  };

  if (link[0] == '?')
    return join(head, link);
  if (link[0] == '#')
    return join(base.substr(0, base.find('#')), link);
  if (link.size() >= 2 && link[0] == '/' && link[1] == '/') {
    std::size_t ss = head.find("//");
    return ss == std::string_view::npos ? std::string(link) : join(base.substr(0, ss), link);
  }
  if (link[0] == '/') {
    std::size_t slash = head.find('/');
    if (slash == std::string_view::npos)
      return std::string(link);
    if (slash + 1 < head.size() && head[slash + 1] == '/') {
      slash = head.find('/', slash + 2);
      if (slash == std::string_view::npos)
        return join(head, link);
    }
    return join(base.substr(0, slash), link);
  }

  std::size_t last = head.rfind('/');
  if (last == std::string_view::npos)
    return std::string(link);
  if (last >= 2 && head[last - 1] == '/' && head[last - 2] == ':') {
    std::string out = join(head, "/");
    out += link;
    return out;
  }
  return join(base.substr(0, last + 1), link);
}

bool host_matches_ip_literal(std::string_view host, std::string_view entry)
{
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
    entry = entry.substr(1, entry.size() - 2);
  // The entry as a user writes it may have the zone as «%25zone» or «%zone».
  std::string text(entry);
  std::size_t pct = text.find('%');
  if (pct != std::string::npos && text.compare(pct, 3, "%25") != 0)
    text.insert(pct + 1, "25");
  std::string canonical;
  if (canonical_ip_literal(text, canonical) != UPE_OK)
    return false;
  return canonical == host;
}

std::optional<std::string> host_name_to_ascii(std::string_view name)
{
  std::string host = copy_lowercase(name);
  if (international_host_to_ascii(host) != UPE_OK)
    return std::nullopt;
  return host;
}

std::string url_link_to_utf8(std::string_view link, std::string_view charset)
{
  std::size_t query = link.find_first_of("?#");
  std::string_view head = link.substr(0, query);
  bool ascii = true;
  for (char c : head)
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || charset.empty() || ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8"))
    return std::string(link);

  std::string from(charset);
  iconv_t cd = ::iconv_open("UTF-8", from.c_str());
  // iconv_open reports failure as (iconv_t)-1.
  if (cd == reinterpret_cast<iconv_t>(-1))  // NOLINT(performance-no-int-to-ptr)
    return std::string(link);
  // Four bytes of UTF-8 per input byte covers every charset iconv knows.
  std::string out(head.size() * 4, '\0');
  char* in_p = const_cast<char*>(head.data());
  std::size_t in_left = head.size();
  char* out_p = out.data();
  std::size_t out_left = out.size();
  std::size_t rc = ::iconv(cd, &in_p, &in_left, &out_p, &out_left);
  ::iconv_close(cd);
  // Bytes the page's charset does not define are sent as they are, like the
  // rest of a link the page got wrong.
  if (rc == static_cast<std::size_t>(-1) || in_left != 0)
    return std::string(link);
  out.resize(out.size() - out_left);
  if (query != std::string_view::npos)
    out += link.substr(query);
  return out;
}

// ---------------------------------------------------------------------------
// Local file names

namespace {

bool is_directory(const std::string& name)
{
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

unsigned restriction_mask(const options& set)
{
  unsigned mask = set.restrict_os == FILES_OS_WINDOWS ? FNCH_WINDOWS : FNCH_UNIX;
  if (set.restrict_controls)
    mask |= FNCH_CONTROL;
  return mask;
}

// Appends one component to NAME: escaped bytes decoded when ESCAPED, a ".."
// component neutralised, every byte the restriction mask forbids written as
// «%XX», and the case mode applied. A component can therefore never contain
// a separator or climb out of the directory it is written into.
void append_name_segment(const options& set, std::string_view seg, bool escaped, std::string& name)
{
  std::string decoded;
  if (escaped) {
    decoded.assign(seg);
    unescape_in_place(decoded);
    seg = decoded;
  }
  if (seg == "..")
    seg = "%2E%2E";

  const unsigned mask = restriction_mask(set);
  std::size_t count = 0;
  for (char c : seg)
    if (fname_char_class[static_cast<unsigned char>(c)] & mask)
      ++count;
  const std::size_t start = name.size();
  const std::size_t outlen = seg.size() + 2 * count;
  name.reserve(start + outlen);
  for (char c : seg) {
    if (fname_char_class[static_cast<unsigned char>(c)] & mask)
      put_escape(name, static_cast<unsigned char>(c));
    else
      name += c;
  }
  DRAV_CHECK(name.size() - start == outlen);

  if (set.restrict_case == FILES_CASE_LOWER)
    for (std::size_t i = start; i < name.size(); ++i)
      name[i] = c_tolower(name[i]);
  else if (set.restrict_case == FILES_CASE_UPPER)
    for (std::size_t i = start; i < name.size(); ++i)
      name[i] = c_toupper(name[i]);
}

// The host directory. The host is written without case folding; its bytes
// that cannot stand in a file name are escaped like a segment's, because a
// host decoded from «%2F» would otherwise add directories to the name.
//
// An IPv6 literal is written as in the URL, «[::1]» or «[fe80::1%25eth0]»:
// the brackets keep the port suffix apart from the address's own colons, and
// the host field is already in its one canonical spelling, so the name is the
// same in every run. Under the Windows restriction its colons are escaped.
void append_host_dir(const options& set, const parsed_url& url, std::string& name)
{
  const bool ip_literal = url.host.find(':') != std::string::npos;
  if (url.host == "..") {
    name += "%2E%2E";
  } else {
    const unsigned mask = restriction_mask(set);
    if (ip_literal)
      name += '[';
    for (char c : url.host) {
      if ((fname_char_class[static_cast<unsigned char>(c)] & mask) || (ip_literal && c == '%'))
        put_escape(name, static_cast<unsigned char>(c));
      else
        name += c;
    }
    if (ip_literal)
      name += ']';
  }
  if (url.port != scheme_default_port(url.scheme)) {
    name += set.restrict_os == FILES_OS_WINDOWS ? '+' : ':';
    name += decimal_text(url.port);
  }
}

void append_directories(const options& set, const parsed_url& url, std::string& name)
{
  const std::string& path = url.path;
  int to_cut = set.cutdirs;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos)
      break;
    std::string_view seg(path.data() + pos, slash - pos);
    pos = slash + 1;
    if (to_cut > 0) {
      --to_cut;
      continue;
    }
    if (seg.empty())
      continue;
    if (!name.empty())
      name += '/';
    append_name_segment(set, seg, true, name);
  }
}

// The last suffix of a file name («css» of «theme.css»), or nothing when the
// name has none a browser would go by.
std::string_view name_suffix(std::string_view file)
{
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file.size() - dot - 1 > 8)
    return {};
  const std::string_view suffix = file.substr(dot + 1);
  for (char c : suffix)
    if (!c_isalnum(c))
      return {};
  return suffix;
}

}  // namespace

std::string url_plain_local_name(const options& set, const parsed_url& url)
{
  std::string name;
  name.reserve(64);
  if (set.dirprefix)
    name += *set.dirprefix;
  if (set.dirstruct) {
    if (set.protocoldirectories) {
      if (!name.empty())
        name += '/';
      name += scheme_table[url.scheme].name;
    }
    if (set.addhostdir) {
      if (!name.empty())
        name += '/';
      append_host_dir(set, url, name);
    }
    append_directories(set, url, name);
  }
  if (!name.empty())
    name += '/';
  const std::string_view file = url.file.empty() ? std::string_view("index.html") : url.file;
  append_name_segment(set, file, false, name);
  if (url.query && !url.query->empty()) {
    // Links are made to work from disk only under conversion: a browser
    // reads «?» in a local link as a query and goes by a name's last
    // suffix, so the query is set off by «@» and the suffix comes again.
    const bool from_disk = set.convertlinks;
    name += from_disk || set.restrict_os == FILES_OS_WINDOWS ? '@' : '?';
    append_name_segment(set, *url.query, true, name);
    const std::string_view suffix = name_suffix(file);
    if (from_disk && !suffix.empty()) {
      name += '.';
      append_name_segment(set, suffix, false, name);
    }
  }
  return name;
}

bool existing_names_kept(const options& set)
{
  return set.noclobber || set.continue_ || set.timestamping || set.dirstruct;
}

std::string url_local_name(const options& set, const parsed_url& url, bool* absent)
{
  if (absent)
    *absent = false;
  std::string name = url_plain_local_name(set, url);

  // One status call serves both questions, and its answer goes back to the
  // caller, who would otherwise ask it again for every file of a long run.
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) {
    if (absent)
      *absent = true;
    return name;
  }
  if (existing_names_kept(set) && !S_ISDIR(st.st_mode))
    return name;
  if (absent)
    *absent = true;
  return pick_free_name(name);
}

tree_name split_tree_name(const options& set, const std::string& name)
{
  tree_name t;
  std::string_view prefix = set.dirprefix ? std::string_view(*set.dirprefix) : std::string_view();
  while (prefix.size() > 1 && prefix.back() == '/')
    prefix.remove_suffix(1);
  if (!prefix.empty() && prefix != "." && name.compare(0, prefix.size(), prefix) == 0 &&
      (name.size() == prefix.size() || name[prefix.size()] == '/' || prefix == "/")) {
    t.base.assign(prefix);
    std::size_t start = prefix.size();
    while (start < name.size() && name[start] == '/')
      ++start;
    t.rel = name.substr(start);
    return t;
  }
  if (!name.empty() && name[0] != '/') {
    t.base = ".";
    t.rel = name;
    return t;
  }
  std::size_t slash = name.rfind('/');
  t.base = slash == 0 ? "/" : name.substr(0, slash);
  t.rel = name.substr(slash + 1);
  return t;
}

int make_dirs_for_file(const options& set, const std::string& path)
{
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return 0;
  tree_name t = split_tree_name(set, path);
  if (t.rel.find('/') == std::string::npos) {
    // Only the user's own directories lie on the way: made as given.
    std::string dir = path.substr(0, slash);
    if (is_directory(dir))
      return 0;
    if (path_is_nondir(dir.c_str())) {
      debug_printf("Removing %s because of directory danger!\n", escape_unprintable(dir).c_str());
      ::unlink(dir.c_str());
    }
    int res = make_path(dir.c_str());
    if (res != 0) {
      int saved = errno;
      log_printf(LOGL_NORMAL, "%s: %s\n", escape_unprintable(dir).c_str(), std::strerror(saved));
    }
    return res;
  }
  if (!is_directory(t.base) && make_path(t.base.c_str()) != 0) {
    int saved = errno;
    log_printf(LOGL_NORMAL, "%s: %s\n", escape_unprintable(t.base).c_str(), std::strerror(saved));
    return -1;
  }
  beneath_parent p = open_parent_beneath(t.base, t.rel, true);
  if (!p.removed.empty())
    debug_printf("Removing %s because of directory danger!\n", p.removed.c_str());
  if (p.status == BENEATH_OK)
    return 0;
  int saved = errno;
  std::string dir = path.substr(0, slash);
  log_printf(LOGL_NORMAL, "%s: %s\n", escape_unprintable(dir).c_str(),
             p.status == BENEATH_ERROR ? std::strerror(saved) : beneath_status_text(p.status));
  errno = saved;
  return -1;
}

}  // namespace drav

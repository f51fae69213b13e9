// URLs: the scheme table, the URL record, parsing, escaping, rendering and
// link merging; and the mapping of a URL to the local file name it is
// stored under.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace drav {

// ---------------------------------------------------------------------------
// Schemes

enum url_scheme : int {
  SCH_HTTP = 0,
  SCH_FTP = 1,
  SCH_HTTPS = 2,
  SCH_UNKNOWN = 3,  // also the number of known schemes
};

enum scheme_flag : unsigned {
  SCHF_PARAMS = 2,    // «;params» is recognised
  SCHF_QUERY = 4,     // «?query» is recognised
  SCHF_FRAGMENT = 8,  // «#fragment» is recognised
};

struct scheme_row {
  const char* name;    // "http"; null in the end row
  const char* prefix;  // "http://"
  int default_port;
  unsigned flags;  // SCHF_ bits
};

// The only source of scheme names, prefixes and default ports. A new scheme
// is one more row before the end row (and one more enumerator above).
inline constexpr scheme_row scheme_table[] = {
    {"http", "http://", 80, SCHF_QUERY | SCHF_FRAGMENT},
    {"ftp", "ftp://", 21, SCHF_PARAMS | SCHF_FRAGMENT},
    {"https", "https://", 443, SCHF_QUERY | SCHF_FRAGMENT},
    {nullptr, nullptr, 0, 0},
};
static_assert(sizeof scheme_table / sizeof scheme_table[0] == SCH_UNKNOWN + 1);

// The scheme whose prefix begins TEXT (ASCII case ignored), else SCH_UNKNOWN.
int scheme_from_text(std::string_view text);
// The default port of a known scheme.
int scheme_default_port(int scheme);
// True for the schemes the HTTP client serves (http and https).
inline bool scheme_is_http_family(int scheme)
{
  return scheme == SCH_HTTP || scheme == SCH_HTTPS;
}
// Whether two schemes reach the same sites: http and https of one host are
// the same site for the crawl's host rules.
inline bool schemes_share_sites(int a, int b)
{
  return a == b || (scheme_is_http_family(a) && scheme_is_http_family(b));
}
// True when TEXT begins with one or more ASCII letters, digits, "+" or "-"
// followed directly by ":" (any scheme, known or not).
bool text_has_scheme(std::string_view text);

// ---------------------------------------------------------------------------
// Character classes and escaping

enum url_char_bits : unsigned char {
  URLCH_RESERVED = 1,
  URLCH_UNSAFE = 2,
};
extern const unsigned char url_char_class[256];

// TEXT with every byte whose class has a bit of MASK written as «%XX»
// (upper-case hex).
std::string escape_by_class(std::string_view text, unsigned mask);
// escape_by_class with URLCH_UNSAFE.
std::string url_escape_copy(std::string_view text);
// A "%" not followed by two hex digits becomes "%25"; every other unsafe-only
// byte becomes «%XX». Reserved characters and well-formed escapes stay.
std::string reescape_unsafe(std::string_view text);
// Decodes «%XX» escapes in place, except "%00", which stays as it is.
void unescape_in_place(std::string& text);
// True when the two texts are equal after decoding escapes and ignoring
// ASCII case.
bool url_text_equal(std::string_view a, std::string_view b);
// Removes "." and ".." segments from PATH (which has no leading "/") in
// place; leading ".." segments vanish. True when anything changed.
bool path_collapse_dots(std::string& path);

// ---------------------------------------------------------------------------
// The URL record

enum url_parse_error : int {
  UPE_OK = 0,
  UPE_SCHEME = 1,
  UPE_HOST = 2,
  UPE_PORT = 3,
  UPE_USER = 4,
  UPE_IPV6_UNTERMINATED = 5,
  UPE_IPV6_INVALID = 6,  // also a bad zone identifier
  UPE_IDNA = 7,          // a non-ASCII host name IDNA 2008 refuses
};

enum url_render_mode : int {
  URL_SHOW_ALL = 0,       // user name and password, both escaped
  URL_MASK_PASSWORD = 1,  // the password shown as "*password*"
  URL_OMIT_AUTH = 2,      // no user-info at all
};

// The parsed form of an HTTP, HTTPS or FTP URL. Absent components are nullopt,
// which differs from an empty one (a bare "?" gives an empty query).
struct parsed_url {
  std::string url;  // canonical text, never with the fragment
  int scheme = SCH_HTTP;
  // Never empty. A name: lower case, escapes decoded, IDNA-converted to
  // ASCII. An IPv6 literal: without brackets, in the form of RFC 5952, then
  // "%" and the zone identifier when there is one ("fe80::1%eth0").
  std::string host;
  int port = 0;                         // the explicit port, else the scheme's default
  std::string path;                     // no leading "/", escapes kept, dot segments removed
  std::optional<std::string> params;    // after ";" (FTP only)
  std::optional<std::string> query;     // after "?" (HTTP only)
  std::optional<std::string> fragment;  // after "#"
  std::string dir;                      // path before its last "/", decoded
  std::string file;                     // path after its last "/", decoded; empty for «.../»
  std::optional<std::string> user;      // decoded; none without user-info
  std::optional<std::string> passwd;    // decoded; none without ":"
};

using url_ptr = std::unique_ptr<parsed_url>;

// Parses TEXT. On failure returns null and stores a UPE_ code in *ERROR (when
// given); nothing is printed, callers show url_error_text in their message.
[[nodiscard]] url_ptr url_from_text(std::string_view text, int* error = nullptr);
// Releases the record (the unique_ptr does the same when it goes away).
void url_release(url_ptr& url);
// The translated message of a parse error code (0..UPE_IDNA; anything else
// is a programming error and ends the program).
const char* url_error_text(int error_code);

// The URL as text with the user-info as MODE says; never the fragment.
std::string url_render(const parsed_url& url, int mode);
// Whether A and B have one origin: the same scheme, host and port.
bool same_origin(const parsed_url& a, const parsed_url& b);

// Where the password of URL_TEXT's user-info lies: FIRST is its offset,
// LENGTH its size; none without "scheme://" or without a password. The
// user-info ends at the last "@" before the authority does, so a password
// holding a bare "@" is covered whole.
struct text_span {
  std::size_t first = 0;
  std::size_t length = 0;
};
std::optional<text_span> url_password_span(std::string_view url_text);

// URL_TEXT with its password shown as "*password*": for every log line,
// debug line and report that names a URL the user gave or a page led to.
std::string mask_url_password(std::string_view url_text);

// TEXT with the password of every URL in it shown as "*password*": for
// what a server sent (a Location echoing the credentials it was given) when
// it is shown in the log. A URL ends at a space, a quote or an angle bracket.
std::string mask_url_passwords_in(std::string_view text);

// mask_url_password for printf arguments on paths that run for every link:
// it copies nothing when there is no password to hide. TEXT must outlive it.
class shown_url {
public:
  explicit shown_url(const char* text);
  explicit shown_url(const std::string& text) : shown_url(text.c_str()) {}
  const char* c_str() const { return masked_.empty() ? plain_ : masked_.c_str(); }

private:
  const char* plain_;
  std::string masked_;
};

// The host as peers are told it: a name as it is, an IPv6 literal in
// brackets and without its zone, which means something on this machine only
// («[fe80::1]»). For the Host header and a proxy's CONNECT line.
std::string url_host_authority(const parsed_url& url);
// The host as the text of a URL writes it: «[fe80::1%25eth0]», «h».
std::string url_host_in_text(const parsed_url& url);
// The host without an IPv6 zone: the name a TLS certificate is checked for.
std::string url_host_unzoned(const parsed_url& url);
// «/path[;params][?query]» as sent in a request line.
std::string url_request_path(const parsed_url& url);
// Replace the decoded directory or file name and rebuild `path` and `url`.
void url_replace_dir(parsed_url& url, std::string_view dir);
void url_replace_file(parsed_url& url, std::string_view file);

// The full URL for a command-line argument such as «host/path», «host:port»
// or «host:dir/file» (FTP); none when the text needs no rewriting.
std::optional<std::string> url_expand_shorthand(std::string_view text);
// LINK (as found in a page) merged with the absolute BASE. Never fails; does
// no dot-segment processing (parsing the result does that).
std::string url_resolve_link(std::string_view base, std::string_view link);

// Whether ENTRY (as a user writes one in a host list: «::1», «[::1]»,
// «[fe80::1%25eth0]») names the IPv6 literal HOST (a host field).
bool host_matches_ip_literal(std::string_view host, std::string_view entry);
// NAME in the ASCII form a host field holds (lower case, IDNA-converted);
// none when IDNA refuses it.
std::optional<std::string> host_name_to_ascii(std::string_view name);

// LINK as found in a page written in CHARSET, made ready for merging: the
// part before the query is converted to UTF-8 (which parsing then sends as
// escapes, and whose host IDNA then converts), while the query and fragment
// keep the page's own bytes, as browsers send a form's query. An empty or
// unknown charset, or bytes the charset does not define, leave LINK as it is.
std::string url_link_to_utf8(std::string_view link, std::string_view charset);

// ---------------------------------------------------------------------------
// Local file names

enum fname_char_bits : unsigned char {
  FNCH_UNIX = 1,
  FNCH_WINDOWS = 2,
  FNCH_CONTROL = 4,
};
extern const unsigned char fname_char_class[256];

// The local path under which URL is stored, from the directory settings and
// the file-name restrictions of SET. Deterministic for a given URL and
// settings, except that without any of `noclobber`, `continue`,
// `timestamping`, `dirstruct` an existing name gets a «.N» suffix. The result
// never leaves `dirprefix` (or the current directory). ABSENT, when given,
// is set to whether the returned name was seen not to exist.
std::string url_local_name(const options& set, const parsed_url& url, bool* absent = nullptr);

// Whether an existing file keeps its name (`noclobber`, `continue`,
// `timestamping`, `dirstruct`) instead of the download getting a «.N» one.
bool existing_names_kept(const options& set);

// The name url_local_name starts from, before any look at the disk. Under
// `convertlinks` a query is set off by «@» and followed by the file's own
// last suffix again («theme.css?v=2» → «theme.css@v=2.css»), so that the
// copy opens from disk as the type its name says.
std::string url_plain_local_name(const options& set, const parsed_url& url);

// Creates the directories that the file PATH needs, first removing a plain
// file that stands where a directory must go. Returns 0, or the failure code
// of the directory creation after logging "%s: %s".
int make_dirs_for_file(const options& set, const std::string& path);

// A local name split into the download directory (-P, trusted as given) and
// the part beneath it that the run chose, which is opened without following
// links. A name outside the download directory keeps only its last
// component as the part beneath.
struct tree_name {
  std::string base;
  std::string rel;
};
[[nodiscard]] tree_name split_tree_name(const options& set, const std::string& name);

}  // namespace drav

/*
 * Tests how URL texts are parsed, rendered, masked, merged with links and turned into local file
 * names. Parsing feeds much of the rest: url_from_text gives a record or an error code, and
 * rendering, replacing of parts and url_local_name work on that record, while masking, shorthand
 * and link merging take plain text. The file name tests share a fixture with its own options and
 * temporary directory; apply sets the naming options before a name is asked for. The last tests
 * run hostile URLs through the naming, first as text and then with real files.
 */
#include "url/url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace drav {
namespace {

// nullptr in a row stands for an absent component.
std::string show(const std::optional<std::string>& s)
{
  return s ? "\"" + *s + "\"" : std::string("(none)");
}
std::string show(const char* s)
{
  // The same form for the expected side, where a null pointer must be caught before a std::string
  // is built from it.
  return s ? "\"" + std::string(s) + "\"" : std::string("(none)");
}

// One expected record. A part can appear in two forms: url and path hold the escaped text, dir and
// file the decoded names, so "a%2Fb/c" stays as it is in the path but gives the dir "a/b".
struct parse_row {
  const char* input;
  const char* url;
  int scheme;
  const char* host;
  int port;
  const char* path;
  const char* dir;
  const char* file;
  // Split off in the FTP rows only: "d/f;type=i" gives "type=i", whereas the HTTP path "p;x" keeps
  // its semicolon.
  const char* params;
  const char* query;
  const char* fragment;
  const char* user;
  // "u:@host" gives an empty password, "u@host" none at all.
  const char* passwd;
};

TEST(UrlParse, RecordFields)
{
  const parse_row rows[] = {
      {"HTTPS://h:443/a?q#f", "https://h/a?q", SCH_HTTPS, "h", 443, "a", "", "a", nullptr, "q", "f",
       nullptr, nullptr},
      {"https://u:p@h/p;x", "https://u:p@h/p;x", SCH_HTTPS, "h", 443, "p;x", "", "p;x", nullptr,
       nullptr, nullptr, "u", "p"},
      {"HTTP://MyHost", "http://myhost/", SCH_HTTP, "myhost", 80, "", "", "", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"http://host:/x", "http://host:/x", SCH_HTTP, "host", 80, "x", "", "x", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"http://host:65535/", "http://host:65535/", SCH_HTTP, "host", 65535, "", "", "", nullptr,
       nullptr, nullptr, nullptr, nullptr},
      {"http://host:0/a", "http://host:0/a", SCH_HTTP, "host", 0, "a", "", "a", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"ftp://h:21/a/b", "ftp://h:21/a/b", SCH_FTP, "h", 21, "a/b", "a", "b", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"ftp://h/d/f;type=i", "ftp://h/d/f;type=i", SCH_FTP, "h", 21, "d/f", "d", "f", "type=i",
       nullptr, nullptr, nullptr, nullptr},
      // FTP knows no query: "?" belongs to the path.
      {"ftp://h/a?b#c", "ftp://h/a?b", SCH_FTP, "h", 21, "a?b", "", "a?b", nullptr, nullptr, "c",
       nullptr, nullptr},
      {"http://h/p;x", "http://h/p;x", SCH_HTTP, "h", 80, "p;x", "", "p;x", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"http://h/p?q#f", "http://h/p?q", SCH_HTTP, "h", 80, "p", "", "p", nullptr, "q", "f",
       nullptr, nullptr},
      {"http://h/p?", "http://h/p?", SCH_HTTP, "h", 80, "p", "", "p", nullptr, "", nullptr, nullptr,
       nullptr},
      {"http://h?q", "http://h/?q", SCH_HTTP, "h", 80, "", "", "", nullptr, "q", nullptr, nullptr,
       nullptr},
      {"http://h#f", "http://h/", SCH_HTTP, "h", 80, "", "", "", nullptr, nullptr, "f", nullptr,
       nullptr},
      {"http://h/a@b", "http://h/a@b", SCH_HTTP, "h", 80, "a@b", "", "a@b", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"http://u:@host/", "http://u:@host/", SCH_HTTP, "host", 80, "", "", "", nullptr, nullptr,
       nullptr, "u", ""},
      {"http://u@host/", "http://u@host/", SCH_HTTP, "host", 80, "", "", "", nullptr, nullptr,
       nullptr, "u", nullptr},
      // Escapes in the user-info are decoded; the first ":" splits.
      {"http://a%40b:p%3Aq:r@h/x", "http://a%40b:p%3Aq:r@h/x", SCH_HTTP, "h", 80, "x", "", "x",
       nullptr, nullptr, nullptr, "a@b", "p:q:r"},
      {"http://h/a/../../b", "http://h/b", SCH_HTTP, "h", 80, "b", "", "b", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"http://h/./a/./b/", "http://h/a/b/", SCH_HTTP, "h", 80, "a/b/", "a/b", "", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"http://h/a%2Fb/c", "http://h/a%2Fb/c", SCH_HTTP, "h", 80, "a%2Fb/c", "a/b", "c", nullptr,
       nullptr, nullptr, nullptr, nullptr},
      // Stray unsafe bytes are escaped; well-formed escapes stay.
      {"http://h/a b%zz%41", "http://h/a%20b%25zz%41", SCH_HTTP, "h", 80, "a%20b%25zz%41", "",
       "a b%zzA", nullptr, nullptr, nullptr, nullptr, nullptr},
      // Host decoding; "%00" is never decoded.
      {"http://%41b%00/", "http://Ab%2500/", SCH_HTTP, "Ab%00", 80, "", "", "", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"http://u%00v@h/", "http://u%2500v@h/", SCH_HTTP, "h", 80, "", "", "", nullptr, nullptr,
       nullptr, "u%00v", nullptr},
      // IPv6 literals: the host field holds the address as inet_ntop writes
      // it, so that one address has one spelling; the zone is decoded.
      {"http://[::1]:8080/x", "http://[::1]:8080/x", SCH_HTTP, "::1", 8080, "x", "", "x", nullptr,
       nullptr, nullptr, nullptr, nullptr},
      {"HTTP://[2001:DB8:0:0::A]/p?q", "http://[2001:db8::a]/p?q", SCH_HTTP, "2001:db8::a", 80, "p",
       "", "p", nullptr, "q", nullptr, nullptr, nullptr},
      {"https://u:p@[::1]", "https://u:p@[::1]/", SCH_HTTPS, "::1", 443, "", "", "", nullptr,
       nullptr, nullptr, "u", "p"},
      {"ftp://[::FFFF:127.0.0.1]:2121/d/f;type=i", "ftp://[::ffff:127.0.0.1]:2121/d/f;type=i",
       SCH_FTP, "::ffff:127.0.0.1", 2121, "d/f", "d", "f", "type=i", nullptr, nullptr, nullptr,
       nullptr},
      // The RFC 5952 form: longest zero run (the first of equals) as "::",
      // no leading zeros, dotted only when IPv4-mapped.
      {"http://[2001:0DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", SCH_HTTP,
       "2001:db8::1:0:0:1", 80, "", "", "", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/", SCH_HTTP, "1:0:2:3:4:5:6:7", 80,
       "", "", "", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/", SCH_HTTP, "::", 80, "", "", "", nullptr,
       nullptr, nullptr, nullptr, nullptr},
      {"http://[::0.1.128.128]/", "http://[::1:8080]/", SCH_HTTP, "::1:8080", 80, "", "", "",
       nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[1::]/", "http://[1::]/", SCH_HTTP, "1::", 80, "", "", "", nullptr, nullptr, nullptr,
       nullptr, nullptr},
      {"http://[::1]:/", "http://[::1]/", SCH_HTTP, "::1", 80, "", "", "", nullptr, nullptr,
       nullptr, nullptr, nullptr},
      {"http://[::1]#f", "http://[::1]/", SCH_HTTP, "::1", 80, "", "", "", nullptr, nullptr, "f",
       nullptr, nullptr},
      // Zones as RFC 6874 writes them, also a bare "%" as people type it;
      // the zone keeps its case.
      {"http://[fe80::1%25eth0]/a", "http://[fe80::1%25eth0]/a", SCH_HTTP, "fe80::1%eth0", 80, "a",
       "", "a", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[FE80::1%Eth0]:81/", "http://[fe80::1%25Eth0]:81/", SCH_HTTP, "fe80::1%Eth0", 81, "",
       "", "", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[fe80::1%25%65th0]/", "http://[fe80::1%25eth0]/", SCH_HTTP, "fe80::1%eth0", 80, "",
       "", "", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[fe80::1%2511]/", "http://[fe80::1%2511]/", SCH_HTTP, "fe80::1%11", 80, "", "", "",
       nullptr, nullptr, nullptr, nullptr, nullptr},
      // International names become their ASCII form (UTS #46 mapping, IDNA
      // 2008 without the transitional "ss" for "ß"), written raw or escaped.
      {"http://b\xC3\xBC"
       "cher.example/x",
       "http://xn--bcher-kva.example/x", SCH_HTTP, "xn--bcher-kva.example", 80, "x", "", "x",
       nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://B%C3%9Ccher.Example/", "http://xn--bcher-kva.example/", SCH_HTTP,
       "xn--bcher-kva.example", 80, "", "", "", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"https://fa\xC3\x9F.de:8443/", "https://xn--fa-hia.de:8443/", SCH_HTTPS, "xn--fa-hia.de",
       8443, "", "", "", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://\xE4\xBE\x8B\xE3\x80\x82\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
       "http://xn--fsq.xn--zckzah/", SCH_HTTP, "xn--fsq.xn--zckzah", 80, "", "", "", nullptr,
       nullptr, nullptr, nullptr, nullptr},
      // Non-ASCII bytes of a path and query go out as UTF-8 escapes.
      {"http://h/caf\xC3\xA9/\xE2\x82\xAC?q=\xC3\xA9", "http://h/caf%C3%A9/%E2%82%AC?q=%C3%A9",
       SCH_HTTP, "h", 80, "caf%C3%A9/%E2%82%AC", "caf\xC3\xA9", "\xE2\x82\xAC", nullptr, "q=%C3%A9",
       nullptr, nullptr, nullptr},
      // Canonical text is kept when nothing was rebuilt, prefix case included.
      {"Http://h/x", "Http://h/x", SCH_HTTP, "h", 80, "x", "", "x", nullptr, nullptr, nullptr,
       nullptr, nullptr},
  };
  for (const parse_row& r : rows) {
    SCOPED_TRACE(r.input);
    // Starts as a value that is no result, so the check for UPE_OK shows that success is reported
    // too, not just failure.
    int err = -1;
    url_ptr u = url_from_text(r.input, &err);
    // Stops the test at a failed parse, since the lines below read through u.
    ASSERT_TRUE(u);
    EXPECT_EQ(err, UPE_OK);
    EXPECT_EQ(u->url, r.url);
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->port, r.port);
    EXPECT_EQ(u->path, r.path);
    EXPECT_EQ(u->dir, r.dir);
    EXPECT_EQ(u->file, r.file);
    EXPECT_EQ(show(u->params), show(r.params));
    EXPECT_EQ(show(u->query), show(r.query));
    EXPECT_EQ(show(u->fragment), show(r.fragment));
    EXPECT_EQ(show(u->user), show(r.user));
    EXPECT_EQ(show(u->passwd), show(r.passwd));
  }
}

// The code tells where parsing gave up. A "]" that does not come before the first "/" or "?" makes
// the literal unterminated, bad contents between the brackets make it invalid, and a stray byte
// right after the "]" counts as a host error.
TEST(UrlParse, Errors)
{
  const struct {
    const char* input;
    int code;
    const char* message;
  } rows[] = {
      {"gopher://x/", UPE_SCHEME, "Unsupported scheme"},
      {"host/path", UPE_SCHEME, "Unsupported scheme"},
      {"http:/x", UPE_SCHEME, "Unsupported scheme"},
      {"http:///x", UPE_HOST, "Invalid host name"},
      {"http://", UPE_HOST, "Invalid host name"},
      {"http://:80/", UPE_HOST, "Invalid host name"},
      {"http://u@/", UPE_HOST, "Invalid host name"},
      {"http://host:65536/", UPE_PORT, "Bad port number"},
      {"http://host:8a/", UPE_PORT, "Bad port number"},
      {"http://host:-1/", UPE_PORT, "Bad port number"},
      {"http://host:99999999999999999999/", UPE_PORT, "Bad port number"},
      {"http://@host/", UPE_USER, "Invalid user name"},
      {"http://:pw@host/", UPE_USER, "Invalid user name"},
      {"http://[::1/", UPE_IPV6_UNTERMINATED, "Unterminated IPv6 numeric address"},
      // A "]" in the path does not close the literal.
      {"http://[::1/x]", UPE_IPV6_UNTERMINATED, "Unterminated IPv6 numeric address"},
      {"http://[::1?q=]", UPE_IPV6_UNTERMINATED, "Unterminated IPv6 numeric address"},
      {"http://[::1]x/", UPE_HOST, "Invalid host name"},
      {"http://[::1]]/", UPE_HOST, "Invalid host name"},
      {"http://[]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[127.0.0.1]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[v1.fe]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[::1::2]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[::g]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[::1%25]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[%25eth0]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      // A zone that decodes to a separator or a control byte.
      {"http://[fe80::1%25a%2Fb]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[fe80::1%25a%0Ab]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[fe80::1%25a%25b]/", UPE_IPV6_INVALID, "Invalid IPv6 numeric address"},
      {"http://[::1]:99999/", UPE_PORT, "Bad port number"},
      // A name decoding to ":" would read as an address once written out.
      {"http://a%3Ab/", UPE_HOST, "Invalid host name"},
      // Names IDNA 2008 refuses: bytes that are not UTF-8, a symbol, a
      // no-break space (mapped to a space), a joiner out of context.
      {"http://\xFF.example/", UPE_IDNA,
       "International host name that cannot be converted to ASCII (IDNA 2008)"},
      {"http://%E9t%E9.example/", UPE_IDNA,
       "International host name that cannot be converted to ASCII (IDNA 2008)"},
      {"http://\xE2\x98\x83.example/", UPE_IDNA,
       "International host name that cannot be converted to ASCII (IDNA 2008)"},
      {"http://a\xC2\xA0"
       "b.example/",
       UPE_IDNA, "International host name that cannot be converted to ASCII (IDNA 2008)"},
      {"http://a\xE2\x80\x8D"
       "b.example/",
       UPE_IDNA, "International host name that cannot be converted to ASCII (IDNA 2008)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    int err = -1;
    // On failure the result is null and the reason comes back through err, which then selects the
    // message.
    EXPECT_EQ(url_from_text(r.input, &err), nullptr);
    EXPECT_EQ(err, r.code);
    EXPECT_STREQ(url_error_text(err), r.message);
  }
  EXPECT_STREQ(url_error_text(UPE_OK), "No error");
  EXPECT_EQ(url_from_text("gopher://x/"), nullptr);  // no out-parameter
}

TEST(UrlParseDeath, ErrorCodeOutOfRange)
{
  // 8 meets error_code >= 0 by itself, so an upper bound must be what stops it; the pattern needs
  // to match just a part of the text printed on exit.
  EXPECT_DEATH(url_error_text(8), "error_code >= 0");
}

// The text is changed in place, and the result tells whether anything was removed. A ".." takes
// the segment before it, even an empty one, and at the top it is simply dropped: "a//../b" gives
// "a/b" and "../a" gives "a". In "a/b/c/../../d/./e" the two ".." remove c and b, which leaves
// "a/d/e". Names that merely begin with dots, like "..foo", are ordinary segments.
TEST(UrlText, CollapseDots)
{
  const struct {
    const char* in;
    const char* out;
    bool changed;
  } rows[] = {
      {"a/./b", "a/b", true},
      {"a/b/../c", "a/c", true},
      {"a/..", "", true},
      {"a/.", "a/", true},
      {"a//b", "a//b", false},
      {"../a", "a", true},
      {"../../a/../..", "", true},
      {".foo/..foo/...", ".foo/..foo/...", false},
      {"a//../b", "a/b", true},
      {".", "", true},
      {"", "", false},
      {"a/b/c/../../d/./e", "a/d/e", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::string s = r.in;
    EXPECT_EQ(path_collapse_dots(s), r.changed);
    EXPECT_EQ(s, r.out);
  }
}

TEST(UrlText, EscapingAndUnescaping)
{
  // A "%" is escaped unless two hex digits follow it. A second pass therefore changes nothing:
  // "a%20b%25zz" holds only well-formed escapes.
  EXPECT_EQ(reescape_unsafe("a b%zz"), "a%20b%25zz");
  EXPECT_EQ(reescape_unsafe("a%20b"), "a%20b");
  EXPECT_EQ(reescape_unsafe("%"), "%25");
  EXPECT_EQ(reescape_unsafe("%4"), "%254");
  EXPECT_EQ(reescape_unsafe("#:@[]$&+,/;=?"), "#:@[]$&+,/;=?");
  EXPECT_EQ(reescape_unsafe(std::string("\x01\x7f\x80\xff\"<>\\^`{|}", 13)),
            "%01%7F%80%FF%22%3C%3E%5C%5E%60%7B%7C%7D");
  // The explicit length carries the NUL into the string; built from the bare literal it would end
  // after "a".
  EXPECT_EQ(reescape_unsafe(std::string("a\0b", 3)), "a%00b");

  // The mask picks what is escaped: URLCH_UNSAFE takes the space, ":" and "@" but leaves "/",
  // while URLCH_RESERVED takes ":", "@" and "/" but leaves the space.
  EXPECT_EQ(escape_by_class("a b:@/", URLCH_UNSAFE), "a%20b%3A%40/");
  EXPECT_EQ(escape_by_class("a b:@/", URLCH_RESERVED), "a b%3A%40%2F");
  // These marks are in neither class, so even both masks together change none of them.
  EXPECT_EQ(escape_by_class("az-_.!~*'()", URLCH_RESERVED | URLCH_UNSAFE), "az-_.!~*'()");
  EXPECT_EQ(url_escape_copy("~x y"), "~x%20y");

  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"%41%62%2f", "Ab/"}, {"%00x", "%00x"}, {"%zz%4", "%zz%4"}, {"%%41", "%A"}, {"100%", "100%"},
  };
  // Decoding goes once from left to right and leaves what is no full escape: in "%%41" the first
  // "%" stays and "%41" becomes "A". "%00" stays as well, so no NUL arises inside the text.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::string s = r.in;
    unescape_in_place(s);
    EXPECT_EQ(s, r.out);
  }
}

TEST(UrlText, Equality)
{
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } rows[] = {
      {"http://h/%7Efoo", "HTTP://h/~foo", true}, {"http://h/a", "http://h/ab", false},
      {"http://h/ab", "http://h/a", false},       {"http://h/%7e", "http://h/%7E", true},
      {"http://h/%4", "http://h/%4", false},      {"", "", true},
  };
  // An escape equals the character it stands for, and the case of its hex digits does not count.
  // The "a" and "ab" rows run both ways, since either text may be the one that ends first.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(url_text_equal(r.a, r.b), r.equal);
  }
}

TEST(UrlText, SchemeHelpers)
{
  // Goes by form alone: a name must stand before the first ":" and hold no "/". "a/b:c" fails
  // because its colon comes after a slash, ":x" because the name is empty.
  EXPECT_TRUE(text_has_scheme("mailto:x"));
  EXPECT_TRUE(text_has_scheme("svn+ssh://h"));
  EXPECT_FALSE(text_has_scheme(":x"));
  EXPECT_FALSE(text_has_scheme("a/b:c"));
  EXPECT_FALSE(text_has_scheme("abc"));
  // Letter case is ignored, but the full "://" is needed: "http:/x" and "https:x" are unknown.
  EXPECT_EQ(scheme_from_text("FTP://x"), SCH_FTP);
  EXPECT_EQ(scheme_from_text("http:/x"), SCH_UNKNOWN);
  EXPECT_EQ(scheme_default_port(SCH_HTTP), 80);
  EXPECT_EQ(scheme_default_port(SCH_FTP), 21);
  EXPECT_EQ(scheme_from_text("HTTPS://x"), SCH_HTTPS);
  EXPECT_EQ(scheme_from_text("https:x"), SCH_UNKNOWN);
  EXPECT_EQ(scheme_default_port(SCH_HTTPS), 443);
  // http and https of one host are one site for the crawl; ftp is another.
  EXPECT_TRUE(schemes_share_sites(SCH_HTTP, SCH_HTTPS));
  EXPECT_TRUE(schemes_share_sites(SCH_FTP, SCH_FTP));
  EXPECT_FALSE(schemes_share_sites(SCH_HTTPS, SCH_FTP));
}

TEST(UrlRender, Modes)
{
  // The fragment is parsed but shows in none of the renderings, since it is not sent to a server.
  url_ptr u = url_from_text("http://u:secret@h/p;x?q#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(url_render(*u, URL_SHOW_ALL), "http://u:secret@h/p;x?q");
  // The mask is a fixed text, so not even the length of the password shows.
  EXPECT_EQ(url_render(*u, URL_MASK_PASSWORD), "http://u:*password*@h/p;x?q");
  EXPECT_EQ(url_render(*u, URL_OMIT_AUTH), "http://h/p;x?q");
  // Path and query, with the leading slash that u->path lacks and without user-info or fragment.
  EXPECT_EQ(url_request_path(*u), "/p;x?q");

  // The record holds the decoded user "a@b" and the password "c:d " with its blank. Rendering
  // escapes them again, since a raw "@" or ":" could move the borders of the user-info.
  u = url_from_text("ftp://a%40b:c%3Ad%20@H:2121/x;type=a");
  ASSERT_TRUE(u);
  EXPECT_EQ(url_render(*u, URL_SHOW_ALL), "ftp://a%40b:c%3Ad%20@h:2121/x;type=a");
  EXPECT_EQ(url_render(*u, URL_MASK_PASSWORD), "ftp://a%40b:*password*@h:2121/x;type=a");
  EXPECT_EQ(url_request_path(*u), "/x;type=a");

  // A user without a password has nothing to mask.
  u = url_from_text("http://u@h");
  ASSERT_TRUE(u);
  EXPECT_EQ(url_render(*u, URL_MASK_PASSWORD), "http://u@h/");
  EXPECT_EQ(u->url, "http://u@h/");
}

// URL texts as log lines show them; the rendering above covers parsed URLs.
TEST(UrlRender, PasswordsOfUrlTextsAreMasked)
{
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {"http://u:secret@h/p", "http://u:*password*@h/p"},
      {"ftp://u:s@c:ret@h", "ftp://u:*password*@h"},
      {"http://u:@h/", "http://u:*password*@h/"},
      {"http://u:pw@h?q=a@b", "http://u:*password*@h?q=a@b"},
      {"http://u@h/a:b@c", "http://u@h/a:b@c"},
      {"http://h:80/x", "http://h:80/x"},
      {"http://h/x?mail=a:b@c", "http://h/x?mail=a:b@c"},
      {"no scheme:x@y", "no scheme:x@y"},
      {"", ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(mask_url_password(r.in), r.out) << r.in;
    EXPECT_STREQ(shown_url(r.in).c_str(), r.out) << r.in;
  }
  // Nothing to hide: the text itself, not a copy.
  const char* plain = "http://h/p";
  // Compares addresses, not characters, as both sides are plain char pointers; a copy would have
  // the same text at another place.
  EXPECT_EQ(shown_url(plain).c_str(), plain);
}

// What servers send, as -S and -d show it: every URL of a line or a head is
// masked, each up to the space, quote or bracket that ends it.
TEST(UrlRender, PasswordsOfUrlsInTextsAreMasked)
{
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {"Location: http://u:secret@h/p", "Location: http://u:*password*@h/p"},
      {"HTTP/1.1 302 Found\r\nLocation: ftp://u:s@h\r\nContent-Location: http://v:t@g/\r\n\r\n",
       "HTTP/1.1 302 Found\r\nLocation: ftp://u:*password*@h\r\n"
       "Content-Location: http://v:*password*@g/\r\n\r\n"},
      {"Link: <http://u:a@h/x>; rel=next, <http://w@h/y>",
       "Link: <http://u:*password*@h/x>; rel=next, <http://w@h/y>"},
      {"Refresh: 0;url=\"http://u:p@h\" later a@b",
       "Refresh: 0;url=\"http://u:*password*@h\" later a@b"},
      {"Location: http://h/x?mail=a:b@c", "Location: http://h/x?mail=a:b@c"},
      {"no url: a:b@c", "no url: a:b@c"},
      {"trailing ://", "trailing ://"},
      {"", ""},
  };
  for (const row& r : rows)
    EXPECT_EQ(mask_url_passwords_in(r.in), r.out) << r.in;
}

// A user name or host that decodes to "/", "?" or "#" must not move the rest
// of the URL (a password included) into another host's path.
TEST(UrlRender, DecodedDelimitersStayEscaped)
{
  const struct {
    const char* input;
    const char* rendered;
  } rows[] = {
      {"http://a%2Fb:secret@h/x", "http://a%2Fb:secret@h/x"},
      {"http://u:p%2F%3F%23%3B@h/", "http://u:p%2F%3F%23%3B@h/"},
      {"http://EVIL%2F.good/x", "http://evil%2F.good/x"},
      {"http://e%3Fx%23y%3B/", "http://e%3Fx%23y%3B/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    url_ptr u = url_from_text(r.input);
    ASSERT_TRUE(u);
    std::string text = url_render(*u, URL_SHOW_ALL);
    EXPECT_EQ(text, r.rendered);
    // Parsed again, the rendered text must give the same parts. Written raw, the host "evil/.good"
    // would read back as the host "evil" with the path ".good/x".
    url_ptr again = url_from_text(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(show(again->user), show(u->user));
    EXPECT_EQ(show(again->passwd), show(u->passwd));
  }
}

TEST(UrlRender, ReplaceDirAndFile)
{
  url_ptr u = url_from_text("ftp://u:p@h/pub/old.txt");
  ASSERT_TRUE(u);
  // Takes the decoded name and escapes it: the blank becomes %20, and ";" becomes %3B, as a raw
  // one could be taken for the start of FTP parameters. The "/" stays, since it separates
  // directories here.
  url_replace_dir(*u, "pub/sub dir/a;b");
  EXPECT_EQ(u->path, "pub/sub%20dir/a%3Bb/old.txt");
  // The full text has to follow the change too, with user, password and host left as they were.
  EXPECT_EQ(u->url, "ftp://u:p@h/pub/sub%20dir/a%3Bb/old.txt");
  url_replace_file(*u, "n?#.txt");
  EXPECT_EQ(u->path, "pub/sub%20dir/a%3Bb/n%3F%23.txt");
  EXPECT_EQ(u->file, "n?#.txt");
  // An empty directory must leave no slash in front of the file name.
  url_replace_dir(*u, "");
  EXPECT_EQ(u->path, "n%3F%23.txt");
  EXPECT_EQ(u->url, "ftp://u:p@h/n%3F%23.txt");
  // A listed name with a "/" stays one component.
  url_replace_file(*u, "../x");
  EXPECT_EQ(u->path, "..%2Fx");
  // u is left null, so a later use cannot reach the old record through it.
  url_release(u);
  EXPECT_EQ(u, nullptr);
}

TEST(UrlRender, HostAsPeersSeeIt)
{
  const struct {
    const char* url;
    const char* authority;
    const char* unzoned;
  } rows[] = {
      {"http://h:81/", "h", "h"},
      {"http://[::1]:8080/", "[::1]", "::1"},
      {"https://[fe80::1%25eth0]/", "[fe80::1]", "fe80::1"},
      {"http://b%C3%BC"
       "cher.example/",
       "xn--bcher-kva.example", "xn--bcher-kva.example"},
  };
  // The zone names an interface of the local machine and means nothing to a peer, so both forms
  // drop it: "fe80::1%eth0" becomes "[fe80::1]" with brackets and "fe80::1" without. The port is
  // left out of both as well, 81 and 8080 here.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    url_ptr u = url_from_text(r.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(url_host_authority(*u), r.authority);
    EXPECT_EQ(url_host_unzoned(*u), r.unzoned);
  }
}

// A link is turned into UTF-8 from its page's charset up to the query; the
// query keeps the page's bytes.
TEST(UrlLinkCharset, PathInUtf8QueryAsThePageWroteIt)
{
  const struct {
    const char* link;
    const char* charset;
    const char* out;
  } rows[] = {
      {"caf\xE9.html?q=\xE9#\xE9", "ISO-8859-1", "caf\xC3\xA9.html?q=\xE9#\xE9"},
      {"/\x80", "windows-1252", "/\xE2\x82\xAC"},
      {"\x83\x65\x83\x58\x83\x67/", "Shift_JIS", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/"},
      {"http://b\xFC"
       "cher.example/",
       "latin1",
       "http://b\xC3\xBC"
       "cher.example/"},
      {"caf\xC3\xA9", "UTF-8", "caf\xC3\xA9"},
      {"caf\xE9", "", "caf\xE9"},
      {"caf\xE9", "no-such-charset", "caf\xE9"},
      {"a\x83", "Shift_JIS", "a\x83"},  // cut short: left as it is
      {"plain?\xE9", "ISO-8859-1", "plain?\xE9"},
  };
  // An empty or unknown charset, or a path that ends inside a character, gives the link back
  // unchanged. From ISO-8859-1 the byte E9 becomes C3 A9 in the path, while the E9 in the query
  // and in the fragment behind it stays a single byte.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.link);
    EXPECT_EQ(url_link_to_utf8(r.link, r.charset), r.out);
  }
  // Parsed, the path goes out as UTF-8 escapes and the query as the page's.
  url_ptr u = url_from_text(url_link_to_utf8("http://h/caf\xE9?q=\xE9", "ISO-8859-1"));
  ASSERT_TRUE(u);
  // One letter thus leaves in two forms: as two escaped bytes in the path and as one in the query.
  EXPECT_EQ(u->url, "http://h/caf%C3%A9?q=%E9");
}

TEST(UrlShorthand, Forms)
{
  const struct {
    const char* in;
    const char* out;  // nullptr: not rewritten
  } rows[] = {
      {"host", "http://host"},
      {"host/a/b", "http://host/a/b"},
      {"host:8080/x", "http://host:8080/x"},
      {"host:8080", "http://host:8080"},
      {"host:dir/f", "ftp://host/dir/f"},
      {"host:21x", "ftp://host/21x"},
      {"host:", "ftp://host/"},
      {"host/a:b", "http://host/a:b"},
      {"[::1]:8080/x", "http://[::1]:8080/x"},
      {"[::1]/x", "http://[::1]/x"},
      {"[::1]", "http://[::1]"},
      {"[::1]:pub/f", "ftp://[::1]/pub/f"},
      {"/x", nullptr},
      {":x", nullptr},
      {"a://b", nullptr},
      {"http://h/", nullptr},
      {"FTP://h/", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::optional<std::string> got = url_expand_shorthand(r.in);
    // Going through show lets one comparison cover both outcomes, as an empty optional and a null
    // pointer print alike.
    EXPECT_EQ(show(got), show(r.out));
  }
}

TEST(UrlMerge, LinksAgainstBases)
{
  const struct {
    const char* base;
    const char* link;
    const char* out;
  } rows[] = {
      {"http://h/a/b.html", "c.html", "http://h/a/c.html"},
      {"http://h/a/b.html", "/c", "http://h/c"},
      {"http://h/a/b.html", "//g/x", "http://g/x"},
      {"http://h/a/b.html", "?q", "http://h/a/b.html?q"},
      {"http://h/a/b.html", "#f", "http://h/a/b.html#f"},
      {"http://h/a/b.html", "mailto:x", "mailto:x"},
      {"http://h/a/b.html", "", "http://h/a/b.html"},
      {"http://h/a/b.html", "../c", "http://h/a/../c"},
      {"http://h/a/b.html?x=/y#z", "c", "http://h/a/c"},
      {"http://h/a/b.html?x#z", "?q", "http://h/a/b.html?q"},
      {"http://h/a/b.html?x#z", "#f", "http://h/a/b.html?x#f"},
      {"http://h/a/b.html?x/y", "/c", "http://h/c"},
      {"http://h/a/", "c", "http://h/a/c"},
      {"http://h/a", "c", "http://h/c"},
      {"http://h", "c", "http://h/c"},
      {"http://h", "/c", "http://h/c"},
      {"http://h?x", "c", "http://h/c"},
      {"http://h:81/a/", "//g", "http://g"},
      {"ftp://h/d/f;type=a", "g", "ftp://h/d/g"},
      {"ftp://h/d/f?x", "g", "ftp://h/d/g"},
      {"noslashes", "c", "c"},
      {"noslashes", "/c", "/c"},
  };
  // The base loses its query and fragment before its last "/" is looked for, so the slash in
  // "?x=/y" does not count, and neither do the two of "://". A link "?q" replaces the base's
  // query, "#f" keeps it, and "//g" takes over the scheme alone, which drops port 81.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.base) + " + " + r.link);
    EXPECT_EQ(url_resolve_link(r.base, r.link), r.out);
  }
  // Parsing the merged text removes the dot segments.
  url_ptr u = url_from_text(url_resolve_link("http://h/a/b/c", "../../x"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->url, "http://h/x");
}

// ---------------------------------------------------------------------------
// Local file names

class LocalNameTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp writes the chosen name over the X's, so this must be an array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/drav-url-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  // Runs after a test whose checks failed as well, so the directory goes in either case.
  void TearDown() override
  {
    std::string cmd = "rm -rf '" + tmp_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string name_of(const char* url) const { return name_and_absence(url).first; }
  // The name and whether url_local_name reported it as not existing.
  std::pair<std::string, bool> name_and_absence(const char* url) const
  {
    url_ptr u = url_from_text(url);
    // An EXPECT, because an ASSERT returns without a value and would not compile in this function;
    // the lines after it therefore have to cope with a null u.
    EXPECT_TRUE(u) << url;
    // Starts as true, so a false in the result can only have come from url_local_name.
    bool absent = true;
    std::string name = u ? url_local_name(set_, *u, &absent) : std::string();
    return {name, absent};
  }
  // Makes an empty file so that a name counts as taken. A failed ASSERT leaves just this helper,
  // and the calling test goes on.
  static void touch(const std::string& path)
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fclose(f);
  }

  // The framework builds a new fixture for each test, so options do not pass from one test to the
  // next; within a test they stay until changed.
  options set_;
  std::string tmp_;
};

// The naming options of one row. The defaults keep host and directories, follow Unix rules and
// escape control bytes; the tests copy such a set and change single fields.
struct name_settings {
  const char* prefix = nullptr;
  bool dirstruct = true;
  bool protocoldirs = false;
  bool hostdir = true;
  int cutdirs = 0;
  int os = FILES_OS_UNIX;
  bool controls = true;
  int letter_case = FILES_CASE_ASIS;
  bool convert = false;  // -k
};

// Writes all the fields on every call, so a row inherits nothing from the one before it. That
// includes dirprefix, which a null prefix clears: a test that wants tmp_ as its prefix must set it
// after this call. Options outside name_settings, such as noclobber, are left as they are.
void apply(options& set, const name_settings& s)
{
  set.dirprefix = s.prefix ? std::optional<std::string>(s.prefix) : std::nullopt;
  set.dirstruct = s.dirstruct;
  set.protocoldirectories = s.protocoldirs;
  set.addhostdir = s.hostdir;
  set.cutdirs = s.cutdirs;
  set.restrict_os = s.os;
  set.restrict_controls = s.controls;
  set.restrict_case = s.letter_case;
  set.convertlinks = s.convert;
}

TEST_F(LocalNameTest, SettingsTable)
{
  name_settings x;  // -x: directories with the host
  name_settings nd;
  nd.dirstruct = false;
  name_settings nh;
  nh.hostdir = false;
  name_settings pd;
  pd.protocoldirs = true;
  name_settings pre = x;
  pre.prefix = "pre";
  name_settings pre_nd = nd;
  pre_nd.prefix = "pre";
  // cut5_nh starts from nh, so neither host nor directories remain and "/a/b/c" gives just "c". A
  // cut larger than the number of directories is no error.
  name_settings cut1 = x, cut2 = x, cut5 = x, cut5_nh = nh;
  cut1.cutdirs = 1;
  cut2.cutdirs = 2;
  cut5.cutdirs = 5;
  cut5_nh.cutdirs = 5;
  // The port's ":" turns into "+" and the "?" before the query into "@", while other characters
  // that Windows forbids are escaped. That keeps an address apart from its port: "[::1]:8080"
  // becomes "[%3A%3A1]+8080".
  name_settings win = x;
  win.os = FILES_OS_WINDOWS;
  name_settings noctl = x;
  noctl.controls = false;
  // The case setting also reaches escapes, so "%2F" becomes "%2f" under lower. The host is not
  // changed: "host/x" becomes "host/X" under upper.
  name_settings lower = x, upper = x;
  lower.letter_case = FILES_CASE_LOWER;
  upper.letter_case = FILES_CASE_UPPER;
  name_settings k = x;
  k.convert = true;
  name_settings k_win = win;
  k_win.convert = true;
  name_settings k_upper = k;
  k_upper.letter_case = FILES_CASE_UPPER;
  // Joins protocol directory, absolute prefix and cut. The cut takes only "a" from the URL's own
  // path, not the parts put in front of it, which gives "/srv/m/http/h:81/b/c?d".
  name_settings all = pd;
  all.prefix = "/srv/m";
  all.cutdirs = 1;

  // Names are built from decoded parts that are escaped anew for the file system. An encoded slash
  // stays "%2F", as it belongs inside one component; "%C3%A9" becomes raw bytes, being valid
  // UTF-8, while the lone 85 stays escaped. Empty directories vanish from the name but count for
  // the cut: a cut of 2 takes "a" and the empty one from "/a//b/c", which leaves "h/b/c".
  const struct {
    const char* label;
    name_settings settings;
    const char* url;
    const char* name;
  } rows[] = {
      {"x", x, "http://h/a/b/c.html", "h/a/b/c.html"},
      {"x port", x, "http://h:8080/a/", "h:8080/a/index.html"},
      {"x default port", x, "ftp://h:21/a", "h/a"},
      {"x ftp port", x, "ftp://h:2121/a", "h:2121/a"},
      {"x query slash", x, "http://h/cgi?x=1/2", "h/cgi?x=1%2F2"},
      {"x empty query", x, "http://h/x?", "h/x"},
      {"x empty path", x, "http://h", "h/index.html"},
      {"x empty dirs", x, "http://h/a//b/c", "h/a/b/c"},
      {"x encoded slash", x, "http://h/a%2Fb/c%2Fd", "h/a%2Fb/c%2Fd"},
      {"x colon", x, "http://h/x:y/z", "h/x:y/z"},
      {"x control", x, "http://h/a%0Ab/c%7F", "h/a%0Ab/c%7F"},
      {"x high bytes", x, "http://h/%C3%A9%85", "h/\xC3\xA9%85"},
      {"nd", nd, "http://h/a/b/c.html", "c.html"},
      {"nd query", nd, "http://h/a/?q=1", "index.html?q=1"},
      {"nH", nh, "http://h/a/b/c", "a/b/c"},
      {"nH root", nh, "http://h/c", "c"},
      {"protocol dirs", pd, "ftp://h/x", "ftp/h/x"},
      {"protocol dirs http", pd, "http://h:81/d/", "http/h:81/d/index.html"},
      {"protocol dirs https", pd, "https://h/d/f", "https/h/d/f"},
      {"https default port", x, "https://h:443/f", "h/f"},
      {"https port 80 shown", x, "https://h:80/f", "h:80/f"},
      {"prefix", pre, "http://h/a/b", "pre/h/a/b"},
      {"prefix nd", pre_nd, "http://h/a/b", "pre/b"},
      {"cut 1", cut1, "http://h/a/b/c", "h/b/c"},
      {"cut 2 counts empty", cut2, "http://h/a//b/c", "h/b/c"},
      {"cut 5", cut5, "http://h/a/b/c", "h/c"},
      {"cut 5 nH", cut5_nh, "http://h/a/b/c", "c"},
      {"windows", win, "http://h:81/a?b", "h+81/a@b"},
      {"windows segment", win, "http://h/x:y/a%5Cb|c/f*?q\"<>",
       "h/x%3Ay/a%5Cb%7Cc/f%2A@q%22%3C%3E"},
      {"windows query", win, "http://h/f?a?b/c", "h/f@a%3Fb%2Fc"},
      {"nocontrol", noctl, "http://h/a%0Ab", "h/a\nb"},
      {"lower", lower, "http://h/A%2FB/C?Q", "h/a%2fb/c?q"},
      {"upper", upper, "http://h/ab/cd.html", "h/AB/CD.HTML"},
      {"upper keeps host", upper, "http://host/x", "host/X"},
      {"everything", all, "http://h:81/a/b/c?d", "/srv/m/http/h:81/b/c?d"},
      // Under -k a query is set off by "@" and the last suffix comes again,
      // so that the copy opens from disk as what it is.
      {"k sheet", k, "http://h/_static/theme.css?2022.1", "h/_static/theme.css@2022.1.css"},
      {"k page", k, "http://h/q.html?x=1&y=2", "h/q.html@x=1&y=2.html"},
      {"k index", k, "http://h/d/?p=2", "h/d/index.html@p=2.html"},
      {"k no suffix", k, "http://h/search?q=a/b", "h/search@q=a%2Fb"},
      {"k odd suffix", k, "http://h/f.tar-gz?v", "h/f.tar-gz@v"},
      {"k no query", k, "http://h/a.css", "h/a.css"},
      {"k empty query", k, "http://h/a.css?", "h/a.css"},
      {"k windows", k_win, "http://h/f.js?a?b", "h/f.js@a%3Fb.js"},
      {"k upper", k_upper, "http://h/f.css?v", "h/F.CSS@V.CSS"},
      // IPv6 hosts keep their brackets, so the port stays apart from the
      // address's own colons («[::1:8080]» is another host).
      {"x ipv6", x, "http://[::1]/a", "[::1]/a"},
      {"x ipv6 port", x, "http://[0::1]:8080/a", "[::1]:8080/a"},
      {"x ipv6 long", x, "ftp://[::1:8080]/a", "[::1:8080]/a"},
      {"x ipv6 zone", x, "http://[fe80::1%25eth0]/a", "[fe80::1%25eth0]/a"},
      {"windows ipv6", win, "http://[::1]:8080/a", "[%3A%3A1]+8080/a"},
      {"protocol dirs ipv6", pd, "https://[2001:db8::1]/", "https/[2001:db8::1]/index.html"},
      {"x idn", x,
       "http://b\xC3\xBC"
       "cher.example/\xC3\xA9",
       "xn--bcher-kva.example/\xC3\xA9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.label) + ": " + r.url);
    apply(set_, r.settings);
    EXPECT_EQ(name_of(r.url), r.name);
  }
}

TEST_F(LocalNameTest, UniqueNames)
{
  apply(set_, name_settings{});
  // Has to come after apply, which has just cleared the prefix.
  set_.dirprefix = tmp_;
  set_.dirstruct = false;
  // A chosen name that was free is reported so, which lets the caller skip
  // looking at it again; a kept existing name is not.
  using named = std::pair<std::string, bool>;
  const std::string plain = tmp_ + "/c.html";
  EXPECT_EQ(name_and_absence("http://h/a/c.html"), named(plain, true));
  touch(plain);
  // The lowest free number is added: with c.html taken it is 1, and once that name is taken too,
  // it is 2.
  EXPECT_EQ(name_and_absence("http://h/a/c.html"), named(plain + ".1", true));
  touch(plain + ".1");
  EXPECT_EQ(name_of("http://h/a/c.html"), plain + ".2");

  // Any of these settings keep the name: the file is to be reused.
  bool* keepers[] = {&set_.noclobber, &set_.continue_, &set_.timestamping};
  // One flag at a time goes on and off again, so each is shown to be enough alone, and none is
  // left on for the checks after the loop.
  for (bool* flag : keepers) {
    *flag = true;
    EXPECT_EQ(name_and_absence("http://h/a/c.html"), named(plain, false));
    // Keeping a name does not make it count as present: new.html does not exist, so it is still
    // reported as absent.
    EXPECT_EQ(name_and_absence("http://h/a/new.html"), named(tmp_ + "/new.html", true));
    *flag = false;
  }

  // ... unless a directory stands under the name.
  set_.dirstruct = true;
  set_.addhostdir = false;
  ASSERT_EQ(::mkdir((tmp_ + "/a").c_str(), 0777), 0);
  // Stands where the URL's file would go; a directory cannot be reused as a file, so the name
  // moves on to "d.1".
  ASSERT_EQ(::mkdir((tmp_ + "/a/d").c_str(), 0777), 0);
  EXPECT_EQ(name_and_absence("http://h/a/d"), named(tmp_ + "/a/d.1", true));
  touch(tmp_ + "/a/e");
  // The three flags are off again, yet the existing file keeps its name: with dirstruct on no
  // number is added, unlike in the flat layout at the start of this test.
  EXPECT_EQ(name_and_absence("http://h/a/e"), named(tmp_ + "/a/e", false));
}

TEST_F(LocalNameTest, MakeDirsForFile)
{
  // A plain file where a directory must go is replaced.
  ASSERT_EQ(::mkdir((tmp_ + "/h").c_str(), 0777), 0);
  touch(tmp_ + "/h/a");
  // Makes the directories above the last component, but not that component itself. The plain file
  // "a" is the direct parent here and gives way to a directory.
  EXPECT_EQ(make_dirs_for_file(set_, tmp_ + "/h/a/b"), 0);
  struct stat st;
  ASSERT_EQ(::stat((tmp_ + "/h/a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  EXPECT_EQ(make_dirs_for_file(set_, tmp_ + "/x/y/z/f"), 0);
  ASSERT_EQ(::stat((tmp_ + "/x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(make_dirs_for_file(set_, tmp_ + "/x/y/z/g"), 0);  // already there
  // A bare name has no directory part, so there is nothing to make and the call succeeds;
  // "/rooted" has only the root above it.
  EXPECT_EQ(make_dirs_for_file(set_, "plainname"), 0);
  EXPECT_EQ(make_dirs_for_file(set_, "/rooted"), 0);

  // A file deeper up the path is not ours to remove: creation fails.
  touch(tmp_ + "/f");
  // The plain file is now two levels above the target and not its direct parent, so "d" cannot be
  // made below it.
  EXPECT_NE(make_dirs_for_file(set_, tmp_ + "/f/d/file"), 0);
  ASSERT_EQ(::stat((tmp_ + "/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Names chosen by a hostile server must stay inside the download directory
// whatever the settings: no ".." component, no separator smuggled inside a
// component, no NUL, and no control byte unless the user allowed them.
TEST_F(LocalNameTest, HostileUrlsStayInside)
{
  // Longer than the 255 bytes that common file systems allow for one name; used as directory, file
  // and query at once.
  const std::string long_seg(300, 'a');
  // Dots and separators come raw and escaped, in both letter cases, and in host, path and query.
  // One text is built with its length, 15, because it holds NUL bytes that would end a plain
  // literal.
  const std::vector<std::string> urls = {
      "http://h/%2E%2E/%2e%2e/etc/passwd",
      "http://h/a/%2E%2E%2F%2E%2E%2Fx",
      "http://h/..%2F..%2Fx",
      "http://h/%2F%2Fetc/%2Fpasswd",
      "http://h/%2E%2E",
      "http://h/%2E%2E?%2E%2E",
      "http://h/x?../../y",
      "http://h/x?%2F..%2F..%2Fy",
      "http://..%2F..%2Fetc/x",
      "http://%2E%2E/x",
      "http://%2F/x",
      "http://h/%00/a%00b",
      std::string("http://h/a\0b/c\0", 15),
      "http://h/%0A%0D%1B/x%7F%9B",
      "http://h/./../../x",
      "http://h/..%5C..%5Cx",
      "ftp://h/%2E%2E;type=i",
      "ftp://h/../%2e%2E/..;type=a",
      "http://h/" + long_seg + "/" + long_seg + "?" + long_seg,
  };
  // Five settings with two values each give 32 combinations, and the 19 URLs go through every one.
  // A rule that held only with control escaping on, for example, would fail here.
  for (int os : {FILES_OS_UNIX, FILES_OS_WINDOWS})
    for (bool controls : {true, false})
      for (int letter_case : {FILES_CASE_ASIS, FILES_CASE_LOWER})
        for (bool dirstruct : {true, false})
          for (bool hostdir : {true, false}) {
            name_settings s;
            // A short relative prefix known to the checks, so that the walk can start right behind
            // it.
            s.prefix = "P";
            s.os = os;
            s.controls = controls;
            s.letter_case = letter_case;
            s.dirstruct = dirstruct;
            s.hostdir = hostdir;
            apply(set_, s);
            for (const std::string& text : urls) {
              // Names the settings as well as the URL, as a failure could not be traced to its
              // combination otherwise.
              SCOPED_TRACE(text + " os=" + std::to_string(os) + " ctl=" + std::to_string(controls) +
                           " case=" + std::to_string(letter_case) + " dirs=" +
                           std::to_string(dirstruct) + " host=" + std::to_string(hostdir));
              url_ptr u = url_from_text(text);
              ASSERT_TRUE(u);
              std::string name = url_local_name(set_, *u);
              // Must hold before the walk below, which starts at index 2, just behind "P/".
              ASSERT_EQ(name.compare(0, 2, "P/"), 0) << name;
              EXPECT_EQ(name.find('\0'), std::string::npos) << name;
              // On Windows a backslash separates as well, so ".." followed by one would climb
              // there just as "../" does.
              const std::string seps = os == FILES_OS_WINDOWS ? "/\\" : "/";
              std::size_t pos = 2;
              int depth = 0;
              for (;;) {
                std::size_t end = name.find_first_of(seps, pos);
                // For the last segment end is npos, which substr takes as everything up to the
                // end.
                std::string seg = name.substr(pos, end == std::string::npos ? end : end - pos);
                EXPECT_NE(seg, "..") << name;
                // An empty segment would mean a doubled slash, or a closing one that leaves no
                // file name.
                EXPECT_FALSE(seg.empty()) << name;
                if (end == std::string::npos)
                  break;
                // Counts the separators behind the prefix, that is, the directories the name
                // passes through below P.
                ++depth;
                pos = end + 1;
              }
              // Without dirstruct the file must lie directly in P, even when hostdir is on.
              if (!dirstruct) {
                EXPECT_EQ(depth, 0) << name;
              }
              if (controls) {
                // Read as unsigned char, since with a signed one the bytes from 0x80 up would be
                // negative and count as below 0x20.
                for (unsigned char c : name)
                  EXPECT_FALSE(c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) << name;
              }
            }
          }
}

// The same names written to a real directory land inside it.
TEST_F(LocalNameTest, HostileUrlsWrittenInside)
{
  const std::string inside = tmp_ + "/in";
  ASSERT_EQ(::mkdir(inside.c_str(), 0777), 0);
  // The temporary directory may itself be reached through a symbolic link, so both sides of the
  // later comparison are resolved.
  char real_inside[PATH_MAX];
  ASSERT_NE(::realpath(inside.c_str(), real_inside), nullptr);
  apply(set_, name_settings{});
  set_.dirprefix = inside;
  const char* urls[] = {
      "http://h/%2E%2E/%2E%2E/%2E%2E/escaped1", "http://%2E%2E/escaped2",
      "http://..%2F..%2F..%2F/escaped3",        "http://h/..%2F..%2F..%2Fescaped4",
      "http://h/x?/../../../escaped5",          "ftp://h/%2e%2e/%2E%2e/escaped6;type=i",
  };
  for (const char* text : urls) {
    SCOPED_TRACE(text);
    url_ptr u = url_from_text(text);
    ASSERT_TRUE(u);
    std::string name = url_local_name(set_, *u);
    ASSERT_EQ(make_dirs_for_file(set_, name), 0) << name;
    // Opens only a name that does not exist yet, so one that lands on an existing file fails here
    // instead of emptying it. It also means that these URLs must all give different names.
    std::FILE* f = std::fopen(name.c_str(), "wx");
    ASSERT_NE(f, nullptr) << name;
    std::fclose(f);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(name.c_str(), real), nullptr);
    // The slash is compared too, hence the length plus one: a sibling "/tmp/x/in2" begins like
    // "/tmp/x/in" but does not lie inside it.
    EXPECT_EQ(
        std::string(real).compare(0, std::strlen(real_inside) + 1, std::string(real_inside) + "/"),
        0)
        << real;
  }
  // Nothing appeared next to the download directory.
  std::string cmd = "test $(ls -A '" + tmp_ + "' | wc -l) -eq 1";
  // The one entry counted is "in" itself; ls -A shows hidden names too but leaves out "." and
  // "..".
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace drav

#include "cookies/cookies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/test_files.h"
#include "cookies/cookie-parse.h"
#include "driver/init.h"

namespace drav {
namespace {

void take(cookie_store& store, std::string_view host, std::string_view path,
          std::string_view set_cookie_text, bool secure = false)
{
  cookie_take(store, host, path, secure, set_cookie_text);
}

std::string header_or_none(cookie_store& store, std::string_view host, std::string_view path,
                           bool secure = false)
{
  std::optional<std::string> v = cookie_header_value(store, host, path, secure);
  return v ? *v : "(none)";
}

// The pairs of a Cookie header value, in the order sent.
std::vector<std::string> pairs_of(const std::string& header)
{
  std::vector<std::string> out;
  if (header == "(none)")
    return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = header.find("; ", start);
    out.push_back(header.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos)
      return out;
    start = end + 2;
  }
}

// Log output of each test is captured, so that messages can be checked.
class CookieTest : public test::log_capture_test {
protected:
  void SetUp() override
  {
    log_capture_test::SetUp();
    opt.debug = false;
  }
  // A scratch directory for cookie files, removed with its files.
  std::string scratch(const char* name)
  {
    if (!dir_)
      dir_ = std::make_unique<test::temp_dir>("drav-cookies");
    return *dir_ / name;
  }
  static cookie_store_ptr jar() { return cookie_store_create(suffix_list::builtin); }
  bool keep_session_ = false;  // what `keepsessioncookies` says

private:
  std::unique_ptr<test::temp_dir> dir_;
};

using test::read_file;
using test::write_file;

// The cookie lines of a saved file, sorted (their order follows the table);
// "#HttpOnly_" lines are cookie lines.
std::vector<std::string> cookie_lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && (line[0] != '#' || line.rfind("#HttpOnly_", 0) == 0))
      lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(CookieTest, TheSuffixListDecidesWhatADomainMayName)
{
  struct row {
    const char* host;
    const char* set_cookie;
    const char* query_host;
    const char* with_list;     // Cookie header with the built-in list
    const char* without_list;  // with domain matching alone
  };
  const row rows[] = {
      {"www.example.co.uk", "a=1; domain=co.uk", "other.co.uk", "(none)", "a=1"},
      {"www.example.co.uk", "a=1; domain=example.co.uk", "shop.example.co.uk", "a=1", "a=1"},
      {"someone.github.io", "a=1; domain=github.io", "other.github.io", "(none)", "a=1"},
      {"www.example.com", "a=1; domain=com", "other.com", "(none)", "a=1"},
      {"www.example.com", "a=1; domain=example.com", "example.com", "a=1", "a=1"},
      // A name unknown to the list ends in a suffix of one label.
      {"w.abcd.b", "a=1; domain=abcd.b", "z.abcd.b", "a=1", "a=1"},
      {"w.abcd.b", "a=1; domain=b", "x.b", "(none)", "a=1"},
      // A suffix that is the host itself keeps the cookie to that host.
      {"localhost", "a=1; domain=localhost", "localhost", "a=1", "a=1"},
      {"localhost", "a=1; domain=localhost", "sub.localhost", "(none)", "a=1"},
      {"co.uk", "a=1; domain=co.uk", "co.uk", "a=1", "a=1"},
      {"co.uk", "a=1; domain=co.uk", "www.co.uk", "(none)", "a=1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.host) + " " + r.set_cookie + " -> " + r.query_host);
    cookie_store_ptr with = jar();
    cookie_store_ptr without = cookie_store_create(suffix_list::none);
    take(*with, r.host, "", r.set_cookie);
    take(*without, r.host, "", r.set_cookie);
    EXPECT_EQ(header_or_none(*with, r.query_host, ""), r.with_list);
    EXPECT_EQ(header_or_none(*without, r.query_host, ""), r.without_list);
  }
  // The run's own store gets a list too (the system's or the built-in one).
  cookie_store_ptr latest = cookie_store_create();
  take(*latest, "www.example.co.uk", "", "a=1; domain=co.uk");
  EXPECT_EQ(header_or_none(*latest, "other.co.uk", ""), "(none)");
}

TEST_F(CookieTest, AddressesOfBothFamiliesKeepTheirCookiesToThemselves)
{
  struct row {
    const char* host;   // as a URL may carry it
    const char* other;  // the same address spelled otherwise
  };
  const row rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "[::1]"},
      {"[2001:DB8::1]", "2001:db8::1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    // The rows are address literals in their own right, whatever a URL
    // parser makes of them.
    std::string bare = r.host;
    if (bare.front() == '[')
      bare = bare.substr(1, bare.size() - 2);
    unsigned char buf[sizeof(in6_addr)];
    ASSERT_TRUE(inet_pton(AF_INET, bare.c_str(), buf) == 1 ||
                inet_pton(AF_INET6, bare.c_str(), buf) == 1);

    cookie_store_ptr store = jar();
    take(*store, r.host, "", "plain=1");
    take(*store, r.host, "", std::string("self=2; domain=") + bare);
    take(*store, r.host, "", "short=3; domain=0.1");
    take(*store, r.host, "", "colon=4; domain=:1");
    EXPECT_EQ(header_or_none(*store, r.host, ""), "plain=1; self=2");
    EXPECT_EQ(header_or_none(*store, r.other, ""), "plain=1; self=2");
    EXPECT_EQ(header_or_none(*store, "localhost", ""), "(none)");
  }
  // A domain cookie of a name made of digits never reaches an address.
  cookie_store_ptr store = jar();
  take(*store, "www.0.0.1", "", "a=1; domain=0.0.1");
  EXPECT_EQ(header_or_none(*store, "x.0.0.1", ""), "a=1");
  EXPECT_EQ(header_or_none(*store, "127.0.0.1", ""), "(none)");
}

TEST_F(CookieTest, SecureCookiesComeOnlyFromAndGoOnlyToSecureConnections)
{
  cookie_store_ptr store = jar();
  take(*store, "www.example.com", "", "s=http; secure");
  EXPECT_EQ(header_or_none(*store, "www.example.com", "", true), "(none)");

  take(*store, "www.example.com", "", "s=1; secure; domain=example.com", true);
  take(*store, "www.example.com", "", "p=2", true);
  EXPECT_EQ(header_or_none(*store, "www.example.com", "", true), "s=1; p=2");
  EXPECT_EQ(header_or_none(*store, "www.example.com", "", false), "p=2");

  // Over http, no cookie of that name may shadow it: not on the host, not
  // on a wider path, not for the same domain.
  take(*store, "www.example.com", "", "s=evil");
  take(*store, "www.example.com", "", "s=evil; path=/deep");
  take(*store, "example.com", "", "s=evil");
  take(*store, "www.example.com", "", "other=ok");
  EXPECT_EQ(header_or_none(*store, "www.example.com", "deep/x", true), "s=1; p=2; other=ok");
  EXPECT_EQ(header_or_none(*store, "example.com", "", true), "s=1");
  // Over https it may be replaced by a cookie without Secure.
  take(*store, "www.example.com", "", "s=3; domain=example.com", true);
  EXPECT_EQ(header_or_none(*store, "www.example.com", "", false), "s=3; p=2; other=ok");
}

TEST_F(CookieTest, NamePrefixesBindTheCookieToItsTerms)
{
  struct row {
    const char* set_cookie;
    bool kept;
  };
  const row rows[] = {
      {"__Secure-a=1; Secure", true},
      {"__Secure-a=1", false},
      {"__secure-a=1; Domain=example.com", false},
      {"__Secure-a=1; Secure; Domain=example.com; Path=/x", true},
      {"__Host-a=1; Secure; Path=/", true},
      {"__HOST-a=1; Path=/", false},
      {"__Host-a=1; Secure", false},
      {"__Host-a=1; Secure; Path=/x", false},
      {"__Host-a=1; Secure; Path=/; Domain=example.com", false},
      {"__Host-a=1; Secure; Path=/; Domain=www.example.com", false},
      {"__Hostile=1", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.set_cookie);
    cookie_store_ptr store = jar();
    take(*store, "www.example.com", "", r.set_cookie, true);
    EXPECT_EQ(header_or_none(*store, "www.example.com", "x/y", true) != "(none)", r.kept);
  }
}

TEST_F(CookieTest, HostOnlyAndDomainCookiesAreKeptApart)
{
  cookie_store_ptr store = jar();
  take(*store, "example.com", "", "n=host");
  take(*store, "example.com", "", "n=domain; domain=example.com");
  EXPECT_EQ(header_or_none(*store, "example.com", ""), "n=host; n=domain");
  EXPECT_EQ(header_or_none(*store, "www.example.com", ""), "n=domain");

  keep_session_ = true;
  std::string path = scratch("apart.txt");
  cookie_store_save(*store, path.c_str(), keep_session_);
  EXPECT_EQ(cookie_lines(read_file(path)),
            (std::vector<std::string>{".example.com\tTRUE\t/\tFALSE\t0\tn\tdomain",
                                      "example.com\tFALSE\t/\tFALSE\t0\tn\thost"}));
  cookie_store_ptr loaded = jar();
  cookie_store_load(*loaded, path.c_str());
  EXPECT_EQ(pairs_of(header_or_none(*loaded, "example.com", "")).size(), 2u);
  EXPECT_EQ(header_or_none(*loaded, "www.example.com", ""), "n=domain");

  // Removing one leaves the other.
  take(*store, "example.com", "", "n=; max-age=0");
  EXPECT_EQ(header_or_none(*store, "example.com", ""), "n=domain");
}

TEST_F(CookieTest, ReplacementAndRemoval)
{
  cookie_store_ptr store = jar();
  take(*store, "h.a.b", "d/x", "a=1");
  take(*store, "h.a.b", "d/x", "b=1");
  take(*store, "h.a.b", "d/x", "a=2");  // same domain, path and name: replaced in place
  EXPECT_EQ(header_or_none(*store, "h.a.b", "d/"), "a=2; b=1");

  // Removal needs the same path; a mismatch removes nothing.
  take(*store, "h.a.b", "d/x", "a=x; path=/; max-age=0");
  EXPECT_EQ(header_or_none(*store, "h.a.b", "d/"), "a=2; b=1");
  take(*store, "h.a.b", "d/x", "a=x; max-age=0");
  EXPECT_EQ(header_or_none(*store, "h.a.b", "d/"), "b=1");
  take(*store, "h.a.b", "d/x", "b=x; expires=Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(header_or_none(*store, "h.a.b", "d/"), "(none)");
  // The emptied domain is gone; a new cookie starts it again.
  take(*store, "h.a.b", "d/x", "c=3");
  EXPECT_EQ(header_or_none(*store, "h.a.b", "d/"), "c=3");
}

TEST_F(CookieTest, TheJarIsBoundedAndDropsTheLeastRecentlyUsed)
{
  cookie_store_ptr store = jar();
  take(*store, "h.example.com", "", "c0=v; path=/a");
  for (int i = 1; i < cookies_per_domain; ++i)
    take(*store, "h.example.com", "", "c" + std::to_string(i) + "=v; path=/b");
  EXPECT_EQ(header_or_none(*store, "h.example.com", "a"), "c0=v");  // c0 is used now
  take(*store, "h.example.com", "", "new=v; path=/b");
  std::vector<std::string> b = pairs_of(header_or_none(*store, "h.example.com", "b"));
  EXPECT_EQ(b.size(), static_cast<std::size_t>(cookies_per_domain - 1));
  EXPECT_EQ(b.front(), "c2=v");
  EXPECT_EQ(b.back(), "new=v");
  EXPECT_EQ(header_or_none(*store, "h.example.com", "a"), "c0=v");

  // In all: the oldest of the whole jar goes, whatever its domain.
  cookie_store_ptr all = jar();
  int domains = cookies_in_all / cookies_per_domain;
  for (int d = 0; d < domains; ++d)
    for (int i = 0; i < cookies_per_domain; ++i)
      take(*all, "d" + std::to_string(d) + ".example", "", "c" + std::to_string(i) + "=v");
  take(*all, "last.example", "", "c=v");
  EXPECT_EQ(header_or_none(*all, "last.example", ""), "c=v");
  std::vector<std::string> first = pairs_of(header_or_none(*all, "d0.example", ""));
  ASSERT_EQ(first.size(), static_cast<std::size_t>(cookies_per_domain - 1));
  EXPECT_EQ(first.front(), "c1=v");
  EXPECT_EQ(pairs_of(header_or_none(*all, "d1.example", "")).size(),
            static_cast<std::size_t>(cookies_per_domain));

  // Beyond the size a cookie may have, it is refused and reported.
  cookie_store_ptr big = jar();
  std::string fits(cookie_max_name_value - 1, 'v');
  take(*big, "h.a.b", "", "a=" + fits);
  take(*big, "h.a.b", "", "b=" + fits + "v");
  EXPECT_EQ(header_or_none(*big, "h.a.b", ""), "a=" + fits);
  EXPECT_NE(output().find("Set-Cookie longer than 4096 bytes ignored: b=vvv"), std::string::npos);
}

TEST_F(CookieTest, Messages)
{
  cookie_store_ptr store = jar();
  take(*store, "w.a.b", "", "a=1; domain=.other.b");
  take(*store, "w.a.b", "", "a=1; domain=b");
  take(*store, "w.a.b", "", "noequals; path=/");
  take(*store, "w.a.b", "", "a=\x01; domain=");
  std::string out = output();
  EXPECT_NE(out.find("Cookie coming from w.a.b attempted to set domain to other.b\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Cookie coming from w.a.b attempted to set domain to b\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Syntax error in Set-Cookie: noequals; path=/ at position 8.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Syntax error in Set-Cookie: a=\\001; domain= at position 2.\n"),
            std::string::npos)
      << out;
}

TEST_F(CookieTest, SaveAndLoadRoundTrip)
{
  cookie_store_ptr store = jar();
  take(*store, "h.a.b", "d/x", "dir=1; max-age=100000");
  take(*store, "www.example.com", "", "wide=2; domain=.example.com; max-age=100000");
  take(*store, "www.example.com", "", "sec=3; secure; expires=Fri, 01-Jan-2100 00:00:00 GMT", true);
  take(*store, "www.example.com", "", "hidden=4; httponly; expires=Fri, 01-Jan-2100 00:00:00 GMT");
  take(*store, "[::1]", "", "six=\"quoted value\"; expires=Fri, 01-Jan-2100 00:00:00 GMT");
  take(*store, "www.example.com", "", "session=5");
  take(*store, "www.example.com", "", "gone=6; max-age=-10");

  std::string path = scratch("cookies.txt");
  write_file(path, "old contents\n");
  chmod(path.c_str(), 0644);
  mode_t old_mask = umask(0);  // even a permissive umask gives an owner-only file
  cookie_store_save(*store, path.c_str(), keep_session_);
  umask(old_mask);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(path);
  EXPECT_EQ(text.rfind("# HTTP cookie file.\n# Generated by Drav on ", 0), 0u) << text;
  EXPECT_NE(text.find(".\n# Edit at your own risk.\n\n"), std::string::npos);
  std::vector<std::string> lines = cookie_lines(text);
  ASSERT_EQ(lines.size(), 5u) << text;  // no session cookie, no expired one
  EXPECT_EQ(lines[0], "#HttpOnly_www.example.com\tFALSE\t/\tFALSE\t4102444800\thidden\t4");
  EXPECT_EQ(lines[1].rfind(".example.com\tTRUE\t/\tFALSE\t", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 7), "\twide\t2");
  EXPECT_EQ(lines[2], "::1\tFALSE\t/\tFALSE\t4102444800\tsix\t\"quoted value\"");
  EXPECT_EQ(lines[3].rfind("h.a.b\tFALSE\t/d\tFALSE\t", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "www.example.com\tFALSE\t/\tTRUE\t4102444800\tsec\t3");

  cookie_store_ptr loaded = jar();
  cookie_store_load(*loaded, path.c_str());
  EXPECT_EQ(header_or_none(*loaded, "h.a.b", "d/"), "dir=1");
  EXPECT_EQ(header_or_none(*loaded, "h.a.b", "e/"), "(none)");
  EXPECT_EQ(header_or_none(*loaded, "x.example.com", ""), "wide=2");
  EXPECT_EQ(header_or_none(*loaded, "[::1]", ""), "six=\"quoted value\"");
  EXPECT_EQ(pairs_of(header_or_none(*loaded, "www.example.com", "", true)).size(), 3u);

  // Saved again, the file has the same cookie lines.
  std::string again = scratch("again.txt");
  cookie_store_save(*loaded, again.c_str(), keep_session_);
  EXPECT_EQ(cookie_lines(read_file(again)), lines);
}

// Files written by earlier versions (ports after host-only domains, paths
// ending in "/") and by other tools load as they always did.
TEST_F(CookieTest, EarlierAndForeignFilesLoad)
{
  std::string path = scratch("export.txt");
  write_file(path, "# HTTP Cookie File\n"
                   "# This is a generated file!  Do not edit.\n"
                   "\n"
                   "   # an indented comment\n"
                   ".a.b\tTRUE\t/\tFALSE\t0\tn\tv\n"
                   "h.a.b:8080\tFALSE\t/\tFALSE\t0\tported\tp\n"
                   "h.a.b:\tFALSE\t/\tFALSE\t0\tanyport\tq\n"
                   "H.A.B\tFALSE\t/dir/\tFALSE\t0\tdir\td\n"
                   ".a.b\tTRUE\t/\tFALSE\t4102444800\tempty\t\n"
                   ".a.b\tTRUE\t/\tFALSE\t4102444800\tcrlf\tw\r\n"
                   ".a.b\tTRUE\t/\tFALSE\t4102444800\tsix_fields\n"
                   ".a.b\tTRUE\t\tFALSE\t4102444800\temptypath\tx\n"
                   ".a.b\tTRUE\t/\tFALSE\t784111777\tpast\tx\n"
                   ".a.b\tTRUE\t/\tFALSE\tsoon\tnan\tx\n"
                   ".a.b\tTRUE\t/\tFALSE\t4102444800\tcr\tin\rside\n"
                   ".a.b\tTRUE\t/\tTRUE\t4102444800\tsecure\ts\n"
                   "#HttpOnly_.a.b\tTRUE\t/\tFALSE\t0\thidden\th\n"
                   "[::1]:8080\tFALSE\t/\tFALSE\t0\tv6\t6\n"
                   ".a.b\tTRUE\t/\tFALSE\t0\tlast\tno newline");
  cookie_store_ptr store = jar();
  cookie_store_load(*store, path.c_str());
  std::vector<std::string> got = pairs_of(header_or_none(*store, "h.a.b", "dir/x"));
  EXPECT_EQ(got, (std::vector<std::string>{"dir=d", "n=v", "ported=p", "anyport=q",
                                           "empty=", "crlf=w", "hidden=h", "last=no newline"}));
  EXPECT_NE(header_or_none(*store, "h.a.b", "x", true).find("secure=s"), std::string::npos);
  EXPECT_EQ(header_or_none(*store, "::1", ""), "v6=6");

  // Saved again, the port is gone and the HttpOnly cookie keeps its mark.
  keep_session_ = true;
  std::string saved = scratch("saved.txt");
  cookie_store_save(*store, saved.c_str(), keep_session_);
  std::string text = read_file(saved);
  EXPECT_NE(text.find("\nh.a.b\tFALSE\t/\tFALSE\t0\tported\tp\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nh.a.b\tFALSE\t/dir/\tFALSE\t0\tdir\td\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n#HttpOnly_.a.b\tTRUE\t/\tFALSE\t0\thidden\th\n"), std::string::npos)
      << text;
}

TEST_F(CookieTest, DebugLinesTellWhatHappened)
{
  opt.debug = true;
  log().set_levels({true, false, true});
  cookie_store_ptr store = jar();
  take(*store, "h.a.b", "d/x", "a=1");
  take(*store, "h.a.b", "d/x", "a=2; expires=Fri, 01-Jan-2100 00:00:00 GMT; httponly");
  take(*store, "h.a.b", "d/x", "a=3; secure");
  take(*store, "h.a.b", "d/x", "__Host-a=3; path=/", true);
  take(*store, "h.a.b", "d/x", "a=; max-age=0");
  std::string out = output();
  EXPECT_NE(out.find("\nStored cookie h.a.b /d <session> <insecure> [expiry none] a (1 bytes)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Deleted old cookie (to be replaced.)\n"), std::string::npos);
  EXPECT_NE(out.find("<permanent> <insecure> <httponly> [expiry "), std::string::npos);
  EXPECT_NE(out.find("Secure cookie a from an insecure connection ignored.\n"), std::string::npos);
  EXPECT_NE(out.find("Cookie __Host-a does not meet the terms of its name prefix; ignored.\n"),
            std::string::npos);
  EXPECT_NE(out.find("Discarded expired cookie a.\n"), std::string::npos);
}

TEST_F(CookieTest, SessionCookiesOnlyWithKeepSessionCookies)
{
  cookie_store_ptr store = jar();
  take(*store, "h.a.b", "", "s=1");
  std::string path = scratch("c.txt");
  keep_session_ = false;
  cookie_store_save(*store, path.c_str(), keep_session_);
  std::string text = read_file(path);
  EXPECT_TRUE(cookie_lines(text).empty()) << text;
  EXPECT_NE(text.find("# Edit at your own risk.\n\n"), std::string::npos);

  keep_session_ = true;
  cookie_store_save(*store, path.c_str(), keep_session_);
  EXPECT_EQ(cookie_lines(read_file(path)),
            std::vector<std::string>{"h.a.b\tFALSE\t/\tFALSE\t0\ts\t1"});
  cookie_store_ptr loaded = jar();
  cookie_store_load(*loaded, path.c_str());
  EXPECT_EQ(header_or_none(*loaded, "h.a.b", "x"), "s=1");
}

TEST_F(CookieTest, UnreadableAndUnwritableFilesAreReported)
{
  cookie_store_ptr store = jar();
  std::string missing = scratch("missing.txt");
  cookie_store_load(*store, missing.c_str());
  std::string nodir = scratch("no/such/dir.txt");
  take(*store, "h.a.b", "", "a=1; max-age=1000");
  cookie_store_save(*store, nodir.c_str(), keep_session_);
  std::string out = output();
  EXPECT_NE(out.find("Cannot open cookies file `" + missing + "': No such file or directory\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Cannot open cookies file `" + nodir + "': No such file or directory\n"),
            std::string::npos)
      << out;
}

TEST_F(CookieTest, SavingFollowsLinksAndWritesSpecialFilesInPlace)
{
  cookie_store_ptr store = jar();
  take(*store, "h.a.b", "", "a=1; max-age=1000");

  // Through a link, the file it names is replaced and the link stays.
  std::string real = scratch("real.txt");
  std::string link = scratch("link.txt");
  write_file(real, "old\n");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  cookie_store_save(*store, link.c_str(), keep_session_);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(cookie_lines(read_file(real)).size(), 1u);

  // A fifo is written into, not replaced by a regular file.
  std::string fifo = scratch("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  cookie_store_save(*store, fifo.c_str(), keep_session_);
  char buf[4096];
  ssize_t n = read(reader, buf, sizeof buf);
  close(reader);
  ASSERT_GT(n, 0);
  EXPECT_EQ(cookie_lines(std::string(buf, static_cast<std::size_t>(n))).size(), 1u);
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // No temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(scratch("")))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "link.txt", "real.txt"}));
}

TEST_F(CookieTest, RunJarLoadsOnceAndSavesAtTheEnd)
{
  std::string in = scratch("in.txt");
  std::string out = scratch("out.txt");
  write_file(in, ".abcd.b\tTRUE\t/\tFALSE\t4102444800\tn\tv\n");
  options set;
  set.loadcookies = in;
  set.savecookies = out;
  cookie_jar jar;
  EXPECT_EQ(jar.header_value("x.abcd.b", "", false), std::nullopt);
  jar.take("x.abcd.b", "", false, "early=1");  // no store yet: dropped
  jar.finish(set);                             // nothing to save before the store exists
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  jar.prepare(set);
  // Loaded once: a second prepare does not bring back a removed cookie.
  EXPECT_EQ(jar.header_value("x.abcd.b", "", false), "n=v");
  jar.take("x.abcd.b", "", false, "n=v; domain=.abcd.b; path=/; max-age=0");
  jar.prepare(set);
  EXPECT_EQ(jar.header_value("x.abcd.b", "", false), std::nullopt);
  jar.take("x.abcd.b", "", false, "m=w; max-age=1000");
  jar.finish(set);
  EXPECT_EQ(cookie_lines(read_file(out)).size(), 1u);
}

// Answers of several jobs set cookies while requests read them: every
// cookie lands, and no header ever holds a broken pair.
TEST(CookieJarThreads, JobsTakeAndSendAtOnce)
{
  options set;
  cookie_jar jar;
  jar.prepare(set);
  constexpr int jobs = 8;
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&jar, j] {
      const std::string host = "h" + std::to_string(j) + ".jar.test";
      for (int i = 0; i < 40; ++i) {
        jar.take(host, "", false, "c" + std::to_string(i) + "=" + std::to_string(i));
        jar.take("shared.jar.test", "", false, "s" + std::to_string(j) + "=" + std::to_string(i));
        std::optional<std::string> value = jar.header_value("shared.jar.test", "", false);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->find(";;"), std::string::npos);
      }
    });
  for (std::thread& t : threads)
    t.join();
  for (int j = 0; j < jobs; ++j) {
    std::optional<std::string> value =
        jar.header_value("h" + std::to_string(j) + ".jar.test", "", false);
    ASSERT_TRUE(value.has_value());
    EXPECT_NE(value->find("c39=39"), std::string::npos);
    EXPECT_EQ(std::count(value->begin(), value->end(), '='), 40);
  }
  std::optional<std::string> shared = jar.header_value("shared.jar.test", "", false);
  ASSERT_TRUE(shared.has_value());
  for (int j = 0; j < jobs; ++j)
    EXPECT_NE(shared->find("s" + std::to_string(j) + "=39"), std::string::npos) << *shared;
}

TEST_F(CookieTest, HostileSetCookieValuesNeverBreakTheHeader)
{
  using namespace std::string_view_literals;
  static constexpr std::string_view pieces[] = {
      "a"sv,         "="sv,   ";"sv,       " "sv,       "\""sv,     "domain"sv, "path"sv,
      "/"sv,         "."sv,   "max-age"sv, "expires"sv, "secure"sv, "0"sv,      "-1"sv,
      "1e999"sv,     "nan"sv, "\r"sv,      "\n"sv,      "\0"sv,     "h.a.b"sv,  "a.b"sv,
      "127.0.0.1"sv, ","sv,   "\t"sv,      "x"sv};
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  cookie_store_ptr store = jar();
  for (int round = 0; round < 3000; ++round) {
    std::string value;
    int n = 1 + static_cast<int>(next() % 12);
    for (int i = 0; i < n; ++i) {
      std::size_t k = next() % (sizeof pieces / sizeof pieces[0]);
      value += pieces[k];
    }
    take(*store, "h.a.b", "d/x", value);
  }
  int sent = 0;
  for (const char* path : {"", "d/", "d/x", "other"}) {
    std::optional<std::string> v = cookie_header_value(*store, "h.a.b", path, true);
    sent += v.has_value();
    EXPECT_EQ(v.value_or("").find_first_of("\r\n\0"sv), std::string::npos) << *v;
  }
  EXPECT_GT(sent, 0);  // some of the soup must have been good cookies
}

}  // namespace
}  // namespace drav

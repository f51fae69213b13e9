#include "cookies/cookies.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/init.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace drav {
namespace {

std::string header_or_none(cookie_store& store, const char* host, int port, const char* path,
                           bool secure = false)
{
  std::optional<std::string> v = cookie_header_value(store, host, port, path, secure);
  return v ? *v : "(none)";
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

private:
  std::unique_ptr<test::temp_dir> dir_;
};

using test::read_file;
using test::write_file;

// The cookie lines of a saved file, sorted (their order follows the table).
std::vector<std::string> cookie_lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#')
      lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(CookieTest, SetCookieParsingAndDomainPathChecks)
{
  struct row {
    const char* host;
    int port;
    const char* path;  // URL path, without its leading "/"
    const char* set_cookie;
    const char* query_host;
    int query_port;
    const char* query_path;
    const char* expected;  // Cookie header, or "(none)"
  };
  const row rows[] = {
      // Without attributes: host-only, any port for 80, path up to the last "/".
      {"h.a.b", 80, "dir/page.html", "a=1", "h.a.b", 80, "dir/x", "a=1"},
      {"h.a.b", 80, "dir/page.html", "a=1", "h.a.b", 80, "other/x", "(none)"},
      {"h.a.b", 80, "dir/page.html", "a=1", "H.A.B", 8080, "dir/", "a=1"},
      {"h.a.b", 80, "dir/page.html", "a=1", "x.h.a.b", 80, "dir/x", "(none)"},
      {"h.a.b", 80, "", "a=1", "h.a.b", 80, "", "a=1"},
      // Any other port limits the cookie to it.
      {"h.a.b", 8080, "dir/page.html", "a=1", "h.a.b", 8080, "dir/x", "a=1"},
      {"h.a.b", 8080, "dir/page.html", "a=1", "h.a.b", 80, "dir/x", "(none)"},
      // Two-component domain with a short first label and an unlisted ending:
      // refused, the cookie becomes host-only.
      {"w.a.b", 80, "", "a=1; domain=.a.b", "w.a.b", 80, "", "a=1"},
      {"w.a.b", 80, "", "a=1; domain=.a.b", "x.a.b", 80, "", "(none)"},
      {"w.abcd.b", 80, "", "a=1; domain=.abcd.b", "z.abcd.b", 80, "", "a=1"},
      {"w.abcd.b", 80, "", "a=1; domain=.abcd.b", "abcd.b", 8080, "", "a=1"},
      {"www.example.com", 80, "", "a=1; Domain=example.com", "other.example.com", 80, "", "a=1"},
      {"www.ex.com", 80, "", "a=1; domain=ex.com", "x.ex.com", 80, "", "a=1"},
      // The host must end with the domain at a dot.
      {"w.xfood.tld", 80, "", "a=1; domain=food.tld", "w.food.tld", 80, "", "(none)"},
      {"w.xfood.tld", 80, "", "a=1; domain=food.tld", "w.xfood.tld", 80, "", "a=1"},
      {"w.xbar.tld", 80, "", "a=1; domain=bar.tld", "x.bar.tld", 80, "", "(none)"},
      // Foreign domains and bare top-level domains are refused.
      {"www.example.com", 80, "", "a=1; domain=other.com", "www.other.com", 80, "", "(none)"},
      {"www.example.com", 80, "", "a=1; domain=com", "other.com", 80, "", "(none)"},
      {"www.example.com", 80, "", "a=1; domain=.com", "other.com", 80, "", "(none)"},
      {"www.example.com", 80, "", "a=1; domain=example..com", "x.example.com", 80, "", "(none)"},
      // Dotted quads: only the address itself.
      {"127.0.0.1", 80, "", "a=1; domain=127.0.0.1", "127.0.0.1", 80, "", "a=1"},
      {"127.0.0.1", 80, "", "a=1; domain=0.0.1", "127.0.0.1", 80, "", "(none)"},
      // Paths: a prefix of the request path, without a boundary check.
      {"h.a.b", 80, "dir/x", "a=1; path=/other", "h.a.b", 80, "other", "(none)"},
      {"h.a.b", 80, "dir/x", "a=1; path=/dir", "h.a.b", 80, "dir2/y", "a=1"},
      {"h.a.b", 80, "dir/x", "a=1; PATH=/", "h.a.b", 80, "elsewhere", "a=1"},
      // Values and attributes.
      {"h.a.b", 80, "", "a=", "h.a.b", 80, "", "a="},
      {"h.a.b", 80, "", "a=\"x y\"; path=/", "h.a.b", 80, "", "a=x y"},
      {"h.a.b", 80, "", "a=1; expires=not a date", "h.a.b", 80, "", "a=1"},
      {"h.a.b", 80, "", "a=1; Version=1; Comment=hi; HttpOnly", "h.a.b", 80, "", "a=1"},
      {"h.a.b", 80, "", "a=1; Max-Age=3600", "h.a.b", 80, "", "a=1"},
      {"h.a.b", 80, "", "a=1; max-age=-5", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "a=1; max-age=-1e300", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "a=1; max-age=1e300", "h.a.b", 80, "", "a=1"},
      {"h.a.b", 80, "", "a=1; secure", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "a=1; expires=Fri, 01-Jan-2100 00:00:00 GMT", "h.a.b", 80, "", "a=1"},
      // Syntax errors drop the cookie.
      {"h.a.b", 80, "", "a=1; max-age=abc", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "a=1; domain=", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "a=1; path=", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "noequals", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "a=\"unclosed", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "", "h.a.b", 80, "", "(none)"},
      // Header smuggling: CR, LF or NUL in a name or value.
      {"h.a.b", 80, "", "a=1\r\nX-Evil: 1", "h.a.b", 80, "", "(none)"},
      {"h.a.b", 80, "", "a=1\nX-Evil: 1", "h.a.b", 80, "", "(none)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.host) + " " + r.set_cookie + " -> " + r.query_host + " " +
                 r.query_path);
    cookie_store_ptr store = cookie_store_create();
    cookie_take(*store, r.host, r.port, r.path, r.set_cookie);
    EXPECT_EQ(header_or_none(*store, r.query_host, r.query_port, r.query_path), r.expected);
  }
  // NUL cannot go through a C string above.
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "h.a.b", 80, "", std::string_view("a=1\0b", 5));
  EXPECT_EQ(header_or_none(*store, "h.a.b", 80, ""), "(none)");
}

TEST_F(CookieTest, SecureCookiesOnlyOverSecureConnections)
{
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "h.a.b", 80, "", "s=1; secure");
  cookie_take(*store, "h.a.b", 80, "", "p=2");
  EXPECT_EQ(header_or_none(*store, "h.a.b", 80, "", false), "p=2");
  std::string both = header_or_none(*store, "h.a.b", 80, "", true);
  EXPECT_TRUE(both == "s=1; p=2" || both == "p=2; s=1") << both;
}

TEST_F(CookieTest, Messages)
{
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "w.a.b", 80, "", "a=1; domain=.a.b");
  cookie_take(*store, "w.a.b", 80, "", "a=1; max-age=abc");
  cookie_take(*store, "w.a.b", 80, "", "a=\x01; domain=");
  std::string out = output();
  EXPECT_NE(out.find("Cookie coming from w.a.b attempted to set domain to a.b\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Syntax error in Set-Cookie: a=1; max-age=abc at position 16.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Syntax error in Set-Cookie: a=\\001; domain= at position 12.\n"),
            std::string::npos)
      << out;
}

TEST_F(CookieTest, ReplacementAndRemoval)
{
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "h.a.b", 80, "d/x", "a=1");
  cookie_take(*store, "h.a.b", 80, "d/x", "b=1");
  cookie_take(*store, "h.a.b", 80, "d/x", "a=2");  // same domain, path, name, port
  EXPECT_EQ(header_or_none(*store, "h.a.b", 80, "d/"), "a=2; b=1");

  // Removal needs the same path and port; a mismatch removes nothing.
  cookie_take(*store, "h.a.b", 80, "d/x", "a=x; path=/; max-age=0");
  cookie_take(*store, "h.a.b", 8080, "d/x", "a=x; max-age=0");
  EXPECT_EQ(header_or_none(*store, "h.a.b", 80, "d/"), "a=2; b=1");
  cookie_take(*store, "h.a.b", 80, "d/x", "a=x; max-age=0");
  EXPECT_EQ(header_or_none(*store, "h.a.b", 80, "d/"), "b=1");
  cookie_take(*store, "h.a.b", 80, "d/x", "b=x; expires=Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(header_or_none(*store, "h.a.b", 80, "d/"), "(none)");
  // The emptied chain is gone; a new cookie starts it again.
  cookie_take(*store, "h.a.b", 80, "d/x", "c=3");
  EXPECT_EQ(header_or_none(*store, "h.a.b", 80, "d/"), "c=3");
}

TEST_F(CookieTest, RemovalInTheMiddleOfAChain)
{
  cookie_store_ptr store = cookie_store_create();
  for (const char* v : {"a=1", "b=2", "c=3", "d=4"})
    cookie_take(*store, "h.a.b", 80, "", v);
  cookie_take(*store, "h.a.b", 80, "", "b=2; max-age=0");
  cookie_take(*store, "h.a.b", 80, "", "d=0");  // replaces the head
  cookie_take(*store, "h.a.b", 80, "", "a=0");  // replaces the tail
  std::string v = header_or_none(*store, "h.a.b", 80, "");
  for (const char* want : {"a=0", "c=3", "d=0"})
    EXPECT_NE(v.find(want), std::string::npos) << v;
  EXPECT_EQ(v.size(), std::string("a=0; c=3; d=0").size()) << v;
}

TEST_F(CookieTest, HeaderOrderAndDuplicates)
{
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "www.example.com", 80, "dir/page", "root=1; path=/");
  cookie_take(*store, "www.example.com", 80, "dir/page", "deep=2");
  cookie_take(*store, "www.example.com", 80, "dir/page", "wide=3; domain=example.com; path=/");
  // The same name and value for two paths is sent once.
  cookie_take(*store, "www.example.com", 80, "dir/page", "twin=t");
  cookie_take(*store, "www.example.com", 80, "dir/page", "twin=t; path=/");
  std::string v = header_or_none(*store, "www.example.com", 80, "dir/x");
  // Longer domain first (www.example.com before example.com), then longer path.
  EXPECT_TRUE(v == "deep=2; twin=t; root=1; wide=3" || v == "twin=t; deep=2; root=1; wide=3" ||
              v == "deep=2; root=1; twin=t; wide=3")
      << v;
  EXPECT_EQ(v.find("twin"), v.rfind("twin")) << v;
  // Chains of parent domains are looked up, never the last label alone.
  EXPECT_EQ(header_or_none(*store, "a.b.example.com", 80, ""), "wide=3");
}

TEST_F(CookieTest, SaveAndLoadRoundTrip)
{
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "h.a.b", 8080, "d/x", "port=1; max-age=100000");
  cookie_take(*store, "www.example.com", 80, "", "wide=2; domain=.example.com; max-age=100000");
  cookie_take(*store, "www.example.com", 80, "",
              "sec=3; secure; expires=Fri, 01-Jan-2100 00:00:00 GMT");
  cookie_take(*store, "www.example.com", 80, "", "session=4");
  cookie_take(*store, "www.example.com", 80, "", "gone=5; max-age=-10");

  std::string path = scratch("cookies.txt");
  write_file(path, "old contents\n");
  chmod(path.c_str(), 0644);
  mode_t old_mask = umask(0);  // even a permissive umask gives an owner-only file
  cookie_store_save(*store, path.c_str());
  umask(old_mask);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(path);
  EXPECT_EQ(text.rfind("# HTTP cookie file.\n# Generated by Drav on ", 0), 0u) << text;
  EXPECT_NE(text.find(".\n# Edit at your own risk.\n\n"), std::string::npos);
  std::vector<std::string> lines = cookie_lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;  // no session cookie, no expired one
  EXPECT_EQ(lines[0].rfind(".example.com\tTRUE\t/\tFALSE\t", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 7), "\twide\t2");
  EXPECT_EQ(lines[1].rfind("h.a.b:8080\tFALSE\t/d/\tFALSE\t", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "www.example.com\tFALSE\t/\tTRUE\t4102444800\tsec\t3");

  cookie_store_ptr loaded = cookie_store_create();
  cookie_store_load(*loaded, path.c_str());
  EXPECT_EQ(header_or_none(*loaded, "h.a.b", 8080, "d/"), "port=1");
  EXPECT_EQ(header_or_none(*loaded, "h.a.b", 80, "d/"), "(none)");
  EXPECT_EQ(header_or_none(*loaded, "x.example.com", 80, ""), "wide=2");
  EXPECT_EQ(header_or_none(*loaded, "www.example.com", 80, "", true), "sec=3; wide=2");

  // Saved again, the file has the same cookie lines.
  std::string again = scratch("again.txt");
  cookie_store_save(*loaded, again.c_str());
  EXPECT_EQ(cookie_lines(read_file(again)), lines);
}

TEST_F(CookieTest, SessionCookiesOnlyWithKeepSessionCookies)
{
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "h.a.b", 80, "", "s=1");
  std::string path = scratch("c.txt");
  opt.keepsessioncookies = false;
  cookie_store_save(*store, path.c_str());
  std::string text = read_file(path);
  EXPECT_TRUE(cookie_lines(text).empty()) << text;
  EXPECT_NE(text.find("# Edit at your own risk.\n\n"), std::string::npos);

  opt.keepsessioncookies = true;
  cookie_store_save(*store, path.c_str());
  EXPECT_EQ(cookie_lines(read_file(path)),
            std::vector<std::string>{"h.a.b\tFALSE\t/\tFALSE\t0\ts\t1"});
  cookie_store_ptr loaded = cookie_store_create();
  cookie_store_load(*loaded, path.c_str());
  EXPECT_EQ(header_or_none(*loaded, "h.a.b", 80, "x"), "s=1");
}

TEST_F(CookieTest, BrowserExportFileLoads)
{
  std::string path = scratch("export.txt");
  write_file(path, "# HTTP Cookie File\n"
                   "# This is a generated file!  Do not edit.\n"
                   "\n"
                   "   # an indented comment\n"
                   ".a.b\tTRUE\t/\tFALSE\t0\tn\tv\n"
                   "h.a.b:8080\tFALSE\t/\tFALSE\t0\tported\tp\n"
                   "h.a.b:\tFALSE\t/\tFALSE\t0\tanyport\tq\n"
                   ".a.b\tTRUE\t/\tFALSE\t4102444800\tempty\t\n"
                   ".a.b\tTRUE\t/\tFALSE\t4102444800\tcrlf\tw\r\n"
                   ".a.b\tTRUE\t/\tFALSE\t4102444800\tsix_fields\n"
                   ".a.b\tTRUE\t\tFALSE\t4102444800\temptypath\tx\n"
                   ".a.b\tTRUE\t/\tFALSE\t784111777\tpast\tx\n"
                   ".a.b\tTRUE\t/\tFALSE\tsoon\tnan\tx\n"
                   ".a.b\tTRUE\t/\tFALSE\t4102444800\tcr\tin\rside\n"
                   ".a.b\tTRUE\t/\tTRUE\t4102444800\tsecure\ts\n"
                   "#HttpOnly_.a.b\tTRUE\t/\tFALSE\t0\thidden\th\n"
                   ".a.b\tTRUE\t/\tFALSE\t0\tlast\tno newline");
  cookie_store_ptr store = cookie_store_create();
  cookie_store_load(*store, path.c_str());
  std::string v = header_or_none(*store, "h.a.b", 8080, "x");
  std::vector<std::string> got;
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t end = v.find("; ", start);
    got.push_back(v.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      break;
    start = end + 2;
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"anyport=q", "crlf=w", "empty=", "last=no newline",
                                           "n=v", "ported=p"}))
      << v;
  EXPECT_EQ(header_or_none(*store, "h.a.b", 80, "x").find("ported"), std::string::npos);
  EXPECT_NE(header_or_none(*store, "h.a.b", 80, "x", true).find("secure=s"), std::string::npos);

  // A port-limited host-only cookie is saved back in the same form.
  opt.keepsessioncookies = true;
  std::string saved = scratch("saved.txt");
  cookie_store_save(*store, saved.c_str());
  std::string text = read_file(saved);
  EXPECT_NE(text.find("\nh.a.b:8080\tFALSE\t/\tFALSE\t0\tported\tp\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nh.a.b\tFALSE\t/\tFALSE\t0\tanyport\tq\n"), std::string::npos) << text;
}

TEST_F(CookieTest, UnreadableAndUnwritableFilesAreReported)
{
  cookie_store_ptr store = cookie_store_create();
  std::string missing = scratch("missing.txt");
  cookie_store_load(*store, missing.c_str());
  std::string nodir = scratch("no/such/dir.txt");
  cookie_take(*store, "h.a.b", 80, "", "a=1; max-age=1000");
  cookie_store_save(*store, nodir.c_str());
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
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "h.a.b", 80, "", "a=1; max-age=1000");

  // Through a link, the file it names is replaced and the link stays.
  std::string real = scratch("real.txt");
  std::string link = scratch("link.txt");
  write_file(real, "old\n");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  cookie_store_save(*store, link.c_str());
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(cookie_lines(read_file(real)).size(), 1u);

  // A fifo is written into, not replaced by a regular file.
  std::string fifo = scratch("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  cookie_store_save(*store, fifo.c_str());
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

TEST_F(CookieTest, DebugLinesTellWhatHappened)
{
  opt.debug = true;
  cookie_store_ptr store = cookie_store_create();
  cookie_take(*store, "h.a.b", 8080, "d/x", "a=1");
  cookie_take(*store, "h.a.b", 8080, "d/x", "a=2; expires=Fri, 01-Jan-2100 00:00:00 GMT; secure");
  cookie_take(*store, "h.a.b", 8080, "d/x", "a=3; path=/elsewhere");
  cookie_take(*store, "h.a.b", 8080, "d/x", "a=; max-age=0");
  std::string out = output();
  EXPECT_NE(out.find("\nStored cookie h.a.b 8080 /d/ <session> <insecure> [expiry none] a 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Deleted old cookie (to be replaced.)\n"), std::string::npos);
  EXPECT_NE(out.find("<permanent> <secure> [expiry "), std::string::npos);
  EXPECT_NE(out.find("Attempt to fake the path: /elsewhere, /d/x\n"), std::string::npos);
  EXPECT_NE(out.find("Discarded old cookie.\n"), std::string::npos);
}

TEST_F(CookieTest, RunStoreLoadsOnceAndSavesAtTheEnd)
{
  std::string in = scratch("in.txt");
  std::string out = scratch("out.txt");
  write_file(in, ".abcd.b\tTRUE\t/\tFALSE\t4102444800\tn\tv\n");
  opt.loadcookies = in;
  opt.savecookies = out;
  EXPECT_EQ(cookies_current(), nullptr);
  cookies_finish();  // nothing to save before the store exists
  EXPECT_NE(access(out.c_str(), F_OK), 0);
  cookies_prepare();
  ASSERT_NE(cookies_current(), nullptr);
  // Loaded once: a second prepare does not bring back a removed cookie.
  EXPECT_EQ(header_or_none(*cookies_current(), "x.abcd.b", 80, ""), "n=v");
  cookie_take(*cookies_current(), "x.abcd.b", 80, "", "n=v; domain=.abcd.b; path=/; max-age=0");
  cookies_prepare();
  EXPECT_EQ(header_or_none(*cookies_current(), "x.abcd.b", 80, ""), "(none)");
  cookie_take(*cookies_current(), "x.abcd.b", 80, "", "m=w; max-age=1000");
  cookies_finish();
  EXPECT_EQ(cookie_lines(read_file(out)).size(), 1u);
}

}  // namespace
}  // namespace drav

namespace drav {
namespace {

// Seeded soup of cookie syntax: nothing may crash, and no header value may
// ever carry a byte that ends a header line.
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
  cookie_store_ptr store = cookie_store_create();
  for (int round = 0; round < 3000; ++round) {
    std::string value;
    int n = 1 + static_cast<int>(next() % 12);
    for (int i = 0; i < n; ++i) {
      std::size_t k = next() % (sizeof pieces / sizeof pieces[0]);
      value += pieces[k];
    }
    cookie_take(*store, "h.a.b", 80, "d/x", value);
  }
  int sent = 0;
  for (const char* path : {"", "d/", "d/x", "other"}) {
    std::optional<std::string> v = cookie_header_value(*store, "h.a.b", 80, path, true);
    sent += v.has_value();
    EXPECT_EQ(v.value_or("").find_first_of("\r\n\0"sv), std::string::npos) << *v;
  }
  EXPECT_GT(sent, 0);  // some of the soup must have been good cookies
}

}  // namespace
}  // namespace drav

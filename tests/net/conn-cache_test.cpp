#include "net/conn-cache.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <csignal>
#include <string>

#include "common/loopback_peer.h"
#include "driver/init.h"
#include "net/connect.h"

namespace drav {
namespace {

// one.test and two.test both stand for 127.0.0.1; far.test for 127.0.0.2.
lookup_answer names_resolver(const char* name)
{
  lookup_answer answer;
  std::string n = name;
  if (n == "one.test" || n == "two.test")
    answer.addresses.push_back(ipv4_addr(127, 0, 0, 1));
  else if (n == "far.test")
    answer.addresses.push_back(ipv4_addr(127, 0, 0, 2));
  else
    answer.error = EAI_NONAME;
  return answer;
}

class ConnectionCacheTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = opt;
    opt.verbose = 0;
    opt.connecttimeout = 5;
    std::signal(SIGPIPE, SIG_IGN);
    set_host_resolver(names_resolver);
  }
  void TearDown() override
  {
    set_host_resolver(nullptr);
    opt = saved_;
  }
  // A connection to PORT on 127.0.0.1 as the HTTP code would keep it.
  connection open_to(int port, const char* scheme, const char* host, const char* verified)
  {
    connection c(connect_to_address(net_, ipv4_addr(127, 0, 0, 1), port, nullptr));
    EXPECT_TRUE(c.is_open());
    c.peer().scheme = scheme;
    c.peer().host = host;
    c.peer().port = port;
    c.peer().verified_name = verified;
    return c;
  }
  net_state net_;

private:
  options saved_;
};

TEST_F(ConnectionCacheTest, KeptConnectionServesOnlyWhatItWasOpenedAndVerifiedFor)
{
  test::loopback_peer peer({test::pause_step(3)}, 12);
  int p = peer.port();
  struct row {
    const char* what;
    bool kept_tls;
    connection_key key;
    bool served;
  };
  const row rows[] = {
      {"same name", false, {"http", "one.test", p, ""}, true},
      {"name spelt in capitals", false, {"HTTP", "ONE.test", p, ""}, true},
      {"another name of the same address", false, {"http", "two.test", p, ""}, true},
      {"a name of another address", false, {"http", "far.test", p, ""}, false},
      {"another port", false, {"http", "one.test", p + 1, ""}, false},
      {"https on a plain connection", false, {"https", "one.test", p, "one.test"}, false},
      {"https of the verified name", true, {"https", "one.test", p, "one.test"}, true},
      {"plain http on a TLS connection", true, {"http", "one.test", p, ""}, false},
      // The certificate was checked for one.test only.
      {"https of another name of the address", true, {"https", "two.test", p, "two.test"}, false},
      // Through one proxy to another origin: the tunnel's TLS names the first.
      {"https of another origin through the proxy",
       true,
       {"https", "one.test", p, "elsewhere.test"},
       false},
  };
  connection_cache& cache = net_.kept;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    cache.keep(open_to(p, r.kept_tls ? "https" : "http", "one.test", r.kept_tls ? "one.test" : ""));
    int fd_before = -1;
    bool lookup_failed = true;
    connection got = cache.take(net_.hosts, r.key, lookup_failed);
    EXPECT_FALSE(lookup_failed);
    EXPECT_EQ(got.is_open(), r.served);
    // Served: moved out and put back; not served: still kept.
    EXPECT_EQ(cache.holds_one(), !r.served);
    if (got.is_open()) {
      fd_before = got.fd();
      cache.keep(std::move(got));
      bool again = true;
      connection same = cache.take(net_.hosts, r.key, again);
      EXPECT_EQ(same.fd(), fd_before);
    }
  }
  cache.clear();
}

TEST_F(ConnectionCacheTest, ConnectionClosedByThePeerIsDroppedAndUnknownNamesReported)
{
  test::loopback_peer peer({test::close_step()});
  int p = peer.port();
  net_.kept.keep(open_to(p, "http", "one.test", ""));
  peer.join();
  bool lookup_failed = true;
  connection got = net_.kept.take(net_.hosts, {"http", "one.test", p, ""}, lookup_failed);
  EXPECT_FALSE(got.is_open());
  EXPECT_FALSE(lookup_failed);
  EXPECT_FALSE(net_.kept.holds_one());  // closed, not kept for later

  test::loopback_peer quiet({test::pause_step(3)});
  net_.kept.keep(open_to(quiet.port(), "http", "one.test", ""));
  got = net_.kept.take(net_.hosts, {"http", "no.such.test", quiet.port(), ""}, lookup_failed);
  EXPECT_FALSE(got.is_open());
  EXPECT_TRUE(lookup_failed);
  EXPECT_TRUE(net_.kept.holds_one());
  net_.kept.clear();
}

}  // namespace
}  // namespace drav

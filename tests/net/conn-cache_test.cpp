/*
 * Checks how kept connections are handed out again and how the number open to a host is limited,
 * using loopback sockets and a stub resolver. A connection is labelled with its scheme, host, port
 * and verified name, given to keep() and asked for by key through take(). For the limit, admit()
 * and try_admit() hand out a tie that counts as one place for a host; once tied to a connection,
 * the place lasts until that connection closes, whether it is busy or idle. The last test runs
 * both paths from several threads at once.
 */
#include "net/conn-cache.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_peer.h"
#include "driver/init.h"
#include "net/connect.h"

namespace drav {
namespace {

// one.test and two.test both stand for 127.0.0.1; far.test for 127.0.0.2.
lookup_answer names_resolver(const char* name)
{
  // An unknown name yields an error and no address, which take() reports through lookup_failed.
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

// The resolver and opt are shared by the whole process, so TearDown() puts both back for the tests
// that follow. net_ is built from set_, which therefore has to be declared first.
class ConnectionCacheTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = opt;
    opt.verbose = 0;
    set_.connecttimeout = 5;
    // Writing to a socket whose peer has gone would otherwise end the test process.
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
  options set_;
  net_state net_{set_};

private:
  options saved_;  // the log's verbosity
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
  // The last field of a key is the name the certificate must have been checked for, empty for
  // plain http. Names with a common address may share a plain connection, but a TLS one also needs
  // that name to match.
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
    // A row that was not served leaves its connection behind. This keep() has to push it out, or
    // holds_one() would still be true after the next served row.
    cache.keep(open_to(p, r.kept_tls ? "https" : "http", "one.test", r.kept_tls ? "one.test" : ""));
    int fd_before = -1;
    // Starts as true so that the check below proves take() cleared it.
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
  // Waits for the peer to finish, so that its close has happened before take() looks at the
  // connection.
  peer.join();
  bool lookup_failed = true;
  connection got = net_.kept.take(net_.hosts, {"http", "one.test", p, ""}, lookup_failed);
  EXPECT_FALSE(got.is_open());
  EXPECT_FALSE(lookup_failed);
  EXPECT_FALSE(net_.kept.holds_one());  // closed, not kept for later

  // This peer stays open and port and scheme match, so only the failed lookup prevents reuse. That
  // says nothing against the connection, which stays kept.
  test::loopback_peer quiet({test::pause_step(3)});
  net_.kept.keep(open_to(quiet.port(), "http", "one.test", ""));
  got = net_.kept.take(net_.hosts, {"http", "no.such.test", quiet.port(), ""}, lookup_failed);
  EXPECT_FALSE(got.is_open());
  EXPECT_TRUE(lookup_failed);
  EXPECT_TRUE(net_.kept.holds_one());
  net_.kept.clear();
}

TEST_F(ConnectionCacheTest, SeveralKeptConnectionsEachServeTheirOwnKeyAndTheOldestGoesFirst)
{
  test::loopback_peer peer({test::pause_step(3)}, 4);
  int p = peer.port();
  connection_cache& cache = net_.kept;
  cache.set_limits(2, 0);
  cache.keep(open_to(p, "http", "one.test", ""));
  cache.keep(open_to(p, "https", "one.test", "one.test"));
  // A third kept connection closes the one kept longest.
  cache.keep(open_to(p, "https", "far.test", "far.test"));
  bool lookup_failed = false;
  EXPECT_FALSE(cache.take(net_.hosts, {"http", "one.test", p, ""}, lookup_failed).is_open());
  connection tls = cache.take(net_.hosts, {"https", "one.test", p, "one.test"}, lookup_failed);
  connection far = cache.take(net_.hosts, {"https", "far.test", p, "far.test"}, lookup_failed);
  EXPECT_TRUE(tls.is_open());
  EXPECT_TRUE(far.is_open());
  EXPECT_FALSE(cache.holds_one());
  cache.clear();
}

TEST_F(ConnectionCacheTest, PerHostLimitCountsBusyAndIdleConnectionsAndWaitsForAPlace)
{
  test::loopback_peer peer({test::pause_step(3)}, 4);
  int p = peer.port();
  connection_cache& cache = net_.kept;
  const connection_key one{"http", "one.test", p, ""};
  const connection_key one_tls{"https", "ONE.test", p, "one.test"};
  const connection_key far{"http", "far.test", p, ""};
  bool came_back = true;
  EXPECT_EQ(cache.admit(one, true, came_back), nullptr);  // no limit: nothing counted
  EXPECT_FALSE(came_back);
  cache.set_limits(4, 2);
  connection a = open_to(p, "http", "one.test", "");
  // The connection now owns the place and gives it back on closing, as a.close() does further
  // down.
  a.tie(cache.admit(one, true, came_back));
  connection b = open_to(p, "http", "ONE.test", "");
  // Another scheme and another spelling, yet it counts towards the same host as the first.
  b.tie(cache.admit(one_tls, true, came_back));
  EXPECT_EQ(cache.open_to("one.test"), 2);
  EXPECT_EQ(cache.open_to("far.test"), 0);
  std::unique_ptr<connection_tie> elsewhere = cache.admit(far, true, came_back);  // its own count
  EXPECT_EQ(cache.open_to("far.test"), 1);

  // Both places are busy: one that can do without a place is told so at
  // once, and a third that needs one waits until one closes.
  bool full = false;
  EXPECT_EQ(cache.try_admit(one, full), nullptr);
  EXPECT_TRUE(full);
  std::unique_ptr<connection_tie> spare = cache.try_admit(far, full);
  EXPECT_FALSE(full);
  EXPECT_NE(spare, nullptr);
  // Dropping a tie frees its place even if no connection was ever opened for it.
  spare.reset();
  // A host that refused one more keeps its lower limit for later places.
  EXPECT_EQ(cache.lower_limit("far.test", 1), 1);
  // A limit only goes down: asking for 3 after 1 changes nothing and returns 0. Had it risen, the
  // try_admit() below would find a place.
  EXPECT_EQ(cache.lower_limit("FAR.test", 3), 0);
  EXPECT_EQ(cache.try_admit(far, full), nullptr);  // `elsewhere` holds the one place
  EXPECT_TRUE(full);
  std::atomic<bool> admitted{false};
  std::unique_ptr<connection_tie> third;
  // The waiter writes third, which is read here only after join(); admitted is atomic because it
  // is read while the thread runs.
  std::thread waiter([&] {
    bool back = false;
    third = cache.admit(one, true, back);
    admitted = true;
  });
  // Gives the waiter time to block in admit(). A slow thread start cannot fail the check, only
  // weaken it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(admitted.load());
  a.close();
  waiter.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(cache.open_to("one.test"), 2);

  // An idle connection still counts. One that serves the request is left
  // for take(); one that cannot closes to give its place.
  cache.keep(std::move(b));
  EXPECT_EQ(cache.open_to("one.test"), 2);
  // b took its place under the https key but is labelled http, so it fits this key. admit() then
  // returns no place and sets came_back.
  EXPECT_EQ(cache.admit(one, true, came_back), nullptr);
  EXPECT_TRUE(came_back);
  EXPECT_TRUE(cache.holds_one());
  // b cannot serve https, so it is closed and its place passes on; third and fourth make up the
  // count of 2.
  std::unique_ptr<connection_tie> fourth = cache.admit(one_tls, true, came_back);
  EXPECT_FALSE(came_back);
  EXPECT_FALSE(cache.holds_one());
  EXPECT_EQ(cache.open_to("one.test"), 2);
  third.reset();
  fourth.reset();
  elsewhere.reset();
  EXPECT_EQ(cache.open_to("one.test"), 0);
  EXPECT_EQ(cache.open_to("far.test"), 0);
}

TEST_F(ConnectionCacheTest, JobsSharingTheCacheNeverOpenMoreThanTheLimitToAHost)
{
  constexpr int jobs = 6;
  constexpr int limit = 3;
  constexpr int rounds = 10;
  // A listener that never accepts: the kernel completes the connections.
  socket_guard listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage sa{};
  // Port 0 lets the kernel choose a free one, which getsockname() reads back.
  socklen_t len = make_sockaddr(ipv4_addr(127, 0, 0, 1), 0, sa);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&sa), len), 0);
  // Up to 6 * 10 = 60 connections are opened and none is accepted, so the backlog must hold them
  // all.
  ASSERT_EQ(::listen(listener.fd, 4096), 0);
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int p = 0;
  net_addr bound;
  ASSERT_TRUE(read_sockaddr(sa, bound, &p));
  connection_cache& cache = net_.kept;
  cache.set_limits(jobs, limit);
  std::atomic<int> most{0};
  std::atomic<int> reused{0};
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j)
    threads.emplace_back([&, j] {
      for (int r = 0; r < rounds; ++r) {
        bool lookup_failed = false;
        const connection_key key{"http", "one.test", p, ""};
        connection c = cache.take(net_.hosts, key, lookup_failed);
        if (c.is_open()) {
          ++reused;
        } else {
          bool came_back = false;
          std::unique_ptr<connection_tie> place = cache.admit(key, true, came_back);
          // An idle connection fits, so go back to take() without using up a round. If another
          // thread gets it first, the loop tries again.
          if (came_back) {
            --r;  // taken on the next round
            continue;
          }
          c = connection(connect_to_address(net_, ipv4_addr(127, 0, 0, 1), p, nullptr));
          c.tie(std::move(place));
          c.peer().scheme = "http";
          c.peer().host = "one.test";
          c.peer().port = p;
        }
        int now = cache.open_to("one.test");
        int prev = most.load();
        // A failed exchange reloads prev, so the loop ends once most is at least now, even if
        // another thread raised it.
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        // Half of the answers leave the connection open for the next one.
        if ((j + r) % 2 == 0)
          cache.keep(std::move(c));
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_LE(most.load(), limit);
  EXPECT_GT(reused.load(), 0);
  cache.clear();
  // A place that was not given back by a closed connection would show up here.
  EXPECT_EQ(cache.open_to("one.test"), 0);
}

}  // namespace
}  // namespace drav

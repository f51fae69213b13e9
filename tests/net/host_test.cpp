/*
 * Checks host_cache::resolve by counting how often it has to ask a resolver, who shares the
 * returned list and what reaches the log. The fixture installs fake_resolver, zeroes its counter
 * and captures stderr before each test, then puts the saved options back afterwards. A test
 * resolves names, compares resolver_calls with what the cache should have spared, and reads
 * ownership from the list's use_count. log_text drains the capture, so each log check covers just
 * the lines written since the one before it.
 */
#include "net/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "driver/init.h"
#include "url/url.h"

namespace drav {
namespace {

// A failed parse is recorded with its text but does not stop the test, since EXPECT is used in a
// function that returns a value.
net_addr v6(const char* text)
{
  net_addr a;
  EXPECT_TRUE(parse_numeric_addr(text, a)) << text;
  return a;
}

// A resolver standing in for the platform's: it counts its calls (from
// whichever thread runs it), answers the names of a small table (five.test
// has five addresses, mixed.test both families), and sleeps on slow.test.
std::atomic<int> resolver_calls{0};
// The error given for names outside the table. It is atomic because the resolver may read it on
// another thread.
std::atomic<int> next_failure{EAI_NONAME};

lookup_answer fake_resolver(const char* name)
{
  // Counted on entry, before any sleep, so a lookup the caller has given up on still shows in the
  // count.
  ++resolver_calls;
  lookup_answer answer;
  std::string n = name;
  // std::tolower needs an unsigned char value, as a negative char is undefined there. Folding lets
  // FIVE.Test match the table.
  for (char& c : n)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "five.test") {
    for (std::uint8_t i = 1; i <= 5; ++i)
      answer.addresses.push_back(ipv4_addr(127, 0, 0, i));
  } else if (n == "one.test") {
    answer.addresses.push_back(ipv4_addr(127, 0, 0, 1));
  } else if (n == "mixed.test") {
    answer.addresses = {v6("2001:db8::1"), ipv4_addr(192, 0, 2, 1), v6("2001:db8::2"),
                        ipv4_addr(192, 0, 2, 2)};
  } else if (n == "slow.test") {
    // Far longer than the time limit test allows, so waiting for this answer would break that
    // test's upper bound.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    answer.error = EAI_AGAIN;
  } else {
    answer.error = next_failure;
  }
  return answer;
}

class HostTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = opt;
    set_verbose(1);
    opt.quiet = false;
    set_.dnscache = true;
    set_host_resolver(fake_resolver);
    resolver_calls = 0;
    next_failure = EAI_NONAME;
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override
  {
    ::testing::internal::GetCapturedStderr();
    // Null selects the platform's resolver again, so the fake does not outlive the test.
    set_host_resolver(nullptr);
    opt = saved_;
  }
  // Ends the running capture and starts a new one at once, because TearDown expects a capture to
  // be active.
  static std::string log_text()
  {
    std::string out = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return out;
  }
  options set_;
  // The setting and the log's level together, as the entry sets them.
  void set_verbose(int verbose)
  {
    opt.verbose = set_.verbose = verbose;
    log_.log().set_levels({verbose > 0, false, false});
  }

  test::scoped_log log_{log_levels{}};
  // Must stay declared after set_, which it is built from: members are initialised in declaration
  // order. Tests change set_ later and expect the cache to follow.
  host_cache hosts{set_};

private:
  options saved_;  // the log's verbosity
};

TEST_F(HostTest, NumericAddressesNeverReachTheResolver)
{
  struct row {
    const char* host;
    const char* shown;  // null: not an address, goes to the resolver
    int af;
  };
  const row rows[] = {
      {"10.1.2.3", "10.1.2.3", AF_INET},
      {"255.255.255.255", "255.255.255.255", AF_INET},
      {"::1", "::1", AF_INET6},
      {"[::1]", "::1", AF_INET6},
      {"2001:DB8:0:0::7", "2001:db8::7", AF_INET6},
      {"fe80::1%1", "fe80::1%lo", AF_INET6},  // interface 1 is the loopback
      {"fe80::1%lo", "fe80::1%lo", AF_INET6},
      {"::ffff:192.0.2.9", "192.0.2.9", AF_INET},  // a mapped address is the IPv4 one
      {"127.1", nullptr, 0},                       // the old shorthand is a name
      {"1.2.3.4.5", nullptr, 0},
      {"::1]", nullptr, 0},
      {"one.test", nullptr, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    resolver_calls = 0;
    // The list stays alive through the row, so the second resolve below cannot reuse its address
    // and the pointer comparison means something.
    addr_list_ptr a = hosts.resolve(r.host, RESOLVE_QUIET);
    // For a name just the call count matters: 127.1 fails in the fake and one.test succeeds, yet
    // both must ask once.
    if (!r.shown) {
      EXPECT_EQ(resolver_calls, 1);
      continue;
    }
    ASSERT_TRUE(a);
    ASSERT_EQ(a->entries.size(), 1u);
    EXPECT_EQ(a->entries[0].af, r.af);
    EXPECT_EQ(format_addr(a->entries[0]), r.shown);
    EXPECT_EQ(resolver_calls, 0);
    // Never cached: each call builds its own list.
    EXPECT_NE(hosts.resolve(r.host, 0).get(), a.get());
  }
  // The second resolve of each address ran without RESOLVE_QUIET, so numeric addresses log nothing
  // even when logging is allowed.
  EXPECT_EQ(log_text(), "");
  // An IPv6 address gets brackets, as its own colons would otherwise run into the port's.
  EXPECT_EQ(format_addr_for_port(v6("::1")), "[::1]");
  EXPECT_EQ(format_addr_for_port(ipv4_addr(127, 0, 0, 1)), "127.0.0.1");
}

TEST_F(HostTest, CacheAnswersEverySpellingOnce)
{
  addr_list_ptr first = hosts.resolve("five.test", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entries.size(), 5u);
  EXPECT_EQ(first.use_count(), 2);  // the caller and the cache
  // The log names three addresses at most and marks the rest with dots, here for five.
  EXPECT_EQ(log_text(), "Resolving five.test... 127.0.0.1, 127.0.0.2, 127.0.0.3, ...\n");

  addr_list_ptr again = hosts.resolve("FIVE.Test", 0);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(resolver_calls, 1);
  EXPECT_EQ(log_text(), "");
  // Three references existed: first, again and the cache. Clearing drops the cache's one.
  hosts.clear();
  EXPECT_EQ(first.use_count(), 2);  // the two holders keep the list
}

TEST_F(HostTest, BothFamiliesAreKeptInTheSystemsOrder)
{
  addr_list_ptr list = hosts.resolve("mixed.test", 0);
  ASSERT_TRUE(list);
  std::string shown;
  for (const net_addr& a : list->entries)
    shown += format_addr(a) + " ";
  EXPECT_EQ(shown, "2001:db8::1 192.0.2.1 2001:db8::2 192.0.2.2 ");
  EXPECT_EQ(log_text(), "Resolving mixed.test... 2001:db8::1, 192.0.2.1, 2001:db8::2, ...\n");
  EXPECT_TRUE(addr_list_contains(*list, v6("2001:db8::2")));
  EXPECT_FALSE(addr_list_contains(*list, v6("2001:db8::3")));
  addr_list_mark_faulty(*list, ipv4_addr(192, 0, 2, 1));
  std::vector<bool> faulty(list->faulty.begin(), list->faulty.end());
  EXPECT_EQ(faulty, (std::vector<bool>{false, true, false, false}));
}

TEST_F(HostTest, CacheOffResolvesEveryTime)
{
  set_.dnscache = false;
  for (int i = 1; i <= 3; ++i) {
    addr_list_ptr list = hosts.resolve("one.test", RESOLVE_QUIET);
    ASSERT_TRUE(list);
    // With dnscache off the caller is the sole owner; a count of 2 would mean the list was stored
    // anyway.
    EXPECT_EQ(list.use_count(), 1);
    EXPECT_EQ(resolver_calls, i);
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(HostTest, FreshLookupReplacesEntryButKeepsOldHoldersList)
{
  addr_list_ptr old_list = hosts.resolve("one.test", RESOLVE_QUIET);
  ASSERT_EQ(old_list.use_count(), 2);
  // RESOLVE_FRESH skips the cached answer but still stores the new one, which the third, plain
  // resolve must return.
  addr_list_ptr fresh = hosts.resolve("one.test", RESOLVE_QUIET | RESOLVE_FRESH);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), old_list.get());
  EXPECT_EQ(old_list.use_count(), 1);  // only its holder is left
  EXPECT_EQ(old_list->entries.size(), 1u);
  addr_list_ptr cached = hosts.resolve("one.test", RESOLVE_QUIET);
  EXPECT_EQ(cached.get(), fresh.get());
  // One call for the first lookup and one for the fresh one; the last came from the cache.
  EXPECT_EQ(resolver_calls, 2);
}

TEST_F(HostTest, FailuresAreReportedAndNotCached)
{
  struct row {
    int error;
    const char* message;
  };
  const row rows[] = {
      {EAI_NONAME, "Resolving nowhere.test... failed: Unknown host.\n"},
      {EAI_FAIL, "Resolving nowhere.test... failed: Unknown host.\n"},
      {EAI_AGAIN, "Resolving nowhere.test... failed: Temporary failure in name resolution.\n"},
      {EAI_MEMORY, "Resolving nowhere.test... failed: Unknown error.\n"},
  };
  int calls = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.error);
    next_failure = r.error;
    EXPECT_FALSE(hosts.resolve("nowhere.test", 0));
    // A resolver failure leaves errno at 0, which sets it apart from a timed-out lookup, where
    // ETIMEDOUT is expected.
    EXPECT_EQ(errno, 0);
    // The expected count rises with each row, so a failure remembered from the row before would
    // show here.
    EXPECT_EQ(resolver_calls, ++calls);
    EXPECT_EQ(log_text(), r.message);
  }
  EXPECT_FALSE(hosts.resolve("nowhere.test", RESOLVE_QUIET));
  EXPECT_EQ(log_text(), "");
  // Without -v the failure is still one line.
  set_verbose(0);
  next_failure = EAI_AGAIN;
  EXPECT_FALSE(hosts.resolve("nowhere.test", 0));
  EXPECT_EQ(log_text(), "Resolving nowhere.test failed: Temporary failure in name resolution.\n");
}

TEST_F(HostTest, LookupBeyondTheTimeLimitFailsWithoutSignals)
{
  set_.dnstimeout = 0.3;
  // A signal landing during the wait must neither end it early nor be
  // needed to end it: the limit comes from the wait itself.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGALRM, &ignore, &old);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hosts.resolve("slow.test", 0));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(took, 0.3);
  // Between the 0.3 second limit and the fake's 5 second sleep, with room for a busy machine.
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(log_text(), "Resolving slow.test... failed: timed out.\n");
  // Nothing half-built was cached: the next lookup asks again, and a quick
  // answer under the limit comes back whole.
  EXPECT_FALSE(hosts.resolve("slow.test", RESOLVE_QUIET));
  // Both abandoned lookups count, since a timeout must not be cached as an answer.
  EXPECT_EQ(resolver_calls, 2);
  addr_list_ptr quick = hosts.resolve("five.test", RESOLVE_QUIET);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->entries.size(), 5u);
}

TEST_F(HostTest, LocalhostThroughThePlatformResolver)
{
  set_host_resolver(nullptr);
  addr_list_ptr list = hosts.resolve("localhost", RESOLVE_QUIET);
  ASSERT_TRUE(list);
  ASSERT_GE(list->entries.size(), 1u);
  // Hosts differ in which family localhost gives first, so one loopback address of either family
  // anywhere in the list is enough.
  bool loopback = false;
  for (const net_addr& a : list->entries)
    loopback = loopback || (a.af == AF_INET && a.octets[0] == 127) || a == v6("::1");
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace drav

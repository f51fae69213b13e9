#include "net/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "driver/init.h"
#include "url/url.h"

namespace drav {
namespace {

// A resolver standing in for the platform's: it counts its calls, answers
// the names of a small table (five.test has five addresses), passes
// "localhost" to the real resolver, and sleeps on slow.test.
int resolver_calls = 0;
int next_failure = HOST_NOT_FOUND;

struct hostent* fake_resolver(const char* name)
{
  ++resolver_calls;
  static in_addr_t addrs[6];
  static char* list[7];
  static struct hostent h;
  std::string n = name;
  for (char& c : n)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int count = 0;
  if (n == "five.test")
    count = 5;
  else if (n == "one.test" || n == "255.255.255.255")
    count = 1;
  else if (n == "localhost")
    return gethostbyname(name);
  else if (n == "slow.test") {
    timespec ts{5, 0};
    nanosleep(&ts, nullptr);
  }
  if (count == 0) {
    h_errno = next_failure;
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    addrs[i] = htonl(0x7f000001u + static_cast<unsigned>(i));
    list[i] = reinterpret_cast<char*>(&addrs[i]);
  }
  list[count] = nullptr;
  h.h_name = const_cast<char*>(name);
  h.h_addrtype = AF_INET;
  h.h_length = 4;
  h.h_addr_list = list;
  return &h;
}

class HostTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = opt;
    opt.verbose = 1;
    opt.quiet = false;
    opt.dnscache = true;
    host_cache_clear();
    set_host_resolver(fake_resolver);
    resolver_calls = 0;
    next_failure = HOST_NOT_FOUND;
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override
  {
    ::testing::internal::GetCapturedStderr();
    set_host_resolver(nullptr);
    host_cache_clear();
    opt = saved_;
  }
  static std::string log_text()
  {
    std::string out = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return out;
  }

private:
  options saved_;
};

TEST_F(HostTest, DottedQuadsNeverReachTheResolver)
{
  addr_list_ptr a = resolve_host("10.1.2.3", 0);
  addr_list_ptr b = resolve_host("10.1.2.3", 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->count, 1);
  EXPECT_EQ(a->refcount, 1);
  EXPECT_STREQ(format_addr(a->entries[0]), "10.1.2.3");
  EXPECT_EQ(resolver_calls, 0);
  EXPECT_EQ(log_text(), "");

  // The parser's error value is not an address: it goes to the resolver.
  addr_list_ptr c = resolve_host("255.255.255.255", RESOLVE_QUIET);
  EXPECT_TRUE(c);
  EXPECT_EQ(resolver_calls, 1);
}

TEST_F(HostTest, CacheAnswersEverySpellingOnce)
{
  addr_list_ptr first = resolve_host("five.test", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 5);
  EXPECT_EQ(first->refcount, 2);  // the caller and the cache
  EXPECT_EQ(log_text(), "Resolving five.test... 127.0.0.1, 127.0.0.2, 127.0.0.3, ...\n");

  addr_list_ptr again = resolve_host("FIVE.Test", 0);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(first->refcount, 3);
  EXPECT_EQ(resolver_calls, 1);
  EXPECT_EQ(log_text(), "");

  again.reset();
  EXPECT_EQ(first->refcount, 2);
}

TEST_F(HostTest, CacheOffResolvesEveryTime)
{
  opt.dnscache = false;
  for (int i = 1; i <= 3; ++i) {
    addr_list_ptr list = resolve_host("one.test", RESOLVE_QUIET);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->refcount, 1);
    EXPECT_EQ(resolver_calls, i);
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(HostTest, FreshLookupReplacesEntryButKeepsOldHoldersList)
{
  addr_list_ptr old_list = resolve_host("one.test", RESOLVE_QUIET);
  ASSERT_EQ(old_list->refcount, 2);
  addr_list_ptr fresh = resolve_host("one.test", RESOLVE_QUIET | RESOLVE_FRESH);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), old_list.get());
  EXPECT_EQ(old_list->refcount, 1);  // only its holder is left
  EXPECT_EQ(old_list->count, 1);
  EXPECT_EQ(fresh->refcount, 2);
  addr_list_ptr cached = resolve_host("one.test", RESOLVE_QUIET);
  EXPECT_EQ(cached.get(), fresh.get());
  EXPECT_EQ(resolver_calls, 2);
}

TEST_F(HostTest, FailuresAreReportedAndNotCached)
{
  struct row {
    int herr;
    const char* message;
  };
  const row rows[] = {
      {HOST_NOT_FOUND, "Resolving nowhere.test... failed: Unknown host.\n"},
      {NO_DATA, "Resolving nowhere.test... failed: Unknown host.\n"},
      {TRY_AGAIN, "Resolving nowhere.test... failed: Temporary failure in name resolution.\n"},
      {12345, "Resolving nowhere.test... failed: Unknown error.\n"},
  };
  int calls = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.herr);
    next_failure = r.herr;
    EXPECT_FALSE(resolve_host("nowhere.test", 0));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(resolver_calls, ++calls);
    EXPECT_EQ(log_text(), r.message);
  }
  EXPECT_FALSE(resolve_host("nowhere.test", RESOLVE_QUIET));
  EXPECT_EQ(log_text(), "");
}

TEST_F(HostTest, LookupBeyondTheTimeLimitFails)
{
  opt.dnstimeout = 0.3;
  EXPECT_FALSE(resolve_host("slow.test", 0));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(log_text(), "Resolving slow.test... failed: timed out.\n");
  // Nothing half-built was cached: the next lookup asks again.
  EXPECT_FALSE(resolve_host("slow.test", RESOLVE_QUIET));
  EXPECT_EQ(resolver_calls, 2);
}

TEST_F(HostTest, LocalhostThroughThePlatformResolver)
{
  set_host_resolver(nullptr);
  addr_list_ptr list = resolve_host("localhost", RESOLVE_QUIET);
  ASSERT_TRUE(list);
  ASSERT_GE(list->count, 1);
  EXPECT_EQ(list->entries[0].octets[0], 127);
}

TEST_F(HostTest, FaultyPositionsWrapAround)
{
  addr_list_ptr list = resolve_host("five.test", RESOLVE_QUIET);
  int start = -1;
  int end = -1;
  for (int i = 0; i < 5; ++i) {
    addr_list_bounds(*list, start, end);
    EXPECT_EQ(start, i);
    EXPECT_EQ(end, 5);
    addr_list_mark_faulty(*list, i);
  }
  addr_list_bounds(*list, start, end);
  EXPECT_EQ(start, 0);
  EXPECT_FALSE(addr_list_was_reached(*list));
  addr_list_mark_reached(*list);
  EXPECT_TRUE(addr_list_was_reached(*list));

  net_addr probe;
  probe.octets[0] = 127;
  probe.octets[3] = 5;
  EXPECT_TRUE(addr_list_contains(*list, probe));
  probe.octets[3] = 6;
  EXPECT_FALSE(addr_list_contains(*list, probe));
}

TEST(HostFilters, SuffixMatchIgnoresCaseAndLabels)
{
  struct row {
    std::vector<std::string> list;
    const char* host;
    bool expected;
  };
  const row rows[] = {
      {{"example.com"}, "www.EXAMPLE.com", true},
      {{"ample.com"}, "www.example.com", true},  // no label boundary check
      {{"EXAMPLE.COM"}, "example.com", true},
      {{"example"}, "example.com", false},  // only at the end
      {{"www.example.com"}, "example.com", false},
      {{"x.org", "com"}, "example.com", true},
      {{""}, "anything", true},
      {{}, "anything", false},
      // Hosts are held in ASCII form; entries in other scripts are compared
      // in that form, whole labels only, since a label's ASCII form is not
      // the tail of a longer one's.
      {{"caf\xc3\xa9.fr"}, "xn--caf-dma.fr", true},
      {{"CAF\xc3\x89.fr"}, "www.xn--caf-dma.fr", true},
      {{"\xc3\xa9.fr"}, "xn--caf-dma.fr", false},
      {{"\xff.fr", "fr"}, "xn--caf-dma.fr", true},  // an entry IDNA refuses matches nothing
      // An IPv6 literal matches the same address however it is written, and
      // never as a suffix.
      {{"::1"}, "::1", true},
      {{"[0:0::1]"}, "::1", true},
      {{"1"}, "::1", false},
      {{"::2", "example.com"}, "::1", false},
      {{"[::1]"}, "example.com", false},
      {{"fe80::1%25eth0"}, "fe80::1%eth0", true},
      {{"[fe80::1%eth0]"}, "fe80::1%eth0", true},
      {{"fe80::1"}, "fe80::1%eth0", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(ends_with_any(r.list, r.host), r.expected);
  }
}

TEST(HostFilters, DomainAllowedHonoursBothLists)
{
  options saved = opt;
  parsed_url u;
  u.host = "www.example.com";
  opt.domains.clear();
  opt.excludedomains.clear();
  EXPECT_TRUE(domain_allowed(u));
  opt.domains = {"example.org", "example.com"};
  EXPECT_TRUE(domain_allowed(u));
  opt.excludedomains = {"www.example.com"};
  EXPECT_FALSE(domain_allowed(u));
  opt.excludedomains.clear();
  opt.domains = {"example.org"};
  EXPECT_FALSE(domain_allowed(u));
  opt = saved;
}

}  // namespace
}  // namespace drav

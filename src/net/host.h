// Host names to address lists of both families, with the cache of resolved
// names, and the two host-name filters (domain acceptance, no-proxy suffixes).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "support/hashmap.h"

namespace drav {

// One network address, IPv4 or IPv6.
struct net_addr {
  int af = AF_INET;
  // Network byte order; the first four for AF_INET.
  std::uint8_t octets[16] = {};
  // The IPv6 zone (interface index) of a link-local address, else 0.
  std::uint32_t scope = 0;
};

bool operator==(const net_addr& a, const net_addr& b);

// An IPv4 address from its four parts (tests and fixed addresses).
net_addr ipv4_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

// The numeric address TEXT names: a dotted quad, or IPv6 text with or without
// brackets and with an optional zone ("fe80::1%eth0"). False for anything
// else, host names included.
bool parse_numeric_addr(std::string_view text, net_addr& addr);

// "127.0.0.1", "::1", "fe80::1%eth0".
std::string format_addr(const net_addr& addr);
// As format_addr, with brackets around IPv6 text, for "address:port".
std::string format_addr_for_port(const net_addr& addr);

// The socket address of ADDR:PORT; returns its length.
socklen_t make_sockaddr(const net_addr& addr, int port, sockaddr_storage& out);
// The address and port SA holds; false for a family other than the two.
bool read_sockaddr(const sockaddr_storage& sa, net_addr& addr, int* port);

// The resolved addresses of one host: every address of both families, in
// the order the system gave them (so each family's own order is the
// system's too). The entries are fixed once made; what connections learn of
// them is noted by whichever job connects, hence atomic.
struct addr_list {
  std::vector<net_addr> entries;          // at least one
  std::vector<std::atomic<bool>> faulty;  // per entry: a connection to it failed
  std::atomic<bool> reached = false;      // a connection to some entry has worked
};

// Shared by the cache and whoever connects with it: a fresh lookup replaces
// the cache's entry while an older holder keeps its own list.
using addr_list_ptr = std::shared_ptr<addr_list>;

enum resolve_flag : int {
  RESOLVE_QUIET = 1,  // no "Resolving" line, no failure message
  RESOLVE_FRESH = 4,  // replace any cached entry for the name
};

bool addr_list_contains(const addr_list& list, const net_addr& addr);
void addr_list_mark_faulty(addr_list& list, const net_addr& addr);

// The names resolved in a run, ASCII case ignored. One belongs to whoever
// owns the run's network state; the jobs of a run share it (the table has
// its own lock, never held over a lookup: two jobs that miss the same name
// at once may both look it up, and the later answer stays).
class host_cache {
public:
  // SET gives `dnscache` and `dnstimeout`; it outlives the cache.
  explicit host_cache(const options& set) : set_(set), map_(0) {}
  host_cache(const host_cache&) = delete;
  host_cache& operator=(const host_cache&) = delete;

  // The addresses of NAME (a host name or a numeric address), or null after
  // the failure message ("failed: timed out." sets errno to ETIMEDOUT, other
  // failures leave errno 0). Numeric addresses never reach the resolver nor
  // the cache. The lookup is bounded by `dnstimeout` without signals: it
  // runs on a thread of its own that is left behind when it overruns.
  [[nodiscard]] addr_list_ptr resolve(const char* name, int flags);

  void clear();

private:
  std::mutex lock_;
  const options& set_;
  string_map_nocase<addr_list_ptr> map_;
};

// What a lookup returns: the addresses in the system's order, or the
// getaddrinfo error code (EAI_NONAME, EAI_AGAIN, ...).
struct lookup_answer {
  int error = 0;
  std::vector<net_addr> addresses;
};

// The resolver seam: the function that stands in for the platform's
// getaddrinfo lookup, for tests that need a slow, counting or many-address
// resolver. It may run on a thread of its own. Returns the previous one; null
// restores the platform resolver.
using host_resolver_fn = lookup_answer (*)(const char* name);
host_resolver_fn set_host_resolver(host_resolver_fn fn);

}  // namespace drav

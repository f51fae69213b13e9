// Host names to IPv4 address lists, with the process-wide cache of resolved
// names, and the two host-name filters (domain acceptance, no-proxy suffixes).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct hostent;

namespace drav {

struct parsed_url;

// One network address; always AF_INET here.
struct net_addr {
  int af = AF_INET;
  std::uint8_t octets[4] = {0, 0, 0, 0};  // network byte order, as resolved
};

// The resolved addresses of one host, shared by reference counting.
struct addr_list {
  int count = 0;                  // at least 1
  std::vector<net_addr> entries;  // in the resolver's order
  int faulty = 0;                 // first position not yet found faulty
  bool reached = false;           // a connection to some entry has worked
  int refcount = 1;
};

// Drops one reference; the last one frees the list. Null is ignored.
void addr_list_release(addr_list* list);

// Holds one reference and releases it at the end of its life.
struct addr_list_releaser {
  void operator()(addr_list* list) const { addr_list_release(list); }
};
using addr_list_ptr = std::unique_ptr<addr_list, addr_list_releaser>;

enum resolve_flag : int {
  RESOLVE_QUIET = 1,  // no "Resolving" line, no failure message
  RESOLVE_FRESH = 4,  // replace any cached entry for the name
};

// The addresses of NAME (a host name or a dotted quad), or null after the
// failure message ("failed: timed out." sets errno to ETIMEDOUT). Dotted
// quads never reach the resolver nor the cache. The result carries one
// reference for the caller.
[[nodiscard]] addr_list_ptr resolve_host(const char* name, int flags);

// Positions to try, in order: START (the first not found faulty) .. END-1.
void addr_list_bounds(const addr_list& list, int& start, int& end);
// Stops the program when POSITION is before `faulty` or past the end.
const net_addr& addr_list_at(const addr_list& list, int position);
bool addr_list_contains(const addr_list& list, const net_addr& addr);
// INDEX must be `faulty`; past the last entry the list starts over at 0.
void addr_list_mark_faulty(addr_list& list, int index);
void addr_list_mark_reached(addr_list& list);
bool addr_list_was_reached(const addr_list& list);

// Dotted-decimal text; the buffer is overwritten by the next call.
const char* format_addr(const net_addr& addr);

// Whether the crawl may visit URL's host under `domains` and
// `excludedomains`.
bool domain_allowed(const parsed_url& url);

// True when some entry of LIST is a suffix of HOST, ASCII case ignored, with
// no label-boundary check (an empty entry matches every host).
bool ends_with_any(const std::vector<std::string>& list, std::string_view host);

// The resolver seam: the function that stands in for gethostbyname, for
// tests that need a slow, counting or many-address resolver. Returns the
// previous one; null restores the platform resolver.
using host_resolver_fn = struct ::hostent* (*)(const char* name);
host_resolver_fn set_host_resolver(host_resolver_fn fn);

// Releases the cache's references and empties it (tests, shutdown).
void host_cache_clear();

}  // namespace drav

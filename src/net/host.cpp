#include "net/host.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/init.h"
#include "log/log.h"
#include "support/hashmap.h"
#include "support/stopwatch.h"
#include "support/utils.h"
#include "url/url.h"

namespace drav {
namespace {

[[noreturn]] void consistency_failure(const char* condition, int line)
{
  std::fprintf(stderr, "drav: internal error: %s (host:%d)\n", condition, line);
  std::abort();
}

#define HOST_CHECK(condition)                                                                      \
  ((condition) ? static_cast<void>(0) : consistency_failure(#condition, __LINE__))

// Lists live while someone holds them; the cache's own reference keeps a
// resolved host alive for the whole run. The table is never destroyed at
// exit: a destructor would drop the pointers without releasing the lists,
// leaving them unreachable (and the leak checker failing every run).
string_map_nocase<addr_list*>* host_name_addresses_map = nullptr;

host_resolver_fn resolver = nullptr;

struct lookup_call {
  const char* name = nullptr;
  struct hostent* result = nullptr;
  int herr = 0;
};

void run_lookup(void* arg)
{
  auto* call = static_cast<lookup_call*>(arg);
  call->result = resolver ? resolver(call->name) : gethostbyname(call->name);
  call->herr = call->result ? 0 : h_errno;
}

addr_list* new_list(std::vector<net_addr>&& entries)
{
  auto* list = new addr_list;
  list->count = static_cast<int>(entries.size());
  list->entries = std::move(entries);
  return list;
}

addr_list* list_from_numeric(const char* name)
{
  in_addr_t a = inet_addr(name);
  // inet_addr's error value is 255.255.255.255, so that text goes to the
  // resolver like any name.
  if (a == INADDR_NONE)
    return nullptr;
  net_addr addr;
  std::memcpy(addr.octets, &a, 4);
  return new_list({addr});
}

// Null when the resolver's answer holds no IPv4 address: an empty list
// would break every caller's assumption of at least one entry.
addr_list* list_from_hostent(const struct hostent* h)
{
  if (h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list)
    return nullptr;
  std::vector<net_addr> entries;
  for (char** p = h->h_addr_list; *p; ++p) {
    net_addr addr;
    std::memcpy(addr.octets, *p, 4);
    entries.push_back(addr);
  }
  if (entries.empty())
    return nullptr;
  return new_list(std::move(entries));
}

void log_addresses(const addr_list& list)
{
  for (int i = 0; i < list.count && i < 3; ++i) {
    if (i > 0)
      log_puts(LOGL_VERBOSE, ", ");
    log_puts(LOGL_VERBOSE, format_addr(list.entries[static_cast<std::size_t>(i)]));
  }
  if (list.count > 3)
    log_puts(LOGL_VERBOSE, ", ...");
  log_puts(LOGL_VERBOSE, "\n");
}

void cache_list(const char* name, addr_list* list)
{
  if (!host_name_addresses_map)
    host_name_addresses_map = new string_map_nocase<addr_list*>(0);
  ++list->refcount;
  hash_table_store(*host_name_addresses_map, copy_lowercase(name), list);
  if (opt.debug) {
    debug_printf("Caching %s =>", name);
    for (const net_addr& a : list->entries)
      debug_printf(" %s", format_addr(a));
    debug_printf("\n");
  }
}

// Handles the cache before a lookup: a hit returns the cached list with a
// new reference; RESOLVE_FRESH discards the entry instead.
addr_list* consult_cache(const char* name, int flags)
{
  if (!host_name_addresses_map)
    return nullptr;
  addr_list** cached = hash_table_lookup(*host_name_addresses_map, name);
  if (!cached)
    return nullptr;
  addr_list* list = *cached;
  if (flags & RESOLVE_FRESH) {
    hash_table_drop(*host_name_addresses_map, name);
    addr_list_release(list);
    return nullptr;
  }
  debug_printf("Found %s in host_name_addresses_map (%p)\n", name, static_cast<void*>(list));
  ++list->refcount;
  return list;
}

void report_failure(int herr)
{
  if (errno == ETIMEDOUT) {
    log_puts(LOGL_VERBOSE, _("failed: timed out.\n"));
    return;
  }
  const char* reason;
  switch (herr) {
    case HOST_NOT_FOUND:
    case NO_RECOVERY:
    case NO_DATA:
      reason = _("Unknown host");
      break;
    case TRY_AGAIN:
      reason = _("Temporary failure in name resolution");
      break;
    default:
      reason = _("Unknown error");
  }
  log_printf(LOGL_VERBOSE, _("failed: %s.\n"), reason);
}

}  // namespace

void addr_list_release(addr_list* list)
{
  if (!list)
    return;
  --list->refcount;
  debug_printf("Releasing 0x%0*lx (new refcount %d).\n", 8,
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(list)), list->refcount);
  if (list->refcount <= 0) {
    debug_printf("Deleting unused 0x%0*lx.\n", 8,
                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(list)));
    delete list;
  }
}

addr_list_ptr resolve_host(const char* name, int flags)
{
  if (addr_list* numeric = list_from_numeric(name))
    return addr_list_ptr(numeric);

  if (opt.dnscache)
    if (addr_list* cached = consult_cache(name, flags))
      return addr_list_ptr(cached);

  bool quiet = (flags & RESOLVE_QUIET) != 0;
  if (!quiet)
    log_printf(LOGL_VERBOSE, _("Resolving %s... "), escape_unprintable(name));

  lookup_call call;
  call.name = name;
  addr_list* list = nullptr;
  if (call_with_alarm(opt.dnstimeout, run_lookup, &call)) {
    call.herr = HOST_NOT_FOUND;
    errno = ETIMEDOUT;
  } else if (!call.result) {
    errno = 0;
  } else {
    list = list_from_hostent(call.result);
    if (!list) {
      call.herr = HOST_NOT_FOUND;
      errno = 0;
    }
  }

  if (!list) {
    if (!quiet)
      report_failure(call.herr);
    return nullptr;
  }
  if (!quiet)
    log_addresses(*list);
  if (opt.dnscache)
    cache_list(name, list);
  return addr_list_ptr(list);
}

void addr_list_bounds(const addr_list& list, int& start, int& end)
{
  start = list.faulty;
  end = list.count;
}

const net_addr& addr_list_at(const addr_list& list, int position)
{
  HOST_CHECK(position >= list.faulty && position < list.count);
  return list.entries[static_cast<std::size_t>(position)];
}

bool addr_list_contains(const addr_list& list, const net_addr& addr)
{
  for (const net_addr& a : list.entries)
    if (a.af == addr.af && std::memcmp(a.octets, addr.octets, 4) == 0)
      return true;
  return false;
}

void addr_list_mark_faulty(addr_list& list, int index)
{
  HOST_CHECK(index == list.faulty);
  list.faulty = index + 1;
  // Once every address has failed, the next connection tries them all again.
  if (list.faulty >= list.count)
    list.faulty = 0;
}

void addr_list_mark_reached(addr_list& list)
{
  list.reached = true;
}

bool addr_list_was_reached(const addr_list& list)
{
  return list.reached;
}

const char* format_addr(const net_addr& addr)
{
  in_addr a{};
  std::memcpy(&a.s_addr, addr.octets, 4);
  return inet_ntoa(a);
}

bool ends_with_any(const std::vector<std::string>& list, std::string_view host)
{
  // An IPv6 literal is one host, not the tail of a domain: it matches an
  // entry that writes the same address.
  const bool ip_literal = host.find(':') != std::string_view::npos;
  for (const std::string& entry : list) {
    if (ip_literal || entry.find_first_of("[:") != std::string::npos) {
      if (ip_literal && host_matches_ip_literal(host, entry))
        return true;
      continue;
    }
    // Hosts are held in their ASCII form, so an entry written in another
    // script is compared in that form too.
    std::optional<std::string> ascii;
    if (std::any_of(entry.begin(), entry.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      ascii = host_name_to_ascii(entry);
      if (!ascii)
        continue;
    }
    std::string_view suffix = ascii ? std::string_view(*ascii) : std::string_view(entry);
    if (suffix.size() > host.size())
      continue;
    std::string_view tail = host.substr(host.size() - suffix.size());
    if (ascii_iequals(tail, suffix))
      return true;
  }
  return false;
}

bool domain_allowed(const parsed_url& url)
{
  if (!opt.domains.empty() && !ends_with_any(opt.domains, url.host))
    return false;
  if (!opt.excludedomains.empty() && ends_with_any(opt.excludedomains, url.host))
    return false;
  return true;
}

host_resolver_fn set_host_resolver(host_resolver_fn fn)
{
  host_resolver_fn previous = resolver;
  resolver = fn;
  return previous;
}

void host_cache_clear()
{
  if (!host_name_addresses_map)
    return;
  hash_cursor<string_map_nocase<addr_list*>> cur;
  hash_table_cursor(*host_name_addresses_map, cur);
  while (hash_table_next(cur))
    addr_list_release(*cur.value);
  delete host_name_addresses_map;
  host_name_addresses_map = nullptr;
}

}  // namespace drav

/*
 * Turns host names and numeric text into shared lists of addresses, and converts addresses to and
 * from text and socket form. A resolve call tries the text as a numeric address, then the cache,
 * then a lookup which, when a time limit is set, runs on a detached thread while the caller waits.
 * Caller and thread share one reference-counted state with its own mutex, separate from the
 * cache's lock. A successful lookup becomes an address list that is both cached and returned; a
 * failure gives null with errno set and is not cached.
 */
#include "net/host.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/text.h"

namespace drav {
namespace {

// Null means platform_lookup is used; see resolve().
host_resolver_fn resolver = nullptr;

lookup_answer platform_lookup(const char* name)
{
  lookup_answer answer;
  addrinfo hints{};
  // Both families are asked for; naming one socket type keeps getaddrinfo from listing an address
  // once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  answer.error = getaddrinfo(name, nullptr, &hints, &found);
  if (answer.error != 0)
    return answer;
  for (addrinfo* p = found; p; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    sockaddr_storage sa{};
    std::memcpy(&sa, p->ai_addr, p->ai_addrlen);
    net_addr addr;
    if (read_sockaddr(sa, addr, nullptr))
      answer.addresses.push_back(addr);
  }
  freeaddrinfo(found);
  // The system may answer only with entries that were skipped above; that counts as an unknown
  // host, so a zero error always comes with at least one address.
  if (answer.addresses.empty())
    answer.error = EAI_NONAME;
  return answer;
}

// What the lookup thread and the waiting caller share; whichever of the two
// lets go last frees it, so a lookup that overran may end whenever it likes.
struct pending_lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  host_resolver_fn fn = nullptr;
  std::string name;
  lookup_answer answer;
};

// The lookup thread. It holds its own reference to the shared state, given
// to it by the creator and dropped at the end.
void* run_lookup(void* arg)
{
  auto* held = static_cast<std::shared_ptr<pending_lookup>*>(arg);
  std::shared_ptr<pending_lookup> shared = std::move(*held);
  delete held;
  // The lookup runs without the mutex, so a waiting caller can time out meanwhile. The lock taken
  // afterwards is declared after `shared`, so it is released before this thread's reference goes,
  // which may free the mutex.
  lookup_answer a = shared->fn(shared->name.c_str());
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->answer = std::move(a);
  shared->done = true;
  shared->done_signal.notify_one();
  return nullptr;
}

// Runs FN for NAME, giving up after SECONDS (0: no limit). False on time-out.
bool lookup_with_deadline(host_resolver_fn fn, const char* name, double seconds,
                          lookup_answer& answer)
{
  if (seconds <= 0) {
    answer = fn(name);
    return true;
  }
  auto shared = std::make_shared<pending_lookup>();
  shared->fn = fn;
  // The name is copied because the thread may still be reading it after the caller has timed out
  // and gone on.
  shared->name = name;
  // pthread rather than std::thread: a refused thread is an error value
  // here, where std::thread would throw into code built without exceptions.
  // Then the lookup runs here, without its limit.
  auto* handed = new std::shared_ptr<pending_lookup>(shared);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the thread, so it must be detached for its resources to be freed when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int created = pthread_create(&thread, &attr, run_lookup, handed);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    // No thread took over the extra reference, so it is deleted here.
    delete handed;
    debug_printf("No thread for the lookup of %s: %s.\n", name, std::strerror(created));
    answer = fn(name);
    return true;
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  // Capped so that the conversion to the clock's units cannot overflow; a
  // lookup that takes a fortnight has failed anyway.
  auto limit = std::chrono::duration<double>(seconds < 1e6 ? seconds : 1e6);
  // The predicate covers a lookup that finished before the wait began, as well as spurious
  // wake-ups. On time-out `answer` is left untouched, and the thread's own reference keeps the
  // state alive.
  if (!shared->done_signal.wait_for(lock, limit, [&] { return shared->done; }))
    return false;
  answer = std::move(shared->answer);
  return true;
}

addr_list_ptr new_list(std::vector<net_addr>&& entries)
{
  auto list = std::make_shared<addr_list>();
  // Atomics can't be moved or copied, so the flags are made at their final size, all false. The
  // size has to be read before the entries are moved out.
  list->faulty = std::vector<std::atomic<bool>>(entries.size());
  list->entries = std::move(entries);
  return list;
}

void log_addresses(const addr_list& list)
{
  // At most three addresses are shown: five entries print as "a, b, c, ...".
  std::size_t count = list.entries.size();
  for (std::size_t i = 0; i < count && i < 3; ++i) {
    if (i > 0)
      log_puts(LOGL_VERBOSE, ", ");
    log_puts(LOGL_VERBOSE, format_addr(list.entries[i]).c_str());
  }
  if (count > 3)
    log_puts(LOGL_VERBOSE, ", ...");
  log_puts(LOGL_VERBOSE, "\n");
}

// The failure, ending the "Resolving" line; without -v, where that line is
// not shown, as a line of its own.
void report_failure(const char* name, bool timed_out, int error)
{
  const char* reason;
  if (timed_out) {
    reason = _("timed out");
  } else {
    switch (error) {
      case EAI_NONAME:
      case EAI_FAIL:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY:
#endif
        reason = _("Unknown host");
        break;
      case EAI_AGAIN:
        reason = _("Temporary failure in name resolution");
        break;
      default:
        reason = _("Unknown error");
    }
  }
  log_printf(LOGL_VERBOSE, _("failed: %s.\n"), reason);
  log_printf(LOGL_BRIEF, _("Resolving %s failed: %s.\n"), escape_unprintable(name).c_str(), reason);
}

}  // namespace

bool operator==(const net_addr& a, const net_addr& b)
{
  if (a.af != b.af)
    return false;
  // Only the bytes the family uses are compared, and the scope counts for IPv6 alone.
  std::size_t size = a.af == AF_INET6 ? 16 : 4;
  return std::memcmp(a.octets, b.octets, size) == 0 && (a.af != AF_INET6 || a.scope == b.scope);
}

net_addr ipv4_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
  net_addr addr;
  addr.octets[0] = a;
  addr.octets[1] = b;
  addr.octets[2] = c;
  addr.octets[3] = d;
  return addr;
}

bool parse_numeric_addr(std::string_view text, net_addr& addr)
{
  // Brackets come off before the length check, so "[::1]" is read as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // Longer than any address with a zone name can be: not an address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN + IF_NAMESIZE)
    return false;
  std::string copy(text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With this flag getaddrinfo only parses the text and never queries a name server.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(copy.c_str(), nullptr, &hints, &found) != 0)
    return false;
  bool ok = false;
  if (found && found->ai_addrlen <= sizeof(sockaddr_storage)) {
    sockaddr_storage sa{};
    std::memcpy(&sa, found->ai_addr, found->ai_addrlen);
    ok = read_sockaddr(sa, addr, nullptr);
  }
  freeaddrinfo(found);
  // getaddrinfo also takes the old shorthand forms ("127.1", "0x7f.1"); a
  // host of that spelling is looked up as a name, as it always was.
  if (ok && addr.af == AF_INET && copy.find(':') == std::string::npos) {
    in_addr strict{};
    ok = inet_pton(AF_INET, copy.c_str(), &strict) == 1;
  }
  return ok;
}

std::string format_addr(const net_addr& addr)
{
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  inet_ntop(addr.af, addr.octets, text, INET6_ADDRSTRLEN);
  std::string out = text;
  if (addr.af == AF_INET6 && addr.scope != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    // An interface index that has no name is written as its number, as in "%7".
    out += if_indextoname(addr.scope, name) ? std::string(name) : std::to_string(addr.scope);
  }
  return out;
}

std::string format_addr_for_port(const net_addr& addr)
{
  return addr.af == AF_INET6 ? "[" + format_addr(addr) + "]" : format_addr(addr);
}

socklen_t make_sockaddr(const net_addr& addr, int port, sockaddr_storage& out)
{
  out = sockaddr_storage{};
  if (addr.af == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    // The port must fit in 16 bits; the cast keeps only the low ones.
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sa->sin6_addr, addr.octets, 16);
    sa->sin6_scope_id = addr.scope;
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&sa->sin_addr.s_addr, addr.octets, 4);
  return sizeof(sockaddr_in);
}

bool read_sockaddr(const sockaddr_storage& sa, net_addr& addr, int* port)
{
  // The reset gives AF_INET and scope 0, which both IPv4 paths below rely on. On false, `addr`
  // stays in that default state and `port` is not written.
  addr = net_addr{};
  if (sa.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    // A v4-mapped peer (a dual-stack listener's view) is the IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      std::memcpy(addr.octets, s6->sin6_addr.s6_addr + 12, 4);
    } else {
      addr.af = AF_INET6;
      std::memcpy(addr.octets, &s6->sin6_addr, 16);
      addr.scope = s6->sin6_scope_id;
    }
    if (port)
      *port = ntohs(s6->sin6_port);
    return true;
  }
  if (sa.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&sa);
    std::memcpy(addr.octets, &s4->sin_addr.s_addr, 4);
    if (port)
      *port = ntohs(s4->sin_port);
    return true;
  }
  return false;
}

bool addr_list_contains(const addr_list& list, const net_addr& addr)
{
  for (const net_addr& a : list.entries)
    if (a == addr)
      return true;
  return false;
}

void addr_list_mark_faulty(addr_list& list, const net_addr& addr)
{
  // There is no early exit, so duplicates of the address are all marked; an address not in the
  // list changes nothing.
  for (std::size_t i = 0; i < list.entries.size(); ++i)
    if (list.entries[i] == addr)
      list.faulty[i] = true;
}

addr_list_ptr host_cache::resolve(const char* name, int flags)
{
  net_addr numeric;
  if (parse_numeric_addr(name, numeric))
    return new_list({numeric});

  if (set_.dnscache) {
    std::unique_lock<std::mutex> hold(lock_);
    if (const addr_list_ptr* cached = hash_table_lookup(map_, name)) {
      if (!(flags & RESOLVE_FRESH)) {
        // The pointer is copied under the lock, so the list survives if another job replaces or
        // clears the entry right after.
        addr_list_ptr found = *cached;
        hold.unlock();
        debug_printf("Found %s in the host cache.\n", name);
        return found;
      }
      // Dropped before the lookup, so if the fresh lookup fails the old addresses are not served
      // again.
      hash_table_drop(map_, name);
    }
  }

  bool quiet = (flags & RESOLVE_QUIET) != 0;
  if (!quiet)
    log_printf(LOGL_VERBOSE, _("Resolving %s... "), escape_unprintable(name).c_str());

  lookup_answer answer;
  bool in_time =
      lookup_with_deadline(resolver ? resolver : platform_lookup, name, set_.dnstimeout, answer);
  if (!in_time || answer.error != 0 || answer.addresses.empty()) {
    // A replacement resolver may report success with no addresses; that is treated as an unknown
    // host.
    if (in_time && answer.error == 0)
      answer.error = EAI_NONAME;
    if (!quiet)
      report_failure(name, !in_time, answer.error);
    // Set last, since the logging above may change errno.
    errno = in_time ? 0 : ETIMEDOUT;
    return nullptr;
  }
  addr_list_ptr list = new_list(std::move(answer.addresses));
  if (!quiet)
    log_addresses(*list);
  if (set_.dnscache) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The cache and the caller hold the same list, so faulty marks made by one job are seen by
      // later cache hits.
      hash_table_store(map_, copy_lowercase(name), list);
    }
    if (set_.debug) {
      debug_printf("Caching %s =>", name);
      for (const net_addr& a : list->entries)
        debug_printf(" %s", format_addr(a).c_str());
      debug_printf("\n");
    }
  }
  return list;
}

void host_cache::clear()
{
  std::lock_guard<std::mutex> hold(lock_);
  // Lists still held by callers live on through their own references.
  map_ = string_map_nocase<addr_list_ptr>(0);
}

host_resolver_fn set_host_resolver(host_resolver_fn fn)
{
  host_resolver_fn previous = resolver;
  resolver = fn;
  return previous;
}

}  // namespace drav

#include "net/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/init.h"
#include "driver/main.h"
#include "log/log.h"
#include "support/hashmap.h"
#include "support/stopwatch.h"

namespace drav {
namespace {

// ---------------------------------------------------------------------------
// Transport layers by descriptor.

struct transport_entry {
  const transport_hooks* hooks = nullptr;
  void* context = nullptr;
};

// Created on the first registration, so that a run without layers never
// pays for a look-up.
std::unique_ptr<address_map<int, transport_entry>> transport_registry;
// Bumped by every registration and removal: any of them may move entries.
unsigned registry_generation = 0;

// The last descriptor one I/O function served and its layer, valid while
// the registry generation is unchanged.
struct hook_cache {
  int fd = -1;
  unsigned generation = 0;
  const transport_entry* entry = nullptr;
};

const transport_entry* find_transport(hook_cache& cache, int fd)
{
  if (!transport_registry)
    return nullptr;
  if (cache.fd == fd && cache.generation == registry_generation)
    return cache.entry;
  cache.fd = fd;
  cache.generation = registry_generation;
  cache.entry = hash_table_lookup(*transport_registry, fd);
  return cache.entry;
}

const transport_entry* find_transport_uncached(int fd)
{
  return transport_registry ? hash_table_lookup(*transport_registry, fd) : nullptr;
}

// ---------------------------------------------------------------------------
// Waiting.

double effective_timeout(double timeout)
{
  return timeout == -1 ? opt.readtimeout : timeout;
}

// One read that never blocks: the count (0 at end of stream), -1 with errno
// on an error, or -2 when nothing is waiting (or FD is not a socket).
int read_if_ready(int fd, char* buf, int size)
{
  ssize_t n;
  do
    n = recv(fd, buf, static_cast<std::size_t>(size), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n >= 0)
    return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK)
    return -2;
  return -1;
}

// As read_if_ready, for a write: the count taken, -1 with errno on an error,
// or -2 when the socket's buffer is full (or FD is not a socket).
int write_if_ready(int fd, const char* buf, int size)
{
  ssize_t n;
  do
    n = send(fd, buf, static_cast<std::size_t>(size), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n >= 0)
    return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK)
    return -2;
  return -1;
}

bool wait_ready(int fd, const transport_entry* entry, int kinds, double timeout)
{
  timeout = effective_timeout(timeout);
  if (timeout == 0)
    return true;
  int result;
  if (entry && entry->hooks->on_wait) {
    result = entry->hooks->on_wait(fd, timeout, kinds, entry->context);
    if (result == 0)
      errno = ETIMEDOUT;
  } else {
    result = poll_wait(fd, timeout, kinds);
  }
  return result > 0;
}

// ---------------------------------------------------------------------------
// Connecting.

sockaddr_in make_sockaddr(const net_addr& addr, int port)
{
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&sa.sin_addr.s_addr, addr.octets, 4);
  return sa;
}

// The `bindaddress` setting, resolved at the first connection of the run.
struct bind_state {
  bool resolved = false;
  bool enabled = false;
  net_addr addr;
};
bind_state local_bind;

void resolve_bind_address()
{
  local_bind.resolved = true;
  addr_list_ptr list = resolve_host(opt.bindaddress->c_str(), RESOLVE_QUIET);
  if (!list) {
    log_printf(LOGL_NORMAL, _("%s: unable to resolve bind address `%s'; disabling bind.\n"),
               invoked_name.c_str(), escape_unprintable(opt.bindaddress->c_str()));
    return;
  }
  local_bind.addr = list->entries[0];
  local_bind.enabled = true;
}

// A small receive window is what keeps a sender near a low rate limit;
// the reads alone would let the kernel buffer far ahead of it.
void shrink_receive_buffer(int fd)
{
  if (opt.limitrate <= 0 || opt.limitrate >= 8192)
    return;
  int size = opt.limitrate < 512 ? 512 : static_cast<int>(opt.limitrate);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

struct connect_call {
  int fd = -1;
  sockaddr_in sa{};
  int result = -1;
};

void run_connect(void* arg)
{
  auto* call = static_cast<connect_call*>(arg);
  call->result = connect(call->fd, reinterpret_cast<const sockaddr*>(&call->sa), sizeof call->sa);
}

// Binding and connecting a created socket; -1 with errno on failure.
int attach_and_connect(int fd, const net_addr& addr, int port)
{
  if (opt.bindaddress && !local_bind.resolved)
    resolve_bind_address();
  if (local_bind.enabled) {
    sockaddr_in local = make_sockaddr(local_bind.addr, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
      return -1;
  }
  connect_call call;
  call.fd = fd;
  call.sa = make_sockaddr(addr, port);
  if (call_with_alarm(opt.connecttimeout, run_connect, &call)) {
    errno = ETIMEDOUT;
    return -1;
  }
  // The only signal expected during a connect is the alarm.
  if (call.result < 0 && errno == EINTR)
    errno = ETIMEDOUT;
  return call.result;
}

}  // namespace

int connect_to_address(const net_addr& addr, int port, const char* label)
{
  if (label) {
    // format_addr's buffer is reused: copy the text before logging more.
    std::string dotted = format_addr(addr);
    if (dotted != label)
      log_printf(LOGL_VERBOSE, _("Connecting to %s|%s|:%d... "), escape_unprintable(label),
                 dotted.c_str(), port);
    else
      log_printf(LOGL_VERBOSE, _("Connecting to %s:%d... "), dotted.c_str(), port);
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int result = -1;
  if (fd >= 0) {
    shrink_receive_buffer(fd);
    result = attach_and_connect(fd, addr, port);
  }
  if (result < 0) {
    int saved = errno;
    sock_close(fd);
    if (label)
      log_printf(LOGL_VERBOSE, _("failed: %s.\n"), std::strerror(saved));
    errno = saved;
    return -1;
  }
  if (label)
    log_printf(LOGL_VERBOSE, _("connected.\n"));
  debug_printf("Created socket %d.\n", fd);
  return fd;
}

int connect_to_host_name(const char* host, int port)
{
  int flags = 0;
  // A list that worked earlier and now fails throughout may be stale: look
  // the name up afresh, once.
  for (int round = 0; round < 2; ++round) {
    addr_list_ptr list = resolve_host(host, flags);
    if (!list)
      return CONNECT_NO_HOST;
    int start = 0;
    int end = 0;
    addr_list_bounds(*list, start, end);
    for (int i = start; i < end; ++i) {
      int fd = connect_to_address(addr_list_at(*list, i), port, host);
      if (fd >= 0) {
        addr_list_mark_reached(*list);
        return fd;
      }
      addr_list_mark_faulty(*list, i);
    }
    bool retry = addr_list_was_reached(*list);
    int saved = errno;
    list.reset();
    errno = saved;
    if (!retry)
      break;
    flags = RESOLVE_FRESH;
  }
  return -1;
}

int bind_listener(const net_addr& addr, int& port)
{
  int fd = socket(addr.af, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = make_sockaddr(addr, port);
  auto fail = [fd]() {
    int saved = errno;
    sock_close(fd);
    errno = saved;
    return -1;
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
    return fail();
  debug_printf("Local socket fd %d bound.\n", fd);
  if (port == 0) {
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
      return fail();
    port = ntohs(sa.sin_port);
    debug_printf("binding to address %s using port %i.\n", format_addr(addr), port);
  }
  if (listen(fd, 1) < 0)
    return fail();
  return fd;
}

int accept_peer(int listen_fd)
{
  if (opt.connecttimeout != 0 && poll_wait(listen_fd, opt.connecttimeout, WAIT_READABLE) <= 0)
    return -1;
  int fd;
  do
    fd = accept(listen_fd, nullptr, nullptr);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0)
    debug_printf("Accepted client at socket %d.\n", fd);
  return fd;
}

bool socket_side_address(int fd, net_addr& addr, int side)
{
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  auto* p = reinterpret_cast<sockaddr*>(&sa);
  int result = side == SIDE_LOCAL ? getsockname(fd, p, &len) : getpeername(fd, p, &len);
  if (result < 0 || sa.sin_family != AF_INET)
    return false;
  addr.af = AF_INET;
  std::memcpy(addr.octets, &sa.sin_addr.s_addr, 4);
  debug_printf("conaddr is: %s\n", format_addr(addr));
  return true;
}

bool connect_error_retryable(int error_number)
{
  switch (error_number) {
    case EINVAL:
    case ENOPROTOOPT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EPFNOSUPPORT:
    case EAFNOSUPPORT:
      return false;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return opt.retryconnrefused;
    default:
      return true;
  }
}

bool socket_still_open(int fd)
{
  // Anything readable on an idle kept connection is either an end of
  // stream or stray data; both make it unusable. A layer may hold such bytes
  // already taken from the socket.
  const transport_entry* entry = find_transport_uncached(fd);
  if (entry && entry->hooks->on_wait)
    return entry->hooks->on_wait(fd, 0.000001, WAIT_READABLE, entry->context) == 0;
  // The plain test must not wait at all: even a microsecond's time-out puts
  // the process to sleep for the timer slack, tens of microseconds on every
  // reused connection.
  return poll_wait(fd, 0, WAIT_READABLE) == 0;
}

int poll_wait(int fd, double timeout, int kinds)
{
  pollfd p{};
  p.fd = fd;
  if (kinds & WAIT_READABLE)
    p.events |= POLLIN;
  if (kinds & WAIT_WRITABLE)
    p.events |= POLLOUT;
  timespec limit{};
  timespec* limit_ptr = nullptr;
  if (timeout >= 0) {
    limit.tv_sec = static_cast<time_t>(timeout);
    limit.tv_nsec =
        static_cast<long>((timeout - static_cast<double>(limit.tv_sec)) * 1000000.0) * 1000;
    limit_ptr = &limit;
  }
  int result;
  do
    result = ppoll(&p, 1, limit_ptr, nullptr);
  while (result < 0 && errno == EINTR);
  if (result == 0)
    errno = ETIMEDOUT;
  return result;
}

bool sock_wait(int fd, int kinds, double timeout)
{
  return wait_ready(fd, find_transport_uncached(fd), kinds, timeout);
}

int sock_read(int fd, char* buf, int size, double timeout)
{
  static hook_cache cache;
  const transport_entry* entry = find_transport(cache, fd);
  // During a transfer data is nearly always waiting: try for it first and
  // wait only when there is none, which halves the system calls per block.
  if (!entry && effective_timeout(timeout) != 0) {
    int n = read_if_ready(fd, buf, size);
    if (n != -2)
      return n;
  }
  if (!wait_ready(fd, entry, WAIT_READABLE, timeout))
    return -1;
  if (entry && entry->hooks->on_read)
    return entry->hooks->on_read(fd, buf, size, entry->context);
  ssize_t n;
  do
    n = read(fd, buf, static_cast<std::size_t>(size));
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int sock_peek(int fd, char* buf, int size, double timeout)
{
  static hook_cache cache;
  const transport_entry* entry = find_transport(cache, fd);
  if (!wait_ready(fd, entry, WAIT_READABLE, timeout))
    return -1;
  if (entry && entry->hooks->on_peek)
    return entry->hooks->on_peek(fd, buf, size, entry->context);
  ssize_t n;
  do
    n = recv(fd, buf, static_cast<std::size_t>(size), MSG_PEEK);
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int sock_write(int fd, const char* buf, int size, double timeout)
{
  static hook_cache cache;
  const transport_entry* entry = find_transport(cache, fd);
  timeout = effective_timeout(timeout);
  int result = 0;
  while (size > 0) {
    // A request goes out on a socket that is nearly always writable: try
    // first and wait only when the buffer is full, so that the time-out
    // still bounds every stalled chunk.
    if (!entry) {
      result = write_if_ready(fd, buf, size);
      if (result > 0) {
        buf += result;
        size -= result;
        continue;
      }
      if (result == -1 || result == 0)
        break;
    }
    if (timeout != 0 && !wait_ready(fd, entry, WAIT_WRITABLE, timeout))
      return -1;
    if (entry && entry->hooks->on_write) {
      result = entry->hooks->on_write(fd, buf, size, entry->context);
    } else {
      ssize_t n;
      do
        n = write(fd, buf, static_cast<std::size_t>(size));
      while (n < 0 && errno == EINTR);
      result = static_cast<int>(n);
    }
    if (result <= 0)
      break;
    buf += result;
    size -= result;
  }
  return result;
}

const char* sock_errstr(int fd)
{
  const transport_entry* entry = find_transport_uncached(fd);
  if (entry && entry->hooks->on_errstr)
    if (const char* text = entry->hooks->on_errstr(fd, entry->context))
      return text;
  return std::strerror(errno);
}

void sock_close(int fd)
{
  if (fd < 0)
    return;
  const transport_entry* entry = find_transport_uncached(fd);
  if (entry && entry->hooks->on_close) {
    entry->hooks->on_close(fd, entry->context);
  } else {
    close(fd);
    debug_printf("Closed fd %d\n", fd);
  }
  if (entry) {
    hash_table_drop(*transport_registry, fd);
    ++registry_generation;
  }
}

void sock_attach_transport(int fd, const transport_hooks* hooks, void* context)
{
  if (!transport_registry)
    transport_registry = std::make_unique<address_map<int, transport_entry>>(0);
  transport_entry entry;
  entry.hooks = hooks;
  entry.context = context;
  hash_table_store(*transport_registry, fd, entry);
  ++registry_generation;
}

void* sock_transport_context(int fd)
{
  const transport_entry* entry = find_transport_uncached(fd);
  return entry ? entry->context : nullptr;
}

}  // namespace drav

#include "net/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "settings/settings.h"
#include "support/hashmap.h"

namespace drav {
namespace {

// ---------------------------------------------------------------------------
// Connecting.

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t, steady::time_point now)
{
  return std::chrono::duration<double>(now - t).count();
}

void resolve_bind_address(net_state& net)
{
  local_bind& b = net.bind;
  b.resolved = true;
  addr_list_ptr list = net.hosts.resolve(net.set.bindaddress->c_str(), RESOLVE_QUIET);
  if (!list) {
    log_printf(LOGL_NORMAL, _("%s: unable to resolve bind address `%s'; disabling bind.\n"),
               invoked_name.c_str(), escape_unprintable(*net.set.bindaddress).c_str());
    return;
  }
  for (const net_addr& a : list->entries) {
    if (a.af == AF_INET && !b.has_v4) {
      b.v4 = a;
      b.has_v4 = true;
    } else if (a.af == AF_INET6 && !b.has_v6) {
      b.v6 = a;
      b.has_v6 = true;
    }
  }
  b.enabled = true;
}

const local_bind& bind_for_run(net_state& net)
{
  if (!net.set.bindaddress)
    return net.bind;
  std::lock_guard<std::mutex> hold(net.bind.lock);
  if (!net.bind.resolved)
    resolve_bind_address(net);
  return net.bind;
}

// Whether the settings let a connection go out to an address of family AF.
bool family_allowed(const options& set, const local_bind& bind, int af)
{
  if (af == AF_INET && set.ipv6_only)
    return false;
  if (af == AF_INET6 && set.ipv4_only)
    return false;
  if (bind.enabled)
    return af == AF_INET ? bind.has_v4 : bind.has_v6;
  return true;
}

// A small receive window is what keeps a sender near a low rate limit;
// the reads alone would let the kernel buffer far ahead of it.
void shrink_receive_buffer(int fd, std::int64_t rate)
{
  if (rate <= 0 || rate >= 8192)
    return;
  int size = rate < 512 ? 512 : static_cast<int>(rate);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// One connection attempt in flight.
struct attempt {
  int fd = -1;
  net_addr addr;
  steady::time_point started;
  bool line_open = false;  // its "Connecting to" line awaits the outcome
};

// "Connecting to NAME|ADDR|:PORT... " (or "ADDR:PORT" for a numeric host).
void log_connecting(const char* label, const net_addr& addr, int port)
{
  std::string text = format_addr(addr);
  if (text != label)
    log_printf(LOGL_VERBOSE, _("Connecting to %s|%s|:%d... "), escape_unprintable(label).c_str(),
               text.c_str(), port);
  else
    log_printf(LOGL_VERBOSE, _("Connecting to %s:%d... "), format_addr_for_port(addr).c_str(),
               port);
}

// Creates the socket and starts a non-blocking connect. The descriptor, or -1
// with errno when the attempt failed at once. DONE is set when the connect
// already completed.
int start_attempt(const options& set, const local_bind& bind, const net_addr& addr, int port,
                  bool& done)
{
  done = false;
  int fd = socket(addr.af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  auto fail = [fd]() {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  };
  shrink_receive_buffer(fd, set.limitrate);
  sockaddr_storage sa{};
  if (bind.enabled) {
    socklen_t len = make_sockaddr(addr.af == AF_INET6 ? bind.v6 : bind.v4, 0, sa);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) < 0)
      return fail();
  }
  socklen_t len = make_sockaddr(addr, port, sa);
  int r;
  do
    r = connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  while (r < 0 && errno == EINTR);
  if (r == 0) {
    done = true;
    return fd;
  }
  if (errno != EINPROGRESS)
    return fail();
  return fd;
}

// The outcome of a connect that poll reported: 0 when connected, else the
// error number.
int connect_outcome(int fd)
{
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
    return errno;
  return error;
}

// The winner goes back to blocking mode, as the rest of the program expects
// of a fresh descriptor.
void make_blocking(int fd)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Races connections to ORDER's addresses (see connect_to_host_name). FAILED
// receives every address whose attempt failed or lost. The descriptor, or -1 with
// errno of the last failure.
int race(net_state& net, const std::vector<net_addr>& order, int port, const char* label,
         std::vector<net_addr>& failed)
{
  const local_bind& bind = bind_for_run(net);
  const double limit = net.set.connecttimeout;
  std::vector<attempt> live;
  std::vector<pollfd> polls;
  std::size_t next = 0;
  int last_error = ETIMEDOUT;
  steady::time_point last_start{};

  auto settle = [&](attempt& a, int error) {
    if (label && a.line_open)
      log_printf(LOGL_VERBOSE, _("failed: %s.\n"), std::strerror(error));
    else
      debug_printf("Connecting to %s failed: %s.\n", format_addr(a.addr).c_str(),
                   std::strerror(error));
    close(a.fd);
    failed.push_back(a.addr);
    last_error = error;
  };
  auto win = [&](std::size_t index) {
    attempt& a = live[index];
    if (label) {
      if (a.line_open)
        log_puts(LOGL_VERBOSE, _("connected.\n"));
      else
        log_printf(LOGL_VERBOSE, _("Connected to %s.\n"), format_addr(a.addr).c_str());
    }
    // The losers had their head start and did not answer: later
    // connections go to the winner's kind of address first.
    for (std::size_t i = 0; i < live.size(); ++i)
      if (i != index) {
        close(live[i].fd);
        failed.push_back(live[i].addr);
      }
    make_blocking(a.fd);
    debug_printf("Created socket %d.\n", a.fd);
    return a.fd;
  };

  for (;;) {
    steady::time_point now = steady::now();
    // A new attempt when none is in flight, or when the latest has had its
    // head start.
    if (next < order.size() &&
        (live.empty() || seconds_since(last_start, now) >= CONNECT_ATTEMPT_DELAY)) {
      if (label && !live.empty() && live.back().line_open) {
        log_puts(LOGL_VERBOSE, _("no answer yet.\n"));
        live.back().line_open = false;
      }
      attempt a;
      a.addr = order[next++];
      a.started = now;
      last_start = now;
      if (label) {
        log_connecting(label, a.addr, port);
        a.line_open = true;
      }
      bool done = false;
      a.fd = start_attempt(net.set, bind, a.addr, port, done);
      if (a.fd < 0) {
        int error = errno;
        a.fd = -1;
        if (label)
          log_printf(LOGL_VERBOSE, _("failed: %s.\n"), std::strerror(error));
        failed.push_back(a.addr);
        last_error = error;
        continue;
      }
      live.push_back(a);
      if (done)
        return win(live.size() - 1);
      continue;
    }
    if (live.empty()) {
      errno = last_error;
      return -1;
    }

    // Wait for an outcome, the next attempt's turn or the earliest time-out.
    // -1: nothing but an outcome can end the wait.
    double wait = -1;
    auto wait_at_most = [&wait](double seconds) {
      seconds = seconds < 0 ? 0 : seconds;
      if (wait < 0 || seconds < wait)
        wait = seconds;
    };
    if (next < order.size())
      wait_at_most(CONNECT_ATTEMPT_DELAY - seconds_since(last_start, now));
    if (limit > 0)
      for (const attempt& a : live)
        wait_at_most(limit - seconds_since(a.started, now));
    polls.clear();
    for (const attempt& a : live)
      polls.push_back(pollfd{a.fd, POLLOUT, 0});
    // Rounded up, so that a wait never ends just short of its mark; capped
    // well inside poll's range (a longer limit simply waits again).
    int timeout_ms = -1;
    if (wait >= 0)
      timeout_ms = wait > 1e6 ? 1000000000 : static_cast<int>(wait * 1000.0 + 0.999);
    int ready = poll(polls.data(), static_cast<nfds_t>(polls.size()), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      int error = errno;
      for (attempt& a : live)
        close(a.fd);
      errno = error;
      return -1;
    }
    now = steady::now();
    std::vector<attempt> still;
    for (std::size_t i = 0; i < live.size(); ++i) {
      attempt& a = live[i];
      if (ready > 0 && polls[i].revents != 0) {
        int error = connect_outcome(a.fd);
        if (error == 0) {
          // Keep the others in `live` for win() to close.
          for (std::size_t j = i + 1; j < live.size(); ++j)
            still.push_back(live[j]);
          still.push_back(a);
          live = std::move(still);
          return win(live.size() - 1);
        }
        settle(a, error);
        continue;
      }
      if (limit > 0 && seconds_since(a.started, now) >= limit) {
        settle(a, ETIMEDOUT);
        continue;
      }
      still.push_back(a);
    }
    live = std::move(still);
  }
}

// The order of the attempts: the allowed addresses not found faulty (all of
// them once every one has been), the leading family first, then the two
// families alternating.
std::vector<net_addr> attempt_order(net_state& net, const addr_list& list)
{
  const local_bind& bind = bind_for_run(net);
  std::vector<net_addr> v4;
  std::vector<net_addr> v6;
  int first_family = 0;
  for (int pass = 0; pass < 2 && v4.empty() && v6.empty(); ++pass)
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
      const net_addr& a = list.entries[i];
      if (!family_allowed(net.set, bind, a.af) || (pass == 0 && list.faulty[i]))
        continue;
      if (first_family == 0)
        first_family = a.af;
      (a.af == AF_INET6 ? v6 : v4).push_back(a);
    }
  if (net.set.prefer_family == PREFER_V4 && !v4.empty())
    first_family = AF_INET;
  else if (net.set.prefer_family == PREFER_V6 && !v6.empty())
    first_family = AF_INET6;
  const std::vector<net_addr>& lead = first_family == AF_INET6 ? v6 : v4;
  const std::vector<net_addr>& other = first_family == AF_INET6 ? v4 : v6;
  std::vector<net_addr> order;
  for (std::size_t i = 0; i < lead.size() || i < other.size(); ++i) {
    if (i < lead.size())
      order.push_back(lead[i]);
    if (i < other.size())
      order.push_back(other[i]);
  }
  return order;
}

}  // namespace

int connect_to_address(net_state& net, const net_addr& addr, int port, const char* label)
{
  std::vector<net_addr> failed;
  return race(net, {addr}, port, label, failed);
}

int connect_to_host_name(net_state& net, const char* host, int port)
{
  int flags = 0;
  // A list that worked earlier and now fails throughout may be stale: look
  // the name up afresh, once.
  for (int round = 0; round < 2; ++round) {
    addr_list_ptr list = net.hosts.resolve(host, flags);
    if (!list)
      return CONNECT_NO_HOST;
    std::vector<net_addr> order = attempt_order(net, *list);
    if (order.empty()) {
      log_printf(LOGL_NORMAL, _("%s has no address of the family asked for.\n"),
                 escape_unprintable(host).c_str());
      return CONNECT_NO_HOST;
    }
    std::vector<net_addr> failed;
    int fd = race(net, order, port, host, failed);
    int saved = errno;
    for (const net_addr& a : failed)
      addr_list_mark_faulty(*list, a);
    if (fd >= 0) {
      list->reached = true;
      return fd;
    }
    if (!list->reached || round == 1) {
      // Without -v the attempts were not shown: the outcome still is.
      std::string shown = std::strchr(host, ':') ? "[" + std::string(host) + "]" : host;
      log_printf(LOGL_BRIEF, _("Connecting to %s:%d failed: %s.\n"),
                 escape_unprintable(shown).c_str(), port, std::strerror(saved));
      errno = saved;
      break;
    }
    errno = saved;
    flags = RESOLVE_FRESH;
  }
  return -1;
}

int bind_listener(const net_addr& addr, int& port)
{
  int fd = socket(addr.af, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage sa{};
  socklen_t len = make_sockaddr(addr, port, sa);
  auto fail = [fd]() {
    int saved = errno;
    sock_close(fd);
    errno = saved;
    return -1;
  };
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) < 0)
    return fail();
  debug_printf("Local socket fd %d bound.\n", fd);
  if (port == 0) {
    socklen_t got = sizeof sa;
    net_addr bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &got) < 0 ||
        !read_sockaddr(sa, bound, &port))
      return fail();
    debug_printf("binding to address %s using port %i.\n", format_addr(addr).c_str(), port);
  }
  if (listen(fd, 1) < 0)
    return fail();
  return fd;
}

int listen_beside(int control_fd, net_addr& addr, int& port)
{
  if (!socket_side_address(control_fd, addr, SIDE_LOCAL))
    return -1;
  port = 0;
  return bind_listener(addr, port);
}

int connect_to_peer_port(net_state& net, int control_fd, int port)
{
  net_addr peer;
  if (!socket_side_address(control_fd, peer, SIDE_PEER))
    return -1;
  return connect_to_address(net, peer, port, nullptr);
}

int accept_peer(int listen_fd, double timeout)
{
  if (timeout != 0 && poll_wait(listen_fd, timeout, WAIT_READABLE) <= 0)
    return -1;
  int fd;
  do
    fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0)
    debug_printf("Accepted client at socket %d.\n", fd);
  return fd;
}

bool socket_side_address(int fd, net_addr& addr, int side)
{
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  auto* p = reinterpret_cast<sockaddr*>(&sa);
  int result = side == SIDE_LOCAL ? getsockname(fd, p, &len) : getpeername(fd, p, &len);
  if (result < 0 || !read_sockaddr(sa, addr, nullptr))
    return false;
  debug_printf("conaddr is: %s\n", format_addr(addr).c_str());
  return true;
}

bool connect_error_retryable(int error_number, bool refused_retryable)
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
      return refused_retryable;
    default:
      return true;
  }
}

}  // namespace drav

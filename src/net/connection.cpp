#include "net/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log/log.h"

namespace drav {
namespace {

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

bool wait_ready(socket_ref s, int kinds, double timeout)
{
  if (timeout == 0)
    return true;
  int result;
  if (transport* layer = s.layer()) {
    result = layer->wait(s.fd(), timeout, kinds);
    if (result == 0)
      errno = ETIMEDOUT;
  } else {
    result = poll_wait(s.fd(), timeout, kinds);
  }
  return result > 0;
}

int plain_read(int fd, char* buf, int size)
{
  ssize_t n;
  do
    n = ::read(fd, buf, static_cast<std::size_t>(size));
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int plain_write(int fd, const char* buf, int size)
{
  ssize_t n;
  do
    n = ::write(fd, buf, static_cast<std::size_t>(size));
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int plain_peek(int fd, char* buf, int size)
{
  ssize_t n;
  do
    n = recv(fd, buf, static_cast<std::size_t>(size), MSG_PEEK);
  while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

}  // namespace

int transport::read(int fd, char* buf, int size)
{
  return plain_read(fd, buf, size);
}

int transport::write(int fd, const char* buf, int size)
{
  return plain_write(fd, buf, size);
}

int transport::wait(int fd, double timeout, int kinds)
{
  return poll_wait(fd, timeout, kinds);
}

int transport::peek(int fd, char* buf, int size)
{
  return plain_peek(fd, buf, size);
}

connection::connection(connection&& other) noexcept
    : fd_(other.fd_), layer_(std::move(other.layer_)), peer_(std::move(other.peer_)),
      tie_(std::move(other.tie_))
{
  other.fd_ = -1;
}

connection& connection::operator=(connection&& other) noexcept
{
  if (this != &other) {
    close();
    fd_ = other.fd_;
    layer_ = std::move(other.layer_);
    peer_ = std::move(other.peer_);
    tie_ = std::move(other.tie_);
    other.fd_ = -1;
  }
  return *this;
}

void connection::close()
{
  // The layer may still speak on the descriptor as it ends (a closing
  // alert), so it goes first.
  layer_.reset();
  if (fd_ >= 0)
    sock_close(fd_);
  fd_ = -1;
  // Cleared in place: a connection moved through the cache is closed empty
  // several times a request, and a fresh record each time costs more than
  // the rest of the close.
  peer_.scheme.clear();
  peer_.host.clear();
  peer_.port = 0;
  peer_.verified_name.clear();
  tie_.reset();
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

bool sock_wait(socket_ref s, int kinds, double timeout)
{
  return wait_ready(s, kinds, timeout);
}

int sock_read(socket_ref s, char* buf, int size, double timeout)
{
  transport* layer = s.layer();
  // During a transfer data is nearly always waiting: try for it first and
  // wait only when there is none, which halves the system calls per block.
  if (!layer && timeout != 0) {
    int n = read_if_ready(s.fd(), buf, size);
    if (n != -2)
      return n;
  }
  if (!wait_ready(s, WAIT_READABLE, timeout))
    return -1;
  return layer ? layer->read(s.fd(), buf, size) : plain_read(s.fd(), buf, size);
}

int sock_peek(socket_ref s, char* buf, int size, double timeout)
{
  if (!wait_ready(s, WAIT_READABLE, timeout))
    return -1;
  transport* layer = s.layer();
  return layer ? layer->peek(s.fd(), buf, size) : plain_peek(s.fd(), buf, size);
}

int sock_write(socket_ref s, const char* buf, int size, double timeout)
{
  transport* layer = s.layer();
  int result = 0;
  while (size > 0) {
    // A request goes out on a socket that is nearly always writable: try
    // first and wait only when the buffer is full, so that the time-out
    // still bounds every stalled chunk.
    if (!layer) {
      result = write_if_ready(s.fd(), buf, size);
      if (result > 0) {
        buf += result;
        size -= result;
        continue;
      }
      if (result == -1 || result == 0)
        break;
    }
    if (timeout != 0 && !wait_ready(s, WAIT_WRITABLE, timeout))
      return -1;
    result = layer ? layer->write(s.fd(), buf, size) : plain_write(s.fd(), buf, size);
    if (result <= 0)
      break;
    buf += result;
    size -= result;
  }
  return result;
}

const char* sock_errstr(socket_ref s)
{
  if (transport* layer = s.layer())
    if (const char* text = layer->error_text())
      return text;
  return std::strerror(errno);
}

bool socket_still_open(socket_ref s)
{
  // Anything readable on an idle kept connection is either an end of
  // stream or stray data; both make it unusable. A layer may hold such bytes
  // already taken from the socket.
  if (transport* layer = s.layer())
    return layer->wait(s.fd(), 0.000001, WAIT_READABLE) == 0;
  // The plain test must not wait at all: even a microsecond's time-out puts
  // the process to sleep for the timer slack, tens of microseconds on every
  // reused connection.
  return poll_wait(s.fd(), 0, WAIT_READABLE) == 0;
}

void sock_close(int fd)
{
  if (fd < 0)
    return;
  ::close(fd);
  debug_printf("Closed fd %d\n", fd);
}

}  // namespace drav

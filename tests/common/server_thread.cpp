/*
 * Provides the loopback socket, the stop event and the thread that a test server's loop runs on.
 * The constructor already listens, so port() is known and clients can queue before start()
 * launches the loop. stop() signals the event, joins the thread and only then closes the
 * descriptors.
 */
#include "common/server_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>

namespace drav::test {

int listen_on_loopback(int& port, bool do_listen)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0 ||
      (do_listen && listen(fd, 16) < 0)) {
    close(fd);
    return -1;
  }
  // For port 0 this is the number the system picked, as getsockname() reported it.
  port = ntohs(sa.sin_port);
  return fd;
}

bool readable(int fd, int stop_fd)
{
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  int r;
  do
    r = poll(p, 2, 5000);
  while (r < 0 && errno == EINTR);
  return r > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP));
}

void send_all(int fd, const std::string& data)
{
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && errno != EINTR)
      return;
    if (n > 0)
      sent += static_cast<std::size_t>(n);
  }
}

server_thread::server_thread()
{
  listen_fd_ = listen_on_loopback(port_, true);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
}

server_thread::~server_thread()
{
  stop();
}

void server_thread::start(std::function<void()> loop)
{
  thread_ = std::thread([body = std::move(loop)] {
    sigset_t all;
    sigfillset(&all);
    // The mask is set inside the new thread, so the caller's own mask stays as it was.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    body();
  });
}

void server_thread::stop()
{
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    // Nobody here reads the eventfd back, so it stays readable for every later poll of the loop.
    ssize_t ignored = write(stop_fd_, &one, sizeof one);
    (void)ignored;
  }
  // The loop may still be polling both descriptors, so they are closed after the join.
  if (thread_.joinable())
    thread_.join();
  if (listen_fd_ >= 0)
    close(listen_fd_);
  if (stop_fd_ >= 0)
    close(stop_fd_);
  // With -1 stored, a second stop(), such as the destructor's, does nothing.
  listen_fd_ = stop_fd_ = -1;
}

}  // namespace drav::test

#include "common/server_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
  port = ntohs(sa.sin_port);
  return fd;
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
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    body();
  });
}

void server_thread::stop()
{
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = write(stop_fd_, &one, sizeof one);
    (void)ignored;
  }
  if (thread_.joinable())
    thread_.join();
  if (listen_fd_ >= 0)
    close(listen_fd_);
  if (stop_fd_ >= 0)
    close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
}

}  // namespace drav::test

#include "common/http_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace drav::test {
namespace {

// Waits at most 5 s for FD to be readable: false on time-out or stop.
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

}  // namespace

http_site::http_site(std::map<std::string, std::string> pages) : pages_(std::move(pages))
{
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
      listen(listen_fd_, 16) == 0)
    port_ = ntohs(sa.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

http_site::~http_site()
{
  std::uint64_t one = 1;
  ssize_t ignored = write(stop_fd_, &one, sizeof one);
  (void)ignored;
  if (thread_.joinable())
    thread_.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::string http_site::url(const std::string& path) const
{
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> http_site::requests()
{
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

std::vector<std::string> http_site::targets()
{
  std::vector<std::string> out;
  for (const std::string& head : requests()) {
    const std::size_t sp = head.find(' ');
    const std::size_t end = head.find(' ', sp + 1);
    out.push_back(head.substr(sp + 1, end - sp - 1));
  }
  return out;
}

std::string http_site::answer(const std::string& status, const std::string& headers,
                              const std::string& body)
{
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

void http_site::run()
{
  // Alarms and signals of the test go to the test's thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (readable(listen_fd_, stop_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && readable(fd, stop_fd_)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (!head.empty()) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(head);
      }
      const std::size_t sp = head.find(' ');
      const std::size_t end = head.find(' ', sp + 1);
      const std::string target =
          sp == std::string::npos ? std::string() : head.substr(sp + 1, end - sp - 1);
      auto page = pages_.find(target);
      send_all(fd,
               page != pages_.end() ? page->second : answer("404 Not Found", "", "no such page"));
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

}  // namespace drav::test

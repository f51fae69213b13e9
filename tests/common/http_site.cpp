/*
 * Answers HTTP requests on a background thread, one connection after another: it reads until the
 * blank line that ends the head, records what it read, sends the table's answer and closes. The
 * page table is not changed after construction, so only the request list needs the mutex. The
 * thread starts once all members exist and is stopped before they go away.
 */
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

http_site::http_site(std::map<std::string, std::string> pages) : pages_(std::move(pages))
{
  server_.start([this] { run(); });
}

http_site::~http_site()
{
  server_.stop();
}

std::string http_site::url(const std::string& path) const
{
  return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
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
    // In «GET /a HTTP/1.1» the spaces are at 3 and 6, so 2 characters from 4 give «/a».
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
  while (readable(server_.listen_fd(), server_.stop_fd())) {
    int fd = accept4(server_.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && readable(fd, server_.stop_fd())) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (!head.empty()) {
      {
        // Recorded before answering, so a client holding its answer finds the request listed.
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(head);
      }
      const std::size_t sp = head.find(' ');
      const std::size_t end = head.find(' ', sp + 1);
      // Without the check for a missing space, sp + 1 would wrap to 0 and the whole head would
      // become the target.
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

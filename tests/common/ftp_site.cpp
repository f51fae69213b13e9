#include "common/ftp_site.h"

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

ftp_site::ftp_site(std::map<std::string, std::string> files, std::string password)
    : files_(std::move(files)), password_(std::move(password))
{
  server_.start([this] { run(); });
}

ftp_site::~ftp_site()
{
  server_.stop();
}

std::string ftp_site::url(const std::string& path) const
{
  return "ftp://127.0.0.1:" + std::to_string(server_.port()) + path;
}

std::vector<std::string> ftp_site::commands()
{
  std::lock_guard<std::mutex> hold(mutex_);
  return commands_;
}

void ftp_site::run()
{
  while (readable(server_.listen_fd(), server_.stop_fd())) {
    int ctl = accept4(server_.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (ctl < 0)
      continue;
    serve(ctl);
    close(ctl);
  }
}

void ftp_site::serve(int ctl)
{
  send_all(ctl, "220 ready\r\n");
  std::string pending;
  int data_listen = -1;
  bool logged_in = false;
  auto data_send = [&](const std::string& bytes) {
    if (data_listen < 0) {
      send_all(ctl, "425 no data connection\r\n");
      return;
    }
    send_all(ctl, "150 opening\r\n");
    if (readable(data_listen, server_.stop_fd())) {
      int data = accept4(data_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (data >= 0) {
        send_all(data, bytes);
        close(data);
      }
    }
    close(data_listen);
    data_listen = -1;
    send_all(ctl, "226 done\r\n");
  };
  for (;;) {
    std::size_t nl = pending.find("\r\n");
    if (nl == std::string::npos) {
      char buf[1024];
      if (!readable(ctl, server_.stop_fd()))
        break;
      ssize_t n = recv(ctl, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 2);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      commands_.push_back(line);
    }
    const std::size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    const std::string name = !arg.empty() && arg[0] == '/' ? arg.substr(1) : arg;
    auto file = files_.find(name);
    if (verb == "USER") {
      send_all(ctl, "331 password\r\n");
    } else if (verb == "PASS") {
      logged_in = arg == password_;
      send_all(ctl, logged_in ? "230 in\r\n" : "530 refused\r\n");
    } else if (!logged_in) {
      send_all(ctl, "530 log in first\r\n");
    } else if (verb == "SYST") {
      send_all(ctl, "215 UNIX Type: L8\r\n");
    } else if (verb == "PWD") {
      send_all(ctl, "257 \"/\"\r\n");
    } else if (verb == "TYPE" || verb == "CWD") {
      send_all(ctl, "200 ok\r\n");
    } else if (verb == "SIZE") {
      send_all(ctl, file != files_.end() ? "213 " + std::to_string(file->second.size()) + "\r\n"
                                         : "550 no such file\r\n");
    } else if (verb == "PASV") {
      if (data_listen >= 0)
        close(data_listen);
      int p = 0;
      data_listen = listen_on_loopback(p);
      send_all(ctl, "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
                        std::to_string(p % 256) + ")\r\n");
    } else if (verb == "RETR") {
      if (file == files_.end())
        send_all(ctl, "550 no such file\r\n");
      else
        data_send(file->second);
    } else if (verb == "QUIT") {
      send_all(ctl, "221 bye\r\n");
      break;
    } else {
      send_all(ctl, "502 not here\r\n");
    }
  }
  if (data_listen >= 0)
    close(data_listen);
}

}  // namespace drav::test

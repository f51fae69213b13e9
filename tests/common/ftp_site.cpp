/*
 * Plays the server side of FTP sessions on a background thread, taking one control connection at a
 * time and answering each command line from a fixed table of files. run() accepts a connection and
 * marks the server busy; serve() reads the commands, opens or dials data connections and applies
 * the chosen fault, which it copies when the session starts. The mutex guards the command log, the
 * fault settings and the busy flag, which are shared with the test's thread; the files and the
 * password stay unchanged after construction and are read without it.
 */
#include "common/ftp_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace drav::test {

ftp_site::ftp_site(std::map<std::string, std::string> files, std::string password)
    : files_(std::move(files)), password_(std::move(password))
{
  // Started in the body, once every member exists, because run() uses them from the other thread.
  server_.start([this] { run(); });
}

ftp_site::~ftp_site()
{
  // Stopped here while the members are still alive, since run() works on them.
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

void ftp_site::set_fault(fault f, bool once)
{
  std::lock_guard<std::mutex> hold(mutex_);
  fault_ = f;
  once_ = once;
}

bool ftp_site::wait_idle()
{
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate is also checked before waiting, so an idle server returns at once; a session
  // still busy at the timeout gives false.
  return idle_.wait_for(hold, std::chrono::seconds(5), [this] { return !serving_; });
}

void ftp_site::run()
{
  while (readable(server_.listen_fd(), server_.stop_fd())) {
    int ctl = accept4(server_.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (ctl < 0)
      continue;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      serving_ = true;
    }
    serve(ctl);
    // The control socket is closed before the flag drops, so a caller that wait_idle() tells of an
    // idle server finds the connection closed.
    close(ctl);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      serving_ = false;
    }
    idle_.notify_all();
  }
}

namespace {

// A port of 127.0.0.1 that refuses connections: bound a moment, then freed.
int dead_port()
{
  int port = 0;
  int fd = listen_on_loopback(port, false);
  if (fd >= 0)
    close(fd);
  return port;
}

// A connection to 127.0.0.1:PORT, or -1.
int connect_loopback(int port)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The port of an EPRT argument «|1|127.0.0.1|PORT|», or 0.
int eprt_port(const std::string& arg)
{
  const std::string prefix = "|1|127.0.0.1|";
  if (arg.compare(0, prefix.size(), prefix) != 0)
    return 0;
  return std::atoi(arg.c_str() + prefix.size());
}

}  // namespace

void ftp_site::serve(int ctl)
{
  fault f;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    f = fault_;
  }
  send_all(ctl, "220 ready\r\n");
  std::string pending;
  int data_listen = -1;
  int active_port = 0;     // where EPRT asked the data to go
  std::size_t offset = 0;  // from REST, for the next RETR
  bool logged_in = false;
  // False when the session ends with the transfer.
  auto data_send = [&](const std::string& bytes) {
    // Without a listener or an EPRT port the transfer is refused, but the session goes on. Both
    // are reset below, so each transfer needs its own.
    if (data_listen < 0 && active_port == 0) {
      send_all(ctl, "425 no data connection\r\n");
      return true;
    }
    send_all(ctl, "150 opening\r\n");
    int data = -1;
    if (active_port != 0)
      data = connect_loopback(active_port);
    else if (readable(data_listen, server_.stop_fd()))
      data = accept4(data_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (data_listen >= 0)
      close(data_listen);
    data_listen = -1;
    active_port = 0;
    const bool cut = f == fault::close_mid_file || f == fault::stall_mid_file;
    // A REST offset beyond the end is clamped, as substr would throw. With 10 bytes and REST 4, 6
    // remain, and a cutting fault sends the first 3.
    const std::string sent = bytes.substr(std::min(offset, bytes.size()));
    offset = 0;
    if (data >= 0)
      send_all(data, cut ? sent.substr(0, sent.size() / 2) : sent);
    // Kept apart because a once-only fault clears f just below, while this transfer must still end
    // in the faulty way. Clearing fault_ as well spares later sessions.
    const fault struck = f;
    if (cut) {
      std::lock_guard<std::mutex> hold(mutex_);
      if (once_) {
        fault_ = fault::none;
        f = fault::none;
      }
    }
    if (struck == fault::close_mid_file) {
      if (data >= 0)
        close(data);
      // Makes RETR leave the command loop, after which run() closes the control connection; the
      // client gets no 226.
      return false;
    }
    if (struck == fault::stall_mid_file && data >= 0) {
      // Silent until the client gives up on the data connection.
      char sink[256];
      while (readable(data, server_.stop_fd()) && recv(data, sink, sizeof sink, 0) > 0) {
      }
      close(data);
      send_all(ctl, "426 transfer aborted\r\n");
      return true;
    }
    if (data >= 0)
      close(data);
    send_all(ctl, "226 done\r\n");
    return true;
  };
  auto open_passive = [&]() {
    // A repeated EPSV or PASV replaces the earlier listener, whose descriptor would otherwise
    // leak.
    if (data_listen >= 0)
      close(data_listen);
    data_listen = -1;
    int p = 0;
    // No listener is kept in this case, so a RETR sent anyway gets 425.
    if (f == fault::dead_data_port)
      p = dead_port();
    else
      data_listen = listen_on_loopback(p);
    return p;
  };
  // Settled once for the session: a once-only strike changes f for the cutting faults alone, and
  // those do not matter here.
  const bool no_passive = f == fault::refuse_passive || f == fault::refuse_all_data;
  for (;;) {
    // TCP may split a line or join several, so bytes gather in pending and one complete line is
    // taken per round.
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
      // Logged before the reply goes out, so a client that has its answer finds the command in the
      // list.
      std::lock_guard<std::mutex> hold(mutex_);
      commands_.push_back(line);
    }
    const std::size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    const std::string name = !arg.empty() && arg[0] == '/' ? arg.substr(1) : arg;
    auto file = files_.find(name);
    if (verb == "USER") {
      send_all(ctl, f == fault::refuse_login ? "530 not you\r\n" : "331 password\r\n");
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
    } else if ((verb == "EPSV" || verb == "PASV") && no_passive) {
      send_all(ctl, "502 not here\r\n");
    } else if (verb == "EPSV") {
      const int p = open_passive();
      send_all(ctl, "229 Entering Extended Passive Mode (|||" + std::to_string(p) + "|)\r\n");
    } else if (verb == "PASV") {
      const int p = open_passive();
      // The port travels as two bytes: 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
      send_all(ctl, "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
                        std::to_string(p % 256) + ")\r\n");
    } else if (verb == "EPRT" && f == fault::refuse_passive && eprt_port(arg) != 0) {
      // Only remembered here; the connection is made when RETR runs.
      active_port = eprt_port(arg);
      send_all(ctl, "200 ok\r\n");
    } else if (verb == "REST") {
      offset = static_cast<std::size_t>(std::strtoull(arg.c_str(), nullptr, 10));
      send_all(ctl, "350 restarting\r\n");
    } else if (verb == "RETR") {
      if (file == files_.end())
        send_all(ctl, "550 no such file\r\n");
      else if (!data_send(file->second))
        break;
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

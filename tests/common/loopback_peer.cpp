/*
 * Plays a fixed list of sends, pauses and reads against each client that connects, so a test can
 * choose how its server behaves. The constructor starts run() on the server thread; run() accepts
 * one client at a time and serve() walks the steps for it. Received bytes are shared with the test
 * under mutex_, the count and the end flag through atomics. Waits also poll the stop event, which
 * lets the destructor cut them short.
 */
#include "common/loopback_peer.h"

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

namespace drav::test {
namespace {

// Polls FD for EVENTS for at most SECONDS: 1 when ready, 0 on time-out,
// -1 when the peer is being stopped (or the poll failed).
int ready(int fd, short events, int stop_fd, double seconds)
{
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  int ms = static_cast<int>(seconds * 1000);
  int r;
  do
    r = poll(p, 2, ms);
  while (r < 0 && errno == EINTR);
  // The stop event wins even when FD is ready too.
  if (r < 0 || (p[1].revents & POLLIN))
    return -1;
  return r > 0 ? 1 : 0;
}

}  // namespace

loopback_peer::loopback_peer(std::vector<peer_step> steps, int connections)
    : steps_(std::move(steps)), connections_(connections)
{
  server_.start([this] { run(); });
}

loopback_peer::~loopback_peer()
{
  server_.stop();
}

void loopback_peer::join()
{
  // 1000 naps of 10 ms make the 10 s limit; a time-out returns just as a finished script does.
  for (int i = 0; i < 1000 && !done_.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string loopback_peer::received()
{
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool loopback_peer::wait_stop(double seconds)
{
  pollfd p{server_.stop_fd(), POLLIN, 0};
  int r;
  do
    r = poll(&p, 1, static_cast<int>(seconds * 1000));
  while (r < 0 && errno == EINTR);
  return r > 0;
}

void loopback_peer::run()
{
  for (int c = 0; c < connections_; ++c) {
    // Each client gets 10 s to connect. A time-out or a stop gives up the remaining ones, but
    // done_ is still set below, so join() returns.
    if (ready(server_.listen_fd(), POLLIN, server_.stop_fd(), 10) <= 0)
      break;
    int fd = accept(server_.listen_fd(), nullptr, nullptr);
    if (fd < 0)
      break;
    ++accepted_;
    serve(fd);
  }
  done_ = true;
}

void loopback_peer::serve(int fd)
{
  auto take = [&](const char* data, ssize_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(data, static_cast<std::size_t>(n));
  };
  bool open = true;
  for (const peer_step& s : steps_) {
    if (!open)
      break;
    switch (s.kind) {
      case peer_step::SEND: {
        // With 10 bytes and a piece of 4 the writes are 4, 4 and 2 bytes. Empty data makes the
        // piece 0, but then the loop does not run.
        std::size_t piece = s.piece > 0 ? static_cast<std::size_t>(s.piece) : s.data.size();
        for (std::size_t at = 0; at < s.data.size(); at += piece) {
          std::size_t n = std::min(piece, s.data.size() - at);
          if (send(fd, s.data.data() + at, n, MSG_NOSIGNAL) < 0)
            break;
          if (s.seconds > 0 && wait_stop(s.seconds))
            break;
        }
        break;
      }
      case peer_step::PAUSE:
        if (wait_stop(s.seconds))
          open = false;
        break;
      case peer_step::RECV_EOF:
      case peer_step::RECV_SOME: {
        // RECV_EOF asks for more than can arrive, so it ends by the close, an error, the deadline
        // or a stop.
        std::size_t want = s.kind == peer_step::RECV_SOME ? s.data.size() : SIZE_MAX;
        std::size_t got = 0;
        char buf[4096];
        auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(static_cast<int>((s.seconds ? s.seconds : 5) * 1000));
        while (got < want && std::chrono::steady_clock::now() < deadline) {
          // Polls of 0.1 s bring the loop back to its deadline check while the client is silent.
          int r = ready(fd, POLLIN, server_.stop_fd(), 0.1);
          if (r < 0)
            break;
          if (r == 0)
            continue;
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0)
            break;
          take(buf, n);
          got += static_cast<std::size_t>(n);
        }
        break;
      }
      case peer_step::CLOSE:
        open = false;
        break;
    }
  }
  close(fd);
}

refusing_port::refusing_port(int port) : port_(port)
{
  fd_ = listen_on_loopback(port_, false);
  if (fd_ < 0)
    port_ = 0;
}

refusing_port::~refusing_port()
{
  close(fd_);
}

}  // namespace drav::test

// A scripted TCP peer on 127.0.0.1 for unit tests: it listens on a free
// port, accepts connections one after another and runs the same list of
// steps on each, recording every byte it receives. It runs in a thread that
// blocks all signals, so time-limit alarms always reach the test thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/server_thread.h"

namespace drav::test {

struct peer_step {
  enum kind_t {
    SEND,       // DATA, in PIECE-byte writes (0: one write) PAUSE seconds apart
    PAUSE,      // wait SECONDS (cut short when the peer is stopped)
    RECV_EOF,   // read until the client closes (at most SECONDS, default 5)
    RECV_SOME,  // read at least DATA.size() bytes (at most SECONDS, default 5)
    CLOSE,      // close this connection now
  };
  kind_t kind = PAUSE;
  std::string data;
  int piece = 0;
  double seconds = 0;
};

inline peer_step send_step(std::string data, int piece = 0, double gap = 0)
{
  return {peer_step::SEND, std::move(data), piece, gap};
}
inline peer_step pause_step(double seconds)
{
  return {peer_step::PAUSE, {}, 0, seconds};
}
inline peer_step recv_eof_step()
{
  return {peer_step::RECV_EOF, {}, 0, 5};
}
inline peer_step close_step()
{
  return {peer_step::CLOSE, {}, 0, 0};
}

class loopback_peer {
public:
  // Serves CONNECTIONS connections (each with STEPS), then stops listening.
  explicit loopback_peer(std::vector<peer_step> steps, int connections = 1);
  ~loopback_peer();
  loopback_peer(const loopback_peer&) = delete;
  loopback_peer& operator=(const loopback_peer&) = delete;

  int port() const { return server_.port(); }
  // Waits (at most 10 s) until every connection's script has run.
  void join();
  // Everything received so far, over all connections.
  std::string received();
  int accepted() const { return accepted_.load(); }

private:
  void run();
  void serve(int fd);
  bool wait_stop(double seconds);

  std::vector<peer_step> steps_;
  int connections_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::string received_;
  server_thread server_;  // its stop event also cuts pauses and accepts short
};

// A port on 127.0.0.1 that refuses connections: bound but never listening,
// held for the object's lifetime so nobody else takes it. PORT 0 picks a
// free one; a given PORT (one a finished peer used) is taken over, so that
// no other test can start listening there; port() is 0 if that failed.
class refusing_port {
public:
  explicit refusing_port(int port = 0);
  ~refusing_port();
  refusing_port(const refusing_port&) = delete;
  refusing_port& operator=(const refusing_port&) = delete;
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace drav::test

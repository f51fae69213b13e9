// What every in-process test server shares: a socket on a free port of
// 127.0.0.1, an event its loop polls to learn that the test is over, and
// the thread the loop runs in. The servers differ only in their loops.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace drav::test {

// A socket bound to 127.0.0.1 (PORT 0 asks for a free port, which is stored
// back), listening when DO_LISTEN; -1 on failure.
int listen_on_loopback(int& port, bool do_listen = true);

// Waits at most 5 s for FD to be readable: false on time-out or when
// STOP_FD (a server's stop event) fires first.
bool readable(int fd, int stop_fd);

// Writes all of DATA to FD, giving up when the peer has gone.
void send_all(int fd, const std::string& data);

class server_thread {
public:
  // Opens the listening socket and the stop event; start() runs the loop.
  server_thread();
  ~server_thread();
  server_thread(const server_thread&) = delete;
  server_thread& operator=(const server_thread&) = delete;

  // Runs LOOP on the server's thread with every signal blocked, so that
  // time-limit signals always reach the test's own thread.
  void start(std::function<void()> loop);

  // Tells the loop to end (stop_fd() turns readable), waits for it and
  // closes both descriptors. The owner calls it in its destructor, before
  // the state the loop touches goes away.
  void stop();

  int listen_fd() const { return listen_fd_; }
  int stop_fd() const { return stop_fd_; }
  int port() const { return port_; }

private:
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace drav::test

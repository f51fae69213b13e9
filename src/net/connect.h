// TCP connections, listening and accepting sockets, and every read, write and
// peek of the program, each bounded by a time-out. All socket I/O goes
// through here so that a layer (an encrypting one, a fault injector in tests)
// can be slid under a descriptor without changing the protocol code.
//
// Time-out arguments: -1 means the `readtimeout` setting, 0 means do not
// wait at all, a positive value is the limit in seconds. Failures return a
// negative value with errno kept; a time-out is always ETIMEDOUT.
#pragma once

#include "net/net-state.h"

namespace drav {

enum wait_kind : int {
  WAIT_READABLE = 1,
  WAIT_WRITABLE = 2,
};

enum socket_side : int {
  SIDE_LOCAL = 0,
  SIDE_PEER = 1,
};

// connect_to_host_name's result when the name could not be resolved.
inline constexpr int CONNECT_NO_HOST = -100;

// Operations that replace the plain-socket behaviour for one descriptor;
// a null member keeps the plain behaviour for that operation. CONTEXT is the
// value given to sock_attach_transport.
struct transport_hooks {
  int (*on_read)(int fd, char* buf, int size, void* context) = nullptr;
  int (*on_write)(int fd, const char* buf, int size, void* context) = nullptr;
  // Positive when ready, 0 on time-out, negative on error.
  int (*on_wait)(int fd, double timeout, int kinds, void* context) = nullptr;
  int (*on_peek)(int fd, char* buf, int size, void* context) = nullptr;
  const char* (*on_errstr)(int fd, void* context) = nullptr;
  // Closes FD itself.
  void (*on_close)(int fd, void* context) = nullptr;
};

// Resolves HOST through NET's cache and connects to one of its addresses,
// skipping those found faulty earlier. The addresses are raced as Happy
// Eyeballs does: the families alternate (the preferred one, else the
// system's first, leads), each attempt gets a head start of a quarter of a
// second before the next begins, the first to connect wins and the others
// are closed; an attempt that fails lets the next begin at once. `inet4only`
// and `inet6only` keep one family, `preferfamily` picks the leading one.
// When every address of a list that once worked fails, the name is looked up
// afresh once. Returns the descriptor, -1 with errno of the last attempt, or
// CONNECT_NO_HOST (no address, or none of the families allowed).
[[nodiscard]] int connect_to_host_name(net_state& net, const char* host, int port);

// One attempt, bounded by `connecttimeout` (poll on a non-blocking connect,
// no signals). LABEL (the host name) turns on the "Connecting to" progress
// lines; null keeps the log quiet. Descriptor or -1 with errno.
[[nodiscard]] int connect_to_address(net_state& net, const net_addr& addr, int port,
                                     const char* label);

// The head start of one attempt before the next begins.
inline constexpr double CONNECT_ATTEMPT_DELAY = 0.25;

// A listening socket on ADDR:PORT (backlog 1); a PORT of 0 asks the system
// for one and stores it back. -1 on failure.
[[nodiscard]] int bind_listener(const net_addr& addr, int& port);

// The data-connection helpers of a control connection, family-agnostic:
// a listener on CONTROL_FD's local address (its family, a port the system
// picks, stored in PORT and the address in ADDR), and a connection to
// CONTROL_FD's peer at PORT (what an extended passive answer names).
// Descriptor or -1 with errno.
[[nodiscard]] int listen_beside(int control_fd, net_addr& addr, int& port);
[[nodiscard]] int connect_to_peer_port(net_state& net, int control_fd, int port);

// Accepts one peer, waiting at most `connecttimeout` when it is set.
// Connected descriptor or -1 (ETIMEDOUT when the wait expired).
[[nodiscard]] int accept_peer(int listen_fd);

// The local or peer address of FD; false on failure.
bool socket_side_address(int fd, net_addr& addr, int side);

// Whether a later try might connect after ERROR_NUMBER (`retryconnrefused`
// makes refused and unreachable retryable).
bool connect_error_retryable(int error_number);

// True while the peer has neither sent data nor closed: a kept connection
// that is readable before a request was sent is not reusable.
bool socket_still_open(int fd);

// The raw wait on FD's descriptor, below any transport layer: positive when
// ready, 0 (errno ETIMEDOUT) after TIMEOUT seconds, negative on error. A
// negative TIMEOUT waits without limit; 0 only looks. poll rather than
// select: the same readiness, without a ceiling on the descriptor number.
int poll_wait(int fd, double timeout, int kinds);

// Waits until FD is ready for KINDS (WAIT_READABLE, WAIT_WRITABLE). True when
// ready; false with errno ETIMEDOUT on time-out, or the error of the wait.
bool sock_wait(int fd, int kinds, double timeout);

// Bytes read (at most SIZE, one read), 0 at end of stream, -1 on error or
// time-out.
int sock_read(int fd, char* buf, int size, double timeout);
// As sock_read, but the bytes stay in the socket.
int sock_peek(int fd, char* buf, int size, double timeout);
// Writes all of BUF: negative on error or time-out, otherwise non-negative
// (0 for an empty buffer).
int sock_write(int fd, const char* buf, int size, double timeout);

// Text for the last error on FD: the layer's own text, else strerror(errno).
const char* sock_errstr(int fd);

// Closes FD (negative ignored) and forgets its layer, if any.
void sock_close(int fd);

// Owns a descriptor and closes it with sock_close at the end of its life.
struct socket_guard {
  int fd = -1;
  socket_guard() = default;
  explicit socket_guard(int descriptor) : fd(descriptor) {}
  socket_guard(const socket_guard&) = delete;
  socket_guard& operator=(const socket_guard&) = delete;
  ~socket_guard() { sock_close(fd); }
  // Gives up ownership and returns the descriptor.
  int release()
  {
    int d = fd;
    fd = -1;
    return d;
  }
};

// Slides a layer under FD (non-negative). HOOKS must outlive the descriptor.
void sock_attach_transport(int fd, const transport_hooks* hooks, void* context);
// The context registered for FD, or null.
void* sock_transport_context(int fd);

}  // namespace drav

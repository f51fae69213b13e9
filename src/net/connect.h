// Opening TCP connections to names and addresses of both families, and
// listening and accepting sockets; the I/O on them is in net/connection.h.
#pragma once

#include "net/connection.h"
#include "net/net-state.h"

namespace drav {

enum socket_side : int {
  SIDE_LOCAL = 0,
  SIDE_PEER = 1,
};

// connect_to_host_name's result when the name could not be resolved.
inline constexpr int CONNECT_NO_HOST = -100;

// Resolves HOST through NET's cache and connects to one of its addresses,
// skipping those found faulty earlier. The addresses are raced as Happy
// Eyeballs does: the families alternate (the preferred one, else the
// system's first, leads), each attempt gets a head start of a quarter of a
// second before the next begins, the first to connect wins and the others
// are closed (and, like failed ones, skipped by later connections while
// others remain); an attempt that fails lets the next begin at once. `inet4only`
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

// Accepts one peer, waiting at most TIMEOUT seconds (the `connecttimeout`
// setting; 0: no limit). Connected descriptor or -1 (ETIMEDOUT when the wait
// expired).
[[nodiscard]] int accept_peer(int listen_fd, double timeout);

// The local or peer address of FD; false on failure.
bool socket_side_address(int fd, net_addr& addr, int side);

// Whether a later try might connect after ERROR_NUMBER (REFUSED_RETRYABLE,
// the `retryconnrefused` setting, makes refused and unreachable retryable).
bool connect_error_retryable(int error_number, bool refused_retryable);

}  // namespace drav

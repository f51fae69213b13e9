// A connection: the descriptor, the layer slid under it (encryption, or a
// fault injector in tests) and the peer it talks to, closed at the end of its
// life. Every read, write and peek of the program goes through the functions
// below, each bounded by a time-out, so that a layer changes nothing in the
// protocol code.
//
// Time-out arguments (callers pass the `readtimeout` setting where it
// applies): 0 means do not wait at all, a positive value is the limit in
// seconds. Failures return a
// negative value with errno kept; a time-out is always ETIMEDOUT.
#pragma once

#include <memory>
#include <string>

namespace drav {

enum wait_kind : int {
  WAIT_READABLE = 1,
  WAIT_WRITABLE = 2,
};

// The raw wait on FD's descriptor, below any layer: positive when ready, 0
// (errno ETIMEDOUT) after TIMEOUT seconds, negative on error. A negative
// TIMEOUT waits without limit; 0 only looks. poll rather than select: the
// same readiness, without a ceiling on the descriptor number.
int poll_wait(int fd, double timeout, int kinds);

// A layer under a descriptor. Each operation defaults to the plain socket's
// behaviour, so a layer replaces only what it changes.
class transport {
public:
  transport() = default;
  transport(const transport&) = delete;
  transport& operator=(const transport&) = delete;
  // Ends the layer; the connection closes the descriptor after it.
  virtual ~transport() = default;

  // Bytes read (at most SIZE), 0 at end of stream, -1 with errno.
  virtual int read(int fd, char* buf, int size);
  // Bytes taken (at least one), or -1 with errno.
  virtual int write(int fd, const char* buf, int size);
  // Positive when ready, 0 on time-out, negative on error.
  virtual int wait(int fd, double timeout, int kinds);
  virtual int peek(int fd, char* buf, int size);
  // The layer's text for its last failure, or null to use strerror(errno).
  virtual const char* error_text() { return nullptr; }
};

// Whom a connection talks to, for deciding whether it can be reused.
struct peer_info {
  std::string scheme;  // "http", "https", "ftp"
  std::string host;    // the name it was opened for (a proxy's when through one)
  int port = 0;
  // The name the peer's certificate was checked against; empty on a
  // connection without TLS.
  std::string verified_name;
};

// Something that ends when its connection closes: the connection's place in
// the count of open connections to its host (see connection_cache::admit).
class connection_tie {
public:
  connection_tie() = default;
  connection_tie(const connection_tie&) = delete;
  connection_tie& operator=(const connection_tie&) = delete;
  virtual ~connection_tie() = default;
};

class connection {
public:
  connection() = default;
  // Takes ownership of FD (negative: no connection).
  explicit connection(int fd) : fd_(fd) {}
  connection(connection&& other) noexcept;
  connection& operator=(connection&& other) noexcept;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Ends the layer, then closes the descriptor; nothing when not open.
  void close();
  // Slides LAYER under the descriptor; it ends with the connection.
  void attach(std::unique_ptr<transport> layer) { layer_ = std::move(layer); }
  transport* layer() const { return layer_.get(); }
  // Ties T to the connection: it ends right after the descriptor closes.
  void tie(std::unique_ptr<connection_tie> t) { tie_ = std::move(t); }

  peer_info& peer() { return peer_; }
  const peer_info& peer() const { return peer_; }

private:
  int fd_ = -1;
  std::unique_ptr<transport> layer_;
  peer_info peer_;
  std::unique_ptr<connection_tie> tie_;
};

// What the I/O functions act on: a connection with its layer, or a plain
// descriptor that has none (test socket pairs).
class socket_ref {
public:
  socket_ref(int fd) : fd_(fd) {}  // NOLINT(google-explicit-constructor)
  socket_ref(const connection& c) : fd_(c.fd()), layer_(c.layer()) {}  // NOLINT
  int fd() const { return fd_; }
  transport* layer() const { return layer_; }

private:
  int fd_;
  transport* layer_ = nullptr;
};

// Waits until the socket is ready for KINDS (WAIT_READABLE, WAIT_WRITABLE).
// True when ready; false with errno ETIMEDOUT on time-out, or the error of
// the wait.
bool sock_wait(socket_ref s, int kinds, double timeout);

// Bytes read (at most SIZE, one read), 0 at end of stream, -1 on error or
// time-out.
int sock_read(socket_ref s, char* buf, int size, double timeout);
// As sock_read, but the bytes stay in the socket.
int sock_peek(socket_ref s, char* buf, int size, double timeout);
// Writes all of BUF: negative on error or time-out, otherwise non-negative
// (0 for an empty buffer).
int sock_write(socket_ref s, const char* buf, int size, double timeout);

// Text for the last error on the socket: the layer's own text, else
// strerror(errno).
const char* sock_errstr(socket_ref s);

// True while the peer has neither sent data nor closed: a kept connection
// that is readable before a request was sent is not reusable.
bool socket_still_open(socket_ref s);

// Closes a plain descriptor (negative ignored).
void sock_close(int fd);

// Owns a plain descriptor (a listening socket, say) and closes it at the
// end of its life.
struct socket_guard {
  int fd = -1;
  socket_guard() = default;
  explicit socket_guard(int descriptor) : fd(descriptor) {}
  socket_guard(socket_guard&& other) noexcept : fd(other.release()) {}
  socket_guard& operator=(socket_guard&& other) noexcept
  {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  socket_guard(const socket_guard&) = delete;
  socket_guard& operator=(const socket_guard&) = delete;
  ~socket_guard() { sock_close(fd); }
  bool is_open() const { return fd >= 0; }
  // Closes the descriptor held and takes DESCRIPTOR (negative: none).
  void reset(int descriptor = -1)
  {
    sock_close(fd);
    fd = descriptor;
  }
  // Gives up ownership and returns the descriptor.
  int release()
  {
    int d = fd;
    fd = -1;
    return d;
  }
};

}  // namespace drav

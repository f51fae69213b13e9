// Shared by the fuzz targets: a property failure that libFuzzer reports as a
// crash, ways to hand fuzz input to code that reads a file or a socket, and
// inputs stretched past the length a run allows.
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input)
{
  std::fprintf(stderr, "property failed: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(input.size() > 2000 ? 2000 : input.size()), input.data());
  std::abort();
}

// An anonymous in-memory file holding DATA, opened again by its /proc name,
// so the parsers under test open, map and read it as a real file and nothing
// lands on disk.
class memory_file {
public:
  explicit memory_file(std::string_view data)
  {
    fd_ = memfd_create("fuzz-input", 0);
    if (fd_ < 0)
      std::abort();
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd_, data.data() + done, data.size() - done);
      if (n <= 0)
        std::abort();
      done += static_cast<std::size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~memory_file() { close(fd_); }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  const char* path() const { return path_.c_str(); }

private:
  int fd_ = -1;
  std::string path_;
};

// Bounds on long items lie past the input length of a run: "!A\0B\0C"
// stands for A, then B repeated until it exceeds MIN bytes, then C. Any other
// input stands for nothing (an empty optional).
inline std::optional<std::string> stretched(std::string_view input, std::size_t min)
{
  if (input.empty() || input[0] != '!')
    return std::nullopt;
  input.remove_prefix(1);
  const std::size_t a = input.find('\0');
  const std::size_t b = a == std::string_view::npos ? a : input.find('\0', a + 1);
  if (b == std::string_view::npos || b == a + 1)
    return std::nullopt;
  const std::string_view unit = input.substr(a + 1, b - a - 1);
  std::string out(input.substr(0, a));
  for (std::size_t n = 0; n <= min; n += unit.size())
    out += unit;
  out += input.substr(b + 1);
  return out;
}

// A connected socket pair whose reading end already holds DATA followed by
// the peer's end of output, so a reader sees exactly what a server that sent
// DATA and closed would have sent. DATA must fit the socket buffer, which the
// -max_len of the runs keeps it well inside.
class socket_feed {
public:
  explicit socket_feed(std::string_view data)
  {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
      std::abort();
    read_fd_ = fds[0];
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0)
        std::abort();
      done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  }
  ~socket_feed() { close(read_fd_); }
  socket_feed(const socket_feed&) = delete;
  socket_feed& operator=(const socket_feed&) = delete;
  int fd() const { return read_fd_; }

private:
  int read_fd_ = -1;
};

}  // namespace fuzz

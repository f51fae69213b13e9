// Body transfer benchmarks over loopback TCP, run by hand:
//   drav_bench throughput [MIB] [RUNS] [FILE]
//       read_body into FILE against a plain read/write copy loop of the same
//       buffer size on the same data; prints the best run of each and the ratio.
//   drav_bench limitrate BYTES_PER_SECOND SECONDS
//       read_body with `limitrate` from a sender that is always ahead;
//       prints the achieved rate and its deviation from the target.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/init.h"
#include "net/connect.h"
#include "net/transfer.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Forks a sender that accepts one connection and writes BYTES as fast as the
// receiver takes them; returns the connected receiving socket.
int start_sender(std::int64_t bytes, pid_t& child)
{
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 from the zeroed struct lets the kernel choose a free port; getsockname writes that
  // choice back into sa, where the connect below picks it up.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) < 0 ||
      listen(listener, 1) < 0) {
    std::perror("listen");
    std::exit(1);
  }
  // The socket is already listening before the fork, so the parent's connect is queued by the
  // kernel even if the child has not reached accept yet. No retry or handshake between the two is
  // needed.
  child = fork();
  if (child == 0) {
    int fd = accept(listener, nullptr, nullptr);
    std::vector<char> block(1 << 16, 'x');
    // A write may take less than asked, so the count goes down by what was really written. For
    // 100000 bytes the first request is 65536; if it is taken whole, the next is 34464.
    for (std::int64_t left = bytes; left > 0;) {
      std::size_t n = left < static_cast<std::int64_t>(block.size())
                          ? static_cast<std::size_t>(left)
                          : block.size();
      ssize_t w = write(fd, block.data(), n);
      // The child inherits the ignored SIGPIPE from main, so a receiver that closes early shows up
      // here as a failed write and ends the child.
      if (w <= 0)
        _exit(1);
      left -= w;
    }
    close(fd);
    // _exit skips the stdio flush and exit handlers, which belong to the parent; exit could print
    // the parent's buffered output twice.
    _exit(0);
  }
  // The child holds its own copy of the listening socket, so closing this one does not disturb its
  // accept.
  close(listener);
  const drav::options set;
  drav::net_state net(set);
  int fd =
      drav::connect_to_address(net, drav::ipv4_addr(127, 0, 0, 1), ntohs(sa.sin_port), nullptr);
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void finish_sender(int fd, pid_t child)
{
  // Must come before waitpid: a sender still blocked in write after a short read is released only
  // by the close, and waiting first could hang forever.
  drav::sock_close(fd);
  int status = 0;
  waitpid(child, &status, 0);
}

double seconds_since(clock_type::time_point start)
{
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double run_read_body(const drav::options& set, std::int64_t bytes, const char* file)
{
  pid_t child = 0;
  int fd = start_sender(bytes, child);
  std::FILE* out = std::fopen(file, "wb");
  // Timed from after the fork and connect until before fclose, so setup and teardown stay out of
  // the result.
  auto start = clock_type::now();
  std::int64_t got = 0;
  drav::body_buffer buffer;
  int r = drav::read_body(set, buffer, fd, out, bytes, 0, &got, nullptr, nullptr,
                          drav::BODY_READ_LENGTH);
  double took = seconds_since(start);
  std::fclose(out);
  finish_sender(fd, child);
  if (r != 0 || got != bytes)
    std::fprintf(stderr, "read_body: result %d, %lld bytes\n", r, static_cast<long long>(got));
  return took;
}

double run_plain_copy(std::int64_t bytes, const char* file)
{
  pid_t child = 0;
  int fd = start_sender(bytes, child);
  // Truncated on each run, as "wb" does in run_read_body, so both loops fill the same path from
  // empty.
  int out = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static char buf[16384];
  auto start = clock_type::now();
  std::int64_t got = 0;
  while (got < bytes) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    // A short write counts as a failure here and ends the copy.
    if (write(out, buf, static_cast<std::size_t>(n)) != n)
      break;
    got += n;
  }
  double took = seconds_since(start);
  close(out);
  finish_sender(fd, child);
  return took;
}

int throughput(const drav::options& set, int argc, char** argv)
{
  std::int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  const char* file = argc > 4 ? argv[4] : "/tmp/drav-bench.out";
  std::int64_t bytes = mib << 20;
  // Seconds, far above a real run, so the first measurement replaces it.
  double best_body = 1e9;
  double best_plain = 1e9;
  // Interleaved, so that both loops see the same machine state.
  for (int i = 0; i < runs; ++i) {
    best_plain = std::min(best_plain, run_plain_copy(bytes, file));
    best_body = std::min(best_body, run_read_body(set, bytes, file));
  }
  unlink(file);
  double mb = static_cast<double>(bytes) / 1048576.0;
  std::printf("plain read/write: %.1f MiB/s\n", mb / best_plain);
  std::printf("read_body:        %.1f MiB/s\n", mb / best_body);
  // Throughput is the inverse of time, hence plain on top: 2.0 s plain against 2.5 s for read_body
  // gives 0.800, and below 1 means read_body is slower.
  std::printf("read_body / plain throughput: %.3f\n", best_plain / best_body);
  return 0;
}

// The options come by value, so the rate set here stays out of the caller's copy.
int limitrate(drav::options set, int argc, char** argv)
{
  std::int64_t rate = argc > 2 ? std::atoll(argv[2]) : 204800;
  double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  set.limitrate = rate;
  // Sized so that a kept limit takes the requested time: the defaults give 204800 * 10 = 2048000
  // bytes.
  auto bytes = static_cast<std::int64_t>(static_cast<double>(rate) * seconds);
  pid_t child = 0;
  int fd = start_sender(bytes, child);
  auto start = clock_type::now();
  std::int64_t got = 0;
  drav::body_buffer buffer;
  drav::read_body(set, buffer, fd, nullptr, bytes, 0, &got, nullptr, nullptr,
                  drav::BODY_READ_LENGTH);
  double took = seconds_since(start);
  finish_sender(fd, child);
  // Uses the bytes received, not those requested. 2048000 bytes in 10.1 s is 202772.3 B/s, printed
  // as -0.99 %.
  double achieved = static_cast<double>(got) / took;
  std::printf("limitrate %lld B/s: %lld bytes in %.3f s = %.1f B/s (%+.2f %%)\n",
              static_cast<long long>(rate), static_cast<long long>(got), took, achieved,
              (achieved / static_cast<double>(rate) - 1) * 100);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  // Set before any fork so that the senders inherit it.
  std::signal(SIGPIPE, SIG_IGN);
  drav::load_defaults();
  drav::opt.verbose = 0;  // the log's
  drav::options set;
  set.verbose = 0;
  set.readtimeout = 30;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput")
    return throughput(set, argc, argv);
  if (mode == "limitrate")
    return limitrate(set, argc, argv);
  std::fprintf(stderr, "usage: drav_bench throughput [MIB] [RUNS] [FILE]\n"
                       "       drav_bench limitrate BYTES_PER_SECOND SECONDS\n");
  return 2;
}

#include "net/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/init.h"
#include "support/loopback_peer.h"

namespace drav {
namespace {

using test::loopback_peer;

net_addr loopback(int last = 1)
{
  net_addr a;
  a.octets[0] = 127;
  a.octets[3] = static_cast<std::uint8_t>(last);
  return a;
}

// Answers two.test with 127.0.0.2 (where nothing listens) before 127.0.0.1,
// and one.test with 127.0.0.1; counts its calls.
int lookups = 0;
struct hostent* two_address_resolver(const char* name)
{
  ++lookups;
  static in_addr_t addrs[2];
  static char* list[3];
  static struct hostent h;
  std::string n = name;
  int count = n == "two.test" ? 2 : n == "one.test" ? 1 : 0;
  if (count == 0) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  addrs[0] = htonl(count == 2 ? 0x7f000002u : 0x7f000001u);
  addrs[1] = htonl(0x7f000001u);
  list[0] = reinterpret_cast<char*>(&addrs[0]);
  list[1] = count == 2 ? reinterpret_cast<char*>(&addrs[1]) : nullptr;
  list[2] = nullptr;
  h.h_name = const_cast<char*>(name);
  h.h_addrtype = AF_INET;
  h.h_length = 4;
  h.h_addr_list = list;
  return &h;
}

class ConnectTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = opt;
    opt.verbose = 0;
    opt.readtimeout = 5;
    opt.connecttimeout = 5;
    opt.dnscache = true;
    std::signal(SIGPIPE, SIG_IGN);
    host_cache_clear();
    set_host_resolver(two_address_resolver);
    lookups = 0;
  }
  void TearDown() override
  {
    set_host_resolver(nullptr);
    host_cache_clear();
    opt = saved_;
  }
  static std::string log_text()
  {
    std::string out = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return out;
  }

private:
  options saved_;
};

TEST_F(ConnectTest, RefusedConnectionReportsTheError)
{
  test::refusing_port refusing;
  errno = 0;
  EXPECT_EQ(connect_to_address(loopback(), refusing.port(), nullptr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(connect_to_host_name("127.0.0.1", refusing.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(connect_to_host_name("no.such.test", refusing.port()), CONNECT_NO_HOST);
}

TEST_F(ConnectTest, RetryableErrors)
{
  struct row {
    int error;
    bool by_default;
    bool with_retryconnrefused;
  };
  const row rows[] = {
      {ECONNREFUSED, false, true}, {EHOSTUNREACH, false, true}, {ENETUNREACH, false, true},
      {ETIMEDOUT, true, true},     {ECONNRESET, true, true},    {EAFNOSUPPORT, false, false},
      {EINVAL, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.error);
    opt.retryconnrefused = false;
    EXPECT_EQ(connect_error_retryable(r.error), r.by_default);
    opt.retryconnrefused = true;
    EXPECT_EQ(connect_error_retryable(r.error), r.with_retryconnrefused);
  }
}

TEST_F(ConnectTest, FaultyAddressIsSkippedByLaterConnections)
{
  loopback_peer peer({test::close_step()}, 2);
  opt.verbose = 1;
  ::testing::internal::CaptureStderr();
  int fd = connect_to_host_name("two.test", peer.port());
  std::string first = log_text();
  ASSERT_GE(fd, 0);
  sock_close(fd);
  fd = connect_to_host_name("two.test", peer.port());
  std::string second = log_text();
  ::testing::internal::GetCapturedStderr();
  ASSERT_GE(fd, 0);
  sock_close(fd);

  std::string p = std::to_string(peer.port());
  EXPECT_NE(first.find("Connecting to two.test|127.0.0.2|:" + p +
                       "... failed: Connection refused.\n"
                       "Connecting to two.test|127.0.0.1|:" +
                       p + "... connected.\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(second, "Connecting to two.test|127.0.0.1|:" + p + "... connected.\n");
  EXPECT_EQ(lookups, 1);
}

TEST_F(ConnectTest, AddressLabelIsShownOnce)
{
  loopback_peer peer({test::close_step()});
  opt.verbose = 1;
  ::testing::internal::CaptureStderr();
  int fd = connect_to_host_name("127.0.0.1", peer.port());
  std::string text = log_text();
  ::testing::internal::GetCapturedStderr();
  sock_close(fd);
  EXPECT_EQ(text, "Connecting to 127.0.0.1:" + std::to_string(peer.port()) + "... connected.\n");
}

TEST_F(ConnectTest, ListWhoseAddressesAllFailAfterWorkingIsLookedUpOnceMore)
{
  int port = 0;
  {
    loopback_peer peer({test::close_step()});
    port = peer.port();
    int fd = connect_to_host_name("one.test", port);
    ASSERT_GE(fd, 0);
    sock_close(fd);
  }
  EXPECT_EQ(lookups, 1);
  test::refusing_port gone(port);
  ASSERT_EQ(gone.port(), port);
  EXPECT_EQ(connect_to_host_name("one.test", port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(lookups, 2);
  // The fresh list never worked: no third lookup.
  EXPECT_EQ(connect_to_host_name("one.test", port), -1);
  EXPECT_EQ(lookups, 2);
}

TEST_F(ConnectTest, CachedNameIsResolvedOnceForManyConnections)
{
  set_host_resolver(nullptr);
  int real_lookups = 0;
  static int* counter = nullptr;
  counter = &real_lookups;
  set_host_resolver([](const char* name) {
    ++*counter;
    return gethostbyname(name);
  });
  loopback_peer peer({test::close_step()}, 3);
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to_host_name("localhost", peer.port());
    ASSERT_GE(fd, 0);
    sock_close(fd);
  }
  EXPECT_EQ(real_lookups, 1);
}

int receive_buffer(int fd)
{
  int size = 0;
  socklen_t len = sizeof size;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
  return size;
}

// The kernel rounds what it is given, so each case is compared with a
// socket that was given the expected size directly.
TEST_F(ConnectTest, LowRateLimitShrinksTheReceiveBuffer)
{
  struct row {
    std::int64_t limitrate;
    int expected;  // 0: left alone
  };
  const row rows[] = {{100, 512}, {512, 512}, {4000, 4000}, {8191, 8191}, {8192, 0}, {0, 0}};
  loopback_peer peer({test::close_step()}, 6);
  for (const row& r : rows) {
    SCOPED_TRACE(r.limitrate);
    opt.limitrate = r.limitrate;
    int fd = connect_to_address(loopback(), peer.port(), nullptr);
    ASSERT_GE(fd, 0);
    int control = socket(AF_INET, SOCK_STREAM, 0);
    if (r.expected) {
      setsockopt(control, SOL_SOCKET, SO_RCVBUF, &r.expected, sizeof r.expected);
      EXPECT_EQ(receive_buffer(fd), receive_buffer(control));
    } else {
      EXPECT_GT(receive_buffer(fd), 2 * 8191);
    }
    close(control);
    sock_close(fd);
  }
}

TEST_F(ConnectTest, ReadTimesOutOnSilentPeer)
{
  loopback_peer peer({test::pause_step(10)});
  int fd = connect_to_address(loopback(), peer.port(), nullptr);
  ASSERT_GE(fd, 0);
  char buf[16];
  errno = 0;
  EXPECT_EQ(sock_read(fd, buf, sizeof buf, 0.5), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  opt.readtimeout = 0.3;  // -1 stands for the setting
  errno = 0;
  EXPECT_EQ(sock_peek(fd, buf, sizeof buf, -1), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(socket_still_open(fd));
  sock_close(fd);
}

// Reads until COUNT bytes arrived or the stream ended.
std::string read_all(int fd, std::size_t count)
{
  std::string out;
  char buf[256];
  while (out.size() < count) {
    int n = sock_read(fd, buf, sizeof buf, 2);
    if (n <= 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST_F(ConnectTest, PeekLeavesBytesAndEndOfStreamIsSeen)
{
  loopback_peer peer({test::send_step("hello world"), test::close_step()});
  int fd = connect_to_address(loopback(), peer.port(), nullptr);
  ASSERT_GE(fd, 0);
  char buf[5];
  ASSERT_EQ(sock_peek(fd, buf, 5, 2), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(read_all(fd, 11), "hello world");
  EXPECT_EQ(sock_read(fd, buf, 5, 2), 0);
  EXPECT_FALSE(socket_still_open(fd));  // end of stream is readable
  sock_close(fd);
}

TEST_F(ConnectTest, WriteToClosedPeerFails)
{
  loopback_peer peer({test::close_step()});
  int fd = connect_to_address(loopback(), peer.port(), nullptr);
  ASSERT_GE(fd, 0);
  peer.join();
  EXPECT_EQ(sock_write(fd, "", 0, 1), 0);
  std::string block(65536, 'x');
  int result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i)
    result = sock_write(fd, block.data(), static_cast<int>(block.size()), 1);
  EXPECT_LT(result, 0);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  sock_close(fd);
}

TEST_F(ConnectTest, ListenerAcceptsAndReportsAddresses)
{
  int port = 0;
  int listener = bind_listener(loopback(), port);
  ASSERT_GE(listener, 0);
  EXPECT_GT(port, 0);
  int client = connect_to_address(loopback(), port, nullptr);
  ASSERT_GE(client, 0);
  int served = accept_peer(listener);
  ASSERT_GE(served, 0);

  net_addr local;
  net_addr remote;
  ASSERT_TRUE(socket_side_address(served, local, SIDE_LOCAL));
  ASSERT_TRUE(socket_side_address(served, remote, SIDE_PEER));
  EXPECT_STREQ(format_addr(local), "127.0.0.1");
  EXPECT_STREQ(format_addr(remote), "127.0.0.1");

  EXPECT_EQ(sock_write(client, "ping", 4, 1), 4);
  EXPECT_EQ(read_all(served, 4), "ping");
  sock_close(served);
  sock_close(client);

  // Nobody connects: the wait ends at `connecttimeout`.
  opt.connecttimeout = 0.3;
  errno = 0;
  EXPECT_EQ(accept_peer(listener), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  sock_close(listener);
}

TEST_F(ConnectTest, UnresolvableBindAddressIsReportedOnce)
{
  loopback_peer peer({test::close_step()}, 2);
  opt.bindaddress = "no.such.test";
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    int fd = connect_to_address(loopback(), peer.port(), nullptr);
    EXPECT_GE(fd, 0);
    sock_close(fd);
  }
  std::string text = log_text();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "drav: unable to resolve bind address `no.such.test'; disabling bind.\n");
}

// A layer that serves canned bytes and records what reaches it.
struct fake_layer {
  std::string to_read = "layered";
  std::string written;
  bool closed = false;
};

transport_hooks fake_hooks()
{
  transport_hooks h;
  h.on_read = [](int, char* buf, int size, void* ctx) {
    auto* l = static_cast<fake_layer*>(ctx);
    int n = std::min(size, static_cast<int>(l->to_read.size()));
    std::memcpy(buf, l->to_read.data(), static_cast<std::size_t>(n));
    l->to_read.erase(0, static_cast<std::size_t>(n));
    return n;
  };
  h.on_write = [](int, const char* buf, int size, void* ctx) {
    static_cast<fake_layer*>(ctx)->written.append(buf, static_cast<std::size_t>(size));
    return size;
  };
  h.on_errstr = [](int, void*) -> const char* { return "layer error"; };
  h.on_close = [](int fd, void* ctx) {
    static_cast<fake_layer*>(ctx)->closed = true;
    close(fd);
  };
  return h;
}

TEST_F(ConnectTest, TransportLayerTakesOverAndLeavesWithTheDescriptor)
{
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "plain", 5), 5);
  char buf[16];
  // A plain read first, so that the one-entry cache remembers "no layer".
  ASSERT_EQ(sock_read(pair[0], buf, 2, 1), 2);

  static const transport_hooks hooks = fake_hooks();
  fake_layer layer;
  sock_attach_transport(pair[0], &hooks, &layer);
  EXPECT_EQ(sock_transport_context(pair[0]), &layer);
  ASSERT_EQ(sock_read(pair[0], buf, sizeof buf, 1), 7);
  EXPECT_EQ(std::string(buf, 7), "layered");
  EXPECT_EQ(sock_write(pair[0], "abc", 3, 1), 3);
  EXPECT_EQ(layer.written, "abc");
  EXPECT_STREQ(sock_errstr(pair[0]), "layer error");

  // Other descriptors keep the plain path.
  ASSERT_EQ(sock_write(pair[1], "xy", 2, 1), 2);
  ASSERT_EQ(sock_read(pair[1], buf, 2, 0.2), -1);  // nothing came back: time-out
  sock_close(pair[0]);
  EXPECT_TRUE(layer.closed);
  EXPECT_EQ(sock_transport_context(pair[0]), nullptr);
  sock_close(pair[1]);
}

TEST_F(ConnectTest, WriteLargerThanTheSocketBufferArrivesWhole)
{
  // The first attempts fill the buffer without waiting; the rest must go
  // out after waits, in order, with nothing lost or repeated.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int small = 4096;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>('a' + i % 23);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      ssize_t n = read(pair[0], buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  int result = sock_write(pair[1], block.data(), static_cast<int>(block.size()), 5);
  sock_close(pair[1]);
  reader.join();
  EXPECT_GT(result, 0);
  EXPECT_TRUE(got == block) << got.size();
  sock_close(pair[0]);
}

TEST_F(ConnectTest, WritesGoOnAfterShortChunksAndStopAtTheTimeLimit)
{
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Nobody reads the other end: once the buffers are full the wait expires.
  std::string block(65536, 'x');
  int result = 0;
  errno = 0;
  for (int i = 0; i < 200 && result >= 0; ++i)
    result = sock_write(pair[1], block.data(), static_cast<int>(block.size()), 0.3);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  // A layer that takes three bytes at a time.
  static std::string taken;
  static transport_hooks trickle;
  trickle.on_write = [](int, const char* buf, int size, void*) {
    int n = std::min(size, 3);
    taken.append(buf, static_cast<std::size_t>(n));
    return n;
  };
  taken.clear();
  sock_attach_transport(pair[0], &trickle, nullptr);
  EXPECT_EQ(sock_write(pair[0], "0123456789", 10, 1), 1);  // the last chunk's size
  EXPECT_EQ(taken, "0123456789");
  sock_close(pair[0]);
  sock_close(pair[1]);
}

}  // namespace
}  // namespace drav

/*
 * Runs the connection code against real sockets on the loopback interface, with a canned resolver
 * in place of real name lookup. The fixture hands one settings object to one network state; tests
 * change the settings between calls and expect the next connect to follow them. Most evidence
 * comes from three places: the returned descriptor with errno, the exact text captured from
 * standard error, and a counter of lookups that tells cached names from fresh ones. Later tests
 * leave connection set-up behind and check timed reads and writes, listeners, and a transport
 * layer placed over a descriptor.
 */
#include "net/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/loopback_peer.h"
#include "driver/init.h"

namespace drav {
namespace {

using test::loopback_peer;

net_addr loopback(int last = 1)
{
  // The cast keeps only the low eight bits, so LAST has to lie within 0 to 255.
  return ipv4_addr(127, 0, 0, static_cast<std::uint8_t>(last));
}

net_addr loopback6()
{
  net_addr a;
  a.af = AF_INET6;
  // Octets are in network order, so the 1 in the last of sixteen gives ::1. The other octets are
  // not set here and have to start out as zero.
  a.octets[15] = 1;
  return a;
}

// two.test: 127.0.0.2 (where nothing listens) before 127.0.0.1; one.test:
// 127.0.0.1; dual.test: ::1 (nothing listens there either) and 127.0.0.1;
// stall.test: 127.0.0.3 (an address that never answers, see silent_port)
// and 127.0.0.1; v6.test: ::1 only. Counts its calls.
std::atomic<int> lookups{0};
lookup_answer test_resolver(const char* name)
{
  // Counted before the name is compared, so a lookup that ends in EAI_NONAME counts too.
  ++lookups;
  lookup_answer answer;
  std::string n = name;
  if (n == "two.test")
    answer.addresses = {loopback(2), loopback(1)};
  else if (n == "one.test")
    answer.addresses = {loopback(1)};
  else if (n == "dual.test")
    answer.addresses = {loopback6(), loopback(1)};
  else if (n == "stall.test")
    answer.addresses = {loopback(3), loopback(1)};
  else if (n == "v6.test")
    answer.addresses = {loopback6()};
  else
    answer.error = EAI_NONAME;
  return answer;
}

// A port on 127.0.0.3 whose connects neither succeed nor fail: its listener
// has room for one pending connection, which is taken at once, so the
// kernel drops every later handshake and the client waits, as it would on a
// route where packets vanish.
class silent_port {
public:
  // PORT is normally the port of a peer on 127.0.0.1. Both can hold the same number because they
  // bind different addresses, which lets one name with two addresses reach a silent and an
  // answering endpoint.
  explicit silent_port(int port)
  {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage sa{};
    socklen_t len = make_sockaddr(loopback(3), port, sa);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) == 0 && listen(listener_, 0) == 0;
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes this handshake without any accept, and the finished connection then
    // sits in the queue and fills it. The filler therefore has to stay open as long as the port is
    // to remain silent. When bind or listen failed, the connect is skipped and ok_ stays false.
    ok_ = ok_ && connect(filler_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  ~silent_port()
  {
    close(filler_);
    close(listener_);
  }
  // Two copies would close the same two descriptors twice.
  silent_port(const silent_port&) = delete;
  silent_port& operator=(const silent_port&) = delete;
  // The constructor reports failure only through this, so tests assert it before they rely on the
  // silence.
  bool ok() const { return ok_; }

private:
  int listener_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ConnectTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // `opt` is global and outlives the test; set_verbose writes to it, so the copy has to be taken
    // before that call. TearDown puts it back.
    saved_ = opt;
    set_verbose(0);
    set_.readtimeout = 5;
    set_.connecttimeout = 5;
    set_.dnscache = true;
    // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process.
    // Ignored, the write fails with EPIPE instead, which a test can check.
    std::signal(SIGPIPE, SIG_IGN);
    set_host_resolver(test_resolver);
    // The counter is shared by the whole program, so each test starts it from zero.
    lookups = 0;
  }
  void TearDown() override
  {
    set_host_resolver(nullptr);
    opt = saved_;
  }
  static std::string log_text()
  {
    // Returns what was written since the last capture began and at once begins another. A capture
    // must already be running when this is called, and the caller must end the new one with
    // GetCapturedStderr, since googletest allows only one capture of a stream at a time.
    std::string out = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return out;
  }

  options set_;
  // The setting and the log's level together, as the entry sets them.
  void set_verbose(int verbose)
  {
    opt.verbose = set_.verbose = verbose;
    log_.log().set_levels({verbose > 0, false, false});
  }

  test::scoped_log log_{log_levels{}};
  // Declared after set_, because members are built in declaration order and this one is built from
  // set_. It is also destroyed first, while set_ still exists.
  net_state net_{set_};

private:
  options saved_;  // the log's verbosity
};

TEST_F(ConnectTest, RefusedConnectionReportsTheError)
{
  test::refusing_port refusing;
  errno = 0;
  // Two kinds of failure are told apart: -1 with errno when an address was found but the connect
  // failed, and CONNECT_NO_HOST when the name gave no address to try.
  EXPECT_EQ(connect_to_address(net_, loopback(), refusing.port(), nullptr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(connect_to_host_name(net_, "127.0.0.1", refusing.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(connect_to_host_name(net_, "no.such.test", refusing.port()), CONNECT_NO_HOST);

  // Without -v, where the attempts are not shown, the outcome is one line.
  set_verbose(0);
  ::testing::internal::CaptureStderr();
  // Both addresses of two.test refuse, yet the quiet log has one line for the name rather than one
  // for each address.
  EXPECT_EQ(connect_to_host_name(net_, "two.test", refusing.port()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Connecting to two.test:" + std::to_string(refusing.port()) +
                " failed: Connection refused.\n");
}

TEST_F(ConnectTest, RetryableErrors)
{
  struct row {
    int error;
    bool by_default;
    bool with_retryconnrefused;
  };
  // The rows form three groups: time-out and reset may be retried either way, refused and
  // unreachable only when the second argument is true, and a wrong family or invalid argument in
  // neither case.
  const row rows[] = {
      {ECONNREFUSED, false, true}, {EHOSTUNREACH, false, true}, {ENETUNREACH, false, true},
      {ETIMEDOUT, true, true},     {ECONNRESET, true, true},    {EAFNOSUPPORT, false, false},
      {EINVAL, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(connect_error_retryable(r.error, false), r.by_default);
    EXPECT_EQ(connect_error_retryable(r.error, true), r.with_retryconnrefused);
  }
}

TEST_F(ConnectTest, FaultyAddressIsSkippedByLaterConnections)
{
  loopback_peer peer({test::close_step()}, 2);
  set_verbose(1);
  ::testing::internal::CaptureStderr();
  int fd = connect_to_host_name(net_, "two.test", peer.port());
  std::string first = log_text();
  ASSERT_GE(fd, 0);
  sock_close(fd);
  fd = connect_to_host_name(net_, "two.test", peer.port());
  std::string second = log_text();
  ::testing::internal::GetCapturedStderr();
  ASSERT_GE(fd, 0);
  sock_close(fd);

  std::string p = std::to_string(peer.port());
  // Searched for rather than compared whole, because the first log also holds the line about the
  // lookup. The second connection makes no lookup, so its text can be compared exactly.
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
  set_verbose(1);
  ::testing::internal::CaptureStderr();
  int fd = connect_to_host_name(net_, "127.0.0.1", peer.port());
  std::string text = log_text();
  ::testing::internal::GetCapturedStderr();
  sock_close(fd);
  // A numeric host is its own address, so the form name|address|:port, used for names, would print
  // it twice.
  EXPECT_EQ(text, "Connecting to 127.0.0.1:" + std::to_string(peer.port()) + "... connected.\n");
}

TEST_F(ConnectTest, ListWhoseAddressesAllFailAfterWorkingIsLookedUpOnceMore)
{
  int port = 0;
  {
    // The inner scope ends the peer before its port is taken again below. This connection also
    // marks the cached list as one that has worked, on which the second lookup depends.
    loopback_peer peer({test::close_step()});
    port = peer.port();
    int fd = connect_to_host_name(net_, "one.test", port);
    ASSERT_GE(fd, 0);
    sock_close(fd);
  }
  EXPECT_EQ(lookups, 1);
  test::refusing_port gone(port);
  ASSERT_EQ(gone.port(), port);
  // The cached address worked before and now refuses, so the list may be out of date: the name is
  // looked up again and the count goes from 1 to 2. The result is still -1, as the fresh list
  // holds the same address.
  EXPECT_EQ(connect_to_host_name(net_, "one.test", port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(lookups, 2);
  // The fresh list never worked: no third lookup.
  EXPECT_EQ(connect_to_host_name(net_, "one.test", port), -1);
  EXPECT_EQ(lookups, 2);
}

TEST_F(ConnectTest, CachedNameIsResolvedOnceForManyConnections)
{
  loopback_peer peer({test::close_step()}, 3);
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to_host_name(net_, "one.test", peer.port());
    ASSERT_GE(fd, 0);
    sock_close(fd);
  }
  EXPECT_EQ(lookups, 1);
}

int receive_buffer(int fd)
{
  // Stays 0 if getsockopt fails, so the check for an untouched buffer fails too instead of passing
  // on a random value.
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
  // Below 8192 the buffer follows the rate but never goes under 512: 100 gives 512 and 4000 gives
  // 4000. From 8192 up, and for 0, which sets no limit, the buffer is not touched.
  const row rows[] = {{100, 512}, {512, 512}, {4000, 4000}, {8191, 8191}, {8192, 0}, {0, 0}};
  loopback_peer peer({test::close_step()}, 6);
  for (const row& r : rows) {
    SCOPED_TRACE(r.limitrate);
    set_.limitrate = r.limitrate;
    int fd = connect_to_address(net_, loopback(), peer.port(), nullptr);
    ASSERT_GE(fd, 0);
    int control = socket(AF_INET, SOCK_STREAM, 0);
    if (r.expected) {
      setsockopt(control, SOL_SOCKET, SO_RCVBUF, &r.expected, sizeof r.expected);
      EXPECT_EQ(receive_buffer(fd), receive_buffer(control));
    } else {
      // Linux reports twice the size that was set. The largest shrunken buffer, 8191, would thus
      // read as 16382, and anything above that shows the size was left alone.
      EXPECT_GT(receive_buffer(fd), 2 * 8191);
    }
    close(control);
    sock_close(fd);
  }
}

TEST_F(ConnectTest, ReadTimesOutOnSilentPeer)
{
  loopback_peer peer({test::pause_step(10)});
  int fd = connect_to_address(net_, loopback(), peer.port(), nullptr);
  ASSERT_GE(fd, 0);
  char buf[16];
  errno = 0;
  EXPECT_EQ(sock_read(fd, buf, sizeof buf, 0.5), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  errno = 0;
  EXPECT_EQ(sock_peek(fd, buf, sizeof buf, 0.3), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Neither time-out closes the descriptor or makes it look ended: with no bytes and no end of
  // stream waiting, the socket still counts as open.
  EXPECT_TRUE(socket_still_open(fd));
  sock_close(fd);
}

// Reads until COUNT bytes arrived or the stream ended.
std::string read_all(int fd, std::size_t count)
{
  std::string out;
  char buf[256];
  while (out.size() < count) {
    // A stream may deliver one message in several pieces, hence the loop. Each read may wait two
    // seconds, and a time-out or error ends the loop like the end of the stream, so the caller
    // sees a short string. The result can also exceed COUNT, since a read takes up to 256 bytes.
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
  int fd = connect_to_address(net_, loopback(), peer.port(), nullptr);
  ASSERT_GE(fd, 0);
  char buf[5];
  ASSERT_EQ(sock_peek(fd, buf, 5, 2), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // All eleven bytes arrive, including the five already peeked at.
  EXPECT_EQ(read_all(fd, 11), "hello world");
  EXPECT_EQ(sock_read(fd, buf, 5, 2), 0);
  EXPECT_FALSE(socket_still_open(fd));  // end of stream is readable
  sock_close(fd);
}

TEST_F(ConnectTest, WriteToClosedPeerFails)
{
  loopback_peer peer({test::close_step()});
  int fd = connect_to_address(net_, loopback(), peer.port(), nullptr);
  ASSERT_GE(fd, 0);
  // Waits until the peer has finished, so that the writes below meet a closed connection.
  peer.join();
  // An empty write returns 0 even though the peer is gone; nothing has to reach the socket for it.
  EXPECT_EQ(sock_write(fd, "", 0, 1), 0);
  std::string block(65536, 'x');
  int result = 0;
  // The kernel may accept the first block before it learns that the other end is closed, so one
  // write proves nothing. The loop repeats until a write fails, with 100 blocks as its bound.
  for (int i = 0; i < 100 && result >= 0; ++i)
    result = sock_write(fd, block.data(), static_cast<int>(block.size()), 1);
  EXPECT_LT(result, 0);
  // Which of the two errors appears depends on whether the reset is reported by this write or was
  // already consumed earlier.
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  sock_close(fd);
}

TEST_F(ConnectTest, ListenerAcceptsAndReportsAddresses)
{
  int port = 0;
  // Port 0 lets the kernel choose a free port, and bind_listener stores the chosen number back in
  // `port`.
  int listener = bind_listener(loopback(), port);
  ASSERT_GE(listener, 0);
  EXPECT_GT(port, 0);
  // Succeeds before accept_peer is called, because the kernel completes the handshake from the
  // listener's queue. That is why one thread can play both sides.
  int client = connect_to_address(net_, loopback(), port, nullptr);
  ASSERT_GE(client, 0);
  int served = accept_peer(listener, set_.connecttimeout);
  ASSERT_GE(served, 0);

  net_addr local;
  net_addr remote;
  ASSERT_TRUE(socket_side_address(served, local, SIDE_LOCAL));
  ASSERT_TRUE(socket_side_address(served, remote, SIDE_PEER));
  EXPECT_EQ(format_addr(local), "127.0.0.1");
  EXPECT_EQ(format_addr(remote), "127.0.0.1");

  EXPECT_EQ(sock_write(client, "ping", 4, 1), 4);
  EXPECT_EQ(read_all(served, 4), "ping");
  sock_close(served);
  sock_close(client);

  // Nobody connects: the wait ends at `connecttimeout`.
  set_.connecttimeout = 0.3;
  errno = 0;
  EXPECT_EQ(accept_peer(listener, set_.connecttimeout), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  sock_close(listener);
}

TEST_F(ConnectTest, UnresolvableBindAddressIsReportedOnce)
{
  loopback_peer peer({test::close_step()}, 2);
  set_.bindaddress = "no.such.test";
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    int fd = connect_to_address(net_, loopback(), peer.port(), nullptr);
    // The bind address cannot be resolved, yet the connection is still made, without a bind. The
    // state remembers this, so the second pass adds no second message.
    EXPECT_GE(fd, 0);
    sock_close(fd);
  }
  std::string text = log_text();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "drav: unable to resolve bind address `no.such.test'; disabling bind.\n");
}

// A layer that serves canned bytes and records what reaches it; it notes
// whether the descriptor was still open when it ended.
struct fake_layer : transport {
  std::string to_read = "layered";
  // This pointer and the next have to be set before use: write follows the first and the
  // destructor the second, with no check for null.
  std::string* written = nullptr;
  bool* ended_before_close = nullptr;
  int fd = -1;
  int read(int, char* buf, int size) override
  {
    // Hands out at most what is left and removes it, so once the text is used up a read returns 0.
    int n = std::min(size, static_cast<int>(to_read.size()));
    std::memcpy(buf, to_read.data(), static_cast<std::size_t>(n));
    to_read.erase(0, static_cast<std::size_t>(n));
    return n;
  }
  int write(int, const char* buf, int size) override
  {
    written->append(buf, static_cast<std::size_t>(size));
    return size;
  }
  const char* error_text() override { return "layer error"; }
  // F_GETFD fails on a closed descriptor, so the flag becomes true only when the layer is
  // destroyed before the descriptor is closed.
  ~fake_layer() override { *ended_before_close = fcntl(fd, F_GETFD) != -1; }
};

TEST_F(ConnectTest, TransportLayerTakesOverAndEndsBeforeTheDescriptor)
{
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(write(pair[1], "plain", 5), 5);
  connection conn(pair[0]);
  char buf[16];
  // Takes "pl" and leaves "ain" in the socket. The peek further down finds these three bytes,
  // which shows that it passes by the layer.
  ASSERT_EQ(sock_read(conn, buf, 2, 1), 2);

  std::string written;
  bool ended_before_close = false;
  auto layer = std::make_unique<fake_layer>();
  layer->written = &written;
  layer->ended_before_close = &ended_before_close;
  layer->fd = pair[0];
  conn.attach(std::move(layer));
  ASSERT_EQ(sock_read(conn, buf, sizeof buf, 1), 7);
  EXPECT_EQ(std::string(buf, 7), "layered");
  EXPECT_EQ(sock_write(conn, "abc", 3, 1), 3);
  EXPECT_EQ(written, "abc");
  EXPECT_STREQ(sock_errstr(conn), "layer error");
  // The layer left its default: the wait and the peek are the socket's.
  EXPECT_EQ(sock_peek(conn, buf, 3, 1), 3);
  EXPECT_EQ(std::string(buf, 3), "ain");

  // The same descriptor used plainly bypasses nothing but the layer.
  ASSERT_EQ(sock_write(pair[1], "xy", 2, 1), 2);
  // The layer kept "abc" in a string and never passed it to the socket, so the far end has nothing
  // to read.
  ASSERT_EQ(sock_read(pair[1], buf, 2, 0.2), -1);  // nothing came back: time-out

  // A moved connection carries its layer; the moved-from one owns nothing.
  connection moved = std::move(conn);
  EXPECT_FALSE(conn.is_open());
  EXPECT_NE(moved.layer(), nullptr);
  moved.close();
  EXPECT_TRUE(ended_before_close);
  EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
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
  // The pattern repeats every 23 bytes, which does not divide a power of two. A lost or repeated
  // chunk of such a size would shift the letters and show up in the comparison.
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>('a' + i % 23);
  std::string got;
  // Has to run alongside the write: one MiB is far more than the buffers hold, and without a
  // reader the write would reach its time limit.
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
  // Closing the writing end gives the reader its end of stream. Joining first would wait for ever.
  sock_close(pair[1]);
  reader.join();
  EXPECT_GT(result, 0);
  // Compared inside EXPECT_TRUE so that a failure prints the length received rather than two
  // strings of a MiB each.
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
  struct trickle : transport {
    std::string taken;
    int write(int, const char* buf, int size) override
    {
      int n = std::min(size, 3);
      taken.append(buf, static_cast<std::size_t>(n));
      return n;
    }
  };
  connection conn(pair[0]);
  conn.attach(std::make_unique<trickle>());
  // Ten bytes go out as 3, 3, 3 and 1, and the return value is the last of these, not the total.
  // Callers can test it for failure but cannot use it as a byte count.
  EXPECT_EQ(sock_write(conn, "0123456789", 10, 1), 1);  // the last chunk's size
  EXPECT_EQ(static_cast<trickle*>(conn.layer())->taken, "0123456789");
  sock_close(pair[1]);
}

// Whether ::1 can be listened on here; IPv6 cases skip without it.
bool ipv6_loopback_usable()
{
  int port = 0;
  int fd = bind_listener(loopback6(), port);
  if (fd < 0)
    return false;
  sock_close(fd);
  return true;
}

TEST_F(ConnectTest, AttemptsAlternateFamiliesLedByThePreferredOne)
{
  // An IPv4-mapped IPv6 address: a second IPv6 address that loopback refuses.
  net_addr mapped = loopback6();
  // Starting from ::1, the steps clear the final 1, set the ffff mark and write 127 and 2, which
  // gives ::ffff:127.0.0.2.
  mapped.octets[15] = 0;
  mapped.octets[10] = mapped.octets[11] = 0xff;
  mapped.octets[12] = 127;
  mapped.octets[15] = 2;
  // Static so that the lambda below can use it without a capture; only a lambda without captures
  // converts to a plain function pointer.
  static std::vector<net_addr> answer;
  answer = {loopback6(), mapped, loopback(2), loopback(4)};
  set_host_resolver([](const char*) {
    lookup_answer a;
    a.addresses = answer;
    return a;
  });
  // `tried` lists the expected order. The families take turns, and within a family the resolver's
  // order holds. Without a preference the family of the first answer leads, here IPv6, so that row
  // matches PREFER_V6. A restriction to one family drops the other's addresses altogether.
  struct row {
    int prefer;
    bool only4, only6;
    const char* tried;
  };
  const row rows[] = {
      {PREFER_NONE, false, false, "::1 127.0.0.2 ::ffff:127.0.0.2 127.0.0.4 "},
      {PREFER_V4, false, false, "127.0.0.2 ::1 127.0.0.4 ::ffff:127.0.0.2 "},
      {PREFER_V6, false, false, "::1 127.0.0.2 ::ffff:127.0.0.2 127.0.0.4 "},
      {PREFER_NONE, true, false, "127.0.0.2 127.0.0.4 "},
      {PREFER_V6, false, true, "::1 ::ffff:127.0.0.2 "},
  };
  test::refusing_port refusing;
  set_verbose(1);
  for (const row& r : rows) {
    SCOPED_TRACE(r.tried);
    set_.prefer_family = r.prefer;
    set_.ipv4_only = r.only4;
    set_.ipv6_only = r.only6;
    // Forgets the cached name, so that failures remembered from the previous row cannot change the
    // order of this one.
    net_.hosts.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(connect_to_host_name(net_, "order.test", refusing.port()), -1);
    std::string text = ::testing::internal::GetCapturedStderr();
    std::string tried;
    for (std::size_t at = 0; (at = text.find("order.test|", at)) != std::string::npos;) {
      // Steps over the eleven characters of "order.test|"; the address then runs up to the next
      // bar.
      at += 11;
      tried += text.substr(at, text.find('|', at) - at) + " ";
    }
    EXPECT_EQ(tried, r.tried) << text;
  }
}

TEST_F(ConnectTest, RestrictedFamilyWithoutAddressesIsNoHost)
{
  set_verbose(1);
  set_.ipv6_only = true;
  ::testing::internal::CaptureStderr();
  // The name does resolve, but filtering by family leaves nothing to try. The result is therefore
  // CONNECT_NO_HOST, and port 9 is never contacted.
  EXPECT_EQ(connect_to_host_name(net_, "one.test", 9), CONNECT_NO_HOST);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Resolving one.test... 127.0.0.1\n"
            "one.test has no address of the family asked for.\n");
}

TEST_F(ConnectTest, RefusingFamilyCostsNoWaitAndIsSkippedLater)
{
  loopback_peer peer({test::close_step()}, 2);
  set_verbose(1);
  ::testing::internal::CaptureStderr();
  int fd = connect_to_host_name(net_, "dual.test", peer.port());
  std::string first = log_text();
  ASSERT_GE(fd, 0);
  sock_close(fd);
  fd = connect_to_host_name(net_, "dual.test", peer.port());
  std::string second = log_text();
  ::testing::internal::GetCapturedStderr();
  ASSERT_GE(fd, 0);
  sock_close(fd);
  std::string p = std::to_string(peer.port());
  EXPECT_NE(first.find("Connecting to dual.test|::1|:" + p +
                       "... failed: Connection refused.\n"
                       "Connecting to dual.test|127.0.0.1|:" +
                       p + "... connected.\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(second, "Connecting to dual.test|127.0.0.1|:" + p + "... connected.\n");
}

TEST_F(ConnectTest, SilentAddressLosesTheRaceWithinAFractionOfASecond)
{
  loopback_peer peer({test::recv_eof_step()}, 2);
  silent_port silent(peer.port());
  ASSERT_TRUE(silent.ok());
  // Much longer than the two seconds allowed below, so a quick success can only come from starting
  // the second address while the first is still pending.
  set_.connecttimeout = 20;
  set_verbose(1);
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  int fd = connect_to_host_name(net_, "stall.test", peer.port());
  double took = seconds_since(start);
  std::string text = ::testing::internal::GetCapturedStderr();
  ASSERT_GE(fd, 0) << text;
  // The second attempt waits for this delay before it starts, so a faster finish would mean that
  // the silent address was not given its turn.
  EXPECT_GE(took, CONNECT_ATTEMPT_DELAY);
  EXPECT_LT(took, 2.0);
  std::string p = std::to_string(peer.port());
  EXPECT_EQ(text, "Resolving stall.test... 127.0.0.3, 127.0.0.1\n"
                  "Connecting to stall.test|127.0.0.3|:" +
                      p +
                      "... no answer yet.\n"
                      "Connecting to stall.test|127.0.0.1|:" +
                      p + "... connected.\n");
  net_addr remote;
  ASSERT_TRUE(socket_side_address(fd, remote, SIDE_PEER));
  EXPECT_EQ(remote, loopback(1));
  EXPECT_EQ(sock_write(fd, "x", 1, 1), 1);
  sock_close(fd);

  // The next connection to the name goes straight to the winner.
  ::testing::internal::CaptureStderr();
  fd = connect_to_host_name(net_, "stall.test", peer.port());
  text = ::testing::internal::GetCapturedStderr();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(text, "Connecting to stall.test|127.0.0.1|:" + p + "... connected.\n");
  sock_close(fd);
}

TEST_F(ConnectTest, ConnectTimeOutIsBoundedWithoutSignals)
{
  loopback_peer peer({test::close_step()});
  silent_port silent(peer.port());
  ASSERT_TRUE(silent.ok());
  set_.connecttimeout = 0.4;
  // Nothing may rely on an alarm: with SIGALRM ignored the limit still holds.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGALRM, &ignore, &old);
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  int fd = connect_to_address(net_, loopback(3), peer.port(), nullptr);
  double took = seconds_since(start);
  // Saved at once, because the sigaction call that follows may change errno.
  int error = errno;
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(connect_error_retryable(error, false));
}

TEST_F(ConnectTest, DataConnectionsFollowTheControlConnectionsFamily)
{
  if (!ipv6_loopback_usable())
    GTEST_SKIP() << "no ::1 here";
  // Run once over IPv4 and once over IPv6; the data connections have to end up on the same address
  // as the control connection in both.
  for (const net_addr& where : {loopback(1), loopback6()}) {
    SCOPED_TRACE(format_addr(where));
    int control_port = 0;
    int control_listener = bind_listener(where, control_port);
    ASSERT_GE(control_listener, 0);
    int control = connect_to_address(net_, where, control_port, nullptr);
    ASSERT_GE(control, 0);
    int served_control = accept_peer(control_listener, set_.connecttimeout);
    ASSERT_GE(served_control, 0);

    // Active mode: the client listens beside its control connection.
    net_addr local;
    int port = -1;
    // Takes the address from the local side of the control connection, lets the kernel pick the
    // port, and reports both through `local` and `port`.
    int data_listener = listen_beside(control, local, port);
    ASSERT_GE(data_listener, 0);
    EXPECT_EQ(local, where);
    EXPECT_GT(port, 0);
    int from_server = connect_to_address(net_, local, port, nullptr);
    ASSERT_GE(from_server, 0);
    int accepted = accept_peer(data_listener, set_.connecttimeout);
    ASSERT_GE(accepted, 0);

    // Passive mode: the server names only a port, on its own address.
    int passive_port = 0;
    int passive = listen_beside(served_control, local, passive_port);
    ASSERT_GE(passive, 0);
    // Only the port is passed; the host comes from the far side of the control connection.
    int to_server = connect_to_peer_port(net_, control, passive_port);
    ASSERT_GE(to_server, 0);
    int passive_peer = accept_peer(passive, set_.connecttimeout);
    ASSERT_GE(passive_peer, 0);
    net_addr remote;
    ASSERT_TRUE(socket_side_address(to_server, remote, SIDE_PEER));
    EXPECT_EQ(remote, where);
    EXPECT_EQ(sock_write(to_server, "v6?", 3, 1), 3);
    EXPECT_EQ(read_all(passive_peer, 3), "v6?");

    for (int fd : {passive_peer, to_server, passive, accepted, from_server, data_listener,
                   served_control, control, control_listener})
      sock_close(fd);
  }
}

TEST_F(ConnectTest, BindAddressOfOneFamilyKeepsConnectionsToIt)
{
  if (!ipv6_loopback_usable())
    GTEST_SKIP() << "no ::1 here";
  int port = 0;
  int listener = bind_listener(loopback6(), port);
  ASSERT_GE(listener, 0);
  set_.bindaddress = "::1";
  // dual.test leads with ::1 anyway; prefer IPv4 to show the bind decides.
  set_.prefer_family = PREFER_V4;
  int fd = connect_to_host_name(net_, "dual.test", port);
  ASSERT_GE(fd, 0);
  net_addr local;
  ASSERT_TRUE(socket_side_address(fd, local, SIDE_LOCAL));
  EXPECT_EQ(local, loopback6());
  sock_close(fd);
  sock_close(listener);

  // A new state, so that nothing net_ kept about the ::1 bind carries over. The setting changes
  // only after it is built, so the bind address has to be read when connecting.
  net_state other(set_);
  set_.bindaddress = "127.0.0.1";
  // v6.test has only ::1, which a socket bound to an IPv4 address cannot reach, so no usable
  // address is left.
  EXPECT_EQ(connect_to_host_name(other, "v6.test", port), CONNECT_NO_HOST);
}

}  // namespace
}  // namespace drav

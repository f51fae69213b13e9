/*
 * Exercises the body reader read_body and the head and line readers read_until and read_text_line,
 * checking results, byte counts, errno and what lands in the file. Most tests connect to a
 * loopback_peer that plays a script of sends, pauses and a close; a long pause stands for a silent
 * peer, a close for the end of the stream. Where exact read sizes or file states matter, a
 * transport attached to a connection makes up the data instead, so no timing is involved. Those
 * transports record into the globals asked and watched, which must be reset before each transfer.
 */
#include "net/transfer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/loopback_peer.h"
#include "common/test_files.h"
#include "driver/init.h"
#include "log/progress.h"
#include "net/connect.h"
#include "support/files.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {
namespace {

using test::loopback_peer;
using test::pause_step;
using test::send_step;

// The alphabet over and over, so a slice taken at the wrong offset differs unless it is off by a
// multiple of 26. Offset 1000, for instance, starts at 'm' (1000 % 26 = 12).
std::string pattern(std::size_t n)
{
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The options and net_state end with this call, but the descriptor lives on and the caller must
// close it with sock_close.
int connect_to(const loopback_peer& peer)
{
  const options set;
  net_state net(set);
  return connect_to_address(net, ipv4_addr(127, 0, 0, 1), peer.port(), nullptr);
}

class BodyTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = opt;
    opt.verbose = 0;
    set_.verbose = 0;
    set_.readtimeout = 5;
    // Writing to a socket the other end has closed would otherwise kill the whole test process
    // instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    // An unnamed temporary file that disappears when TearDown closes it.
    out_ = std::tmpfile();
  }
  void TearDown() override
  {
    std::fclose(out_);
    opt = saved_;
  }
  std::FILE* out_ = nullptr;
  std::int64_t read_ = 0;
  std::int64_t written_ = 0;
  options set_;
  // Handed to each read_body call, also to several in a row, so nothing left over from one
  // transfer may leak into the next.
  body_buffer buffer_;

private:
  options saved_;  // the log's verbosity
};

TEST_F(BodyTest, KnownLengthStopsWithoutAnotherRead)
{
  std::string body = pattern(100);
  // The peer keeps the connection open: a further read would hang.
  loopback_peer peer({send_step(body), pause_step(10)});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  // With BODY_READ_LENGTH a length of 0 means an empty body, and the call returns at once. Without
  // the flag, 0 means unknown length and reading goes on until the stream ends.
  EXPECT_EQ(read_body(set_, buffer_, fd, out_, 0, 0, &read_, &written_, nullptr, BODY_READ_LENGTH),
            0);
  EXPECT_EQ(
      read_body(set_, buffer_, fd, out_, 100, 0, &read_, &written_, nullptr, BODY_READ_LENGTH), 0);
  EXPECT_EQ(read_, 100);
  EXPECT_EQ(written_, 100);
  EXPECT_EQ(test::read_stream(out_), body);
  sock_close(fd);
}

TEST_F(BodyTest, SkippedOffsetIsCountedButNotWritten)
{
  std::string body = pattern(1200);
  // The offset of 1000 falls inside the second half: the first 600 bytes are dropped whole, then
  // 400 more, and the last 200 are written. The pause makes it likely that the halves arrive in
  // separate reads.
  loopback_peer peer({send_step(body.substr(0, 600)), pause_step(0.1), send_step(body.substr(600)),
                      test::close_step()});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(
      read_body(set_, buffer_, fd, out_, 1200, 1000, &read_, &written_, nullptr, BODY_SKIP_OFFSET),
      0);
  EXPECT_EQ(read_, 1200);
  EXPECT_EQ(written_, 200);
  EXPECT_EQ(test::read_stream(out_), body.substr(1000));
  sock_close(fd);
}

TEST_F(BodyTest, EndOfFileInsideTheBodyKeepsWhatArrived)
{
  std::string part = pattern(400);
  loopback_peer peer({send_step(part), test::close_step()});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  // Starts negative so the check below proves that read_body stored a time.
  double elapsed = -1;
  EXPECT_EQ(
      read_body(set_, buffer_, fd, out_, 1000, 0, &read_, &written_, &elapsed, BODY_READ_LENGTH),
      0);
  EXPECT_EQ(read_, 400);  // the caller sees the body is short
  EXPECT_EQ(test::read_stream(out_), part);
  EXPECT_GE(elapsed, 0);
  sock_close(fd);
}

TEST_F(BodyTest, IdlePeerEndsTheTransferWithTimeOut)
{
  set_.readtimeout = 0.5;
  loopback_peer peer({send_step(pattern(100)), pause_step(10)});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  errno = 0;
  // The length is unknown here, so nothing but the peer's silence can end the transfer. The 100
  // bytes that came first must still be counted and written.
  EXPECT_EQ(read_body(set_, buffer_, fd, out_, 0, 0, &read_, &written_, nullptr, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(read_, 100);
  EXPECT_EQ(written_, 100);
  sock_close(fd);
}

TEST_F(BodyTest, InteractiveGaugeWakesUpButIdleLimitStillHolds)
{
  opt.verbose = set_.verbose = 1;
  set_.readtimeout = 1.5;
  test::scoped_log log({true, false, false});
  // A forced bar is redrawn while no data comes, so the wait is cut into shorter ones. Those
  // wake-ups must not restart the 1.5 second read limit.
  gauge_select(log.log(), "bar:force", set_);
  loopback_peer peer({send_step(pattern(10)), pause_step(10)});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  double elapsed = 0;
  ::testing::internal::CaptureStderr();
  errno = 0;
  int result =
      read_body(set_, buffer_, fd, out_, 1000, 0, &read_, &written_, &elapsed, BODY_READ_LENGTH);
  // Kept before the capture is read back, since that does file work which may change errno.
  int saved = errno;
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(saved, ETIMEDOUT);
  EXPECT_EQ(read_, 10);
  // Counted from the last successful read, so at least the whole limit.
  EXPECT_GE(elapsed, 1.4);
  sock_close(fd);
}

TEST_F(BodyTest, UnknownLengthGivesTheGaugeNoTotal)
{
  // Resuming at 1000 bytes with no announced length: the offset is not the
  // total, so no percentage (which would pass 100) may appear.
  opt.verbose = set_.verbose = 1;
  test::scoped_log log({true, false, false});
  gauge_select(log.log(), "dot", set_);
  loopback_peer peer({send_step(pattern(3000)), test::close_step()});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStderr();
  // Length 0 without BODY_READ_LENGTH, starting at 1000.
  int result = read_body(set_, buffer_, fd, out_, 0, 1000, &read_, &written_, nullptr, 0);
  std::string gauge = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0);
  // Counts what this call received; the 1000 bytes already held are not part of it.
  EXPECT_EQ(read_, 3000);
  EXPECT_EQ(gauge.find('%'), std::string::npos) << gauge;
  sock_close(fd);
}

TEST_F(BodyTest, WriteErrorEndsWithMinusTwo)
{
  // This device opens normally but refuses data with "no space left", so the failure appears when
  // buffered bytes are really written.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  loopback_peer peer({send_step(pattern(5000)), test::close_step()});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  // The result -2 tells a failed write from a failed read, which gives -1.
  EXPECT_EQ(read_body(set_, buffer_, fd, full, 0, 0, &read_, &written_, nullptr, 0), -2);
  EXPECT_GT(read_, 0);
  std::fclose(full);
  sock_close(fd);
}

// A layer over a socketpair that records the size of every read asked for
// and fills it completely, so read sizes are seen without timing.
std::vector<int> asked;
// Never reports an end of stream, so the caller has to pass a length with BODY_READ_LENGTH or the
// transfer would not stop.
int full_read(int, char* buf, int size, void*)
{
  asked.push_back(size);
  std::memset(buf, 'x', static_cast<std::size_t>(size));
  return size;
}

TEST_F(BodyTest, ReadSizesFollowTheBufferAndTheRateLimit)
{
  struct row {
    std::int64_t limitrate;
    std::int64_t length;
    std::vector<int> sizes;
  };
  // Without an output file a read asks for up to 16384 bytes, cut to the rate limit if that is
  // lower and to what is left of the body. So 40000 gives 16384 + 16384 + 7232, and 6000 at a
  // limit of 5000 gives 5000 + 1000.
  const row rows[] = {
      {0, 40000, {16384, 16384, 7232}},
      {100000, 20000, {16384, 3616}},
      {5000, 6000, {5000, 1000}},
  };
  struct layer : transport {
    int read(int fd, char* buf, int size) override { return full_read(fd, buf, size, nullptr); }
    // Reports data as ready at once, because nothing is ever sent through the socketpair.
    int wait(int, double, int) override { return 1; }
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.limitrate);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The connection is given this end; the test closes just the other one itself.
    connection layered(pair[0]);
    layered.attach(std::make_unique<layer>());
    set_.limitrate = r.limitrate;
    asked.clear();
    std::int64_t got = 0;
    // With a null output file the body is read and counted but stored nowhere.
    EXPECT_EQ(read_body(set_, buffer_, layered, nullptr, r.length, 0, &got, nullptr, nullptr,
                        BODY_READ_LENGTH),
              0);
    EXPECT_EQ(got, r.length);
    EXPECT_EQ(asked, r.sizes);
    sock_close(pair[1]);
  }
  // Into a file, without a limit, a read asks for up to 256 KiB.
  set_.limitrate = 0;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  connection layered(pair[0]);
  layered.attach(std::make_unique<layer>());
  asked.clear();
  // A real stream is needed, since having a file to write to is what brings on the larger reads;
  // the data itself is of no interest.
  file_ptr sink(std::fopen("/dev/null", "wb"));
  ASSERT_TRUE(sink);
  std::int64_t got = 0;
  EXPECT_EQ(read_body(set_, buffer_, layered, sink.get(), 600000, 0, &got, nullptr, nullptr,
                      BODY_READ_LENGTH),
            0);
  EXPECT_EQ(got, 600000);
  // Two full reads of 262144 make 524288, which leaves 75712 of the 600000.
  EXPECT_EQ(asked, (std::vector<int>{262144, 262144, 75712}));
  sock_close(pair[1]);
}

// A layer that hands out a numbered stream, CHUNK bytes at most per read,
// and notes how much of it had reached the file when each read was asked.
struct watched_stream {
  std::int64_t sent = 0;
  int chunk = 0;
  std::FILE* file = nullptr;
  std::vector<std::int64_t> sent_at_read;
  std::vector<std::int64_t> filed_at_read;
};
watched_stream watched;

// The i / 251 term shifts the letters after each 251 bytes, so the sequence repeats after 251 * 26
// = 6526 bytes. As 16384 is no multiple of that, a block lost, doubled or swapped changes the
// result.
char stream_byte(std::int64_t i)
{
  return static_cast<char>('a' + (i * 7 + i / 251) % 26);
}

int watched_read(int, char* buf, int size, void*)
{
  struct stat st;
  // Both notes are taken before any byte is handed out, so equal indexes in the two vectors
  // describe the same moment.
  watched.sent_at_read.push_back(watched.sent);
  // fstat sees what has reached the file itself, not bytes still held in a stdio buffer. If it
  // fails, -1 matches no expected size and the row counts as having waited.
  watched.filed_at_read.push_back(fstat(fileno(watched.file), &st) == 0 ? st.st_size : -1);
  // With a chunk smaller than the size asked for, the read comes back short, which is how a slow
  // sender looks.
  int n = std::min(size, watched.chunk);
  for (int i = 0; i < n; ++i)
    buf[i] = stream_byte(watched.sent + i);
  watched.sent += n;
  return n;
}

TEST_F(BodyTest, FileGetsEveryByteAndNothingWaitsBehindAShortRead)
{
  // Full reads may be gathered into larger writes; a short read (a sender
  // that is not keeping up) or a rate limit sends everything read so far to
  // the file before the next read.
  struct row {
    const char* what;
    int chunk;
    std::int64_t limitrate;
    std::int64_t length;
    std::int64_t skip;
    bool gathered;
  };
  // The 123 extra bytes make the last read of the large bodies an odd one. In the resumed row, two
  // reads of 16384 lie wholly before offset 40000 and the third straddles it: 49152 - 40000 = 9152
  // bytes are due.
  const row rows[] = {
      {"fast sender", 16384, 0, (3 << 20) + 123, 0, true},
      {"fast sender, resumed", 16384, 0, (3 << 20) + 123, 40000, true},
      {"slow sender", 1000, 0, 300000, 2500, false},
      {"rate limit", 16384, 2000000, 200000, 0, false},
  };
  struct layer : transport {
    int read(int fd, char* buf, int size) override { return watched_read(fd, buf, size, nullptr); }
    int wait(int, double, int) override { return 1; }
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    connection layered(pair[0]);
    layered.attach(std::make_unique<layer>());
    set_.limitrate = r.limitrate;
    // Clears the position and the notes of the row before; chunk and file must be set after this,
    // not before.
    watched = watched_stream{};
    watched.chunk = r.chunk;
    watched.file = out;
    std::int64_t got = 0;
    std::int64_t written = 0;
    int flags = BODY_READ_LENGTH | (r.skip ? BODY_SKIP_OFFSET : 0);
    EXPECT_EQ(
        read_body(set_, buffer_, layered, out, r.length, r.skip, &got, &written, nullptr, flags),
        0);
    EXPECT_EQ(got, r.length);
    EXPECT_EQ(written, r.length - r.skip);
    std::string expected(static_cast<std::size_t>(r.length - r.skip), '\0');
    for (std::size_t i = 0; i < expected.size(); ++i)
      expected[i] = stream_byte(r.skip + static_cast<std::int64_t>(i));
    // Compared as a bool so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(test::read_stream(out) == expected);
    bool waited = false;
    for (std::size_t i = 0; i < watched.sent_at_read.size(); ++i) {
      // What the file should hold if nothing waits: the bytes handed out so far less the skipped
      // ones. For the slow sender, 1000 sent gives 0 due and 3000 sent gives 500.
      std::int64_t due = std::max<std::int64_t>(0, watched.sent_at_read[i] - r.skip);
      if (watched.filed_at_read[i] != due)
        waited = true;
    }
    // Checked both ways: a fast sender must show at least one read with bytes still waiting, the
    // other rows none.
    EXPECT_EQ(waited, r.gathered);
    sock_close(pair[1]);
    std::fclose(out);
  }
}

// Returns the place just past the blank line, or null while it has not come. The three characters
// looked back at cover an end that is split, such as "\r\n\r" already read and "\n" newly peeked.
const char* blank_line_finder(const char* start, const char* peeked, int len)
{
  // The end may straddle earlier bytes: look back three characters.
  const char* from = std::max(start, peeked - 3);
  const char* end = peeked + len;
  const char* hit = std::search(from, end, "\r\n\r\n", "\r\n\r\n" + 4);
  return hit == end ? nullptr : hit + 4;
}

// Everything up to the end of the stream.
std::string read_rest(int fd)
{
  std::string out;
  char buf[256];
  for (;;) {
    // The end of the stream and an error both stop the loop, so the caller gets whatever came
    // before.
    int n = sock_read(fd, buf, sizeof buf, 2);
    if (n <= 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ReadUntil, HeadSplitAcrossSmallWritesLeavesTheBodyInTheSocket)
{
  const std::string head =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Long: " + std::string(40, 'v') + "\r\n\r\n";
  // Holds a blank line of its own: a search that ran past the first one, or bytes taken beyond it,
  // would show in the comparison with the rest.
  const std::string body = "BODY\r\n\r\nmore";
  const unsigned seeds[] = {1, 2, 3};
  for (int piece : {1, 0}) {
    for (unsigned seed : seeds) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << " seed " << seed);
      std::vector<test::peer_step> steps;
      if (piece == 1) {
        steps.push_back(send_step(head + body, 1, 0.001));
      } else {
        // Random pieces of 1..9 bytes.
        std::mt19937 rng(seed);
        std::string all = head + body;
        for (std::size_t at = 0; at < all.size();) {
          // Capped to what is left: a draw of 7 with 3 bytes to go sends 3.
          std::size_t n = std::min<std::size_t>(1 + rng() % 9, all.size() - at);
          steps.push_back(send_step(all.substr(at, n)));
          steps.push_back(pause_step(0.002));
          at += n;
        }
      }
      steps.push_back(test::close_step());
      loopback_peer peer(steps);
      int fd = connect_to(peer);
      ASSERT_GE(fd, 0);
      // The head is 95 bytes long, well below the maximum of 1024.
      std::optional<std::string> got = read_until(fd, blank_line_finder, 8, 1024, 5);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, head);
      EXPECT_EQ(read_rest(fd), body);
      sock_close(fd);
      // The seed plays no part when the piece size is fixed, so one round is enough.
      if (piece == 1)
        break;
    }
  }
}

TEST(ReadUntil, TextBeyondTheMaximumFailsWithNoMemory)
{
  // No newline comes and the peer then stays silent, so neither a finished line nor an end of file
  // can end the read; the length has to.
  loopback_peer peer({send_step(std::string(5000, 'a')), pause_step(10)});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(read_text_line(fd, 5));
  EXPECT_EQ(errno, ENOMEM);
  sock_close(fd);

  // 17 + 200 bytes without a blank line, against a maximum of 128.
  loopback_peer head_peer(
      {send_step("HTTP/1.0 200 OK\r\n" + std::string(200, 'h')), pause_step(10)});
  fd = connect_to(head_peer);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(read_until(fd, blank_line_finder, 16, 128, 5));
  EXPECT_EQ(errno, ENOMEM);
  sock_close(fd);
}

TEST(ReadUntil, LinesAndEndOfFile)
{
  const std::string long_line = std::string(3000, 'l') + "\n";
  loopback_peer peer({send_step("one\n"), send_step("two\nthr", 2, 0.01), send_step(long_line),
                      send_step("tail"), test::close_step()});
  int fd = connect_to(peer);
  ASSERT_GE(fd, 0);
  // Lines follow the newlines, not the sends: "thr" arrives with "two" but waits for the 3001
  // bytes after it. The last text has no newline and is still returned when the stream ends.
  const std::string expected[] = {"one\n", "two\n", "thr" + long_line, "tail"};
  for (const std::string& line : expected) {
    std::optional<std::string> got = read_text_line(fd, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, line);
  }
  // Set to a nonzero value so that the 0 below can only come from the call.
  errno = EINVAL;
  EXPECT_FALSE(read_text_line(fd, 5));
  EXPECT_EQ(errno, 0);  // plain end of file, not an error
  sock_close(fd);
}

}  // namespace
}  // namespace drav

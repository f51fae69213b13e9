/*
 * Drives the chunked-body decoder, which works in place: decode() leaves the body bytes at the
 * front of the caller's buffer and reports how many there are and how much input it took. feed()
 * runs a fresh decoder over a wire string cut at given offsets, so that the tests can demand the
 * same result from one piece, from two and from single bytes. They cover a valid body, bytes that
 * follow a body, and framing that is malformed or too long.
 */
#include "net/chunked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

struct outcome {
  chunked_status status = chunked_status::more;
  std::string body;
  std::size_t used = 0;  // input bytes taken in all
};

// Feeds WIRE to a fresh decoder in pieces cut at CUTS (ascending offsets).
outcome feed(const std::string& wire, const std::vector<std::size_t>& cuts)
{
  chunked_decoder d;
  outcome o;
  std::size_t at = 0;
  // The end of the wire is the last cut, so an empty CUTS feeds everything in one piece.
  std::vector<std::size_t> ends = cuts;
  ends.push_back(wire.size());
  for (std::size_t end : ends) {
    // A copy, because decode() overwrites its input with the decoded bytes.
    std::string piece = wire.substr(at, end - at);
    std::size_t out = 0;
    std::size_t used = 0;
    o.status = d.decode(piece.data(), piece.size(), out, used);
    o.body.append(piece.data(), out);
    o.used += used;
    at = end;
    if (o.status != chunked_status::more)
      break;
  }
  return o;
}

TEST(Chunked, DecodesTheSameWhereverTheStreamIsCut)
{
  // Extensions (quoted text with a CRLF-looking escape, bare names), bare
  // LF line ends, upper and lower hex, leading zeros, and a trailer.
  const std::string wire = "5\r\nhello\r\n"
                           "0A;name=\"v;\\\"x\";flag\r\n0123456789\r\n"
                           "00001 \t;ext\n!\n"
                           "a\r\n\r\n\r\n0\r\n\r\nx\r\n"
                           "0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n";
  // The last chunk has size a, ten bytes: CRLF CRLF 0 CRLF CRLF x. They look like the end of a
  // body but are data, so only counting them gets past.
  const std::string body = "hello0123456789!\r\n\r\n0\r\n\r\nx";
  outcome whole = feed(wire, {});
  ASSERT_EQ(whole.status, chunked_status::done);
  EXPECT_EQ(whole.body, body);
  EXPECT_EQ(whole.used, wire.size());
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    outcome two = feed(wire, {cut});
    EXPECT_EQ(two.status, chunked_status::done) << "cut at " << cut;
    EXPECT_EQ(two.body, body) << "cut at " << cut;
  }
  std::vector<std::size_t> every;
  for (std::size_t cut = 1; cut < wire.size(); ++cut)
    every.push_back(cut);
  outcome bytes = feed(wire, every);
  EXPECT_EQ(bytes.status, chunked_status::done);
  EXPECT_EQ(bytes.body, body);
}

TEST(Chunked, StopsAtTheEndOfTheBodyAndLeavesWhatFollows)
{
  const std::string next = "HTTP/1.1 200 OK\r\n";
  const std::string wire = "3\r\nabc\r\n0\r\n\r\n" + next;
  // With cut 0 the first call gets no input. With the largest cut it sees the whole body and is
  // done, so the second call is skipped and s2 keeps its initial value.
  for (std::size_t cut = 0; cut <= wire.size() - next.size(); ++cut) {
    chunked_decoder d;
    std::string data = wire;
    std::size_t out1 = 0, used1 = 0, out2 = 0, used2 = 0;
    chunked_status s1 = d.decode(data.data(), cut, out1, used1);
    std::string body(data.data(), out1);
    chunked_status s2 = chunked_status::done;
    if (s1 != chunked_status::done) {
      s2 = d.decode(data.data() + cut, data.size() - cut, out2, used2);
      body.append(data.data() + cut, out2);
    }
    EXPECT_EQ(s2, chunked_status::done) << "cut at " << cut;
    EXPECT_EQ(body, "abc");
    // The bytes of the next response stay uncounted, which tells a caller where it begins.
    EXPECT_EQ(used1 + used2, wire.size() - next.size()) << "cut at " << cut;
    EXPECT_TRUE(d.finished());
  }
}

TEST(Chunked, RefusesMalformedAndUnboundedFraming)
{
  struct row {
    const char* what;
    std::string wire;
    chunked_status expected;
  };
  // In "0x10" the 0 is a valid size digit and the x is what fails. 1000000000000001 is 2^60 + 1,
  // so a size can be refused although it would fit in 64 bits. The endless zeros keep the value at
  // 0, so only the length of the line can stop them.
  const row rows[] = {
      {"missing size", "\r\nabc\r\n0\r\n\r\n", chunked_status::bad_size},
      {"negative size", "-1\r\nabc\r\n", chunked_status::bad_size},
      {"size not hexadecimal", "0x10\r\n", chunked_status::bad_size},
      {"extension without size", ";a=b\r\n", chunked_status::bad_size},
      {"CR not followed by LF", "3\rabc", chunked_status::bad_size},
      {"seventeen hex digits", "FFFFFFFFFFFFFFFFF\r\n", chunked_status::size_too_large},
      {"sixteen hex digits", "FFFFFFFFFFFFFFFF\r\n", chunked_status::size_too_large},
      {"just past the bound", "1000000000000001\r\n", chunked_status::size_too_large},
      {"data longer than its size", "3\r\nabcd\r\n", chunked_status::bad_chunk_end},
      {"data end CR then junk", "3\r\nabc\rX", chunked_status::bad_chunk_end},
      {"endless leading zeros", std::string(CHUNK_LINE_MAX + 1, '0'),
       chunked_status::line_too_long},
      {"endless extension", "1;" + std::string(CHUNK_LINE_MAX, 'e'), chunked_status::line_too_long},
      {"endless trailer", "0\r\nX: " + std::string(CHUNK_TRAILER_MAX, 't'),
       chunked_status::trailer_too_long},
      {"endless trailer lines",
       "0\r\n" +
           [] {
             // Each of these lines is short, so only a limit on the trailer as a whole can stop
             // them.
             std::string s;
             while (s.size() <= CHUNK_TRAILER_MAX)
               s += "A: b\r\n";
             return s;
           }(),
       chunked_status::trailer_too_long},
  };
  for (const row& r : rows) {
    outcome o = feed(r.wire, {});
    EXPECT_EQ(o.status, r.expected) << r.what;
    // Byte by byte ends the same way.
    std::vector<std::size_t> every;
    for (std::size_t cut = 1; cut < r.wire.size(); ++cut)
      every.push_back(cut);
    EXPECT_EQ(feed(r.wire, every).status, r.expected) << r.what << " (byte by byte)";
  }
  // Once failed, the decoder stays failed.
  chunked_decoder d;
  std::string bad = "zz\r\n";
  std::string good = "1\r\na\r\n";
  std::size_t out = 0, used = 0;
  EXPECT_EQ(d.decode(bad.data(), bad.size(), out, used), chunked_status::bad_size);
  EXPECT_EQ(d.decode(good.data(), good.size(), out, used), chunked_status::bad_size);
  EXPECT_EQ(out, 0u);
}

}  // namespace
}  // namespace drav

// Body transfer over a socket: the body copy with its idle time-out, gauge
// and rate limit, and reading a delimited text (a head or a line) without
// taking bytes past its end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/connection.h"

#include "net/chunked.h"
#include "net/content-decoder.h"
#include "settings/settings.h"

namespace drav {

struct elapsed_timer;

enum body_flag : int {
  BODY_READ_LENGTH = 1,  // read exactly LENGTH bytes; otherwise until end of file
  BODY_SKIP_OFFSET = 2,  // the first START_OFFSET bytes that arrive are not written
  // Stop after LENGTH bytes, a bound rather than the size: the gauge has no total.
  BODY_STOP_AT_LENGTH = 4,
};

// How a body is decoded between the socket and the file: the transfer
// coding that frames it and the content coding it was compressed with, each
// optional. The reader reports what stopped it.
struct body_decoding {
  chunked_decoder* chunked = nullptr;
  content_decoder* content = nullptr;
  chunked_status chunk_status = chunked_status::more;  // the framing's error, if any
  decode_status content_status = decode_status::ok;    // the decoder's error, if any
  bool extra_bytes = false;  // bytes arrived after the end of a chunked body
};

// What a job's body transfers read into. A job runs one transfer at a time,
// so each job has one, made at its first transfer and kept: jobs running
// at once never share it, and no transfer allocates it anew.
class body_buffer {
public:
  static constexpr int size = 1 << 20;

  char* bytes()
  {
    if (!bytes_)
      bytes_.reset(new char[size]);
    return bytes_.get();
  }

private:
  std::unique_ptr<char[]> bytes_;
};

// The run's `limitrate` as one budget the transfers of several jobs draw
// from: each booking of received bytes takes its time on a clock they
// share, so that together they follow the limit however many run at the
// moment, and a job between files leaves its part to the others.
class rate_budget {
public:
  // Books BYTES received under a limit of RATE bytes a second; returns the
  // seconds the caller is to pause for them (0: within the budget).
  [[nodiscard]] double book(std::int64_t bytes, std::int64_t rate);

private:
  std::mutex lock_;
  double paid_until_ = 0;  // steady-clock seconds by which the bytes booked are due
};

// Copies what arrives on SOCK into OUT (null: read and count only), driving
// the progress gauge (when SET is verbose), the idle time-out `readtimeout`
// and the rate limit `limitrate` of SET: with several `jobs` booked on
// SHARED_RATE, the run's budget, or without it an even share per transfer.
// Into a file it reads up to 256 KiB at a time; otherwise, and under a rate
// limit, at most 16 KiB (or `limitrate` bytes). LENGTH is the byte count to
// read with BODY_READ_LENGTH, else only the gauge's total; START_OFFSET the
// bytes already present locally. BYTES_READ, BYTES_WRITTEN (added to) and
// ELAPSED (stored) may be null. Returns 0 at end of file or when LENGTH was
// reached, -1 on a read error or time-out (errno says which), -2 when OUT
// reports a write error. Bytes go to OUT's descriptor unbuffered by stdio;
// reads are gathered into writes of about 256 KiB, but everything read
// reaches OUT before a read that brings less than 16 KiB (a sender that is
// not keeping up), before a rate-limit pause and before the function returns.
// With DECODING, the chunked framing ends the body (then without
// BODY_READ_LENGTH) and the content decoder's output is what OUT receives and
// BYTES_WRITTEN counts; BYTES_READ and the gauge count the bytes received.
// -3: the framing or the compressed data is broken or beyond its bounds
// (DECODING says which). A body whose framing or compressed data has not
// ended when the connection closes returns 0: the caller asks the decoders
// whether it is complete. BUFFER is the calling job's.
int read_body(const options& set, body_buffer& buffer, socket_ref sock, std::FILE* out,
              std::int64_t length, std::int64_t start_offset, std::int64_t* bytes_read,
              std::int64_t* bytes_written, double* elapsed, int flags,
              body_decoding* decoding = nullptr, rate_budget* shared_rate = nullptr);

// Tells read_until where the wanted text ends: START is the text read so far,
// PEEKED the PEEKED_LEN bytes just peeked after it. Returns the position just
// after the end (within the peeked bytes), or null when it has not arrived.
using text_finder = const char* (*)(const char* start, const char* peeked, int peeked_len);

// Reads text from SOCK up to and including the end FINDER recognises, or all
// that arrived before end of file, without ever taking bytes after that end
// from the socket. None on error, at end of file with nothing read (errno 0),
// or when the text outgrows MAX_SIZE (errno ENOMEM). INITIAL_SIZE <= MAX_SIZE.
// TIMEOUT bounds each wait for more bytes (see connection.h).
std::optional<std::string> read_until(socket_ref sock, text_finder finder, int initial_size,
                                      int max_size, double timeout);

// The position just after the first line feed of the peeked bytes, or null.
const char* line_end_finder(const char* start, const char* peeked, int peeked_len);

// One line with its line feed (or the last unterminated piece), at most 4096
// bytes: read_until with line_end_finder.
std::optional<std::string> read_text_line(socket_ref sock, double timeout);

// The rate limiter works on chunks: bytes since the chunk started against
// the time the chunk should have taken at `limitrate`. One per transfer.
struct rate_limit_state {
  std::int64_t chunk_bytes = 0;
  double chunk_start = 0;
  double sleep_adjust = 0;  // oversleep (negative) or undershoot carried over
};

// Accounts BYTES just received by LIMITER's transfer and sleeps as the
// limit of RATE bytes a second requires, merging sleeps shorter than 0.2 s and feeding
// oversleep back.
void throttle_rate(rate_limit_state& limiter, std::int64_t rate, std::int64_t bytes,
                   elapsed_timer& timer);

}  // namespace drav

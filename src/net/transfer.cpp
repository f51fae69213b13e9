#include "net/transfer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "log/progress.h"
#include "net/connect.h"
#include "settings/settings.h"
#include "support/stopwatch.h"
#include "support/text.h"

namespace drav {

namespace {

// Into a file, a read
// takes what the socket holds, up to body_read_max: on a fast link the
// kernel has far more than 16 KiB waiting, and one read per 16 KiB cost as
// much CPU as the copying itself (65,536 reads per GiB; now about 4,000).
// Reads are gathered into writes of body_write_at bytes or more; a read of
// less than body_read_size means the sender is not keeping up, and what
// arrived goes to the file at once.
constexpr int body_read_size = 16384;
constexpr int body_read_max = 256 * 1024;
constexpr int body_write_at = 256 * 1024;
constexpr int body_buffer_size = body_buffer::size;
static_assert(body_write_at + body_read_max <= body_buffer_size);

// With an interactive gauge the reader wakes at least this often, so the
// gauge keeps moving on a stalled connection.
constexpr double gauge_wakeup = 0.95;

// The time-out for the next read, or a negative value when the idle time
// has already used up LIMIT (`readtimeout`).
double next_read_timeout(double limit, bool interactive, double idle)
{
  double timeout = interactive ? gauge_wakeup : limit;
  if (limit != 0 && idle + gauge_wakeup > limit) {
    timeout = limit - idle;
    // A limit of exactly 0 would mean "do not wait": a blocking read with
    // no time-out at all.
    if (timeout <= 0)
      return -1;
  }
  return timeout;
}

// Hands DATA to the file at once. Once stdio's buffer is empty the bytes
// go straight to the descriptor: stdio would cut a chunk that is not a
// multiple of its buffer size into two writes. False on a write error.
// WRITTEN grows by the bytes the file took.
bool write_through(std::FILE* out, const char* data, int count, std::int64_t& written)
{
  int fd = fileno(out);
  if (fd < 0 || std::fflush(out) != 0) {
    written +=
        static_cast<std::int64_t>(std::fwrite(data, 1, static_cast<std::size_t>(count), out));
    std::fflush(out);
    return !std::ferror(out);
  }
  while (count > 0) {
    ssize_t n = write(fd, data, static_cast<std::size_t>(count));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    written += n;
    data += n;
    count -= static_cast<int>(n);
  }
  return true;
}

// Keeps what is left of the COUNT bytes just read at DATA after the bytes
// to skip, moving them to DATA; returns how many are kept.
int drop_skipped(char* data, int count, std::int64_t& skip)
{
  if (skip <= 0)
    return count;
  int dropped = skip < count ? static_cast<int>(skip) : count;
  skip -= dropped;
  std::memmove(data, data + dropped, static_cast<std::size_t>(count - dropped));
  return count - dropped;
}

// Where a compressed body's decoded bytes gather before they go to the
// file: one allocation per body, never per read.
constexpr std::size_t decoded_buffer_size = 256 * 1024;

// Decodes the COUNT compressed bytes at DATA into DECODED (STAGED bytes of
// it already waiting), writing it out whenever it fills. False on a decoder
// error (recorded in DECODING) or a write error (WRITE_FAILED set).
bool decode_content(body_decoding& decoding, const char* data, std::size_t count, char* decoded,
                    std::size_t& staged, std::FILE* out, std::int64_t& skip, std::int64_t& written,
                    bool& write_failed)
{
  for (;;) {
    std::size_t space = decoded_buffer_size - staged;
    std::size_t before = count;
    std::size_t out_len = 0;
    decode_status status = decoding.content->decode(data, count, decoded + staged, space, out_len);
    if (out && out_len > 0)
      staged +=
          static_cast<std::size_t>(drop_skipped(decoded + staged, static_cast<int>(out_len), skip));
    if (status != decode_status::ok) {
      decoding.content_status = status;
      return false;
    }
    if (staged == decoded_buffer_size) {
      staged = 0;
      if (!write_through(out, decoded, static_cast<int>(decoded_buffer_size), written)) {
        write_failed = true;
        return false;
      }
    }
    // Done when the input is used up and the decoder had room to spare;
    // a call that moved nothing can do no more with what it has.
    if ((count == 0 && out_len < space) || (count == before && out_len == 0))
      break;
  }
  return true;
}

}  // namespace

int read_body(const options& set, body_buffer& buffer, socket_ref sock, std::FILE* out,
              std::int64_t length, std::int64_t start_offset, std::int64_t* bytes_read,
              std::int64_t* bytes_written, double* elapsed, int flags, body_decoding* decoding,
              rate_budget* shared_rate)
{
  char* const bytes = buffer.bytes();
  bool exact = (flags & (BODY_READ_LENGTH | BODY_STOP_AT_LENGTH)) != 0;
  std::int64_t skip = (flags & BODY_SKIP_OFFSET) ? start_offset : 0;
  int read_size = body_read_size;

  gauge_ptr gauge;
  bool interactive = false;
  if (set.verbose > 0) {
    // A length of 0 without BODY_READ_LENGTH means the size is unknown; the
    // start offset alone is no total. A body that comes again from byte 0
    // is its own total; a sum past the widest length is no total either.
    std::int64_t total = 0;
    if ((length > 0 || exact) && !(flags & BODY_STOP_AT_LENGTH)) {
      if (skip)
        total = length;
      else if (length <= std::numeric_limits<std::int64_t>::max() - start_offset)
        total = start_offset + length;
    }
    gauge = gauge_start(skip ? 0 : start_offset, total);
    interactive = gauge_is_interactive();
  }
  // The limit is the run's: with several jobs every transfer books what it
  // receives on the run's one budget, so that together they follow the
  // limit however many run at the moment; reads no bigger than an equal
  // share keep each booking small. Without the budget each transfer keeps
  // to an equal share.
  std::int64_t rate = set.limitrate;
  rate_budget* budget = rate > 0 && set.jobs > 1 ? shared_rate : nullptr;
  if (rate > 0 && set.jobs > 1)
    rate = rate / set.jobs > 0 ? rate / set.jobs : 1;
  rate_limit_state limiter;
  if (rate) {
    if (rate < read_size)
      read_size = static_cast<int>(rate);
  }
  // A rate-limited transfer sleeps between reads: its bytes go to the file
  // as they come rather than wait in memory.
  bool gather = out && !rate;
  int staged = 0;
  bool timed = gauge || rate || elapsed;
  elapsed_timer timer = timer_create();
  double last_read_at = 0;

  chunked_decoder* chunked = decoding ? decoding->chunked : nullptr;
  content_decoder* content = decoding ? decoding->content : nullptr;
  std::unique_ptr<char[]> decoded;
  std::size_t decoded_staged = 0;
  if (content)
    decoded.reset(new char[decoded_buffer_size]);
  bool body_ended = false;

  std::int64_t got = 0;
  std::int64_t written = 0;
  int result = 0;
  while ((!exact || got < length) && !body_ended) {
    int want = gather ? std::min(body_read_max, body_buffer_size - staged) : read_size;
    if (exact && length - got < want)
      want = static_cast<int>(length - got);
    double timeout =
        next_read_timeout(set.readtimeout, interactive, timer_last(timer) - last_read_at);
    if (timeout < 0) {
      errno = ETIMEDOUT;
      result = -1;
      break;
    }
    int n = sock_read(sock, bytes + staged, want, timeout);
    if (n < 0 && interactive && errno == ETIMEDOUT) {
      n = 0;  // the idle limit is enforced by next_read_timeout
    } else if (n <= 0) {
      result = n;
      break;
    }
    // Measured whenever a timer runs, so that the elapsed time handed back
    // is right even without a gauge or a limit.
    if (timed) {
      timer_measure(timer);
      if (n > 0)
        last_read_at = timer_last(timer);
    }
    bool broken = false;
    if (n > 0) {
      got += n;
      char* fresh = bytes + staged;
      int count = n;
      if (chunked) {
        std::size_t body_len = 0;
        std::size_t used = 0;
        chunked_status cs = chunked->decode(fresh, static_cast<std::size_t>(n), body_len, used);
        count = static_cast<int>(body_len);
        if (cs == chunked_status::done) {
          body_ended = true;
          if (used < static_cast<std::size_t>(n))
            decoding->extra_bytes = true;
        } else if (cs != chunked_status::more) {
          decoding->chunk_status = cs;
          broken = true;
        }
      }
      if (content) {
        bool write_failed = false;
        if (!decode_content(*decoding, fresh, static_cast<std::size_t>(count), decoded.get(),
                            decoded_staged, out, skip, written, write_failed)) {
          result = write_failed ? -2 : -3;
          broken = true;
        }
      } else if (out) {
        staged += drop_skipped(fresh, count, skip);
      }
    }
    if (content && decoded_staged > 0 && (!gather || n < read_size || body_ended || broken)) {
      int count = static_cast<int>(decoded_staged);
      decoded_staged = 0;
      if (!write_through(out, decoded.get(), count, written)) {
        result = -2;
        break;
      }
    }
    if (broken) {
      if (result == 0)
        result = -3;
      if (gauge)
        gauge_advance(*gauge, n, timer_last(timer));
      break;
    }
    if (staged > 0 && (!gather || n < read_size || body_ended || staged >= body_write_at)) {
      int count = staged;
      staged = 0;
      if (!write_through(out, bytes, count, written)) {
        result = -2;
        break;
      }
    }
    if (budget) {
      // Short pauses are inaccurate: what is owed stays booked on the
      // shared clock until a pause long enough to take comes due. A pause
      // of the client's own making is no idle time of the server's.
      double pause = budget->book(n, set.limitrate);
      if (pause >= 0.05) {
        sleep_seconds(pause);
        last_read_at = timer_measure(timer);
      }
    } else if (rate) {
      throttle_rate(limiter, rate, n, timer);
    }
    if (gauge)
      gauge_advance(*gauge, n, timer_last(timer));
  }
  if (result < -1 && result != -2 && result != -3)
    result = -1;
  // Whatever ended the transfer, the bytes read are not lost.
  if (staged > 0 && !write_through(out, bytes, staged, written))
    result = -2;
  if (decoded_staged > 0 &&
      !write_through(out, decoded.get(), static_cast<int>(decoded_staged), written))
    result = -2;

  // Even after a failure the gauge is closed and the counters say what was
  // transferred, so a retry can resume from there.
  int saved_errno = errno;
  if (gauge)
    gauge_end(std::move(gauge), timer_last(timer));
  if (elapsed)
    *elapsed = timer_last(timer);
  if (bytes_read)
    *bytes_read += got;
  if (bytes_written)
    *bytes_written += written;
  errno = saved_errno;
  return result;
}

double rate_budget::book(std::int64_t bytes, std::int64_t rate)
{
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::lock_guard<std::mutex> hold(lock_);
  // Time nobody used is not saved up: after a lull the budget starts afresh.
  if (paid_until_ < now)
    paid_until_ = now;
  paid_until_ += static_cast<double>(bytes) / static_cast<double>(rate);
  return paid_until_ - now;
}

void throttle_rate(rate_limit_state& limiter, std::int64_t rate, std::int64_t bytes,
                   elapsed_timer& timer)
{
  double delta = timer_last(timer) - limiter.chunk_start;
  limiter.chunk_bytes += bytes;
  double expected = static_cast<double>(limiter.chunk_bytes) / static_cast<double>(rate);
  if (expected > delta) {
    double sleep = expected - delta + limiter.sleep_adjust;
    // Short sleeps are inaccurate; let them add up into one long enough to
    // be worth taking.
    if (sleep < 0.2) {
      debug_printf("deferring a %.2f ms sleep (%s/%.2f).\n", sleep * 1000,
                   decimal_text(limiter.chunk_bytes).c_str(), delta);
      return;
    }
    debug_printf("\nsleeping %.2f ms for %s bytes, adjust %.2f ms\n", sleep * 1000,
                 decimal_text(limiter.chunk_bytes).c_str(), limiter.sleep_adjust * 1000);
    double before = timer_last(timer);
    sleep_seconds(sleep);
    double after = timer_measure(timer);
    limiter.sleep_adjust = sleep - (after - before);
    if (limiter.sleep_adjust > 0.5)
      limiter.sleep_adjust = 0.5;
    else if (limiter.sleep_adjust < -0.5)
      limiter.sleep_adjust = -0.5;
  }
  limiter.chunk_bytes = 0;
  limiter.chunk_start = timer_last(timer);
}

std::optional<std::string> read_until(socket_ref sock, text_finder finder, int initial_size,
                                      int max_size, double timeout)
{
  int size = initial_size;
  std::string buf(static_cast<std::size_t>(size), '\0');
  int tail = 0;
  for (;;) {
    int peeked = sock_peek(sock, buf.data() + tail, size - 1 - tail, timeout);
    if (peeked < 0)
      return std::nullopt;
    const char* end = finder(buf.data(), buf.data() + tail, peeked);
    int remain = peeked;
    if (end) {
      remain = static_cast<int>(end - (buf.data() + tail));
      if (remain == 0) {
        buf.resize(static_cast<std::size_t>(tail));
        return buf;
      }
      if (tail + remain > size - 1) {
        size = tail + remain + 1;
        buf.resize(static_cast<std::size_t>(size));
      }
    }
    // Only what was peeked is taken, so the bytes after the end stay in the
    // socket for the next reader.
    int got = sock_read(sock, buf.data() + tail, remain, 0);
    if (got < 0)
      return std::nullopt;
    tail += got;
    if (got == 0) {
      if (tail == 0) {
        errno = 0;
        return std::nullopt;
      }
      buf.resize(static_cast<std::size_t>(tail));
      return buf;
    }
    if (end && got == remain) {
      buf.resize(static_cast<std::size_t>(tail));
      return buf;
    }
    if (tail == size - 1) {
      if (size >= max_size) {
        errno = ENOMEM;
        return std::nullopt;
      }
      size = size * 2 < max_size ? size * 2 : max_size;
      buf.resize(static_cast<std::size_t>(size));
    }
  }
}

const char* line_end_finder(const char*, const char* peeked, int peeked_len)
{
  const void* lf = std::memchr(peeked, '\n', static_cast<std::size_t>(peeked_len));
  return lf ? static_cast<const char*>(lf) + 1 : nullptr;
}

std::optional<std::string> read_text_line(socket_ref sock, double timeout)
{
  return read_until(sock, line_end_finder, 128, 4096, timeout);
}

}  // namespace drav

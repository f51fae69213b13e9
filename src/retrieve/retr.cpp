#include "retrieve/retr.h"

#include <cerrno>
#include <cstring>

#include "driver/init.h"
#include "log/log.h"
#include "log/progress.h"
#include "net/connect.h"
#include "support/stopwatch.h"
#include "support/utils.h"

namespace drav {

// ---------------------------------------------------------------------------
// Body transfer and transfer rates.

namespace {

// One buffer for every body: transfers never overlap.
constexpr int body_buffer_size = 16384;
char body_buffer[body_buffer_size];

// The rate limiter works on chunks: bytes since the chunk started against
// the time the chunk should have taken at `limitrate`.
struct rate_limit_state {
  std::int64_t chunk_bytes = 0;
  double chunk_start = 0;
  double sleep_adjust = 0;  // oversleep (negative) or undershoot carried over
};
rate_limit_state limiter;

// With an interactive gauge the reader wakes at least this often, so the
// gauge keeps moving on a stalled connection.
constexpr double gauge_wakeup = 0.95;

// The time-out for the next read, or a negative value when the idle time
// has already used up `readtimeout`.
double next_read_timeout(bool interactive, double idle)
{
  double timeout = interactive ? gauge_wakeup : opt.readtimeout;
  if (opt.readtimeout != 0 && idle + gauge_wakeup > opt.readtimeout) {
    timeout = opt.readtimeout - idle;
    // A limit of exactly 0 would mean "do not wait": a blocking read with
    // no time-out at all.
    if (timeout <= 0)
      return -1;
  }
  return timeout;
}

// Writes what is left of a chunk after the bytes to skip. False on a write
// error of OUT.
bool write_chunk(std::FILE* out, const char* data, int count, std::int64_t& skip,
                 std::int64_t& written)
{
  if (skip > 0) {
    int dropped = skip < count ? static_cast<int>(skip) : count;
    skip -= dropped;
    data += dropped;
    count -= dropped;
  }
  if (count > 0) {
    written += static_cast<std::int64_t>(std::fwrite(data, 1, static_cast<std::size_t>(count), out));
    std::fflush(out);
  }
  return !std::ferror(out);
}

}  // namespace

int read_body(int sock, std::FILE* out, std::int64_t length, std::int64_t start_offset,
              std::int64_t* bytes_read, std::int64_t* bytes_written, double* elapsed, int flags)
{
  bool exact = (flags & BODY_READ_LENGTH) != 0;
  std::int64_t skip = (flags & BODY_SKIP_OFFSET) ? start_offset : 0;
  int read_size = body_buffer_size;

  gauge_ptr gauge;
  bool interactive = false;
  if (opt.verbose > 0) {
    gauge = gauge_start(skip ? 0 : start_offset, start_offset + length);
    interactive = gauge_is_interactive();
  }
  if (opt.limitrate) {
    limiter = rate_limit_state{};
    if (opt.limitrate < read_size)
      read_size = static_cast<int>(opt.limitrate);
  }
  bool timed = gauge || opt.limitrate || elapsed;
  elapsed_timer timer = timer_create();
  double last_read_at = 0;

  std::int64_t got = 0;
  std::int64_t written = 0;
  int result = 0;
  while (!exact || got < length) {
    int want = read_size;
    if (exact && length - got < want)
      want = static_cast<int>(length - got);
    double timeout = next_read_timeout(interactive, timer_last(timer) - last_read_at);
    if (timeout < 0) {
      errno = ETIMEDOUT;
      result = -1;
      break;
    }
    int n = sock_read(sock, body_buffer, want, timeout);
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
    if (n > 0) {
      got += n;
      if (out && !write_chunk(out, body_buffer, n, skip, written)) {
        result = -2;
        break;
      }
    }
    if (opt.limitrate)
      throttle_rate(n, timer);
    if (gauge)
      gauge_advance(*gauge, n, timer_last(timer));
  }
  if (result < -1 && result != -2)
    result = -1;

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

void throttle_rate(std::int64_t bytes, elapsed_timer& timer)
{
  double delta = timer_last(timer) - limiter.chunk_start;
  limiter.chunk_bytes += bytes;
  double expected = static_cast<double>(limiter.chunk_bytes) / static_cast<double>(opt.limitrate);
  if (expected > delta) {
    double sleep = expected - delta + limiter.sleep_adjust;
    // Short sleeps are inaccurate; let them add up into one long enough to
    // be worth taking.
    if (sleep < 0.2) {
      debug_printf("deferring a %.2f ms sleep (%s/%.2f).\n", sleep * 1000,
                   decimal_text(limiter.chunk_bytes), delta);
      return;
    }
    debug_printf("\nsleeping %.2f ms for %s bytes, adjust %.2f ms\n", sleep * 1000,
                 decimal_text(limiter.chunk_bytes), limiter.sleep_adjust * 1000);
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

std::optional<std::string> read_until(int sock, text_finder finder, int initial_size,
                                      int max_size)
{
  int size = initial_size;
  std::string buf(static_cast<std::size_t>(size), '\0');
  int tail = 0;
  for (;;) {
    int peeked = sock_peek(sock, buf.data() + tail, size - 1 - tail, -1);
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

std::optional<std::string> read_text_line(int sock)
{
  return read_until(sock, line_end_finder, 128, 4096);
}

double rate_value(std::int64_t bytes, double seconds, int& unit)
{
  if (seconds == 0)
    seconds = timer_granularity() / 2;
  double rate = static_cast<double>(bytes) / seconds;
  if (rate < 1024.0) {
    unit = 0;
  } else if (rate < 1024.0 * 1024.0) {
    unit = 1;
    rate /= 1024.0;
  } else if (rate < 1024.0 * 1024.0 * 1024.0) {
    unit = 2;
    rate /= 1024.0 * 1024.0;
  } else {
    unit = 3;
    rate /= 1024.0 * 1024.0 * 1024.0;
  }
  return rate;
}

const char* rate_text(std::int64_t bytes, double seconds)
{
  static const char* const unit_names[] = {N_("B/s"), N_("KB/s"), N_("MB/s"), N_("GB/s")};
  static char text[64];
  int unit = 0;
  double rate = rate_value(bytes, seconds, unit);
  int precision = rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
  std::snprintf(text, sizeof text, "%.*f %s", precision, rate, _(unit_names[unit]));
  return text;
}

// ---------------------------------------------------------------------------
// URL retrieval driver.

}  // namespace drav

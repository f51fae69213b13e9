#include "retrieve/retr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/init.h"
#include "driver/main.h"
#include "ftp/ftp.h"
#include "http/http.h"
#include "log/log.h"
#include "log/progress.h"
#include "net/connect.h"
#include "net/host.h"
#include "recursive/convert.h"
#include "recursive/html-url.h"
#include "recursive/recur.h"
#include "recursive/res.h"
#include "support/stopwatch.h"
#include "support/utils.h"
#include "url/url.h"

namespace drav {

// ---------------------------------------------------------------------------
// Body transfer and transfer rates.

namespace {

// One buffer for every body: transfers never overlap. Into a file, a read
// takes what the socket holds, up to body_read_max: on a fast link the
// kernel has far more than 16 KiB waiting, and one read per 16 KiB cost as
// much CPU as the copying itself (65,536 reads per GiB; now about 4,000).
// Reads are gathered into writes of body_write_at bytes or more; a read of
// less than body_read_size means the sender is not keeping up, and what
// arrived goes to the file at once.
constexpr int body_read_size = 16384;
constexpr int body_read_max = 256 * 1024;
constexpr int body_write_at = 256 * 1024;
constexpr int body_buffer_size = 1 << 20;
static_assert(body_write_at + body_read_max <= body_buffer_size);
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

}  // namespace

int read_body(int sock, std::FILE* out, std::int64_t length, std::int64_t start_offset,
              std::int64_t* bytes_read, std::int64_t* bytes_written, double* elapsed, int flags)
{
  bool exact = (flags & BODY_READ_LENGTH) != 0;
  std::int64_t skip = (flags & BODY_SKIP_OFFSET) ? start_offset : 0;
  int read_size = body_read_size;

  gauge_ptr gauge;
  bool interactive = false;
  if (opt.verbose > 0) {
    // A length of 0 without BODY_READ_LENGTH means the size is unknown; the
    // start offset alone is no total.
    std::int64_t total = (length > 0 || exact) ? start_offset + length : 0;
    gauge = gauge_start(skip ? 0 : start_offset, total);
    interactive = gauge_is_interactive();
  }
  if (opt.limitrate) {
    limiter = rate_limit_state{};
    if (opt.limitrate < read_size)
      read_size = static_cast<int>(opt.limitrate);
  }
  // A rate-limited transfer sleeps between reads: its bytes go to the file
  // as they come rather than wait in memory.
  bool gather = out && !opt.limitrate;
  int staged = 0;
  bool timed = gauge || opt.limitrate || elapsed;
  elapsed_timer timer = timer_create();
  double last_read_at = 0;

  std::int64_t got = 0;
  std::int64_t written = 0;
  int result = 0;
  while (!exact || got < length) {
    int want = gather ? std::min(body_read_max, body_buffer_size - staged) : read_size;
    if (exact && length - got < want)
      want = static_cast<int>(length - got);
    double timeout = next_read_timeout(interactive, timer_last(timer) - last_read_at);
    if (timeout < 0) {
      errno = ETIMEDOUT;
      result = -1;
      break;
    }
    int n = sock_read(sock, body_buffer + staged, want, timeout);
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
      if (out)
        staged += drop_skipped(body_buffer + staged, n, skip);
    }
    if (staged > 0 && (!gather || n < read_size || staged >= body_write_at)) {
      int count = staged;
      staged = 0;
      if (!write_through(out, body_buffer, count, written)) {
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
  // Whatever ended the transfer, the bytes read are not lost.
  if (staged > 0 && !write_through(out, body_buffer, staged, written))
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

std::optional<std::string> read_until(int sock, text_finder finder, int initial_size, int max_size)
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

namespace {

// Set until the first pause of the run, so the first request never waits.
bool first_retrieval = true;

// Keeps the POST settings aside while a redirection is followed and puts them
// back on every way out of fetch_url.
struct post_suspension {
  bool active = false;
  std::optional<std::string> data;
  std::optional<std::string> file;

  void suspend()
  {
    if (active)
      return;
    active = true;
    data = std::move(opt.postdata);
    file = std::move(opt.postfile);
    opt.postdata.reset();
    opt.postfile.reset();
  }
  ~post_suspension()
  {
    if (active) {
      opt.postdata = std::move(data);
      opt.postfile = std::move(file);
    }
  }
};

// Parses the proxy for URL. Returns false (after the message) when it is
// unusable; PROXY stays null when no proxy applies.
bool choose_proxy(const parsed_url& url, url_ptr& proxy)
{
  proxy.reset();
  std::optional<std::string> text = proxy_for_url(url);
  if (!text)
    return true;
  int error = 0;
  proxy = url_from_text(*text, &error);
  if (!proxy) {
    log_printf(LOGL_NORMAL, _("Error parsing proxy URL %s: %s.\n"), text->c_str(),
               url_error_text(error));
    return false;
  }
  // An https URL travels through a tunnel that a plain HTTP proxy opens.
  if (proxy->scheme != SCH_HTTP && (proxy->scheme != url.scheme || url.scheme == SCH_HTTPS)) {
    log_printf(LOGL_NORMAL, _("Error in proxy URL %s: Must be HTTP.\n"), text->c_str());
    proxy.reset();
    return false;
  }
  return true;
}

// Whether URL would be retrieved by the HTTP loop (itself or through an
// HTTP proxy).
bool reaches_http_loop(const parsed_url& url)
{
  if (scheme_is_http_family(url.scheme))
    return true;
  std::optional<std::string> text = proxy_for_url(url);
  url_ptr proxy = text ? url_from_text(*text) : nullptr;
  return proxy && proxy->scheme == SCH_HTTP;
}

void delete_after_retrieval(const std::string& file)
{
  debug_printf("Removing file due to --delete-after in retrieve_from_file():\n");
  log_printf(LOGL_VERBOSE, _("Removing %s.\n"), file.c_str());
  if (std::remove(file.c_str()) != 0)
    log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
}

}  // namespace

int fetch_url(const char* url_text, std::optional<std::string>* local_file,
              std::optional<std::string>* final_url, const char* referer, int* flags_in,
              bool recursive)
{
  std::string current = url_text;
  if (local_file)
    local_file->reset();
  if (final_url)
    final_url->reset();
  int local_flags = 0;
  int& flags = flags_in ? *flags_in : local_flags;
  int error = 0;
  url_ptr url = url_from_text(current, &error);
  if (!url) {
    log_printf(LOGL_NORMAL, "%s: %s.\n", current.c_str(), url_error_text(error));
    return RR_BAD_URL;
  }
  if (!referer && opt.referer)
    referer = opt.referer->c_str();

  // Outside a crawl the user named the URL, so the server must not choose
  // the local name through a redirection.
  bool in_crawl = recursive || opt.recursive || opt.pagerequisites;
  bool names_follow_server = in_crawl || opt.trustservernames;
  url_ptr requested;
  post_suspension post;
  std::optional<std::string> name;
  int redirections = 0;
  int result = RR_OK;
  for (;;) {
    url_ptr proxy;
    if (!choose_proxy(*url, proxy))
      return RR_PROXY_ERROR;
    std::optional<std::string> new_location;
    const parsed_url* naming = names_follow_server ? nullptr : requested.get();
    if (scheme_is_http_family(url->scheme) || (proxy && proxy->scheme == SCH_HTTP)) {
      result = http_retrieve_loop(*url, &new_location, &name, referer, flags, proxy.get(), naming);
    } else {
      bool first = redirections == 0;
      result = ftp_retrieve_url(*url, flags, proxy.get(), recursive && first, opt.glob && first);
    }
    if (result != RR_REDIRECTED)
      break;

    if (!new_location)
      return RR_REDIRECTED;
    std::string resolved = url_resolve_link(current, *new_location);
    url_ptr next = url_from_text(resolved, &error);
    if (!next) {
      log_printf(LOGL_NORMAL, "%s: %s.\n", escape_unprintable_uri(resolved.c_str()),
                 url_error_text(error));
      return RR_REDIRECTED;
    }
    if (!names_follow_server && next->scheme == SCH_FTP && !reaches_http_loop(*next)) {
      // An FTP retrieval names its file after its own URL; without a way to
      // give it the user's name, the server's choice is refused instead.
      log_printf(LOGL_NORMAL, _("Not following redirection to %s without --trust-server-names.\n"),
                 escape_unprintable_uri(next->url.c_str()));
      return RR_WRONG_STATUS;
    }
    current = next->url;
    ++redirections;
    if (redirections > opt.maxredirect) {
      log_printf(LOGL_NORMAL, _("%d redirections exceeded.\n"), opt.maxredirect);
      return RR_WRONG_STATUS;
    }
    if (redirections == 1) {
      post.suspend();
      requested = std::move(url);
    }
    url = std::move(next);
  }

  if (name && (flags & DT_RETRIEVED)) {
    registry_note_download(url->url, *name);
    if (redirections > 0 && url->url != url_text)
      registry_note_redirect(url_text, url->url);
    if ((flags & DT_CSS) || (!(flags & DT_HTML) && css_like_name(*name)))
      registry_note_css(*name);
    else if (flags & DT_HTML)
      registry_note_html(url->url, *name);
  }
  if (local_file)
    *local_file = std::move(name);
  if (redirections > 0 && final_url)
    *final_url = url->url;
  return result;
}

int retrieve_url_file(const char* file, bool html, int* count)
{
  std::optional<link_list> links =
      html ? links_from_html_file(file, nullptr, nullptr) : links_from_text_file(file);
  // An input file that cannot be read is a failure of the run, not an empty
  // success.
  int result = links ? RR_OK : RR_FILE_OPEN_ERROR;
  int n = 0;
  if (links)
    for (const urlpos& link : *links)
      robots_note_named(link.url->url);
  if (links) {
    for (urlpos& link : *links) {
      ++n;
      if (link.skip_download)
        continue;
      if (opt.quota != 0 && run_total_bytes > opt.quota) {
        result = RR_QUOTA_EXCEEDED;
        break;
      }
      std::optional<std::string> local;
      std::optional<std::string> final_url;
      int flags = 0;
      if ((opt.recursive || opt.pagerequisites) &&
          (link.url->scheme != SCH_FTP || url_uses_proxy(link.url->url.c_str()))) {
        result = recursive_retrieve(link.url->url.c_str());
        continue;
      }
      result = fetch_url(link.url->url.c_str(), &local, &final_url, nullptr, &flags, opt.recursive);
      if (local && opt.deleteafter && path_exists(local->c_str())) {
        delete_after_retrieval(*local);
        flags &= ~DT_RETRIEVED;
      }
    }
  }
  if (count)
    *count = n;
  return result;
}

std::optional<std::string> proxy_for_url(const parsed_url& url)
{
  if (!opt.useproxy)
    return std::nullopt;
  if (!opt.noproxy.empty() && ends_with_any(opt.noproxy, url.host))
    return std::nullopt;
  std::optional<std::string> text;
  if (url.scheme == SCH_FTP) {
    text = opt.ftpproxy;
    if (!text)
      if (const char* env = std::getenv("ftp_proxy"))
        text = env;
  } else if (url.scheme == SCH_HTTP) {
    text = opt.httpproxy;
    if (!text)
      if (const char* env = std::getenv("http_proxy"))
        text = env;
  } else if (url.scheme == SCH_HTTPS) {
    text = opt.httpsproxy;
    if (!text)
      if (const char* env = std::getenv("https_proxy"))
        text = env;
  }
  if (!text || text->empty())
    return std::nullopt;
  if (std::optional<std::string> expanded = url_expand_shorthand(*text)) {
    if (expanded->size() > 1023)
      expanded->resize(1023);
    return expanded;
  }
  return text;
}

bool url_uses_proxy(const char* url_text)
{
  url_ptr url = url_from_text(url_text);
  return url && proxy_for_url(*url).has_value();
}

void pause_between_tries(int try_number)
{
  if (first_retrieval) {
    first_retrieval = false;
    return;
  }
  if (opt.waitretry != 0 && try_number >= 2) {
    double wait = try_number - 1;
    sleep_seconds(wait < opt.waitretry ? wait : opt.waitretry);
    return;
  }
  if (opt.wait == 0)
    return;
  if (opt.randomwait && try_number <= 1) {
    double sleep = opt.wait * (random_unit() + 0.5);
    debug_printf("sleep_between_retrievals: avg=%f,sleep=%f\n", opt.wait, sleep);
    sleep_seconds(sleep);
    return;
  }
  sleep_seconds(opt.wait);
}

void retry_notice(int try_number, int tries)
{
  if (try_number == tries)
    log_puts(LOGL_VERBOSE, _("Giving up.\n\n"));
  else
    log_puts(LOGL_VERBOSE, _("Retrying.\n\n"));
}

void rotate_backup_files(const std::string& name)
{
  struct stat st;
  if (lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return;
  for (int i = opt.backups; i > 1; --i) {
    std::string from = name + "." + std::to_string(i - 1);
    std::string to = name + "." + std::to_string(i);
    std::rename(from.c_str(), to.c_str());
  }
  std::string first = name + ".1";
  std::rename(name.c_str(), first.c_str());
}

}  // namespace drav

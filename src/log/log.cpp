// The process-wide log. While it writes to a terminal it remembers the last
// 24 lines, so that a user who hangs up on a long download (SIGHUP) or asks
// for it (SIGUSR1) finds them at the top of "drav-log", where the rest of the
// run goes.
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "settings/settings.h"
#include "support/ascii.h"
#include "support/files.h"

namespace drav {
namespace {

constexpr int ring_size = 24;
constexpr std::size_t inline_size = 128;
constexpr std::size_t first_format_size = 128;

// One remembered line. Lines of up to 128 characters stay in the inline
// buffer, so the common case costs no allocation.
struct ring_slot {
  char inline_text[inline_size + 1] = {};
  std::string heap;  // used only for longer lines
  bool on_heap = false;
  bool used = false;  // false: the slot never held a line (or was cleared)

  const char* text() const { return on_heap ? heap.c_str() : inline_text; }
};

enum redirect_stage : int { REDIRECT_NONE, REDIRECT_REQUESTED, REDIRECT_DONE };

std::FILE* log_stream = nullptr;
bool log_disabled = false;
bool line_capture = false;
bool autoflush = true;
bool flush_pending = false;
bool line_open = false;
// The log was opened on a terminal and has not moved yet. A redirect request
// is judged by this rather than by `line_capture`, which the bar gauge turns
// off around every redraw: a signal landing in such a moment must not be lost.
bool terminal_log = false;
// Written by the signal handler; read in the main flow only.
volatile std::sig_atomic_t redirect_state = REDIRECT_NONE;
const char* volatile redirect_signal_name = "";

ring_slot recent_lines[ring_size];
int ring_cursor = -1;
std::size_t last_format_buffer = 0;

std::FILE* out()
{
  return log_stream ? log_stream : stderr;
}

bool level_shown(int level)
{
  switch (level) {
    case LOGL_VERBOSE:
      return opt.verbose > 0;
    case LOGL_NORMAL:
      return !opt.quiet;
    case LOGL_BRIEF:
      return opt.verbose <= 0 && !opt.quiet;
    default:
      return true;
  }
}

void clear_slot(ring_slot& slot)
{
  slot.heap.clear();
  slot.heap.shrink_to_fit();
  slot.on_heap = false;
  slot.used = false;
  slot.inline_text[0] = '\0';
}

void clear_ring()
{
  for (ring_slot& slot : recent_lines)
    clear_slot(slot);
  line_open = false;
  ring_cursor = -1;
}

void append_piece(const char* piece, std::size_t n)
{
  if (n == 0)
    return;
  if (!line_open) {
    if (ring_cursor == -1)
      ring_cursor = 0;
    ring_slot& slot = recent_lines[ring_cursor];
    clear_slot(slot);
    slot.used = true;
    if (n > inline_size) {
      slot.heap.assign(piece, n);
      slot.on_heap = true;
    } else {
      std::memcpy(slot.inline_text, piece, n);
      slot.inline_text[n] = '\0';
    }
  } else {
    ring_slot& slot = recent_lines[ring_cursor];
    if (slot.on_heap) {
      slot.heap.append(piece, n);
    } else {
      std::size_t old = std::strlen(slot.inline_text);
      if (old + n > inline_size) {
        slot.heap.reserve(old + n + 1);
        slot.heap.assign(slot.inline_text, old);
        slot.heap.append(piece, n);
        slot.on_heap = true;
        slot.inline_text[0] = '\0';
      } else {
        std::memcpy(slot.inline_text + old, piece, n);
        slot.inline_text[old + n] = '\0';
      }
    }
  }
  line_open = piece[n - 1] != '\n';
  if (!line_open)
    ring_cursor = (ring_cursor + 1) % ring_size;
}

// Cuts TEXT after every newline and remembers each piece.
void capture_text(const char* text, std::size_t length)
{
  std::size_t start = 0;
  while (start < length) {
    const void* nl = std::memchr(text + start, '\n', length - start);
    std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text) + 1 : length;
    append_piece(text + start, end - start);
    start = end;
  }
}

// Visits the remembered lines oldest first, the unfinished line last. With
// the line closed, the cursor names the oldest slot (the next to be reused).
template <typename Visit> void for_each_recent_line(Visit visit)
{
  if (ring_cursor == -1)
    return;
  for (int k = line_open ? 1 : 0; k < ring_size; ++k) {
    const ring_slot& slot = recent_lines[(ring_cursor + k) % ring_size];
    if (slot.used)
      visit(slot);
  }
  if (line_open)
    visit(recent_lines[ring_cursor]);
}

void replay_ring()
{
  if (log_disabled || ring_cursor == -1)
    return;
  std::FILE* f = out();
  for_each_recent_line([f](const ring_slot& slot) { std::fputs(slot.text(), f); });
  std::fflush(f);
}

void perform_redirect()
{
  redirect_state = REDIRECT_DONE;
  const char* signal_name = redirect_signal_name;
  std::string name;
  std::FILE* f = create_unique_file("drav-log", false, &name);
  if (f) {
    log_stream = f;
    std::fprintf(stderr, _("\n%s received, redirecting output to `%s'.\n"), signal_name,
                 name.c_str());
    replay_ring();
    line_capture = false;
    terminal_log = false;
    return;
  }
  int saved = errno;
  std::string tried = pick_free_name("drav-log");
  std::fprintf(stderr, _("\n%s received.\n"), signal_name);
  std::fprintf(stderr, _("%s: %s; disabling logging.\n"), tried.c_str(), std::strerror(saved));
  log_disabled = true;
  line_capture = false;
  terminal_log = false;
}

void check_redirect()
{
  if (redirect_state == REDIRECT_REQUESTED)
    perform_redirect();
}

void flush_step()
{
  if (autoflush)
    log_sync();
  else
    flush_pending = true;
}

void write_formatted(const char* format, va_list ap)
{
  if (!line_capture) {
    std::vfprintf(out(), format, ap);
    flush_step();
    return;
  }
  char first[first_format_size];
  std::unique_ptr<char[]> heap;
  char* buf = first;
  std::size_t size = sizeof first;
  int n;
  for (;;) {
    va_list copy;
    va_copy(copy, ap);
    n = std::vsnprintf(buf, size, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < size)
      break;
    if (n < 0) {
      // A formatter that cannot say how much it needs gets more room, up to
      // a bound; a format it can never render is dropped.
      if (size >= (std::size_t{1} << 24))
        return;
      size *= 2;
    } else {
      size = static_cast<std::size_t>(n) + 1;
    }
    heap = std::make_unique<char[]>(size);
    buf = heap.get();
  }
  last_format_buffer = size;
  capture_text(buf, static_cast<std::size_t>(n));
  std::fwrite(buf, 1, static_cast<std::size_t>(n), out());
  flush_step();
}

}  // namespace

bool log_open(const char* file_name, bool append)
{
  if (!file_name) {
    log_stream = stderr;
    if (::isatty(STDERR_FILENO)) {
      line_capture = true;
      terminal_log = true;
    }
    return true;
  }
  log_stream = std::fopen(file_name, append ? "a" : "w");
  if (!log_stream) {
    std::fprintf(stderr, "%s: %s: %s\n", invoked_name.c_str(), file_name, std::strerror(errno));
    return false;
  }
  return true;
}

void log_shutdown()
{
  if (log_stream)
    std::fclose(log_stream);
  log_stream = nullptr;
  log_disabled = true;
  line_capture = false;
  terminal_log = false;
  clear_ring();
}

void log_puts(int level, const char* text)
{
  check_redirect();
  if (log_disabled || !level_shown(level))
    return;
  std::fputs(text, out());
  if (line_capture)
    capture_text(text, std::strlen(text));
  flush_step();
}

void log_printf(int level, const char* format, ...)
{
  check_redirect();
  if (log_disabled || !level_shown(level))
    return;
  va_list ap;
  va_start(ap, format);
  write_formatted(format, ap);
  va_end(ap);
}

void debug_printf(const char* format, ...)
{
  if (!opt.debug)
    return;
  check_redirect();
  if (log_disabled)
    return;
  va_list ap;
  va_start(ap, format);
  write_formatted(format, ap);
  va_end(ap);
}

void log_sync()
{
  if (!log_disabled)
    std::fflush(out());
  flush_pending = false;
}

void log_set_autoflush(bool on)
{
  if (on == autoflush)
    return;
  if (on && flush_pending)
    log_sync();
  autoflush = on;
}

bool log_set_line_capture(bool on)
{
  bool previous = line_capture;
  line_capture = on;
  return previous;
}

void log_note_signal(const char* signal_name)
{
  if (redirect_state == REDIRECT_NONE && (line_capture || terminal_log))
    redirect_state = REDIRECT_REQUESTED;
  redirect_signal_name = signal_name;
}

// ---------------------------------------------------------------------------
// Escaping outside text for log lines.

namespace {

std::string escape_ring[3];
int escape_next = 0;

const char* escape_with(const char* text, bool uri)
{
  std::size_t count = 0;
  std::size_t length = 0;
  for (const char* p = text; *p; ++p, ++length)
    if (!c_isprint(*p))
      ++count;
  if (count == 0)
    return text;
  std::string& buf = escape_ring[escape_next];
  escape_next = (escape_next + 1) % 3;
  buf.clear();
  buf.reserve(length + (uri ? 2 : 3) * count + 1);
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char* p = text; *p; ++p) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (c_isprint(*p)) {
      buf.push_back(*p);
    } else if (uri) {
      buf.push_back('%');
      buf.push_back(hex[b >> 4]);
      buf.push_back(hex[b & 15]);
    } else {
      buf.push_back('\\');
      buf.push_back(static_cast<char>('0' + (b >> 6)));
      buf.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      buf.push_back(static_cast<char>('0' + (b & 7)));
    }
  }
  return buf.c_str();
}

}  // namespace

const char* escape_unprintable(const char* text)
{
  return escape_with(text, false);
}

const char* escape_unprintable_uri(const char* text)
{
  return escape_with(text, true);
}

// ---------------------------------------------------------------------------
// Test hooks.

void log_test_reset(std::FILE* stream, bool capture)
{
  clear_ring();
  log_stream = stream;
  log_disabled = false;
  line_capture = capture;
  terminal_log = capture;
  autoflush = true;
  flush_pending = false;
  redirect_state = REDIRECT_NONE;
  redirect_signal_name = "";
  last_format_buffer = 0;
}

std::vector<std::string> log_test_recent_lines()
{
  std::vector<std::string> lines;
  for_each_recent_line([&lines](const ring_slot& slot) { lines.emplace_back(slot.text()); });
  return lines;
}

bool log_test_newest_on_heap()
{
  if (ring_cursor == -1)
    return false;
  int newest = line_open ? ring_cursor : (ring_cursor + ring_size - 1) % ring_size;
  return recent_lines[newest].on_heap;
}

std::size_t log_test_last_format_buffer()
{
  return last_format_buffer;
}

}  // namespace drav

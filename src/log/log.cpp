// The run's log. While it writes to a terminal it remembers the last 24
// lines, so that a user who hangs up on a long download (SIGHUP) or asks for
// it (SIGUSR1) finds them at the top of "drav-log", where the rest of the run
// goes.
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "settings/settings.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/text.h"

namespace drav {
namespace {

// Routes log text from each thread's current job_log into one shared run_log. A job either writes
// straight through or holds its text while the run is grouped, so the lines of parallel jobs do
// not mix. run_log serialises output with mutex_ and draws a status line below it. When both locks
// are needed, mutex_ is taken before a job's held_mutex_. A signal handler only sets atomics; the
// next log call does the actual move.
constexpr int ring_size = 24;
// A job's held lines are written once they pass this, at a line's end, so a
// long download with many lines costs bounded memory.
constexpr std::size_t group_bound = 64 * 1024;

// The handler moves NONE to REQUESTED. Acting on it leads to DONE, or back to NONE when the log is
// not on a terminal. DONE stays for the rest of the run, so the log moves at most once.
enum redirect_stage : int { REDIRECT_NONE, REDIRECT_REQUESTED, REDIRECT_DONE };

// Written by the signal handler, so lock-free atomics; acted on under the
// log's lock.
std::atomic<int> redirect_state{REDIRECT_NONE};
// Only the pointer is kept, so the text must outlive the signal, as a string literal does.
std::atomic<const char*> redirect_signal_name{""};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<const char*>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

// The calling thread's current job_log: the one documented exception to
// keeping run state out of namespace scope, so that the hundreds of log
// calls deep in the tree need no context parameter.
thread_local job_log* current_job = nullptr;

// Filter for threads without a current job: no settings are at hand there, so verbose text is
// dropped and the rest goes to stderr.
bool default_shows(int level)
{
  return level != LOGL_VERBOSE;
}

}  // namespace

// ---------------------------------------------------------------------------
// run_log

run_log::run_log() : ring_(ring_size) {}

run_log::~run_log()
{
  if (owns_stream_ && stream_)
    std::fclose(stream_);
}

// A null FILE_NAME selects stderr, which is never marked as owned and so never closed here. Only a
// terminal turns on line capture and the status line.
bool run_log::open(const char* file_name, bool append)
{
  std::lock_guard<std::mutex> hold(mutex_);
  if (!file_name) {
    stream_ = stderr;
    if (::isatty(STDERR_FILENO)) {
      line_capture_ = true;
      terminal_ = true;
    }
    return true;
  }
  named_file_ = true;
  stream_ = std::fopen(file_name, append ? "a" : "w");
  if (!stream_) {
    std::fprintf(stderr, "%s: %s: %s\n", invoked_name.c_str(), file_name, std::strerror(errno));
    return false;
  }
  // Set only after fopen succeeded, so a failed open leaves nothing to close.
  owns_stream_ = true;
  return true;
}

void run_log::shutdown()
{
  std::lock_guard<std::mutex> hold(mutex_);
  // The status is wiped while the stream is still open, since erasing writes blanks to it.
  status_.clear();
  status_erase();
  // A stream opened by a redirect is not marked owned, hence the second test; plain stderr meets
  // neither and stays open.
  if (stream_ && (owns_stream_ || redirected_))
    std::fclose(stream_);
  stream_ = nullptr;
  owns_stream_ = false;
  // Later writes see this and return before they touch the null stream.
  disabled_ = true;
  line_capture_ = false;
  terminal_ = false;
  clear_ring();
}

bool run_log::shows(int level) const
{
  switch (level) {
    case LOGL_VERBOSE:
      return levels_.verbose;
    case LOGL_NORMAL:
      return !levels_.quiet;
    case LOGL_BRIEF:
      // Brief lines replace the verbose ones, so they show only when neither verbose nor quiet is
      // set.
      return !levels_.verbose && !levels_.quiet;
    default:
      return true;
  }
}

void run_log::clear_ring()
{
  for (ring_slot& slot : ring_) {
    slot.heap.clear();
    slot.heap.shrink_to_fit();
    slot.on_heap = false;
    slot.used = false;
    slot.inline_text[0] = '\0';
  }
  line_open_ = false;
  ring_cursor_ = -1;
}

// Adds PIECE to the open line or starts a new one in the cursor's slot. PIECE may hold a newline
// only as its last byte, because that byte alone decides whether the line is closed.
void run_log::append_piece(const char* piece, std::size_t n)
{
  if (n == 0)
    return;
  constexpr std::size_t inline_size = ring_slot::inline_size;
  if (!line_open_) {
    if (ring_cursor_ == -1)
      ring_cursor_ = 0;
    ring_slot& slot = ring_[static_cast<std::size_t>(ring_cursor_)];
    slot.heap.clear();
    slot.heap.shrink_to_fit();
    slot.on_heap = false;
    slot.used = true;
    if (n > inline_size) {
      slot.heap.assign(piece, n);
      slot.on_heap = true;
      slot.inline_text[0] = '\0';
    } else {
      std::memcpy(slot.inline_text, piece, n);
      slot.inline_text[n] = '\0';
    }
  } else {
    ring_slot& slot = ring_[static_cast<std::size_t>(ring_cursor_)];
    if (slot.on_heap) {
      slot.heap.append(piece, n);
    } else {
      std::size_t old = std::strlen(slot.inline_text);
      // Once a line outgrows the inline buffer it moves to the heap whole, and stays there until
      // its slot is reused.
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
  // The cursor stays on an open line and advances only when it closes, wrapping from slot 23 to 0.
  line_open_ = piece[n - 1] != '\n';
  if (!line_open_)
    ring_cursor_ = (ring_cursor_ + 1) % ring_size;
}

// Cuts TEXT after every newline and remembers each piece.
void run_log::capture_text(std::string_view text)
{
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    append_piece(text.data() + start, end - start);
    start = end;
  }
}

// Visits the remembered lines oldest first, the unfinished line last. With
// the line closed, the cursor names the oldest slot (the next to be reused).
template <typename Visit> void run_log::for_each_recent_line(Visit visit) const
{
  if (ring_cursor_ == -1)
    return;
  // With the cursor at 5 and the line closed, the order is 5 to 23, then 0 to 4. With the line
  // open, slot 5 is skipped here and visited last.
  for (int k = line_open_ ? 1 : 0; k < ring_size; ++k) {
    const ring_slot& slot = ring_[static_cast<std::size_t>((ring_cursor_ + k) % ring_size)];
    if (slot.used)
      visit(slot);
  }
  if (line_open_)
    visit(ring_[static_cast<std::size_t>(ring_cursor_)]);
}

void run_log::replay_ring()
{
  if (disabled_ || ring_cursor_ == -1)
    return;
  std::FILE* f = out();
  for_each_recent_line([f](const ring_slot& slot) { std::fputs(slot.text(), f); });
  std::fflush(f);
}

// Requires mutex_. The old status is erased before stream_ changes, so the blanks reach the
// terminal and not the new file.
void run_log::perform_redirect()
{
  redirect_state = REDIRECT_DONE;
  const char* signal_name = redirect_signal_name;
  // The status line belongs to the terminal being left.
  status_.clear();
  status_erase();
  std::string name;
  std::FILE* f = create_unique_file("drav-log", false, &name);
  if (f) {
    stream_ = f;
    redirected_ = true;
    std::fprintf(stderr, _("\n%s received, redirecting output to `%s'.\n"), signal_name,
                 name.c_str());
    // Must follow the switch of stream_, so that the remembered lines go to the new file.
    replay_ring();
    line_capture_ = false;
    terminal_ = false;
    return;
  }
  // Saved at once, because looking for a free name may change errno before the message is printed.
  int saved = errno;
  std::string tried = pick_free_name("drav-log");
  std::fprintf(stderr, _("\n%s received.\n"), signal_name);
  std::fprintf(stderr, _("%s: %s; disabling logging.\n"), tried.c_str(), std::strerror(saved));
  disabled_ = true;
  line_capture_ = false;
  terminal_ = false;
}

// Requires mutex_. Testing the state again under the lock keeps two threads that both saw the
// request from redirecting twice.
void run_log::check_redirect()
{
  if (redirect_state != REDIRECT_REQUESTED)
    return;
  // Only a log on a terminal moves; a request to any other waits for nothing.
  if (terminal_)
    perform_redirect();
  else
    redirect_state = REDIRECT_NONE;
}

void run_log::poll_signal()
{
  // Tested without the lock first, so the usual call with no signal pending costs one atomic load.
  if (redirect_state != REDIRECT_REQUESTED)
    return;
  std::lock_guard<std::mutex> hold(mutex_);
  check_redirect();
}

void run_log::attach(job_log* job)
{
  std::lock_guard<std::mutex> hold(mutex_);
  jobs_attached_.push_back(job);
}

void run_log::detach(job_log* job)
{
  std::lock_guard<std::mutex> hold(mutex_);
  std::erase(jobs_attached_, job);
}

// Writes JOB's held text in one piece under the run's lock, so no other job's lines fall between.
// Without WHOLE, "a\nbc" writes "a\n" and keeps "bc".
void run_log::write_held(job_log& job, bool whole)
{
  std::lock_guard<std::mutex> hold(mutex_);
  std::lock_guard<std::mutex> hold_job(job.held_mutex_);
  std::string& held = job.held_;
  // The caller let go of held_mutex_ before this call, so the text may have been written in
  // between.
  if (held.empty())
    return;
  std::size_t end = held.size();
  if (!whole) {
    std::size_t nl = held.rfind('\n');
    if (nl == std::string::npos)
      return;
    end = nl + 1;
  }
  // Comes before the disabled_ test because a redirect that fails disables the log.
  check_redirect();
  if (!disabled_) {
    std::string_view text = std::string_view(held).substr(0, end);
    status_erase();
    put_raw(text);
    if (line_capture_)
      capture_text(text);
    status_draw();
    std::fflush(out());
  }
  // Done even when the log is disabled, so that unwanted text does not pile up.
  held.erase(0, end);
}

// Writes what the attached jobs still hold, in the order they attached, then disables the log so
// that nothing can follow.
void run_log::write_held_and_stop()
{
  std::lock_guard<std::mutex> hold(mutex_);
  if (disabled_)
    return;
  status_.clear();
  status_erase();
  for (job_log* job : jobs_attached_) {
    std::lock_guard<std::mutex> hold_job(job->held_mutex_);
    if (job->held_.empty())
      continue;
    // A group cut off mid-line still gets lines of its own.
    if (!at_line_start_)
      put_raw("\n");
    put_raw(job->held_);
    if (!at_line_start_)
      put_raw("\n");
    job->held_.clear();
  }
  std::fflush(out());
  disabled_ = true;
}

// All log text passes here so that at_line_start_ stays right; the status line bypasses it because
// it is wiped again before the next text.
void run_log::put_raw(std::string_view text)
{
  if (text.empty())
    return;
  std::fwrite(text.data(), 1, text.size(), out());
  at_line_start_ = text.back() == '\n';
}

void run_log::write(std::string_view text, bool remember)
{
  std::lock_guard<std::mutex> hold(mutex_);
  check_redirect();
  if (disabled_)
    return;
  // Erase, write, draw: text written without the erase would run on from the end of the status
  // line.
  status_erase();
  put_raw(text);
  if (line_capture_ && remember)
    capture_text(text);
  status_draw();
  std::fflush(out());
}

bool run_log::set_line_capture(bool on)
{
  std::lock_guard<std::mutex> hold(mutex_);
  bool previous = line_capture_;
  line_capture_ = on;
  return previous;
}

bool run_log::status_possible() const
{
  return terminal_ && !disabled_;
}

// Overwrites the shown status with as many blanks: five bytes give a return, five spaces and a
// return. The cursor ends in column 0, hence at_line_start_.
void run_log::status_erase()
{
  if (status_shown_.empty())
    return;
  std::string blank = "\r";
  blank.append(status_shown_.size(), ' ');
  blank.push_back('\r');
  std::fwrite(blank.data(), 1, blank.size(), out());
  status_shown_.clear();
  at_line_start_ = true;
}

void run_log::status_draw()
{
  // In the middle of a line the carriage return would overwrite that line's text, so drawing waits
  // until a write ends it.
  if (status_.empty() || !status_possible() || !at_line_start_)
    return;
  std::fputc('\r', out());
  std::fwrite(status_.data(), 1, status_.size(), out());
  status_shown_ = status_;
}

// Brings the screen in line with status_. It takes no lock itself, so mutex_ must already be held.
void run_log::status_settle()
{
  if (status_ == status_shown_ || disabled_)
    return;
  status_erase();
  status_draw();
  std::fflush(out());
}

std::vector<std::string> run_log::recent_lines() const
{
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> lines;
  for_each_recent_line([&lines](const ring_slot& slot) { lines.emplace_back(slot.text()); });
  return lines;
}

bool run_log::newest_on_heap() const
{
  std::lock_guard<std::mutex> hold(mutex_);
  if (ring_cursor_ == -1)
    return false;
  // After a closed line the cursor is one past the newest; adding ring_size keeps the result from
  // going negative, so cursor 0 gives 23.
  int newest = line_open_ ? ring_cursor_ : (ring_cursor_ + ring_size - 1) % ring_size;
  return ring_[static_cast<std::size_t>(newest)].on_heap;
}

void run_log::reset_for_test(std::FILE* stream, bool capture)
{
  std::lock_guard<std::mutex> hold(mutex_);
  clear_ring();
  stream_ = stream;
  owns_stream_ = false;
  redirected_ = false;
  named_file_ = false;
  disabled_ = false;
  line_capture_ = capture;
  terminal_ = capture;
  at_line_start_ = true;
  status_.clear();
  status_shown_.clear();
  redirect_state = REDIRECT_NONE;
  redirect_signal_name = "";
}

// ---------------------------------------------------------------------------
// job_log

job_log::job_log(run_log& log) : log_(log)
{
  log_.attach(this);
}

job_log::~job_log()
{
  // Held text goes out before the job detaches, an unfinished line included.
  flush_lines(true);
  if (attached_)
    log_.detach(this);
}

void job_log::emit(std::string_view text, bool remember)
{
  if (through_ || !log_.grouped()) {
    log_.write(text, remember);
    return;
  }
  std::size_t size = 0;
  {
    std::lock_guard<std::mutex> hold(held_mutex_);
    held_.append(text);
    size = held_.size();
  }
  // Outside a group, complete lines go out at once. Inside one, only passing the bound writes
  // early, and a line without its newline stays held even then.
  if (depth_ == 0 || size > group_bound)
    flush_lines(false);
}

// Writes the held lines: all of them when WHOLE, else up to the last
// complete line.
void job_log::flush_lines(bool whole)
{
  {
    // Nothing held, nothing to ask of the run's log, which may be gone by
    // the time a job that writes through ends.
    std::lock_guard<std::mutex> hold(held_mutex_);
    // This lock is released before write_held, which takes it again after mutex_; keeping it would
    // deadlock.
    if (held_.empty())
      return;
  }
  log_.write_held(*this, whole);
}

void job_log::put(int level, std::string_view text, bool remember)
{
  // Polled before the level test, so even a message that is not shown lets a pending redirect
  // happen.
  log_.poll_signal();
  if (!log_.shows(level))
    return;
  emit(text, remember);
}

void job_log::vprintf(int level, const char* format, va_list ap)
{
  log_.poll_signal();
  if (!log_.shows(level))
    return;
  // The buffer is reused between calls without a lock, so one job_log must not format from two
  // threads at once.
  scratch_.clear();
  append_vformat(scratch_, format, ap);
  emit(scratch_, true);
}

void job_log::debug_vprintf(const char* format, va_list ap)
{
  if (!log_.levels().debug)
    return;
  log_.poll_signal();
  scratch_.clear();
  append_vformat(scratch_, format, ap);
  emit(scratch_, true);
}

void job_log::end_group()
{
  // Only the end of the outermost group writes: depth 2 to 1 holds on, 1 to 0 flushes everything.
  // An unmatched end leaves the depth at 0.
  if (depth_ > 0 && --depth_ == 0)
    flush_lines(true);
}

void job_log::write_through()
{
  // Flushed before through_ is set, or later text would overtake what is held.
  flush_lines(true);
  through_ = true;
  // Holding nothing from now on, it is none of a signal's business.
  if (attached_) {
    log_.detach(this);
    attached_ = false;
  }
}

// ---------------------------------------------------------------------------
// The thread's current log and the free functions.

log_scope::log_scope(job_log& log) : previous_(current_job)
{
  current_job = &log;
}

log_scope::~log_scope()
{
  // Restoring the earlier log lets scopes nest, provided they end in reverse order on the same
  // thread.
  current_job = previous_;
}

job_log* current_log()
{
  return current_job;
}

void log_puts(int level, const char* text)
{
  if (job_log* j = current_job) {
    j->put(level, text);
  } else if (default_shows(level)) {
    std::fputs(text, stderr);
  }
}

void log_printf(int level, const char* format, ...)
{
  va_list ap;
  va_start(ap, format);
  if (job_log* j = current_job) {
    j->vprintf(level, format, ap);
  } else if (default_shows(level)) {
    std::vfprintf(stderr, format, ap);
  }
  va_end(ap);
}

void debug_printf(const char* format, ...)
{
  job_log* j = current_job;
  // Unlike log_printf there is no fallback to stderr: without a job, debug text is dropped.
  if (!j)
    return;
  va_list ap;
  va_start(ap, format);
  j->debug_vprintf(format, ap);
  va_end(ap);
}

bool log_debugging()
{
  job_log* j = current_job;
  return j && j->run().levels().debug;
}

void log_prepare_exit()
{
  if (job_log* j = current_job) {
    j->run().set_line_capture(false);
    j->write_through();
  }
}

// Does nothing but atomic operations, so a signal handler may call it. The exchange succeeds only
// from NONE, so a signal after the log has moved does not ask for a second move.
void log_note_signal(const char* signal_name)
{
  int expected = REDIRECT_NONE;
  redirect_state.compare_exchange_strong(expected, REDIRECT_REQUESTED);
  redirect_signal_name = signal_name;
}

// ---------------------------------------------------------------------------
// Escaping outside text for log lines.

namespace {

std::string escape_with(std::string_view text, bool uri)
{
  std::size_t count = 0;
  for (char c : text)
    if (!c_isprint(c))
      ++count;
  if (count == 0)
    return std::string(text);
  std::string buf;
  // Each escaped byte grows from one to three characters as %XX, or to four as a backslash and
  // three octal digits.
  buf.reserve(text.size() + (uri ? 2 : 3) * count);
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : text) {
    // A plain char may be negative, which would make the shifts below index outside the digits.
    unsigned char b = static_cast<unsigned char>(c);
    if (c_isprint(c)) {
      buf.push_back(c);
    } else if (uri) {
      buf.push_back('%');
      buf.push_back(hex[b >> 4]);
      buf.push_back(hex[b & 15]);
    } else {
      // Byte 0x1B becomes \033 here and %1B in the URI form. Backslashes and percent signs already
      // in the text pass unchanged.
      buf.push_back('\\');
      buf.push_back(static_cast<char>('0' + (b >> 6)));
      buf.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      buf.push_back(static_cast<char>('0' + (b & 7)));
    }
  }
  return buf;
}

}  // namespace

std::string escape_unprintable(std::string_view text)
{
  return escape_with(text, false);
}

std::string escape_unprintable_uri(std::string_view text)
{
  return escape_with(text, true);
}

}  // namespace drav

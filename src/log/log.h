// The log of a run: level filtering, debug output, the memory of recent
// lines kept while logging to a terminal, the move into a file on
// SIGHUP/SIGUSR1, and, when several jobs run at once, whole groups of lines
// per retrieval and one summary line of progress on a terminal.
//
// Who owns what: the run owns one run_log (run_shared::log); each job owns
// a job_log (run_context::log) that writes to it. Whoever runs a job makes
// its job_log the thread's current one with a log_scope for as long as the
// job runs; the free functions below (log_printf, debug_printf, ...) write
// to the calling thread's current job_log, so code deep in the tree needs
// no context parameter. A thread with none writes to standard error at the
// default levels (normal lines shown, verbose and debug lines not).
//
// For the code that runs several jobs at once:
//   shared.log.set_jobs(n);       once, before the first job starts; with
//                                 n > 1 output is grouped and the gauges
//                                 feed the summary line instead of drawing
//   run_context job(shared);      job.log writes to shared.log
//   log_scope scope(job.log);     on the thread that runs the job
//   job.log.begin_group();        before one retrieval (a URL with its
//   ...                           retries and redirections)
//   job.log.end_group();          writes the retrieval's lines as one piece
//   gauge_start/advance/end       unchanged: with n > 1 each transfer counts
//                                 in the summary (active, done, bytes, rate)
// With one job every line is written as it comes, exactly as before.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/i18n.h"

namespace drav {

class job_log;

enum log_level : int {
  LOGL_VERBOSE = 0,  // shown when `verbose` is on
  LOGL_NORMAL = 1,   // shown unless `quiet` is on
  LOGL_BRIEF = 2,    // shown when neither `verbose` nor `quiet` is on
  LOGL_ALWAYS = 3,   // always shown
};

// Which lines a log shows; fixed before the first job starts.
struct log_levels {
  bool verbose = false;
  bool quiet = false;
  bool debug = false;  // debug lines, whatever the other two say
};

// The counts of the summary line that stands in for per-file gauges when
// several jobs run at once.
struct gauge_summary {
  int active = 0;          // transfers under way
  int done = 0;            // transfers finished
  std::int64_t bytes = 0;  // received by all of them
  double started = -1;     // steady-clock seconds of the first transfer
  double last_draw = -1;
  int columns = 0;  // the window's width, read again after a SIGWINCH; 0 until read
};

// What the progress gauges of a run keep from one transfer to the next
// (progress.cpp gives it meaning). Reached only under the log's lock.
struct gauge_setup {
  bool bar = false;     // the bar rather than the dots
  bool locked = false;  // "bar:force": no fallback to dots
  std::int64_t dot_bytes = 1024;
  int dot_spacing = 10;
  int dot_in_line = 50;
  // Dots nobody configured: their size follows the length of the body.
  bool dots_follow_length = false;
  int screen_width = 0;  // columns of the terminal, 0 until first read
  gauge_summary summary;
};

class run_log {
public:
  // Standard error, default levels, no capture, until open().
  run_log();
  ~run_log();
  run_log(const run_log&) = delete;
  run_log& operator=(const run_log&) = delete;

  // Starts the log: FILE_NAME null means standard error (capturing recent
  // lines when it is a terminal). A file that cannot be opened gives false
  // after "%s: %s: %s\n" on standard error; the log then stays there.
  [[nodiscard]] bool open(const char* file_name, bool append);
  // Closes the stream and drops every later line.
  void shutdown();

  void set_levels(const log_levels& levels) { levels_ = levels; }
  const log_levels& levels() const { return levels_; }
  [[nodiscard]] bool shows(int level) const;

  // The number of jobs that may run at once; see the header comment.
  void set_jobs(int jobs) { jobs_ = jobs < 1 ? 1 : jobs; }
  [[nodiscard]] bool grouped() const { return jobs_ > 1; }
  // The log goes to a file named by the user or chosen at start-up.
  [[nodiscard]] bool to_named_file() const { return named_file_; }

  // Writes TEXT in one piece. REMEMBER false keeps it out of the recent
  // lines (the bar's redraws).
  void write(std::string_view text, bool remember = true);
  // Acts on a pending SIGHUP/SIGUSR1 request.
  void poll_signal();
  // The program is being ended by a signal: every job's held lines are
  // written, each job's whole and on lines of their own, and nothing is
  // written after them.
  void write_held_and_stop();
  // Stops copying lines into memory; returns the previous setting.
  bool set_line_capture(bool on);

  // Under the log's lock, CHANGE(gauge_setup&, std::string& status) may
  // change the gauges' setup and the status line: one line kept at the
  // bottom of a terminal (the summary of concurrent transfers), which every
  // write erases and draws again after itself. An empty status is none.
  template <typename Change> auto with_gauge_setup(Change change)
  {
    std::lock_guard<std::mutex> hold(mutex_);
    struct redraw {
      run_log& log;
      ~redraw() { log.status_settle(); }
    } settle{*this};
    return change(gauge_, status_);
  }
  // Whether a status line can be shown at all (a terminal not yet moved away from).
  [[nodiscard]] bool status_possible() const;

  // The captured lines in replay order (oldest first, the unfinished one last).
  std::vector<std::string> recent_lines() const;
  // Whether the slot holding the newest captured text uses its heap buffer.
  bool newest_on_heap() const;
  // Test hook: STREAM (null: standard error; never closed) with capture as
  // given, the memory of lines emptied, and no signal pending.
  void reset_for_test(std::FILE* stream, bool capture);

  // One remembered line. Lines of up to 128 characters stay in the inline
  // buffer, so the common case costs no allocation.
  struct ring_slot {
    static constexpr std::size_t inline_size = 128;
    char inline_text[inline_size + 1] = {};
    std::string heap;  // used only for longer lines
    bool on_heap = false;
    bool used = false;  // false: the slot never held a line (or was cleared)
    const char* text() const { return on_heap ? heap.c_str() : inline_text; }
  };

private:
  friend class job_log;
  // A job's held lines, all of them (WHOLE) or up to its last complete line.
  void write_held(job_log& job, bool whole);
  void attach(job_log* job);
  void detach(job_log* job);

  std::FILE* out() const { return stream_ ? stream_ : stderr; }
  void check_redirect();
  void perform_redirect();
  void replay_ring();
  void capture_text(std::string_view text);
  void append_piece(const char* piece, std::size_t n);
  void clear_ring();
  template <typename Visit> void for_each_recent_line(Visit visit) const;
  void status_erase();
  void status_draw();
  void status_settle();
  void put_raw(std::string_view text);

  mutable std::mutex mutex_;
  log_levels levels_;
  int jobs_ = 1;
  std::FILE* stream_ = nullptr;
  bool owns_stream_ = false;
  bool named_file_ = false;
  bool disabled_ = false;
  bool line_capture_ = false;
  // The log was opened on a terminal and has not moved yet. A redirect
  // request is judged by this rather than by `line_capture_`, which the bar
  // turns off around every redraw: a signal landing then must not be lost.
  bool terminal_ = false;
  bool redirected_ = false;
  bool line_open_ = false;
  std::vector<ring_slot> ring_;
  int ring_cursor_ = -1;
  bool at_line_start_ = true;
  gauge_setup gauge_;
  std::string status_;                   // wanted
  std::string status_shown_;             // on the screen now
  std::vector<job_log*> jobs_attached_;  // whose held lines a signal writes
};

// One job's way into the run's log. With one job it writes through at once;
// with several it keeps the job's lines until a group ends (or grows past a
// bound, at a line's end), and outside a group until a line is complete.
class job_log {
public:
  explicit job_log(run_log& log);
  ~job_log();
  job_log(const job_log&) = delete;
  job_log& operator=(const job_log&) = delete;

  run_log& run() const { return log_; }
  [[nodiscard]] bool shows(int level) const { return log_.shows(level); }

  void put(int level, std::string_view text, bool remember = true);
  void vprintf(int level, const char* format, va_list ap) __attribute__((format(printf, 3, 0)));
  void debug_vprintf(const char* format, va_list ap) __attribute__((format(printf, 2, 0)));

  // Around one retrieval; groups nest, the outermost end writes.
  void begin_group() { ++depth_; }
  void end_group();
  // Writes what is held and writes through from now on (a program about to
  // end must not lose its last lines).
  void write_through();

private:
  friend class run_log;
  void emit(std::string_view text, bool remember);
  void flush_lines(bool whole);

  run_log& log_;
  std::string scratch_;  // one formatted call
  // Grouped lines not yet written. The job's own thread appends; the run
  // log takes them under its lock and then this one, so that a signal's
  // writer on another thread finds them whole.
  std::mutex held_mutex_;
  std::string held_;
  int depth_ = 0;
  bool through_ = false;
  bool attached_ = true;  // known to the run's log, for a signal's writer
};

// Makes a job_log the calling thread's current one for its lifetime.
class log_scope {
public:
  explicit log_scope(job_log& log);
  ~log_scope();
  log_scope(const log_scope&) = delete;
  log_scope& operator=(const log_scope&) = delete;

private:
  job_log* previous_;
};

// The calling thread's current job_log, or null.
job_log* current_log();

void log_puts(int level, const char* text);
void log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Shown only when the `debug` setting is on, whatever the levels say.
void debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether the current log shows debug lines (callers skip costly arguments).
[[nodiscard]] bool log_debugging();

// Before the program ends below the entry (memory exhausted): no more
// copying into memory, and the current job's held lines written out.
void log_prepare_exit();

// Signal-safe: records a request to move the log into "drav-log".
void log_note_signal(const char* signal_name);

// Printable renderings of outside text for log lines: backslash-octal and
// percent-hex.
std::string escape_unprintable(std::string_view text);
std::string escape_unprintable_uri(std::string_view text);

}  // namespace drav

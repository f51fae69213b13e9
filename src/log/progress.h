// Progress gauges shown while a body is transferred: the dot gauge, which
// suits log files, and the bar gauge, which redraws one terminal line.
// All output goes through the calling thread's current log at LOGL_VERBOSE;
// the style chosen at start-up is kept in the run's log. With several jobs
// at once (run_log::set_jobs) a transfer draws nothing of its own: it counts
// in one summary line on a terminal (active and finished transfers, bytes,
// rate), and a log file gets no dots, only each file's own lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "log/log.h"
#include "settings/settings.h"

namespace drav {

// One running gauge (one per job at a time). Opaque to callers.
struct gauge;
struct gauge_deleter {
  void operator()(gauge* g) const;
};
using gauge_ptr = std::unique_ptr<gauge, gauge_deleter>;

// True when the name part of SETTING (before the first ':') selects a style:
// a style matches when its name begins with the name part, "dot" tried before
// "bar", so "" selects the dots and "b" the bar. Used by the `progress`
// command.
[[nodiscard]] bool gauge_spec_valid(const char* setting);

// Makes the style named by SETTING current in LOG (null means "bar") and
// configures it with the text after ':' and the dot settings of SET. Only
// called with texts gauge_spec_valid accepts, after LOG is open. The bar
// falls back to dots when the log is a file or not a terminal, unless the
// parameter is "force".
void gauge_select(run_log& log, const char* setting, const options& set);

// The geometry dots are drawn with: a dot style named at selection, else
// the `dotbytes`, `dotspacing` and `dotsinline` settings (values below 1
// act as 1). The settings themselves are never changed.
struct gauge_dots {
  std::int64_t bytes;
  int spacing;
  int in_line;
};
[[nodiscard]] gauge_dots gauge_dot_geometry(run_log& log);

// Starts a gauge of the current style. INITIAL: bytes already present before
// this transfer; TOTAL: expected final size, 0 or less when not announced.
// After a log redirection the dot gauge replaces an unforced bar from here on.
[[nodiscard]] gauge_ptr gauge_start(std::int64_t initial, std::int64_t total);

// True when the current style redraws in place (the bar), so the body reader
// wakes up regularly to keep it moving.
[[nodiscard]] bool gauge_is_interactive();

// BYTES just received; ELAPSED: seconds since the transfer started.
void gauge_advance(gauge& g, std::int64_t bytes, double elapsed);

// Prints the final state and frees the gauge.
void gauge_end(gauge_ptr g, double elapsed);

// Signal-safe. Called from the SIGHUP/SIGUSR1 handler beside the log's own
// redirect request: the next gauge uses dots unless the style was forced.
void gauge_note_redirect();

// The SIGWINCH handler: records that the terminal width must be read again
// and installs itself again.
void gauge_note_resize(int signal_number);

// Duration text for the gauges: «59s», «1m40s» or «1m 40s» (COMPACT false),
// «2h0m», «2d7h», «100d».
std::string short_duration(int seconds, bool compact);

}  // namespace drav

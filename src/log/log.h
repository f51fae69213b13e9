// The one log of the process: level filtering, debug output, the memory of
// recent lines kept while logging to a terminal, and the move into a file on
// SIGHUP/SIGUSR1.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/i18n.h"

namespace drav {

enum log_level : int {
  LOGL_VERBOSE = 0,  // shown when `verbose` is on
  LOGL_NORMAL = 1,   // shown unless `quiet` is on
  LOGL_BRIEF = 2,    // shown when neither `verbose` nor `quiet` is on
  LOGL_ALWAYS = 3,   // always shown
};

// Starts the log: FILE_NAME null means standard error (capturing recent lines
// when it is a terminal). A file that cannot be opened gives false after
// "%s: %s: %s\n" on standard error; the log then stays on standard error.
[[nodiscard]] bool log_open(const char* file_name, bool append);

// Closes the stream and disables every later log call.
void log_shutdown();

void log_puts(int level, const char* text);
void log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Shown only when the `debug` setting is on, whatever the levels say.
void debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void log_sync();
void log_set_autoflush(bool on);
// Returns the previous setting so that a caller can restore it.
bool log_set_line_capture(bool on);

// Signal-safe: records a request to move the log into "drav-log".
void log_note_signal(const char* signal_name);

// Printable renderings of outside text for log lines: backslash-octal and
// percent-hex. A fully printable input is returned as it is; otherwise the
// result lives in one of three rotating buffers.
const char* escape_unprintable(const char* text);
const char* escape_unprintable_uri(const char* text);

// Test hooks: the state is process-wide, so unit tests reset it between
// cases and look at the memory of recent lines directly.
// Puts the log back to its initial state with STREAM (null: standard error,
// not closed) and line capture as given; nothing is closed or freed first
// except the ring's heap buffers.
void log_test_reset(std::FILE* stream, bool capture);
// The captured lines in replay order (oldest first, the unfinished one last).
std::vector<std::string> log_test_recent_lines();
// Whether the slot holding the newest captured text uses its heap buffer.
bool log_test_newest_on_heap();
// Size of the buffer that the last captured formatting fitted into.
std::size_t log_test_last_format_buffer();

}  // namespace drav

/*
 * Shows how a transfer proceeds, as rows of dots, as a bar redrawn in place, or as one status line
 * shared by concurrent transfers. gauge_select stores the configured style in the run's
 * gauge_setup; gauge_start copies what it needs into a new gauge, gauge_advance feeds it byte
 * counts, and gauge_end closes the display and frees it. Gauge text goes out through the thread's
 * current job_log, while the shared setup and status line are changed under the log's lock.
 * Signals merely raise flags, which the next suitable gauge call acts on.
 */
#include "log/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "log/log.h"
#include "log/rate.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/text.h"

namespace drav {
namespace {

// The first two values double as indexes into gauge_styles, since style_of_setting returns the
// index as the style. GAUGE_SUMMARY has no entry there: gauge_start picks it when the run is
// grouped.
enum gauge_kind : int { GAUGE_DOT = 0, GAUGE_BAR = 1, GAUGE_SUMMARY = 2 };

struct gauge_style {
  const char* name;
  bool interactive;
};

inline constexpr std::array<gauge_style, 2> gauge_styles = {{
    {"dot", false},
    {"bar", true},
}};
static_assert(gauge_styles[GAUGE_DOT].name[0] == 'd' && gauge_styles[GAUGE_BAR].name[0] == 'b',
              "styles are tried in the order dot, bar");

struct dot_style_row {
  const char* name;
  std::int64_t bytes;
  int spacing;
  int in_line;
};

// One row of output stands for bytes times in_line: 50K, 384K, 3M and 32M from top to bottom.
// style_for_length and dot_configure pick rows by index, so the order matters.
inline constexpr std::array<dot_style_row, 4> dot_style_table = {{
    {"default", 1024, 10, 50},
    {"binary", 8192, 16, 48},
    {"mega", 65536, 8, 48},
    {"giga", 1048576, 8, 32},
}};

struct dot_geometry {
  std::int64_t per_dot;
  int spacing;
  int in_line;
  std::int64_t row_bytes() const { return per_dot * in_line; }
};

// Flags that a signal handler may set, hence volatile sig_atomic_t. The code that acts on a flag
// also clears it.
volatile std::sig_atomic_t redirected = 0;
volatile std::sig_atomic_t resized = 0;

constexpr double kRedrawInterval = 0.2;
constexpr double kSampleMin = 0.15;
constexpr double kStallSeconds = 5;
// Each stored sample spans at least kSampleMin, so a full ring covers at least 20 * 0.15 = 3
// seconds of transfer.
constexpr int kRingSize = 20;
constexpr double kEtaReuse = 0.99;
constexpr double kEtaShownAfter = 3;
// Estimates below this still fit an int after 0.5 is added for rounding; the conversion of a
// larger double would be undefined.
constexpr double kEtaLimit = 2147483646;

// ---------------------------------------------------------------------------
// Shared helpers.

int rate_precision(double rate)
{
  // The limits sit where rounding would add a digit, which keeps the number within four columns:
  // 9.99 prints with two decimals, but 9.996 would become "10.00" and so prints as "10.0".
  return rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
}

// Declared early because select_style and bar_configure call each other. The recursion ends there,
// as bar_configure passes GAUGE_DOT.
void select_style(gauge_setup& setup, int style, const char* params, const options& set,
                  bool log_named);

// Writes the gauge's text through the current log, at the gauge's level.
void gauge_put(const std::string& text, bool remember = true)
{
  if (job_log* j = current_log())
    j->put(LOGL_VERBOSE, text, remember);
  else
    log_puts(LOGL_VERBOSE, text.c_str());
}

// ---------------------------------------------------------------------------
// Dot gauge.

dot_geometry configured_geometry(const gauge_setup& setup)
{
  return {setup.dot_bytes, setup.dot_spacing, setup.dot_in_line};
}

// A log that nobody chose a gauge for gets lines in proportion to the file:
// a megabyte-sized body keeps the default dots, bigger ones the coarser
// styles, so that hundreds of megabytes still take a few dozen lines.
constexpr std::int64_t kDefaultDotsUpTo = 2 * 1048576;
constexpr std::int64_t kMegaDotsUpTo = 64 * 1048576;

const dot_style_row& style_for_length(std::int64_t bytes)
{
  if (bytes <= kDefaultDotsUpTo)
    return dot_style_table[0];
  // With the default row a 2M body takes 41 lines of 50K; a 64M body takes 22 lines of 3M, and a
  // 300M one 10 lines of 32M.
  return bytes <= kMegaDotsUpTo ? dot_style_table[2] : dot_style_table[3];
}

// Between calls the position in the body is line_start + dots * per_dot + accumulated, with
// accumulated smaller than one dot and dots smaller than one row.
struct dot_gauge {
  std::int64_t initial = 0;
  std::int64_t total = 0;
  std::int64_t accumulated = 0;  // received, not yet shown as a dot
  std::int64_t line_start = 0;   // bytes before the current line, skipped ones included
  int dots = 0;
  double last_time = 0;
  dot_geometry geometry{1024, 10, 50};
  bool follow_length = false;  // an unknown length: the style may grow at each line
  std::string out;             // one call's output, written to the log at once
};

// Zero or negative geometry would never finish a dot or divide by zero;
// such values act as 1. Dots that stand in for a bar no one asked for,
// under the default geometry, follow the length of the body.
void dot_configure(gauge_setup& setup, const char* params, const options& set, bool complain)
{
  setup.dot_bytes = std::max<std::int64_t>(1, set.dotbytes);
  setup.dot_spacing = std::max(1, set.dotspacing);
  setup.dot_in_line = std::max(1, set.dotsinline);
  const dot_style_row& plain = dot_style_table[0];
  setup.dots_follow_length = !set.progress && !set.dotstyle && set.dotbytes == plain.bytes &&
                             set.dotspacing == plain.spacing && set.dotsinline == plain.in_line;
  // A style named after the colon of the progress setting wins over dotstyle; an empty one, as in
  // "dot:", falls back to it. A name found in the table replaces all three values set above.
  const char* name = params;
  if (!name || !*name)
    name = set.dotstyle ? set.dotstyle->c_str() : nullptr;
  if (!name)
    return;
  for (const dot_style_row& row : dot_style_table) {
    if (ascii_iequals(name, row.name)) {
      setup.dot_bytes = row.bytes;
      setup.dot_spacing = row.spacing;
      setup.dot_in_line = row.in_line;
      setup.dots_follow_length = false;
      return;
    }
  }
  // gauge_select gets here inside with_gauge_setup, with the log's non-recursive mutex held; the
  // message goes to standard error directly. An unknown name keeps the numeric settings stored
  // above.
  if (complain)
    std::fprintf(stderr, _("Invalid dot style specification `%s'; leaving unchanged.\n"), name);
}

void use_style(dot_gauge& d, const dot_style_row& row)
{
  d.geometry = {row.bytes, row.spacing, row.in_line};
}

// The newline comes before a row, not after it, so the figures dot_line_stats appends end the row
// without one.
void dot_line_header(dot_gauge& d)
{
  append_format(d.out, "\n%6sK", decimal_text(d.line_start / 1024).c_str());
}

// LINE_START: where the line being closed began.
void dot_line_stats(dot_gauge& d, std::int64_t line_start, double elapsed, bool last)
{
  const std::int64_t rb = d.geometry.row_bytes();
  // For a full row the caller has already reset dots to 0, so the position is taken from the row
  // size instead; the last row counts its dots and the unfinished one.
  std::int64_t displayed = line_start + d.dots * d.geometry.per_dot;
  if (last)
    displayed += d.accumulated;
  else
    displayed = line_start + rb;
  if (d.total != 0)
    append_format(
        d.out, "%3d%%",
        static_cast<int>(100.0 * static_cast<double>(displayed) / static_cast<double>(d.total)));

  std::int64_t line_bytes = last ? d.dots * d.geometry.per_dot + d.accumulated : rb;
  // The resume line's bytes that were present beforehand are not part of
  // its rate.
  if (d.initial >= line_start && d.initial < line_start + rb)
    line_bytes -= d.initial - line_start;
  int unit = 0;
  double rate = rate_value(line_bytes, elapsed - d.last_time, unit);
  append_format(d.out, " %4.*f%c", rate_precision(rate), rate, " KMG"[unit]);
  d.last_time = elapsed;

  // Time left assumes the average speed so far, without the bytes that were there before. With
  // 51200 of 204800 bytes after 2 seconds, the estimate is 2 * 153600 / 51200 = 6 seconds.
  if (!last && d.total != 0) {
    std::int64_t got = displayed - d.initial;
    if (got > 0) {
      double estimate =
          elapsed * static_cast<double>(d.total - displayed) / static_cast<double>(got);
      if (estimate < kEtaLimit)
        append_format(d.out, " %s", short_duration(static_cast<int>(estimate + 0.5), true).c_str());
    }
  }
  if (last) {
    if (elapsed >= 10)
      append_format(d.out, "=%s", short_duration(static_cast<int>(elapsed + 0.5), true).c_str());
    else
      append_format(d.out, "=%ss", short_decimal(elapsed).c_str());
  }
}

void dot_flush(dot_gauge& d)
{
  if (d.out.empty())
    return;
  gauge_put(d.out);
  d.out.clear();
}

void dot_start(dot_gauge& d, const gauge_setup& setup, std::int64_t initial, std::int64_t total)
{
  d.initial = initial;
  d.total = total;
  d.geometry = configured_geometry(setup);
  if (setup.dots_follow_length) {
    if (total > 0)
      use_style(d, style_for_length(total));
    else
      d.follow_length = true;
  }
  d.out.reserve(512);
  // A fresh transfer prints nothing yet; its first row header is written by dot_advance with the
  // first dot, or by dot_end.
  if (initial == 0)
    return;
  // Must precede the row arithmetic below, which depends on the dot size.
  if (d.follow_length)
    use_style(d, style_for_length(initial));
  const std::int64_t rb = d.geometry.row_bytes();
  // Whole rows already present are summed up in the "skipping" line, and the rest becomes commas.
  // With 61440 bytes and default dots, 50K is skipped and ten commas open the row at 50K.
  std::int64_t remainder = initial % rb;
  std::int64_t skipped = initial - remainder;
  if (skipped != 0) {
    // Eight columns at least: six digits, the K and the blank before the first dot, so the bracket
    // lines up with the dots.
    int field = 2 + std::max(6, decimal_width(skipped / 1024));
    append_format(d.out, _("\n%*s[ skipping %sK ]"), field, "",
                  decimal_text(skipped / 1024).c_str());
  }
  append_format(d.out, "\n%6sK", decimal_text(skipped / 1024).c_str());
  while (remainder >= d.geometry.per_dot) {
    if (d.dots % d.geometry.spacing == 0)
      d.out.push_back(' ');
    d.out.push_back(',');
    ++d.dots;
    remainder -= d.geometry.per_dot;
  }
  d.accumulated = remainder;
  d.line_start = skipped;
  dot_flush(d);
}

void dot_advance(dot_gauge& d, std::int64_t bytes, double elapsed)
{
  d.accumulated += bytes;
  // One call may bring many dots and several rows; what is left over, less than a dot, waits in
  // accumulated for the next call.
  while (d.accumulated >= d.geometry.per_dot) {
    if (d.dots == 0)
      dot_line_header(d);
    d.accumulated -= d.geometry.per_dot;
    if (d.dots % d.geometry.spacing == 0)
      d.out.push_back(' ');
    d.out.push_back('.');
    ++d.dots;
    if (d.dots >= d.geometry.in_line) {
      // dot_line_stats needs the start of the row just closed, so it is saved before line_start
      // moves on.
      std::int64_t line_start = d.line_start;
      d.line_start += d.geometry.row_bytes();
      d.dots = 0;
      dot_line_stats(d, line_start, elapsed, false);
      // The dot size changes between rows alone, after the closed row's figures have used the old
      // one. From the default style, 41 rows reach 2099200 bytes, past the 2M limit, and the next
      // row uses 64K dots.
      if (d.follow_length)
        use_style(d, style_for_length(d.line_start));
    }
  }
  dot_flush(d);
}

void dot_end(dot_gauge& d, double elapsed)
{
  if (d.dots == 0)
    dot_line_header(d);
  // Blanks take the place of missing dots and group gaps, so the figures stay in their column.
  // After 30 of 50 default dots that is 20 blanks plus 2 gaps.
  for (int i = d.dots; i < d.geometry.in_line; ++i) {
    if (i % d.geometry.spacing == 0)
      d.out.push_back(' ');
    d.out.push_back(' ');
  }
  dot_line_stats(d, d.line_start, elapsed, true);
  d.out.append("\n\n");
  dot_flush(d);
}

// ---------------------------------------------------------------------------
// Bar gauge.

struct speed_ring {
  // The slot the next sample overwrites, which is the oldest one once the ring is full. Unused
  // slots hold zeros, so taking them out of the totals changes nothing.
  int pos = 0;
  double times[kRingSize] = {};
  std::int64_t bytes[kRingSize] = {};
  double total_time = 0;
  std::int64_t total_bytes = 0;
};

// count holds the bytes of this transfer and initial those present before it; their sum is the
// position shown, while time estimates use count.
struct bar_gauge {
  std::int64_t initial = 0;
  std::int64_t total = 0;  // 0 or less: not announced
  std::int64_t count = 0;
  double last_redraw = 0;
  int width = 0;  // usable columns: screen width - 1
  std::string image;
  int tick = 0;
  speed_ring history;
  double recent_start = 0;
  std::int64_t recent_bytes = 0;
  bool stalled = false;
  double last_eta_time = 0;
  int last_eta_value = 0;
};

// Gives 0 both when the query fails and when the terminal reports no width; the callers then
// assume 80 columns.
int terminal_columns()
{
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0)
    return ws.ws_col;
  return 0;
}

int usable_screen_width()
{
  int cols = terminal_columns();
  if (cols == 0)
    cols = 80;
  // At 45 columns bar_draw has 44 to use, and its fixed fields take 39. That leaves the 5 columns
  // it needs to draw a bar at all.
  return std::max(cols, 45);
}

void bar_configure(gauge_setup& setup, const char* params, const options& set, bool log_named)
{
  // "force" returns before the terminal checks, and locked later keeps gauge_start from switching
  // to dots after a log move.
  if (params && std::strcmp(params, "force") == 0)
    setup.locked = true;
  if (setup.locked)
    return;
  const char* term = std::getenv("TERM");
  if (log_named || !isatty(STDERR_FILENO) || (term && std::strcmp(term, "emacs") == 0))
    select_style(setup, GAUGE_DOT, nullptr, set, log_named);
  else
    // The dots a later log move falls back to, configured now.
    dot_configure(setup, nullptr, set, false);
}

void ring_update(bar_gauge& b, std::int64_t bytes, double elapsed)
{
  double age = elapsed - b.recent_start;
  b.recent_bytes += bytes;
  // Bytes of short intervals stay in recent_bytes and join a later sample, so small reads do not
  // push useful history out of the ring.
  if (age < kSampleMin)
    return;
  speed_ring& r = b.history;
  // A short pause keeps the current sample open, so its age goes on growing. After five seconds
  // the history is emptied, and bar_draw shows "--.-K/s" until data returns.
  if (bytes == 0) {
    if (age >= kStallSeconds) {
      b.stalled = true;
      r = speed_ring{};
      b.recent_bytes = 0;
    }
    return;
  }
  // The stall must not dilute the speed once data flows again.
  if (b.stalled) {
    // recent_start still lies before the stall, so the real age would include it. If 50000 bytes
    // arrive after a 30-second gap, they are recorded as one second's worth.
    b.stalled = false;
    age = 1;
  }
  // The old sample must leave the totals before its slot is overwritten, or the running sums would
  // no longer match the ring.
  r.total_time -= r.times[r.pos];
  r.total_bytes -= r.bytes[r.pos];
  r.times[r.pos] = age;
  r.bytes[r.pos] = b.recent_bytes;
  r.total_time += age;
  r.total_bytes += b.recent_bytes;
  b.recent_start = elapsed;
  b.recent_bytes = 0;
  r.pos = (r.pos + 1) % kRingSize;
}

void bar_draw_bar(bar_gauge& b, std::int64_t size, int len)
{
  std::string& img = b.image;
  img.push_back('[');
  if (b.total > 0) {
    double t = static_cast<double>(b.total);
    // With total 1000, initial 250, size 500 and 40 columns, plus is 10 and done is 20: ten '+',
    // nine '=', one '>' and 20 blanks.
    int plus = static_cast<int>(static_cast<double>(b.initial) / t * len);
    int done = static_cast<int>(static_cast<double>(size) / t * len);
    plus = std::min(plus, len);
    done = std::min(done, len);
    img.append(static_cast<std::size_t>(plus), '+');
    if (done - plus > 0) {
      img.append(static_cast<std::size_t>(done - plus - 1), '=');
      img.push_back('>');
    }
    int drawn = std::max(plus, done);
    img.append(static_cast<std::size_t>(len - drawn), ' ');
  } else {
    // Without a total, "<=>" moves back and forth, one step per drawing. For 40 columns k runs
    // from 0 to 73, and position climbs from 1 to 38, then falls from 37 to 2, so the three
    // characters stay inside. The divisor needs len above 3, which bar_draw ensures.
    int k = b.tick % (2 * len - 6);
    int position = k < len - 2 ? k + 1 : 2 * len - k - 5;
    for (int i = 0; i < len; ++i) {
      char c = ' ';
      if (i == position - 1)
        c = '<';
      else if (i == position)
        c = '=';
      else if (i == position + 1)
        c = '>';
      img.push_back(c);
    }
    ++b.tick;
  }
  img.push_back(']');
}

void bar_draw_eta(bar_gauge& b, std::int64_t size, double elapsed)
{
  std::string& img = b.image;
  if (b.total > 0 && b.count > 0 && elapsed > kEtaShownAfter) {
    int eta = 0;
    // An estimate is kept for just under a second so that the figure does not flicker. Once the
    // last byte is in, it is computed afresh and gives 0.
    if (b.total != size && b.last_eta_value != 0 && elapsed - b.last_eta_time < kEtaReuse) {
      eta = b.last_eta_value;
    } else {
      // With 250 bytes present before, 250 received in 5 seconds and a total of 1000, this gives 5
      // * 500 / 250 = 10 seconds.
      double estimate =
          elapsed * static_cast<double>(b.total - size) / static_cast<double>(b.count);
      if (estimate >= kEtaLimit) {
        img.append(13, ' ');
        return;
      }
      eta = static_cast<int>(estimate + 0.5);
      b.last_eta_value = eta;
      b.last_eta_time = elapsed;
    }
    append_format(img, _("  eta %s"), short_duration(eta, false).c_str());
  } else if (b.total > 0) {
    img.append(13, ' ');
  }
}

void bar_draw(bar_gauge& b, double elapsed, bool done)
{
  std::string& img = b.image;
  img.clear();
  std::int64_t size = b.initial + b.count;
  std::string grouped = grouped_decimal(size);
  int g = std::max(static_cast<int>(grouped.size()), 11);
  // The fields are percentage, brackets, byte count with its blank, rate, and time. On an
  // 80-column screen 79 - 39 = 40 columns remain for the bar; a count longer than 11 characters
  // shrinks it.
  int len = b.width - (4 + 2 + (1 + g) + 8 + 13);
  if (len < 5)
    len = 0;

  if (b.total > 0) {
    int p = static_cast<int>(100.0 * static_cast<double>(size) / static_cast<double>(b.total));
    p = std::min(p, 100);
    if (p < 100)
      append_format(img, "%2d%% ", p);
    else
      img.append("100%");
  } else {
    img.append(4, ' ');
  }
  if (len != 0)
    bar_draw_bar(b, size, len);
  append_format(img, " %-11s", grouped.c_str());

  const speed_ring& r = b.history;
  if (r.total_time > 0 && r.total_bytes != 0) {
    static constexpr const char* units[] = {"B/s", "K/s", "M/s", "G/s"};
    int unit = 0;
    // The sample still being gathered is included with its time, so the shown speed sinks during a
    // pause before any new sample is stored.
    double rate =
        rate_value(r.total_bytes + b.recent_bytes, r.total_time + (elapsed - b.recent_start), unit);
    append_format(img, " %4.*f%s", rate_precision(rate), rate, units[unit]);
  } else {
    img.append(" --.-K/s");
  }

  if (!done) {
    bar_draw_eta(b, size, elapsed);
  } else {
    img.append(_("   in "));
    if (elapsed >= 10)
      img.append(short_duration(static_cast<int>(elapsed + 0.5), false));
    else
      append_format(img, "%ss", short_decimal(elapsed).c_str());
  }

  // A long translation must not wrap the line and break the redraw in place.
  if (static_cast<int>(img.size()) > b.width)
    img.resize(static_cast<std::size_t>(b.width));
  // The blanks overwrite what a longer earlier drawing left on the line. The cut above keeps this
  // subtraction from wrapping around.
  img.append(static_cast<std::size_t>(b.width) - img.size(), ' ');
}

// Redraws are kept out of the log's memory of recent lines.
void bar_display(bar_gauge& b)
{
  gauge_put("\r" + b.image, false);
}

void bar_adjust_total(bar_gauge& b)
{
  // A body longer than announced raises the total along with it, so the percentage stays at 100
  // and the bar within its columns.
  if (b.total > 0 && b.initial + b.count > b.total)
    b.total = b.initial + b.count;
}

// Columns for the next drawing, read again after a SIGWINCH.
int screen_width(gauge_setup& setup)
{
  if (setup.screen_width == 0 || resized) {
    setup.screen_width = usable_screen_width();
    resized = 0;
  }
  return setup.screen_width;
}

void bar_start(bar_gauge& b, int width, std::int64_t initial, std::int64_t total)
{
  b.initial = initial;
  b.total = initial > total ? initial : total;
  // The last column stays free, because filling it makes some terminals move to the next line,
  // where a carriage return would no longer reach the start of the bar.
  b.width = width - 1;
  b.image.reserve(static_cast<std::size_t>(width) + 1);
  gauge_put("\n");
  bar_draw(b, 0, false);
  bar_display(b);
}

void bar_advance(bar_gauge& b, std::int64_t bytes, double elapsed)
{
  // The counts and the speed history are updated before the redraw check, so a skipped drawing
  // loses no bytes.
  b.count += bytes;
  bar_adjust_total(b);
  ring_update(b, bytes, elapsed);
  bool force = false;
  if (resized) {
    int w = usable_screen_width();
    bool changed = false;
    // The width is stored for later transfers too, under the lock. A real change forces a drawing
    // at once; a signal that leaves the width as it was does not.
    if (job_log* j = current_log())
      changed = j->run().with_gauge_setup([w](gauge_setup& setup, std::string&) {
        bool differs = w != setup.screen_width;
        setup.screen_width = w;
        resized = 0;
        return differs;
      });
    if (changed) {
      b.width = w - 1;
      b.image.reserve(static_cast<std::size_t>(w) + 1);
      force = true;
    }
  }
  if (!force && elapsed - b.last_redraw < kRedrawInterval)
    return;
  bar_draw(b, elapsed, false);
  bar_display(b);
  b.last_redraw = elapsed;
}

void bar_end(bar_gauge& b, double elapsed)
{
  bar_adjust_total(b);
  // Drawn whatever the redraw interval says, so bytes that bar_advance counted without drawing
  // still show.
  bar_draw(b, elapsed, true);
  bar_display(b);
  gauge_put("\n\n");
}

void select_style(gauge_setup& setup, int style, const char* params, const options& set,
                  bool log_named)
{
  // Set before the configuration below: bar_configure may fall back to dots through a nested call
  // that clears bar, and a later assignment would undo that.
  setup.bar = style == GAUGE_BAR;
  setup.locked = false;
  if (style == GAUGE_DOT)
    dot_configure(setup, params, set, true);
  else
    bar_configure(setup, params, set, log_named);
}

// ---------------------------------------------------------------------------
// Summary of concurrent transfers: one status line for the whole run.

double run_clock()
{
  using namespace std::chrono;
  // A steady clock, so changes to the system time cannot upset the rate or the redraw interval
  // shared by the jobs.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Composes the status line; only every kRedrawInterval unless FORCE.
void summary_redraw(gauge_setup& setup, std::string& status, bool force)
{
  gauge_summary& s = setup.summary;
  double now = run_clock();
  if (s.started < 0)
    s.started = now;
  // The counts in setup.summary are already up to date here, so skipping merely delays their
  // display. Transfers starting and ending pass FORCE.
  if (!force && now - s.last_draw < kRedrawInterval)
    return;
  s.last_draw = now;
  std::string line;
  append_format(line, _("%d active, %d done, %s"), s.active, s.done, human_size(s.bytes).c_str());
  // This rate is the average since the first transfer began, idle time between transfers included,
  // unlike the bar's recent speed.
  double seconds = now - s.started;
  if (seconds > 0 && s.bytes > 0) {
    static constexpr const char* units[] = {"B/s", "K/s", "M/s", "G/s"};
    int unit = 0;
    double rate = rate_value(s.bytes, seconds, unit);
    append_format(line, " %.*f%s", rate_precision(rate), rate, units[unit]);
  }
  // The window's own width, without the floor the bar keeps for its
  // fields: a status line wider than a narrow window would wrap, and every
  // redraw would leave a piece of it behind.
  if (s.columns == 0 || resized) {
    int cols = terminal_columns();
    s.columns = cols > 0 ? cols : 80;
    resized = 0;
  }
  int width = s.columns - 1;
  if (static_cast<int>(line.size()) > width)
    line.resize(static_cast<std::size_t>(std::max(width, 0)));
  // Nothing is printed here; with_gauge_setup settles the status line after the callback returns,
  // still under the lock.
  status = std::move(line);
}

void summary_add(std::int64_t bytes)
{
  if (job_log* j = current_log())
    j->run().with_gauge_setup([bytes](gauge_setup& setup, std::string& status) {
      setup.summary.bytes += bytes;
      summary_redraw(setup, status, false);
    });
}

void summary_finish()
{
  if (job_log* j = current_log())
    j->run().with_gauge_setup([](gauge_setup& setup, std::string& status) {
      --setup.summary.active;
      ++setup.summary.done;
      summary_redraw(setup, status, true);
    });
}

// Index of the style named by the part of SETTING before ':', or -1.
int style_of_setting(const char* setting, const char** params)
{
  // "dot:mega" gives dot with params "mega", and a shortened name such as "b" matches bar. An
  // empty name matches the first entry, dot. PARAMS points into SETTING, which must outlive its
  // use.
  const char* colon = std::strchr(setting, ':');
  std::size_t name_len = colon ? static_cast<std::size_t>(colon - setting) : std::strlen(setting);
  *params = colon ? colon + 1 : nullptr;
  for (std::size_t i = 0; i < gauge_styles.size(); ++i)
    if (std::strncmp(gauge_styles[i].name, setting, name_len) == 0 &&
        std::strlen(gauge_styles[i].name) >= name_len)
      return static_cast<int>(i);
  return -1;
}

}  // namespace

// style tells which member is in use; with GAUGE_SUMMARY neither is, since the counts live in the
// run's gauge_setup.
struct gauge {
  int style = GAUGE_DOT;
  dot_gauge dot;
  bar_gauge bar;
};

// Frees memory and nothing more. A gauge dropped without gauge_end prints no closing figures, and
// a summary transfer stays counted as active.
void gauge_deleter::operator()(gauge* g) const
{
  delete g;
}

// Checks the style name but not what follows the colon; an unknown dot style is reported by
// dot_configure. Null is invalid here, though gauge_select takes it as "bar".
bool gauge_spec_valid(const char* setting)
{
  const char* params = nullptr;
  return setting && style_of_setting(setting, &params) >= 0;
}

void gauge_select(run_log& log, const char* setting, const options& set)
{
  if (!setting)
    setting = "bar";
  const char* params = nullptr;
  int style = style_of_setting(setting, &params);
  if (style < 0)
    return;
  const bool log_named = log.to_named_file();
  log.with_gauge_setup([&](gauge_setup& setup, std::string&) {
    select_style(setup, style, params, set, log_named);
  });
}

gauge_ptr gauge_start(std::int64_t initial, std::int64_t total)
{
  gauge_ptr g(new gauge);
  job_log* j = current_log();
  if (!j) {
    dot_start(g->dot, gauge_setup{}, initial, total);
    return g;
  }
  run_log& log = j->run();
  if (log.grouped()) {
    g->style = GAUGE_SUMMARY;
    log.with_gauge_setup([](gauge_setup& setup, std::string& status) {
      ++setup.summary.active;
      summary_redraw(setup, status, true);
    });
    return g;
  }
  // The setup is copied out so that the gauge can write its first text after the lock is released.
  // Clearing bar in the shared setup makes later transfers use dots too, while a bar already
  // running keeps its style.
  gauge_setup setup = log.with_gauge_setup([](gauge_setup& s, std::string&) {
    // After a log move the dots replace an unforced bar from here on.
    if (redirected) {
      if (!s.locked)
        s.bar = false;
      redirected = 0;
    }
    if (s.bar)
      screen_width(s);
    return s;
  });
  g->style = setup.bar ? GAUGE_BAR : GAUGE_DOT;
  if (g->style == GAUGE_DOT)
    dot_start(g->dot, setup, initial, total);
  else
    bar_start(g->bar, setup.screen_width, initial, total);
  return g;
}

gauge_dots gauge_dot_geometry(run_log& log)
{
  gauge_setup setup = log.with_gauge_setup([](gauge_setup& s, std::string&) { return s; });
  return {setup.dot_bytes, setup.dot_spacing, setup.dot_in_line};
}

bool gauge_is_interactive()
{
  job_log* j = current_log();
  if (!j || j->run().grouped())
    return false;
  return j->run().with_gauge_setup([](gauge_setup& s, std::string&) { return s.bar; });
}

// BYTES is what arrived since the previous call, not a running total; ELAPSED is in seconds since
// the transfer began. Calls with 0 bytes let the bar notice a stall.
void gauge_advance(gauge& g, std::int64_t bytes, double elapsed)
{
  if (g.style == GAUGE_SUMMARY)
    summary_add(bytes);
  else if (g.style == GAUGE_DOT)
    dot_advance(g.dot, bytes, elapsed);
  else
    bar_advance(g.bar, bytes, elapsed);
}

// Takes ownership, so the gauge is gone on return. The same job_log should be current as at
// gauge_start, since summary_finish finds the run through it.
void gauge_end(gauge_ptr g, double elapsed)
{
  if (!g)
    return;
  if (g->style == GAUGE_SUMMARY)
    summary_finish();
  else if (g->style == GAUGE_DOT)
    dot_end(g->dot, elapsed);
  else
    bar_end(g->bar, elapsed);
}

void gauge_note_redirect()
{
  redirected = 1;
}

void gauge_note_resize(int signal_number)
{
  resized = 1;
  // Installed again because on some systems delivery resets the handler to the default. The width
  // itself is read later, outside the handler.
  std::signal(signal_number, gauge_note_resize);
}

// Two units at most, changing at 100 seconds, 100 minutes, 48 hours and 100 days: 99 gives "99s",
// 100 "1m 40s", 6000 "1h 40m". For non-negative input the spaced form stays within 7 characters,
// which with "  eta " fills the bar's 13-column time field.
std::string short_duration(int s, bool compact)
{
  const char* sep = compact ? "" : " ";
  if (s < 100)
    return text_printf("%ds", s);
  if (s < 6000)
    return text_printf("%dm%s%ds", s / 60, sep, s % 60);
  if (s < 172800)
    return text_printf("%dh%s%dm", s / 3600, sep, (s / 60) % 60);
  if (s < 8640000)
    return text_printf("%dd%s%dh", s / 86400, sep, (s / 3600) % 24);
  return text_printf("%dd", s / 86400);
}

}  // namespace drav

// Provisional log: level filtering and escaping only. The ring of recent lines
// and the redirection on a signal come with the full log unit.
#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/init.h"

namespace drav {
namespace {

FILE* log_stream = nullptr;
bool log_disabled = false;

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

FILE* out()
{
  return log_stream ? log_stream : stderr;
}

std::string escape_ring[3];
int escape_next = 0;

const char* escape_with(const char* text, bool uri)
{
  std::size_t count = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p > 0x7e)
      ++count;
  if (count == 0)
    return text;
  std::string& buf = escape_ring[escape_next];
  escape_next = (escape_next + 1) % 3;
  buf.clear();
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char b = *p;
    if (b >= 0x20 && b <= 0x7e) {
      buf.push_back(static_cast<char>(b));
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

void log_open(const char* file_name, bool append)
{
  if (!file_name) {
    log_stream = stderr;
    return;
  }
  log_stream = std::fopen(file_name, append ? "a" : "w");
  if (!log_stream) {
    std::fprintf(stderr, "%s: %s: %s\n", "drav", file_name, std::strerror(errno));
    std::exit(1);
  }
}

void log_shutdown()
{
  if (log_stream)
    std::fclose(log_stream);
  log_stream = nullptr;
  log_disabled = true;
}

void log_puts(int level, const char* text)
{
  if (log_disabled || !level_shown(level))
    return;
  std::fputs(text, out());
  std::fflush(out());
}

void log_printf(int level, const char* format, ...)
{
  if (log_disabled || !level_shown(level))
    return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(out(), format, ap);
  va_end(ap);
  std::fflush(out());
}

void debug_printf(const char* format, ...)
{
  if (!opt.debug || log_disabled)
    return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(out(), format, ap);
  va_end(ap);
  std::fflush(out());
}

void log_sync()
{
  if (!log_disabled)
    std::fflush(out());
}

void log_set_autoflush(bool) {}

bool log_set_line_capture(bool)
{
  return false;
}

void log_note_signal(const char*) {}

const char* escape_unprintable(const char* text)
{
  return escape_with(text, false);
}

const char* escape_unprintable_uri(const char* text)
{
  return escape_with(text, true);
}

}  // namespace drav

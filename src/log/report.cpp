/*
 * Turns a finished retrieval into one JSON line and appends it to a shared stream. The line is
 * assembled by hand in a local writer: each string value is checked as UTF-8 first, then either
 * JSON-escaped as it stands or percent-escaped, in which case its field name is remembered for a
 * list near the end of the object. The stream's lock covers only the output, and the first failed
 * write silences all later ones.
 */
#include "log/report.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "log/log.h"

namespace drav {
namespace {

// Well-formed UTF-8 as JSON parsers take it: no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
bool valid_utf8(std::string_view s)
{
  // The lead byte gives the number of continuation bytes and the smallest code point that needs
  // that length; the bytes C0 AF decode to 0x2F, below 0x80, and are refused as overlong.
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    unsigned int lowest;
    unsigned int code;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, lowest = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, lowest = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, lowest = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    // The remaining length includes the lead byte, so it must exceed the continuation count; this
    // keeps the loop below from reading past the end of a truncated sequence.
    if (s.size() - i <= static_cast<std::size_t>(extra))
      return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (d & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

void append_hex_byte(std::string& out, const char* prefix, unsigned char c)
{
  static const char digits[] = "0123456789ABCDEF";
  out += prefix;
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

// Expects valid UTF-8, since bytes from 0x80 up are copied unchanged apart from the two
// separators.
void append_json_string(std::string& out, std::string_view s)
{
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_hex_byte(out, "\\u00", c);
        } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          // Line and paragraph separators are valid JSON but end lines for
          // some readers of line-oriented files.
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes already covered by the escape; the loop's own
          // increment passes the lead byte.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Bytes of a name that is no UTF-8: printable ASCII stays, all else and the
// escape character itself become %XX, so that the bytes can be recovered.
std::string percent_escaped(std::string_view s)
{
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F && c != '%')
      out += ch;
    else
      append_hex_byte(out, "%", c);
  }
  return out;
}

// Builds one object from its opening brace; the caller adds the closing one. Field names are
// written without escaping, so they must be plain literals.
struct line_writer {
  std::string out = "{";
  std::string escaped;  // the JSON list of fields written percent-escaped

  void key(const char* name)
  {
    // A length of one means only the brace is there, so the first field gets no comma.
    if (out.size() > 1)
      out += ',';
    out += '"';
    out += name;
    out += "\":";
  }
  void text(const char* name, std::string_view value)
  {
    key(name);
    if (valid_utf8(value)) {
      append_json_string(out, value);
      return;
    }
    append_json_string(out, percent_escaped(value));
    escaped += escaped.empty() ? "\"" : ",\"";
    escaped += name;
    escaped += '"';
  }
  void text_or_null(const char* name, const std::optional<std::string>& value)
  {
    if (value)
      text(name, *value);
    else
      null(name);
  }
  void number(const char* name, long long value)
  {
    key(name);
    out += std::to_string(value);
  }
  void null(const char* name)
  {
    key(name);
    out += "null";
  }
};

}  // namespace

std::string report_line(const retrieval_record& r)
{
  const transfer_facts& f = r.facts;
  line_writer w;
  w.text("url", r.url);
  w.text_or_null("final_url", r.final_url);
  w.text_or_null("file", r.local_file);
  w.text("result", r.result);
  if (f.status > 0)
    w.number("status", f.status);
  else
    w.null("status");
  // The -1 that stands for no body read is reported as 0, unlike an unannounced content length,
  // which becomes null.
  w.number("bytes_received", f.bytes_received > 0 ? f.bytes_received : 0);
  w.number("bytes_saved", f.bytes_saved);
  if (f.content_length >= 0)
    w.number("content_length", f.content_length);
  else
    w.null("content_length");
  // Milliseconds in integers: a decimal comma from the locale would break
  // the JSON.
  long long ms = std::isfinite(r.elapsed) && r.elapsed > 0 ? std::llround(r.elapsed * 1000) : 0;
  w.key("elapsed");
  w.out += std::to_string(ms / 1000);
  w.out += '.';
  std::string frac = std::to_string(ms % 1000);
  // Pads the milliseconds to three digits: 1005 ms gives 1, then 5 padded to 005, hence 1.005 and
  // not 1.5.
  w.out.append(3 - frac.size(), '0');
  w.out += frac;
  w.number("tries", f.tries);
  if (f.error.empty())
    w.null("error");
  else
    w.text("error", f.error);
  if (!r.detail.empty())
    w.text("detail", r.detail);
  // Has to follow every text field, because each of them may still add its name to the list.
  if (!w.escaped.empty()) {
    w.key("escaped");
    w.out += '[';
    w.out += w.escaped;
    w.out += ']';
  }
  w.out += "}\n";
  return w.out;
}

retrieval_report::~retrieval_report()
{
  if (stream_)
    std::fclose(stream_);
}

bool retrieval_report::open(const char* path)
{
  stream_ = std::fopen(path, "w");
  return stream_ != nullptr;
}

void retrieval_report::write(const retrieval_record& record)
{
  // Formatted before the lock is taken, so that jobs wait for each other only during the write
  // itself.
  std::string line = report_line(record);
  std::lock_guard<std::mutex> hold(lock_);
  if (!stream_ || failed_)
    return;
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() ||
      std::fflush(stream_) != 0) {
    // Set under the lock, so one job reports the failure and the others return quietly from then
    // on.
    failed_ = true;
    log_printf(LOGL_ALWAYS, _("Cannot write to the report file (%s).\n"), std::strerror(errno));
  }
}

}  // namespace drav

// Header values that more than the HTTP client reads: «name=value»
// parameters, dates, Content-Range and Content-Disposition. Cookies parse
// with these too, so this unit depends on nothing else of the client.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

// A parsed Content-Range value: bytes FIRST-LAST/TOTAL.
struct content_range {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};

// Reads «bytes 100-199/1000», «bytes: 100-199/1000» or «100-199/1000».
// Returns false for anything else (a total of «*» included), and for a
// range that is reversed or reaches past its total: FIRST <= LAST < TOTAL.
[[nodiscard]] bool parse_range_header(std::string_view text, content_range& out);

// Reads the total of a refused range, «bytes */1000»; false for anything else.
[[nodiscard]] bool parse_unsatisfied_range(std::string_view text, std::int64_t& total);

// One «name=value» parameter of a header value; VALUE is empty and
// HAS_VALUE false for a bare name.
struct header_param {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};

// Reads the parameter at POS in TEXT and advances POS past it and its
// separator. False at the end of the text or on a syntax error.
bool next_header_param(std::string_view text, std::size_t& pos, header_param& out, char separator);

// Seconds since 1970 (UTC) of an HTTP date in the RFC 1123, RFC 850, asctime
// or old cookie form, independent of the locale; -1 when none matches.
std::time_t parse_http_date(const char* text);

// The file name a Content-Disposition value names, a base name without any
// directory, or none. «filename*=UTF-8''...» (percent-encoded UTF-8) wins
// over «filename» wherever it stands; either is cut to its base name, and
// only a plain one is accepted: empty, ".", "..", dot-leading names and
// names with control bytes give none (then the other form is tried).
std::optional<std::string> content_disposition_name(std::string_view value);

// Whether the comma-separated header VALUE holds TOKEN (ASCII case ignored).
bool header_has_token(std::string_view value, std::string_view token);

// The wait a Retry-After VALUE asks for, in seconds from NOW: delta seconds
// or an HTTP date (0 when it has passed). -1 when VALUE is neither.
long retry_after_seconds(std::string_view value, std::time_t now);

}  // namespace drav

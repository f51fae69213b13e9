// Reading one Set-Cookie header value as current user agents do (RFC 6265
// section 5.2): the name-value pair up to the first ";", attributes after it,
// every value taken as it came (quotes are part of it), unknown attributes
// and unreadable attribute values ignored rather than fatal. Also the
// lenient cookie-date algorithm used for Expires (section 5.1.1).
//
// Nothing here knows about hosts or the jar; cookies/cookies decides what a
// parsed cookie may do.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

enum class same_site_rule : std::uint8_t { unset, strict, lax, none };

struct set_cookie {
  std::string name;
  std::string value;
  // Each field holds what the last attribute of its kind left.
  std::optional<std::time_t> expires;   // a readable Expires
  std::optional<std::int64_t> max_age;  // a well-formed Max-Age, saturated
  std::optional<std::string> domain;    // lower case, one leading dot removed; may be empty
  std::optional<std::string> path;      // empty: the attribute asked for the default path
  bool secure = false;
  bool http_only = false;
  same_site_rule same_site = same_site_rule::unset;
};

enum class set_cookie_status : std::uint8_t {
  ok,
  no_equals,     // the name-value pair has no "="
  empty_name,    // nothing before the "=" but blanks
  control_char,  // a control character other than TAB somewhere in the value
  too_long,      // name and value together beyond the per-cookie limit
};

// Bytes a cookie's name and value may take together.
inline constexpr std::size_t cookie_max_name_value = 4096;
// Bytes an attribute value may take; longer ones are ignored.
inline constexpr std::size_t cookie_max_attribute_value = 1024;

// Fills OUT from TEXT; anything but ok means the header is to be ignored.
// POSITION (when given) receives the offset where the fault was seen.
[[nodiscard]] set_cookie_status parse_set_cookie(std::string_view text, set_cookie& out,
                                                 std::size_t* position = nullptr);

// The moment a cookie date names (UTC), or none when the text is no date.
[[nodiscard]] std::optional<std::time_t> parse_cookie_date(std::string_view text);

}  // namespace drav

// The cookie store: Set-Cookie values taken from responses (the classic rules
// plus Max-Age), the Cookie header value for a request, and the cookie file
// read before the first request and written at the end of the run.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct cookie {
  std::string domain;          // without a leading dot
  int only_port = -1;          // -1: any port
  std::string path_prefix;     // begins with "/"
  bool wants_removal = false;  // only asks to remove a stored cookie
  bool secure_only = false;
  bool host_only = false;      // domain must equal the request host exactly
  bool persistent = false;     // had an expiry: outlives the run
  std::time_t expires_at = 0;  // 0: none
  std::string cookie_name;
  std::string cookie_value;                // may be empty
  std::unique_ptr<cookie> next_in_domain;  // chain of the same domain
};

// Opaque: cookie chains by domain, case-insensitive.
struct cookie_store;
struct cookie_store_deleter {
  void operator()(cookie_store* store) const;
};
using cookie_store_ptr = std::unique_ptr<cookie_store, cookie_store_deleter>;

[[nodiscard]] cookie_store_ptr cookie_store_create();

// Takes one Set-Cookie header value received from HOST:PORT for the URL path
// PATH (the URL's path, without its leading "/"). Stores, replaces or removes
// a cookie; a bad value is reported in the log and dropped.
void cookie_take(cookie_store& store, std::string_view host, int port, std::string_view path,
                 std::string_view set_cookie);

// The Cookie header value for a request, best-matching cookies first, or
// none when no cookie applies. Secure-only cookies go only when SECURE.
[[nodiscard]] std::optional<std::string> cookie_header_value(cookie_store& store,
                                                             std::string_view host, int port,
                                                             std::string_view path, bool secure);

// Stores C, replacing a stored cookie with the same domain, path, name and
// port.
void cookie_insert(cookie_store& store, std::unique_ptr<cookie> c);

// Adds the cookies of a cookie file (seven tab-separated fields a line).
// A file that cannot be opened is reported and ignored.
void cookie_store_load(cookie_store& store, const char* file_name);

// Writes the unexpired cookies (session ones only with `keepsessioncookies`)
// to FILE_NAME: created readable by its owner only, written beside it and
// renamed into place, so a crash never leaves a half-written file.
void cookie_store_save(cookie_store& store, const char* file_name);

// The run's store: created on the first call, which also loads the
// `loadcookies` file (once per run). Called at the start of every HTTP
// retrieval while `cookies` is on.
void cookies_prepare();

// The run's store, or null before the first cookies_prepare.
[[nodiscard]] cookie_store* cookies_current();

// Saves the run's store to `savecookies` when both exist; called once at the
// end of the run.
void cookies_finish();

}  // namespace drav

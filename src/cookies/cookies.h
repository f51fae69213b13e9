// The cookie jar: cookies taken from Set-Cookie headers under the rules
// current user agents follow (RFC 6265 storage and matching, the public
// suffix list, strict secure, the __Secure- and __Host- name prefixes), the
// Cookie header value for a request, and the cookie file read before the
// first request and written at the end of the run.
//
// Cookies are scoped by host and path, never by port. A host-only cookie and
// a domain cookie of the same domain, name and path are two cookies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace drav {

// Opaque: cookies by domain, bounded in number per domain and in all.
struct cookie_store;
struct cookie_store_deleter {
  void operator()(cookie_store* store) const;
};
using cookie_store_ptr = std::unique_ptr<cookie_store, cookie_store_deleter>;

// Which public suffix list decides what a Domain attribute may name.
enum class suffix_list {
  latest,   // the system's list when it is newer than the built-in one
  builtin,  // the list compiled into the library: fixed results for tests
  none,     // no list: only the domain-matching rule applies
};

// At most this many cookies share a domain, and this many are kept in all;
// beyond that the least recently used go first.
inline constexpr int cookies_per_domain = 50;
inline constexpr int cookies_in_all = 3000;

[[nodiscard]] cookie_store_ptr cookie_store_create(suffix_list suffixes = suffix_list::latest);

// Takes one Set-Cookie header value received from HOST for the URL path PATH
// (the URL's path, without its leading "/"), over a secure connection when
// SECURE. Stores, replaces or removes a cookie; a cookie the rules refuse is
// dropped (a bad value or a foreign domain is reported in the log).
void cookie_take(cookie_store& store, std::string_view host, std::string_view path, bool secure,
                 std::string_view set_cookie);

// The Cookie header value for a request, longest path first, then oldest
// first, or none when no cookie applies. Secure cookies go only when SECURE.
[[nodiscard]] std::optional<std::string>
cookie_header_value(cookie_store& store, std::string_view host, std::string_view path, bool secure);

// Adds the cookies of a cookie file (seven tab-separated fields a line,
// "#HttpOnly_" before the domain of an HttpOnly cookie). A file that cannot
// be opened is reported and ignored.
void cookie_store_load(cookie_store& store, const char* file_name);

// Writes the unexpired cookies (session ones only with KEEP_SESSION, the
// `keepsessioncookies` setting) to FILE_NAME: created readable by its owner
// only, written beside it and renamed into place, so a crash never leaves a
// half-written file.
void cookie_store_save(cookie_store& store, const char* file_name, bool keep_session);

// The run's jar, shared by its jobs: one store behind the jar's own lock,
// each call a whole operation under it, so two answers setting cookies at
// once both land and a request never sees half a change.
class cookie_jar {
public:
  cookie_jar() = default;
  cookie_jar(const cookie_jar&) = delete;
  cookie_jar& operator=(const cookie_jar&) = delete;

  // Creates the store on the first call, which also loads the `loadcookies`
  // file of SET (once per run). Called at the start of every HTTP retrieval
  // while `cookies` is on.
  void prepare(const options& set);

  // cookie_take into the store; nothing before the first prepare.
  void take(std::string_view host, std::string_view path, bool secure, std::string_view set_cookie);

  // cookie_header_value of the store; none before the first prepare.
  [[nodiscard]] std::optional<std::string> header_value(std::string_view host,
                                                        std::string_view path, bool secure);

  // Saves the store to `savecookies` of SET when both exist; called once at
  // the end of the run.
  void finish(const options& set);

private:
  std::mutex lock_;
  cookie_store_ptr store_;
  bool loaded_ = false;
};

}  // namespace drav

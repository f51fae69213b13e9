#include "cookies/cookies.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "cookies/cookie-parse.h"
#include "log/log.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/hashmap.h"
#include "support/text.h"

namespace drav {

namespace {

struct cookie {
  std::string name;
  std::string value;           // as the server sent it, quotes and all
  std::string domain;          // lower case, no leading dot; IPv6 without brackets
  std::string path;            // begins with "/" (a file may say otherwise)
  std::time_t expires_at = 0;  // meaningful for persistent cookies only
  std::time_t created = 0;
  std::uint64_t created_order = 0;  // breaks ties of CREATED within one second
  std::uint64_t last_used = 0;      // the store's clock when last set or sent
  bool persistent = false;
  bool host_only = false;
  bool secure_only = false;
  bool http_only = false;
  same_site_rule same_site = same_site_rule::unset;
};

}  // namespace

struct cookie_store {
  // Domain (already lower case) -> its cookies, oldest first.
  string_map_nocase<std::vector<cookie>> by_domain{0};
  int count = 0;
  std::uint64_t clock = 0;
  const psl_ctx_t* suffixes = nullptr;
  psl_ctx_t* owned_suffixes = nullptr;

  cookie_store() = default;
  cookie_store(const cookie_store&) = delete;
  cookie_store& operator=(const cookie_store&) = delete;
  ~cookie_store()
  {
    if (owned_suffixes)
      psl_free(owned_suffixes);
  }
};

void cookie_store_deleter::operator()(cookie_store* store) const
{
  delete store;
}

namespace {

bool is_expired(const cookie& c, std::time_t now)
{
  return c.persistent && c.expires_at <= now;
}

// A name or value with one of these could end the Cookie header line early
// and smuggle another header into the request.
bool unsafe_in_header(std::string_view text)
{
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool starts_with_nocase(std::string_view text, std::string_view head)
{
  return head.size() <= text.size() && ascii_iequals(text.substr(0, head.size()), head);
}

std::string lower_case(std::string_view text)
{
  std::string out(text);
  for (char& c : out)
    c = c_tolower(c);
  return out;
}

bool is_ipv4_literal(const std::string& text)
{
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Host names hold no colon: anything with one is an IPv6 address, even with
// a zone that the address parser does not take.
bool is_address(const std::string& host)
{
  return host.find(':') != std::string::npos || is_ipv4_literal(host);
}

struct request_host {
  std::string name;  // lower case; an IPv6 literal without its brackets
  bool address = false;
};

request_host canonical_host(std::string_view host)
{
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  request_host h{lower_case(host), false};
  h.address = is_address(h.name);
  return h;
}

// HOST (canonical) domain-matches DOMAIN: equal, or a name below it. An
// address matches only itself.
bool domain_matches(std::string_view host, bool host_is_address, std::string_view domain)
{
  if (host == domain)
    return true;
  return !host_is_address && !domain.empty() && host.size() > domain.size() &&
         host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The cookie path covers the request path: equal, or a prefix ending at a
// "/" boundary (so /dir covers /dir/x but not /dirt).
bool path_matches(std::string_view request_path, std::string_view cookie_path)
{
  if (!request_path.starts_with(cookie_path))
    return false;
  return request_path.size() == cookie_path.size() ||
         (!cookie_path.empty() && cookie_path.back() == '/') ||
         request_path[cookie_path.size()] == '/';
}

// The directory of the request path, without its final "/" ("/a/b/c" gives
// "/a/b", "/a" gives "/").
std::string default_path(std::string_view request_path)
{
  std::size_t last = request_path.rfind('/');
  if (last == 0 || last == std::string_view::npos)
    return "/";
  return std::string(request_path.substr(0, last));
}

bool is_public_suffix(const cookie_store& store, const std::string& domain)
{
  return store.suffixes && psl_is_public_suffix2(store.suffixes, domain.c_str(), PSL_TYPE_ANY);
}

bool same_identity(const cookie& a, const cookie& b)
{
  return a.host_only == b.host_only && a.name == b.name && a.path == b.path;
}

void debug_stored(const cookie& c)
{
  // The value may be a session secret: a debug log shows only its length.
  debug_printf(
      "\nStored cookie %s%s %s <%s> <%s>%s [expiry %s] %s (%zu bytes)\n", c.host_only ? "" : ".",
      c.domain.c_str(), c.path.c_str(), c.persistent ? "permanent" : "session",
      c.secure_only ? "secure" : "insecure", c.http_only ? " <httponly>" : "",
      c.persistent ? date_time_text(c.expires_at).c_str() : "none", c.name.c_str(), c.value.size());
}

// Drops the chains that removals have emptied.
void drop_empty_chains(cookie_store& store)
{
  std::vector<std::string> empty;
  hash_table_visit(store.by_domain, [&](const std::string& key, std::vector<cookie>& chain) {
    if (chain.empty())
      empty.push_back(key);
    return 0;
  });
  for (const std::string& key : empty)
    hash_table_drop(store.by_domain, key);
}

void drop_expired(cookie_store& store, std::vector<cookie>& chain, std::time_t now)
{
  auto gone = std::remove_if(chain.begin(), chain.end(),
                             [now](const cookie& c) { return is_expired(c, now); });
  store.count -= static_cast<int>(chain.end() - gone);
  chain.erase(gone, chain.end());
}

void drop_least_recently_used(cookie_store& store, std::vector<cookie>& chain)
{
  auto oldest = std::min_element(chain.begin(), chain.end(), [](const cookie& a, const cookie& b) {
    return a.last_used < b.last_used;
  });
  debug_printf("Evicted cookie %s of %s.\n", oldest->name.c_str(), oldest->domain.c_str());
  chain.erase(oldest);
  --store.count;
}

// Keeps the store within its bounds: expired cookies go first, then the
// least recently used, of the crowded domain and then of the whole store.
void evict_excess(cookie_store& store, const std::string& domain, std::time_t now)
{
  std::vector<cookie>* chain = hash_table_lookup(store.by_domain, domain);
  if (chain && static_cast<int>(chain->size()) > cookies_per_domain) {
    drop_expired(store, *chain, now);
    while (static_cast<int>(chain->size()) > cookies_per_domain)
      drop_least_recently_used(store, *chain);
  }
  if (store.count <= cookies_in_all)
    return;
  hash_table_visit(store.by_domain, [&](const std::string&, std::vector<cookie>& c) {
    drop_expired(store, c, now);
    return 0;
  });
  while (store.count > cookies_in_all) {
    std::vector<cookie>* oldest_chain = nullptr;
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    hash_table_visit(store.by_domain, [&](const std::string&, std::vector<cookie>& c) {
      for (const cookie& k : c)
        if (k.last_used < oldest) {
          oldest = k.last_used;
          oldest_chain = &c;
        }
      return 0;
    });
    if (!oldest_chain)
      break;
    drop_least_recently_used(store, *oldest_chain);
  }
  drop_empty_chains(store);
}

// Stores C in place of a cookie of the same identity, which keeps its
// creation time; a C already expired only removes that cookie.
void store_cookie(cookie_store& store, cookie c, std::time_t now)
{
  std::vector<cookie>* chain = hash_table_lookup(store.by_domain, c.domain);
  if (chain) {
    auto old = std::find_if(chain->begin(), chain->end(),
                            [&c](const cookie& k) { return same_identity(k, c); });
    if (old != chain->end()) {
      c.created = old->created;
      c.created_order = old->created_order;
      chain->erase(old);
      --store.count;
      debug_printf("Deleted old cookie (to be replaced.)\n");
    }
  }
  if (is_expired(c, now)) {
    debug_printf("Discarded expired cookie %s.\n", c.name.c_str());
    if (chain && chain->empty())
      hash_table_drop(store.by_domain, c.domain);
    return;
  }
  if (!chain) {
    hash_table_store(store.by_domain, c.domain, std::vector<cookie>());
    chain = hash_table_lookup(store.by_domain, c.domain);
  }
  debug_stored(c);
  std::string domain = c.domain;
  chain->push_back(std::move(c));
  ++store.count;
  evict_excess(store, domain, now);
}

// A cookie from an insecure connection may not shadow a secure one of the
// same name whose domain overlaps its own and whose path covers its path.
bool shadows_secure_cookie(cookie_store& store, const cookie& c)
{
  bool c_address = is_address(c.domain);
  int found =
      hash_table_visit(store.by_domain, [&](const std::string& key, std::vector<cookie>& chain) {
        if (!domain_matches(key, is_address(key), c.domain) &&
            !domain_matches(c.domain, c_address, key))
          return 0;
        for (const cookie& k : chain)
          if (k.secure_only && k.name == c.name && path_matches(c.path, k.path))
            return 1;
        return 0;
      });
  return found != 0;
}

void report_refused_domain(std::string_view host, const std::string& domain)
{
  std::string h(host);
  log_printf(LOGL_NORMAL, _("Cookie coming from %s attempted to set domain to %s\n"),
             escape_unprintable(h).c_str(), escape_unprintable(domain).c_str());
}

// ---------------------------------------------------------------------------
// The cookie file.

// Splits a line into its seven fields; false for a line that has fewer or
// an empty one among the first six.
bool split_cookie_line(std::string_view line, std::string_view fields[7])
{
  for (int i = 0; i < 6; ++i) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0)
      return false;
    fields[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  fields[6] = without_line_end(line);
  return true;
}

// The number at the start of TEXT; PRESET when there is none.
double read_number(std::string_view text, double preset)
{
  double value = 0;
  if (read_leading_double(text, value) == 0 || std::isnan(value))
    return preset;
  return value;
}

// Expiry moments far beyond any calendar must not overflow time_t.
std::time_t clamp_to_time(double seconds)
{
  constexpr double limit = 1e15;  // some thirty million years
  return static_cast<std::time_t>(std::clamp(seconds, -limit, limit));
}

// The domain field: a leading dot, brackets around an IPv6 address and the
// ":port" that earlier versions wrote after a host all go.
std::string domain_from_field(std::string_view d)
{
  if (!d.empty() && d.front() == '.')
    d.remove_prefix(1);
  if (!d.empty() && d.front() == '[') {
    std::size_t close = d.find(']');
    if (close != std::string_view::npos)
      d = d.substr(1, close - 1);
  } else if (std::size_t colon = d.find(':'); colon != std::string_view::npos) {
    std::string_view digits = d.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), c_isdigit))
      d = d.substr(0, colon);
  }
  return lower_case(d);
}

// The cookie a file line describes, or none when it is malformed, unsafe
// or expired.
std::optional<cookie> cookie_from_line(std::string_view line, std::time_t now)
{
  std::string_view f[7];
  if (!split_cookie_line(line, f))
    return std::nullopt;
  if (unsafe_in_header(f[5]) || unsafe_in_header(f[6]) ||
      f[5].size() + f[6].size() > cookie_max_name_value)
    return std::nullopt;
  cookie c;
  c.domain = domain_from_field(f[0]);
  if (c.domain.empty())
    return std::nullopt;
  c.host_only = f[1] != "TRUE";
  c.path.assign(f[2]);
  c.secure_only = f[3] == "TRUE";
  c.name.assign(f[5]);
  c.value.assign(f[6]);
  double expiry = read_number(f[4], static_cast<double>(now) - 1);
  if (expiry != 0) {
    if (expiry <= static_cast<double>(now))
      return std::nullopt;
    c.expires_at = clamp_to_time(expiry);
    c.persistent = true;
  }
  c.created = now;
  return c;
}

bool write_cookie_line(std::FILE* f, const cookie& c)
{
  std::fprintf(f, "%s%s%s\t%s\t%s\t%s\t%lld\t%s\t%s\n", c.http_only ? "#HttpOnly_" : "",
               c.host_only ? "" : ".", c.domain.c_str(), c.host_only ? "FALSE" : "TRUE",
               c.path.c_str(), c.secure_only ? "TRUE" : "FALSE",
               c.persistent ? static_cast<long long>(c.expires_at) : 0LL, c.name.c_str(),
               c.value.c_str());
  return !std::ferror(f);
}

// Writes every cookie that qualifies; false at the first output error.
bool write_cookies(std::FILE* f, cookie_store& store, std::time_t now, bool keep_session)
{
  std::fputs("# HTTP cookie file.\n", f);
  std::fprintf(f, "# Generated by Drav on %s.\n", date_time_text(now).c_str());
  std::fputs("# Edit at your own risk.\n\n", f);
  if (std::ferror(f))
    return false;
  int failed =
      hash_table_visit(store.by_domain, [&](const std::string&, std::vector<cookie>& chain) {
        for (const cookie& c : chain) {
          if (!c.persistent && !keep_session)
            continue;
          if (is_expired(c, now))
            continue;
          if (!write_cookie_line(f, c))
            return 1;
        }
        return 0;
      });
  return failed == 0;
}

// Writes the file through F and closes it; false after reporting an error.
bool finish_cookie_file(std::FILE* f, cookie_store& store, const char* file_name, bool sync,
                        bool keep_session)
{
  bool written = write_cookies(f, store, std::time(nullptr), keep_session) && std::fflush(f) == 0 &&
                 (!sync || fsync(fileno(f)) == 0);
  if (!written)
    log_printf(LOGL_NORMAL, _("Error writing to `%s': %s\n"), file_name, std::strerror(errno));
  if (std::fclose(f) != 0) {
    log_printf(LOGL_NORMAL, _("Error closing `%s': %s\n"), file_name, std::strerror(errno));
    return false;
  }
  return written;
}

// A device or pipe (/dev/stdout, a fifo) is written as it is: renaming a
// file over it would replace the device node itself.
bool save_in_place(cookie_store& store, const char* file_name, bool keep_session)
{
  std::FILE* f = std::fopen(file_name, "w");
  if (!f) {
    log_printf(LOGL_NORMAL, _("Cannot open cookies file `%s': %s\n"), file_name,
               std::strerror(errno));
    return false;
  }
  return finish_cookie_file(f, store, file_name, false, keep_session);
}

// The file holds session secrets: only its owner may read it, whatever the
// umask. It is written beside TARGET and renamed over it, so that a crash or
// a full disk never leaves a half-written file in place of the old one.
bool save_by_rename(cookie_store& store, const char* file_name, const std::string& target,
                    bool keep_session)
{
  std::string temp = target + ".XXXXXX";
  int fd = mkstemp(temp.data());
  std::FILE* f = nullptr;
  if (fd >= 0 && fchmod(fd, 0600) == 0)
    f = fdopen(fd, "w");
  if (!f) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
      unlink(temp.c_str());
    }
    log_printf(LOGL_NORMAL, _("Cannot open cookies file `%s': %s\n"), file_name,
               std::strerror(err));
    return false;
  }
  if (!finish_cookie_file(f, store, file_name, true, keep_session)) {
    unlink(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    log_printf(LOGL_NORMAL, _("Error writing to `%s': %s\n"), file_name, std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

cookie_store_ptr cookie_store_create(suffix_list suffixes)
{
  cookie_store_ptr store(new cookie_store);
  if (suffixes == suffix_list::latest) {
    store->owned_suffixes = psl_latest(nullptr);
    store->suffixes = store->owned_suffixes;
  }
  if (suffixes == suffix_list::builtin || (suffixes == suffix_list::latest && !store->suffixes))
    store->suffixes = psl_builtin();
  return store;
}

void cookie_take(cookie_store& store, std::string_view host, std::string_view path, bool secure,
                 std::string_view set_cookie_text)
{
  std::time_t now = std::time(nullptr);
  set_cookie sc;
  std::size_t position = 0;
  set_cookie_status status = parse_set_cookie(set_cookie_text, sc, &position);
  if (status != set_cookie_status::ok) {
    std::string copy(set_cookie_text);
    if (status == set_cookie_status::too_long)
      log_printf(LOGL_NORMAL, _("Set-Cookie longer than %d bytes ignored: %.60s...\n"),
                 static_cast<int>(cookie_max_name_value), escape_unprintable(copy).c_str());
    else
      log_printf(LOGL_NORMAL, _("Syntax error in Set-Cookie: %s at position %d.\n"),
                 escape_unprintable(copy).c_str(), static_cast<int>(position));
    return;
  }
  request_host h = canonical_host(host);
  std::string request_path = "/";
  request_path.append(path);

  cookie c;
  c.name = std::move(sc.name);
  c.value = std::move(sc.value);
  c.created = now;
  c.created_order = c.last_used = ++store.clock;
  if (sc.max_age) {
    c.persistent = true;
    c.expires_at = *sc.max_age <= 0 ? std::numeric_limits<std::time_t>::min() : now + *sc.max_age;
  } else if (sc.expires) {
    c.persistent = true;
    c.expires_at = *sc.expires;
  }

  // A Domain naming a public suffix is refused, unless it is the host
  // itself (an intranet name, say), which then keeps the cookie to itself.
  std::string domain = sc.domain.value_or(std::string());
  if (!domain.empty() && !h.address && is_public_suffix(store, domain)) {
    if (domain != h.name) {
      report_refused_domain(host, domain);
      return;
    }
    domain.clear();
  }
  if (!domain.empty() && !domain_matches(h.name, h.address, domain)) {
    report_refused_domain(host, domain);
    return;
  }
  // An address has no subdomains: its cookies are all host-only.
  c.host_only = domain.empty() || h.address;
  c.domain = c.host_only ? h.name : std::move(domain);
  c.path = sc.path && !sc.path->empty() ? std::move(*sc.path) : default_path(request_path);
  // The cookie file separates its fields with tabs.
  if (c.name.find('\t') != std::string::npos || c.path.find('\t') != std::string::npos) {
    debug_printf("Cookie %s with a tab in its name or path ignored.\n", c.name.c_str());
    return;
  }
  c.secure_only = sc.secure;
  c.http_only = sc.http_only;
  c.same_site = sc.same_site;

  if (c.secure_only && !secure) {
    debug_printf("Secure cookie %s from an insecure connection ignored.\n", c.name.c_str());
    return;
  }
  if (!secure && shadows_secure_cookie(store, c)) {
    debug_printf("Cookie %s would shadow a secure one; ignored.\n", c.name.c_str());
    return;
  }
  if ((starts_with_nocase(c.name, "__Secure-") && !c.secure_only) ||
      (starts_with_nocase(c.name, "__Host-") &&
       (!c.secure_only || !c.host_only || !sc.path || c.path != "/"))) {
    debug_printf("Cookie %s does not meet the terms of its name prefix; ignored.\n",
                 c.name.c_str());
    return;
  }
  store_cookie(store, std::move(c), now);
}

std::optional<std::string> cookie_header_value(cookie_store& store, std::string_view host,
                                               std::string_view path, bool secure)
{
  if (store.count == 0)
    return std::nullopt;
  std::time_t now = std::time(nullptr);
  request_host h = canonical_host(host);
  std::string request_path = "/";
  request_path.append(path);

  std::vector<cookie*> found;
  auto scan = [&](std::string_view key) {
    std::vector<cookie>* chain = hash_table_lookup(store.by_domain, key);
    if (!chain)
      return;
    for (cookie& c : *chain) {
      if (is_expired(c, now) || (c.secure_only && !secure))
        continue;
      if (c.host_only ? c.domain != h.name : !domain_matches(h.name, h.address, c.domain))
        continue;
      if (path_matches(request_path, c.path))
        found.push_back(&c);
    }
  };
  scan(h.name);
  if (!h.address)
    for (std::size_t dot = h.name.find('.'); dot != std::string::npos;
         dot = h.name.find('.', dot + 1))
      if (dot + 1 < h.name.size())
        scan(std::string_view(h.name).substr(dot + 1));
  if (found.empty())
    return std::nullopt;

  std::sort(found.begin(), found.end(), [](const cookie* a, const cookie* b) {
    if (a->path.size() != b->path.size())
      return a->path.size() > b->path.size();
    if (a->created != b->created)
      return a->created < b->created;
    return a->created_order < b->created_order;
  });
  std::uint64_t used = ++store.clock;
  std::string out;
  for (cookie* c : found) {
    c->last_used = used;
    if (!out.empty())
      out += "; ";
    out += c->name;
    out += '=';
    out += c->value;
  }
  return out;
}

void cookie_store_load(cookie_store& store, const char* file_name)
{
  file_ptr f(std::fopen(file_name, "r"));
  if (!f) {
    log_printf(LOGL_NORMAL, _("Cannot open cookies file `%s': %s\n"), file_name,
               std::strerror(errno));
    return;
  }
  std::time_t now = std::time(nullptr);
  static constexpr std::string_view http_only_mark = "#HttpOnly_";
  while (std::optional<std::string> line = read_full_line(f.get())) {
    std::string_view l = trim_leading_space(*line);
    bool http_only = l.starts_with(http_only_mark);
    if (http_only)
      l.remove_prefix(http_only_mark.size());
    else if (l.empty() || l.front() == '#')
      continue;
    if (std::optional<cookie> c = cookie_from_line(l, now)) {
      c->http_only = http_only;
      c->created_order = c->last_used = ++store.clock;
      store_cookie(store, std::move(*c), now);
    }
  }
}

void cookie_store_save(cookie_store& store, const char* file_name, bool keep_session)
{
  debug_printf("Saving cookies to %s.\n", file_name);
  // A link is followed, so that the file it names is the one replaced.
  std::string target = file_name;
  if (char* real = realpath(file_name, nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat st;
  bool saved = stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)
                   ? save_in_place(store, file_name, keep_session)
                   : save_by_rename(store, file_name, target, keep_session);
  if (saved)
    debug_printf("Done saving cookies.\n");
}

void cookie_jar::prepare(const options& set)
{
  const std::lock_guard<std::mutex> hold(lock_);
  if (!store_)
    store_ = cookie_store_create();
  if (set.loadcookies && !loaded_) {
    loaded_ = true;
    cookie_store_load(*store_, set.loadcookies->c_str());
  }
}

void cookie_jar::take(std::string_view host, std::string_view path, bool secure,
                      std::string_view set_cookie)
{
  const std::lock_guard<std::mutex> hold(lock_);
  if (store_)
    cookie_take(*store_, host, path, secure, set_cookie);
}

std::optional<std::string> cookie_jar::header_value(std::string_view host, std::string_view path,
                                                    bool secure)
{
  const std::lock_guard<std::mutex> hold(lock_);
  if (!store_)
    return std::nullopt;
  return cookie_header_value(*store_, host, path, secure);
}

void cookie_jar::finish(const options& set)
{
  const std::lock_guard<std::mutex> hold(lock_);
  if (store_ && set.savecookies)
    cookie_store_save(*store_, set.savecookies->c_str(), set.keepsessioncookies);
}

}  // namespace drav

#include "cookies/cookies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/init.h"
#include "http/http.h"
#include "log/log.h"
#include "support/hashmap.h"
#include "support/utils.h"

namespace drav {

struct cookie_store {
  // Chain key (the first spelling seen of a domain) -> head of its chain.
  string_map_nocase<std::unique_ptr<cookie>> by_domain{0};
};

void cookie_store_deleter::operator()(cookie_store* store) const
{
  delete store;
}

namespace {

// One snapshot of the clock per store operation, so that every cookie of
// one header or one file is judged against the same moment.
std::time_t cookies_now = 0;

void take_time_snapshot()
{
  cookies_now = std::time(nullptr);
}

bool is_expired(const cookie& c)
{
  return c.expires_at != 0 && c.expires_at < cookies_now;
}

// A name or value with one of these could end the Cookie header line early
// and smuggle another header into the request.
bool unsafe_in_header(std::string_view text)
{
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Expiry moments far beyond any calendar must not overflow time_t.
std::time_t clamp_to_time(double seconds)
{
  constexpr double limit = 1e15;  // some thirty million years
  return static_cast<std::time_t>(std::clamp(seconds, -limit, limit));
}

// strtod on a copy; PRESET when no number can be read at the start.
double read_number(std::string_view text, double preset)
{
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || std::isnan(value))
    return preset;
  return value;
}

bool ends_with_nocase(std::string_view text, std::string_view tail)
{
  return tail.size() <= text.size() && ascii_iequals(text.substr(text.size() - tail.size()), tail);
}

bool is_dotted_quad(std::string_view s)
{
  int groups = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t start = i;
    while (i < s.size() && c_isdigit(s[i]))
      ++i;
    if (i == start)
      return false;
    ++groups;
    if (i == s.size())
      break;
    if (s[i] != '.')
      return false;
    ++i;
  }
  return groups == 4;
}

// ---------------------------------------------------------------------------
// Set-Cookie parsing.

struct parsed_cookie {
  std::unique_ptr<cookie> c;
  bool domain_given = false;
  std::optional<std::string> path;
};

// Applies one attribute; false on a syntax error.
bool apply_attribute(parsed_cookie& p, const header_param& param)
{
  cookie& c = *p.c;
  if (ascii_iequals(param.name, "domain")) {
    if (param.value.empty())
      return false;
    std::string_view d = param.value;
    if (d.front() == '.')
      d.remove_prefix(1);
    c.domain.assign(d);
    p.domain_given = true;
  } else if (ascii_iequals(param.name, "path")) {
    if (param.value.empty())
      return false;
    p.path.emplace(param.value);
  } else if (ascii_iequals(param.name, "expires")) {
    if (param.value.empty())
      return false;
    std::string date(param.value);
    std::time_t when = parse_http_date(date.c_str());
    if (when == -1)
      return true;  // an unreadable date leaves the cookie without expiry
    c.expires_at = when;
    c.persistent = true;
    c.wants_removal = when < cookies_now;
  } else if (ascii_iequals(param.name, "max-age")) {
    if (param.value.empty())
      return false;
    double age = read_number(param.value, -1);
    if (age == -1)
      return false;
    c.persistent = true;
    c.expires_at = clamp_to_time(static_cast<double>(cookies_now) + age);
    c.wants_removal = age == 0;
  } else if (ascii_iequals(param.name, "secure")) {
    c.secure_only = true;
  }
  return true;
}

bool rest_is_blank(std::string_view text, std::size_t pos)
{
  for (; pos < text.size(); ++pos)
    if (!c_isspace(text[pos]))
      return false;
  return true;
}

// Null after reporting a syntax error.
parsed_cookie parse_cookie_header(std::string_view value)
{
  parsed_cookie p;
  p.c = std::make_unique<cookie>();
  std::size_t pos = 0;
  header_param param;
  bool ok = next_header_param(value, pos, param, ';') && param.has_value &&
            !unsafe_in_header(param.name) && !unsafe_in_header(param.value);
  if (ok) {
    p.c->cookie_name.assign(param.name);
    p.c->cookie_value.assign(param.value);
    while (ok && next_header_param(value, pos, param, ';'))
      ok = apply_attribute(p, param);
    if (ok && !rest_is_blank(value, pos))
      ok = false;
  }
  if (!ok) {
    std::string copy(value);
    log_printf(LOGL_NORMAL, _("Syntax error in Set-Cookie: %s at position %d.\n"),
               escape_unprintable(copy.c_str()), static_cast<int>(pos));
    p.c.reset();
  }
  return p;
}

// ---------------------------------------------------------------------------
// Domain checks.

// The components of DOMAIN (one leading and one trailing dot tolerated), or
// -1 when one of them is empty.
int domain_components(std::string_view d)
{
  if (!d.empty() && d.front() == '.')
    d.remove_prefix(1);
  if (!d.empty() && d.back() == '.')
    d.remove_suffix(1);
  if (d.empty())
    return -1;
  int count = 1;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] != '.')
      continue;
    if (i == 0 || d[i - 1] == '.' || i + 1 == d.size())
      return -1;
    ++count;
  }
  return count;
}

bool cookie_domain_allowed(std::string_view domain, std::string_view host)
{
  debug_printf("cdm: 1");
  if (is_dotted_quad(domain))
    return domain == host;
  debug_printf(" 2");
  if (ascii_iequals(domain, host))
    return true;
  debug_printf(" 3");
  if (!ends_with_nocase(host, domain))
    return false;
  debug_printf(" 4");
  int components = domain_components(domain);
  if (components < 2)
    return false;
  debug_printf(" 5");
  if (components == 2) {
    static constexpr const char* generic[] = {".com", ".edu", ".net", ".org",
                                              ".gov", ".mil", ".int"};
    bool known = false;
    for (const char* tail : generic)
      known = known || ends_with_nocase(domain, tail);
    std::string_view d = domain.front() == '.' ? domain.substr(1) : domain;
    if (!known && d.find('.') <= 3)
      return false;
  }
  debug_printf(" 6");
  if (domain.front() != '.' && host.size() > domain.size() &&
      host[host.size() - domain.size() - 1] != '.')
    return false;
  debug_printf(" 7");
  return true;
}

// ---------------------------------------------------------------------------
// Chains.

bool same_cookie(const cookie& a, const cookie& b)
{
  return a.path_prefix == b.path_prefix && a.cookie_name == b.cookie_name &&
         a.only_port == b.only_port;
}

void remove_matching(cookie_store& store, const cookie& c)
{
  std::unique_ptr<cookie>* head = hash_table_lookup(store.by_domain, c.domain);
  if (!head)
    return;
  cookie* prev = nullptr;
  cookie* match = head->get();
  while (match && !same_cookie(*match, c)) {
    prev = match;
    match = match->next_in_domain.get();
  }
  if (!match)
    return;
  if (prev) {
    prev->next_in_domain = std::move(match->next_in_domain);
  } else if (!match->next_in_domain) {
    std::string key = c.domain;  // C may live in the chain being dropped
    hash_table_drop(store.by_domain, key);
  } else {
    *head = std::move(match->next_in_domain);
  }
  debug_printf("Discarded old cookie.\n");
}

void debug_stored(const cookie& c)
{
  if (!opt.debug)
    return;
  debug_printf("\nStored cookie %s %d%s %s <%s> <%s> [expiry %s] %s %s\n", c.domain.c_str(),
               c.only_port, c.only_port == -1 ? " (ANY)" : "", c.path_prefix.c_str(),
               c.persistent ? "permanent" : "session", c.secure_only ? "secure" : "insecure",
               c.expires_at ? date_time_text(c.expires_at) : "none", c.cookie_name.c_str(),
               c.cookie_value.c_str());
}

bool path_matches(std::string_view full_path, std::string_view prefix)
{
  return full_path.substr(0, prefix.size()) == prefix;
}

// The chains that may hold cookies for HOST: a dotted quad only its own;
// a name itself and each parent domain with a dot in it (a.b.c tries a.b.c
// and b.c, never c).
std::vector<const cookie*> chains_for_host(cookie_store& store, std::string_view host)
{
  std::vector<const cookie*> chains;
  if (is_dotted_quad(host)) {
    if (auto* head = hash_table_lookup(store.by_domain, host))
      chains.push_back(head->get());
    return chains;
  }
  std::size_t dots = static_cast<std::size_t>(std::count(host.begin(), host.end(), '.'));
  std::string_view key = host;
  for (std::size_t i = 0; i < std::max<std::size_t>(dots, 1); ++i) {
    if (auto* head = hash_table_lookup(store.by_domain, key))
      chains.push_back(head->get());
    std::size_t dot = key.find('.');
    if (dot == std::string_view::npos)
      break;
    key.remove_prefix(dot + 1);
  }
  return chains;
}

bool cookie_applies(const cookie& c, std::string_view host, int port, std::string_view full_path,
                    bool secure)
{
  if (is_expired(c) || (c.secure_only && !secure))
    return false;
  if (c.only_port != -1 && c.only_port != port)
    return false;
  if (c.host_only && !ascii_iequals(c.domain, host))
    return false;
  return path_matches(full_path, c.path_prefix);
}

struct applying_cookie {
  const cookie* c;
  std::size_t domain_score;
  std::size_t path_score;
};

// Each name-and-value pair once, however many paths carry it; then the
// most specific first: longer domain, then longer path.
void order_for_header(std::vector<applying_cookie>& found)
{
  std::sort(found.begin(), found.end(), [](const applying_cookie& a, const applying_cookie& b) {
    if (a.c->cookie_name != b.c->cookie_name)
      return a.c->cookie_name < b.c->cookie_name;
    return a.c->cookie_value < b.c->cookie_value;
  });
  auto same_pair = [](const applying_cookie& a, const applying_cookie& b) {
    return a.c->cookie_name == b.c->cookie_name && a.c->cookie_value == b.c->cookie_value;
  };
  found.erase(std::unique(found.begin(), found.end(), same_pair), found.end());
  std::stable_sort(found.begin(), found.end(),
                   [](const applying_cookie& a, const applying_cookie& b) {
                     if (a.domain_score != b.domain_score)
                       return a.domain_score > b.domain_score;
                     return a.path_score > b.path_score;
                   });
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
  line = without_line_end(line);
  fields[6] = line;
  return true;
}

// The cookie a file line describes, or null when it is malformed, unsafe
// or expired.
std::unique_ptr<cookie> cookie_from_line(std::string_view line)
{
  std::string_view f[7];
  if (!split_cookie_line(line, f))
    return nullptr;
  if (unsafe_in_header(f[5]) || unsafe_in_header(f[6]))
    return nullptr;
  auto c = std::make_unique<cookie>();
  c->cookie_name.assign(f[5]);
  c->cookie_value.assign(f[6]);
  c->path_prefix.assign(f[2]);
  c->secure_only = f[3] == "TRUE";
  c->host_only = f[1] != "TRUE";

  std::string_view domain = f[0];
  std::size_t colon = domain.find(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = domain.substr(colon + 1);
    bool all_digits = std::all_of(digits.begin(), digits.end(), c_isdigit);
    if (all_digits) {
      domain = domain.substr(0, colon);
      int port = 0;
      for (char d : digits)
        port = port > 99999 ? port : port * 10 + (d - '0');
      if (port != 0)
        c->only_port = port;
    }
  }
  if (!domain.empty() && domain.front() == '.')
    domain.remove_prefix(1);
  c->domain.assign(domain);

  double expiry = read_number(f[4], static_cast<double>(cookies_now) - 1);
  if (expiry != 0) {
    if (expiry < static_cast<double>(cookies_now))
      return nullptr;
    c->expires_at = clamp_to_time(expiry);
    c->persistent = true;
  }
  return c;
}

bool write_cookie_line(std::FILE* f, const std::string& domain, const cookie& c)
{
  std::fprintf(f, "%s%s", c.host_only ? "" : ".", domain.c_str());
  if (c.only_port != -1)
    std::fprintf(f, ":%d", c.only_port);
  std::fprintf(f, "\t%s\t%s\t%s\t%.0f\t%s\t%s\n", c.host_only ? "FALSE" : "TRUE",
               c.path_prefix.c_str(), c.secure_only ? "TRUE" : "FALSE",
               static_cast<double>(c.expires_at), c.cookie_name.c_str(), c.cookie_value.c_str());
  return !std::ferror(f);
}

// Writes every cookie that qualifies; false at the first output error.
bool write_cookies(std::FILE* f, cookie_store& store)
{
  std::fputs("# HTTP cookie file.\n", f);
  std::fprintf(f, "# Generated by Drav on %s.\n", date_time_text(cookies_now));
  std::fputs("# Edit at your own risk.\n\n", f);
  if (std::ferror(f))
    return false;
  int failed =
      hash_table_visit(store.by_domain, [&](const std::string& key, std::unique_ptr<cookie>& head) {
        for (const cookie* c = head.get(); c; c = c->next_in_domain.get()) {
          if (!c->persistent && !opt.keepsessioncookies)
            continue;
          if (is_expired(*c))
            continue;
          if (!write_cookie_line(f, key, *c))
            return 1;
        }
        return 0;
      });
  return failed == 0;
}

// Writes the file through F and closes it; false after reporting an error.
bool finish_cookie_file(std::FILE* f, cookie_store& store, const char* file_name, bool sync)
{
  bool written = write_cookies(f, store) && std::fflush(f) == 0 && (!sync || fsync(fileno(f)) == 0);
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
bool save_in_place(cookie_store& store, const char* file_name)
{
  std::FILE* f = std::fopen(file_name, "w");
  if (!f) {
    log_printf(LOGL_NORMAL, _("Cannot open cookies file `%s': %s\n"), file_name,
               std::strerror(errno));
    return false;
  }
  return finish_cookie_file(f, store, file_name, false);
}

// The file holds session secrets: only its owner may read it, whatever the
// umask. It is written beside TARGET and renamed over it, so that a crash or
// a full disk never leaves a half-written file in place of the old one.
bool save_by_rename(cookie_store& store, const char* file_name, const std::string& target)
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
  if (!finish_cookie_file(f, store, file_name, true)) {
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

cookie_store_ptr run_store;
bool run_store_loaded = false;

}  // namespace

cookie_store_ptr cookie_store_create()
{
  return cookie_store_ptr(new cookie_store);
}

void cookie_insert(cookie_store& store, std::unique_ptr<cookie> c)
{
  const cookie* stored = c.get();
  std::unique_ptr<cookie>* head = hash_table_lookup(store.by_domain, c->domain);
  if (!head) {
    std::string key = c->domain;
    hash_table_store(store.by_domain, std::move(key), std::move(c));
    debug_stored(*stored);
    return;
  }
  cookie* prev = nullptr;
  cookie* match = head->get();
  while (match && !same_cookie(*match, *c)) {
    prev = match;
    match = match->next_in_domain.get();
  }
  if (match) {
    if (prev) {
      prev->next_in_domain = std::move(match->next_in_domain);
      c->next_in_domain = std::move(*head);
    } else {
      c->next_in_domain = std::move(match->next_in_domain);
    }
    debug_printf("Deleted old cookie (to be replaced.)\n");
  } else {
    c->next_in_domain = std::move(*head);
  }
  *head = std::move(c);
  debug_stored(*stored);
}

void cookie_take(cookie_store& store, std::string_view host, int port, std::string_view path,
                 std::string_view set_cookie)
{
  take_time_snapshot();
  std::string full_path = "/";
  full_path.append(path);

  parsed_cookie p = parse_cookie_header(set_cookie);
  if (!p.c)
    return;
  cookie& c = *p.c;

  if (p.domain_given) {
    bool allowed = cookie_domain_allowed(c.domain, host);
    debug_printf("\n");
    if (!allowed) {
      std::string h(host);
      log_printf(LOGL_NORMAL, _("Cookie coming from %s attempted to set domain to %s\n"),
                 escape_unprintable(h.c_str()), escape_unprintable(c.domain.c_str()));
      p.domain_given = false;
    }
  }
  if (!p.domain_given) {
    c.domain.assign(host);
    c.host_only = true;
    c.only_port = port == 80 || port == 443 ? -1 : port;
  }

  if (!p.path) {
    c.path_prefix = full_path.substr(0, full_path.rfind('/') + 1);
  } else if (!path_matches(full_path, *p.path)) {
    debug_printf("Attempt to fake the path: %s, %s\n", p.path->c_str(), full_path.c_str());
    return;
  } else {
    c.path_prefix = *p.path;
  }

  if (c.wants_removal)
    remove_matching(store, c);
  else
    cookie_insert(store, std::move(p.c));
}

std::optional<std::string> cookie_header_value(cookie_store& store, std::string_view host, int port,
                                               std::string_view path, bool secure)
{
  if (hash_table_entries(store.by_domain) == 0)
    return std::nullopt;
  std::vector<const cookie*> chains = chains_for_host(store, host);
  if (chains.empty())
    return std::nullopt;

  take_time_snapshot();
  std::string full_path = "/";
  full_path.append(path);
  std::vector<applying_cookie> found;
  for (const cookie* head : chains)
    for (const cookie* c = head; c; c = c->next_in_domain.get())
      if (cookie_applies(*c, host, port, full_path, secure))
        found.push_back({c, c->domain.size(), c->path_prefix.size() + 1});
  if (found.empty())
    return std::nullopt;

  order_for_header(found);
  std::string out;
  for (const applying_cookie& a : found) {
    if (!out.empty())
      out += "; ";
    out += a.c->cookie_name;
    out += '=';
    out += a.c->cookie_value;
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
  take_time_snapshot();
  while (std::optional<std::string> line = read_full_line(f.get())) {
    std::string_view l = trim_leading_space(*line);
    if (l.empty() || l.front() == '#')
      continue;
    if (std::unique_ptr<cookie> c = cookie_from_line(l))
      cookie_insert(store, std::move(c));
  }
}

void cookie_store_save(cookie_store& store, const char* file_name)
{
  debug_printf("Saving cookies to %s.\n", file_name);
  take_time_snapshot();
  // A link is followed, so that the file it names is the one replaced.
  std::string target = file_name;
  if (char* real = realpath(file_name, nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat st;
  bool saved = stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)
                   ? save_in_place(store, file_name)
                   : save_by_rename(store, file_name, target);
  if (saved)
    debug_printf("Done saving cookies.\n");
}

void cookies_prepare()
{
  if (!run_store)
    run_store = cookie_store_create();
  if (opt.loadcookies && !run_store_loaded) {
    run_store_loaded = true;
    cookie_store_load(*run_store, opt.loadcookies->c_str());
  }
}

cookie_store* cookies_current()
{
  return run_store.get();
}

void cookies_finish()
{
  if (run_store && opt.savecookies)
    cookie_store_save(*run_store, opt.savecookies->c_str());
}

}  // namespace drav

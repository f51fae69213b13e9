#include "recursive/res.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fetch/fetch.h"
#include "log/log.h"
#include "retrieve/registry.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "retrieve/spider.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/hashmap.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {
namespace {

// The token that a robots record names to address this program alone.
constexpr std::string_view robots_token = "drav";

bool is_field_char(char c)
{
  return c_isalnum(c) || c == '-';
}

// State of one parse: whether the current record applies to this program,
// and whether it names the token exactly.
struct robots_parser {
  bool record_applies = false;
  bool record_exact = false;
  int rules_since_agent = 0;
  bool some_record_exact = false;
  robots_rules out;
};

void add_rule(robots_parser& p, std::string_view value, bool allowed)
{
  if (!p.record_applies)
    return;
  if (!value.empty() && value.front() == '/')
    value.remove_prefix(1);
  p.out.rules.push_back(robots_rule{std::string(value), allowed, p.record_exact});
}

void parse_line(robots_parser& p, std::string_view line, int number)
{
  std::size_t i = 0;
  while (i < line.size() && c_isspace(line[i]))
    ++i;
  if (i == line.size() || line[i] == '#')
    return;
  line.remove_prefix(i);
  // A "#" starts a comment only after white space, so «/x#y» is one path.
  for (std::size_t k = 1; k < line.size(); ++k) {
    if (line[k] == '#' && c_isspace(line[k - 1])) {
      line = line.substr(0, k);
      break;
    }
  }
  while (!line.empty() && c_isspace(line.back()))
    line.remove_suffix(1);
  std::size_t e = 0;
  while (e < line.size() && is_field_char(line[e]))
    ++e;
  const std::string_view field = line.substr(0, e);
  std::size_t c = e;
  while (c < line.size() && c_isspace(line[c]))
    ++c;
  if (field.empty() || c >= line.size() || line[c] != ':') {
    debug_printf("Ignoring malformed line %d", number);
    return;
  }
  ++c;
  while (c < line.size() && c_isspace(line[c]))
    ++c;
  const std::string_view value = line.substr(c);
  if (ascii_iequals(field, "user-agent")) {
    if (p.rules_since_agent > 0 || !p.record_applies) {
      p.record_exact = ascii_iequals(value, robots_token);
      p.record_applies = value == "*" || p.record_exact;
    }
    if (p.record_exact)
      p.some_record_exact = true;
    p.rules_since_agent = 0;
  } else if (ascii_iequals(field, "allow")) {
    add_rule(p, value, true);
    ++p.rules_since_agent;
  } else if (ascii_iequals(field, "disallow")) {
    add_rule(p, value, value.empty());
    ++p.rules_since_agent;
  } else {
    debug_printf("Ignoring unknown field at line %d", number);
  }
}

// One side of the prefix walk: the next character, with «%XX» decoded
// unless it encodes "/", which must stay distinct from a real separator.
char next_path_char(std::string_view s, std::size_t& i)
{
  if (s[i] == '%' && i + 2 < s.size() && c_isxdigit(s[i + 1]) && c_isxdigit(s[i + 2])) {
    const char c = static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
    if (c != '/') {
      i += 3;
      return c;
    }
  }
  return s[i++];
}

bool rule_matches(std::string_view rule, std::string_view path)
{
  std::size_t r = 0, p = 0;
  while (r < rule.size()) {
    if (p >= path.size())
      return false;
    if (next_path_char(rule, r) != next_path_char(path, p))
      return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<robots_rules> robots_parse(std::string_view text)
{
  robots_parser p;
  int number = 1;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    parse_line(p, line, number++);
  }
  auto rules = std::make_unique<robots_rules>();
  if (p.some_record_exact) {
    for (robots_rule& r : p.out.rules)
      if (r.exact_agent)
        rules->rules.push_back(std::move(r));
  } else {
    rules->rules = std::move(p.out.rules);
  }
  return rules;
}

std::unique_ptr<robots_rules> robots_parse_file(const char* name)
{
  std::unique_ptr<file_contents> fc = load_file(name);
  if (!fc) {
    log_printf(LOGL_NORMAL, _("Cannot open %s: %s"), name, std::strerror(errno));
    return nullptr;
  }
  return robots_parse(fc->data);
}

void robots_note_named(run_context& run, std::string_view url_text)
{
  if (!is_robots_file_url(url_text))
    return;
  if (url_ptr url = url_from_text(url_text))
    run.robots.note_named(url->host, url->port);
}

void robots_remove_files(run_context& run)
{
  for (const std::string& file : run.robots.take_files_read_for_rules()) {
    // The rules were read; the file was never part of what was asked for.
    debug_printf("Removing %s, read only for its rules.\n", escape_unprintable(file).c_str());
    if (unlink(file.c_str()) != 0 && errno != ENOENT)
      log_printf(LOGL_NORMAL, "unlink: %s\n", std::strerror(errno));
    run.registry.forget_file(file);
  }
}

bool robots_fetch(run_context& run, const char* page_url, std::optional<std::string>& local_file,
                  const parsed_url* auth_origin)
{
  const std::string robots_url = url_resolve_link(page_url, "/robots.txt");
  log_puts(LOGL_VERBOSE, _("Loading robots.txt; please ignore errors.\n"));
  // The rules are read from what the server has now, and spider mode would
  // only ask whether the file exists: the fetch is a job of the run under
  // its own copy of the settings.
  options robots_set = run.set;
  robots_set.timestamping = false;
  robots_set.spider = false;
  run_context robots_job(run.shared_part, robots_set);
  local_file.reset();
  int flags = DT_SCAN;
  const int status = fetch_url(robots_job, robots_url.c_str(), &local_file, nullptr, nullptr,
                               &flags, false, nullptr, auth_origin);
  if (status == RR_OK && local_file)
    return true;
  local_file.reset();
  return false;
}

bool robots_path_allowed(const robots_rules* rules, std::string_view path)
{
  if (!rules)
    return true;
  for (const robots_rule& r : rules->rules) {
    if (!rule_matches(r.path, path))
      continue;
    debug_printf("%s path %s because of rule `%s'.\n", r.allowed ? "Allowing" : "Rejecting",
                 std::string(path).c_str(), r.path.c_str());
    return r.allowed;
  }
  return true;
}

}  // namespace drav

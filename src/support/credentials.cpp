/*
 * Turns a netrc file into a list of entries and fills in a missing user or password from it. Lines
 * are cut into tokens, and the parser state remembers across lines which value is awaited and
 * which entry is being built. An entry joins the list only when the next machine or default token,
 * or the end of the file, finishes it. Lookups scan the list in file order; the object's lock
 * covers both the single read and the scan.
 */
#include "support/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/settings.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/i18n.h"
#include "support/text.h"

namespace drav {
namespace {

enum netrc_keyword : int {
  NK_NONE = 0,  // the next token is a keyword
  NK_MACHINE,
  NK_LOGIN,
  NK_PASSWORD,
  NK_ACCOUNT,
};

struct keyword_row {
  const char* text;
  netrc_keyword takes;  // which value the next token is
};

inline constexpr keyword_row value_keywords[] = {
    {"machine", NK_MACHINE},
    {"login", NK_LOGIN},
    {"password", NK_PASSWORD},
    {"account", NK_ACCOUNT},
};

// State that outlives a line: the entry under construction, an open macro and the keyword still
// waiting for its value. The pending text points into the static keyword table, so it stays valid
// when the value comes lines later.
struct netrc_parser {
  const char* path = nullptr;
  int line_number = 0;
  std::vector<netrc_entry> entries;
  std::string warnings;
  netrc_entry current;
  bool have_current = false;
  bool have_user = false;  // a login was given, even an empty one
  bool in_macro = false;
  netrc_keyword pending = NK_NONE;
  const char* pending_text = nullptr;
};

// An entry without a login provides nothing and is dropped.
void finish_entry(netrc_parser& p)
{
  if (p.have_current && p.have_user)
    p.entries.push_back(std::move(p.current));
  // A moved-from optional still counts as set, so without a fresh entry a following "default"
  // would keep a host and no longer be recognised as the default.
  p.current = netrc_entry{};
  p.have_current = false;
  p.have_user = false;
}

// The next token of LINE at POS: double quotes group, a backslash takes the
// next character literally. False at the end of the line or at a comment.
bool next_token(std::string_view line, std::size_t& pos, std::string& token)
{
  while (pos < line.size() && c_isspace(line[pos]))
    ++pos;
  // A # starts a comment only where a token would begin: ab#c is one token, while ab #c yields ab
  // and ends the line.
  if (pos >= line.size() || line[pos] == '#')
    return false;
  token.clear();
  // Only a leading quote groups. "a b" gives a b, and "" gives an empty token that still counts as
  // a value; a quote inside an unquoted token is an ordinary character.
  bool quoted = line[pos] == '"';
  if (quoted)
    ++pos;
  while (pos < line.size()) {
    char c = line[pos];
    if (quoted ? c == '"' : c_isspace(c))
      break;
    // A backslash that ends the line has nothing to escape and is kept as itself.
    if (c == '\\' && pos + 1 < line.size())
      c = line[++pos];
    token.push_back(c);
    ++pos;
  }
  if (quoted && pos < line.size())
    ++pos;  // the closing quote
  return true;
}

void take_value(netrc_parser& p, std::string& token)
{
  netrc_keyword kw = p.pending;
  p.pending = NK_NONE;
  if (kw == NK_MACHINE) {
    finish_entry(p);
    p.current.entry_host = std::move(token);
    p.have_current = true;
    return;
  }
  if (!p.have_current) {
    append_format(p.warnings,
                  _("%s: %s:%d: warning: \"%s\" token appears before any machine name\n"),
                  invoked_name.c_str(), p.path, p.line_number, p.pending_text);
    return;
  }
  // An account value matches neither branch, so it is consumed without being stored.
  if (kw == NK_LOGIN) {
    p.current.entry_user = std::move(token);
    p.have_user = true;
  } else if (kw == NK_PASSWORD)
    p.current.entry_password = std::move(token);
}

// False when a macro definition starts: the rest of the line is skipped.
bool take_keyword(netrc_parser& p, const std::string& token)
{
  for (const keyword_row& row : value_keywords) {
    if (token == row.text) {
      p.pending = row.takes;
      p.pending_text = row.text;
      return true;
    }
  }
  if (token == "default") {
    finish_entry(p);
    p.have_current = true;
    return true;
  }
  // The current entry stays open, so a login after the macro still belongs to the machine before
  // it.
  if (token == "macdef") {
    p.in_macro = true;
    return false;
  }
  append_format(p.warnings, _("%s: %s:%d: unknown token \"%s\"\n"), invoked_name.c_str(), p.path,
                p.line_number, token.c_str());
  return true;
}

void parse_line(netrc_parser& p, std::string_view line)
{
  line = without_line_end(line);
  line = trim_leading_space(line);
  // Leading space is already trimmed, so a line of blanks also ends the macro.
  if (p.in_macro) {
    if (line.empty())
      p.in_macro = false;
    return;
  }
  std::size_t pos = 0;
  std::string token;
  // A pending value is taken before keywords are tried, so a password spelled "machine" is stored
  // as a password, and a value may stand on the line after its keyword.
  while (next_token(line, pos, token)) {
    if (p.pending != NK_NONE)
      take_value(p, token);
    else if (!take_keyword(p, token))
      return;
  }
}

bool holds_passwords(const std::vector<netrc_entry>& entries)
{
  for (const netrc_entry& e : entries)
    if (e.entry_password && !e.entry_password->empty())
      return true;
  return false;
}

}  // namespace

netrc_parsed netrc_parse_file(const char* path)
{
  netrc_parsed out;
  file_ptr f(std::fopen(path, "r"));
  if (!f) {
    int saved = errno;
    out.warnings = text_printf(_("%s: Cannot read %s (%s).\n"), invoked_name.c_str(), path,
                               std::strerror(saved));
    return out;
  }
  // Whoever else may write the file chooses which server gets which of our
  // passwords, and may add entries for hosts we never meant to log in to.
  struct stat st {};
  // Asks about the open stream rather than the path, so the mode belongs to the very file that is
  // read below.
  const bool known = fstat(fileno(f.get()), &st) == 0;
  if (known && (st.st_mode & (S_IWGRP | S_IWOTH))) {
    out.warnings =
        text_printf(_("%s: %s can be written by other users; its credentials are not used.\n"),
                    invoked_name.c_str(), path);
    return out;
  }
  netrc_parser p;
  p.path = path;
  while (std::optional<std::string> line = read_full_line(f.get())) {
    ++p.line_number;
    parse_line(p, *line);
  }
  // No later machine token follows the last entry, so it is finished here.
  finish_entry(p);
  if (known && (st.st_mode & (S_IRGRP | S_IROTH)) && holds_passwords(p.entries))
    append_format(p.warnings,
                  _("%s: Warning: %s holds passwords that other users can read (chmod 600 %s).\n"),
                  invoked_name.c_str(), path, path);
  out.entries = std::move(p.entries);
  out.warnings = std::move(p.warnings);
  return out;
}

void netrc_lookup_in(const std::vector<netrc_entry>& entries, std::string_view host,
                     std::optional<std::string>& user, std::optional<std::string>& password,
                     bool use_default)
{
  if (user && password)
    return;
  for (const netrc_entry& e : entries) {
    if (!e.entry_host || !ascii_iequals(*e.entry_host, host))
      continue;
    // The first entry for the host decides. With user bob and entries for alice, then bob, on one
    // host, the password becomes none and the second entry is not consulted.
    if (user) {
      // Another user's password must never be sent for this one.
      if (*user == e.entry_user)
        password = e.entry_password;
      else
        password.reset();
    } else {
      user = e.entry_user;
      if (e.entry_password)
        password = e.entry_password;
    }
    return;
  }
  if (!use_default || user)
    return;
  for (const netrc_entry& e : entries) {
    if (e.entry_host)
      continue;
    user = e.entry_user;
    if (!password)
      password = e.entry_password;
    return;
  }
}

void netrc_file::lookup(const options& set, std::string_view host, std::optional<std::string>& user,
                        std::optional<std::string>& password, bool use_default)
{
  if (!set.netrc)
    return;
  const std::lock_guard<std::mutex> hold(lock_);
  if (!read_) {
    // Set before the attempt, so a missing or refused file is not tried again and its warnings
    // appear once.
    read_ = true;
    if (std::optional<std::string> home = home_directory()) {
      std::string path = *home + "/.netrc";
      if (path_exists(path.c_str())) {
        netrc_parsed parsed = netrc_parse_file(path.c_str());
        entries_ = std::move(parsed.entries);
        if (!parsed.warnings.empty()) {
          if (report_)
            report_(parsed.warnings);
          else
            std::fputs(parsed.warnings.c_str(), stderr);
        }
      }
    }
  }
  netrc_lookup_in(entries_, host, user, password, use_default);
}

}  // namespace drav

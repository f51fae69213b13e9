/*
 * Answers yes or no for a file name, a directory or a host by testing it against the lists in the
 * settings. For names and directories an entry with wildcards goes to fnmatch and must cover the
 * whole text, while a plain entry is compared as a suffix of the name or as a leading path of the
 * directory. Host entries are compared without wildcards. In each rule a match in the rejecting
 * list overrides the accepting one.
 */
#include "rules/accept.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "settings/settings.h"
#include "support/ascii.h"
#include "url/url.h"

namespace drav {

namespace {

// fnmatch wants terminated strings; short names (nearly all of them) are
// copied onto the stack so that testing a link allocates nothing.
class terminated_text {
public:
  explicit terminated_text(std::string_view text)
  {
    // Strictly less, to leave room for the terminator: 255 characters fit the stack buffer, 256 go
    // to the string.
    if (text.size() < sizeof small_) {
      std::memcpy(small_, text.data(), text.size());
      small_[text.size()] = '\0';
      ptr_ = small_;
    } else {
      large_.assign(text);
      ptr_ = large_.c_str();
    }
  }
  const char* c_str() const { return ptr_; }

private:
  char small_[256];
  std::string large_;
  const char* ptr_;
};

bool pattern_matches(const char* pattern, std::string_view name, int flags, bool fold)
{
  if (fold)
    flags |= FNM_CASEFOLD;
  terminated_text text(name);
  return ::fnmatch(pattern, text.c_str(), flags) == 0;
}

std::string_view without_leading_slash(std::string_view s)
{
  if (!s.empty() && s[0] == '/')
    s.remove_prefix(1);
  return s;
}

}  // namespace

bool contains_wildcards(std::string_view text)
{
  return text.find_first_of("*?[]") != std::string_view::npos;
}

bool ends_with_text(std::string_view text, std::string_view tail, bool fold)
{
  // Without this the subtraction below would wrap and substr would throw.
  if (tail.size() > text.size())
    return false;
  std::string_view end = text.substr(text.size() - tail.size());
  return fold ? ascii_iequals(end, tail) : end == tail;
}

bool list_matches_name(const std::vector<std::string>& list, std::string_view name, bool fold)
{
  for (const std::string& entry : list) {
    if (contains_wildcards(entry) ? pattern_matches(entry.c_str(), name, 0, fold)
                                  : ends_with_text(name, entry, fold))
      return true;
  }
  return false;
}

bool file_name_acceptable(const options& set, std::string_view name)
{
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (!set.accept.empty()) {
    if (!list_matches_name(set.accept, name, set.ignorecase))
      return false;
    // With accept "jpg" and reject "thumb*", thumb1.jpg passes the first list and is refused here.
    return set.reject.empty() || !list_matches_name(set.reject, name, set.ignorecase);
  }
  if (!set.reject.empty())
    return !list_matches_name(set.reject, name, set.ignorecase);
  return true;
}

bool dir_at_or_below(std::string_view d1, std::string_view d2, bool fold)
{
  std::size_t i = 0;
  while (i < d1.size() && i < d2.size()) {
    bool same = fold ? c_tolower(d1[i]) == c_tolower(d2[i]) : d1[i] == d2[i];
    if (!same)
      break;
    ++i;
  }
  // For "a/b" against "a/bc" the loop stops at 3, the end of D1, but D2 goes on with "c" instead
  // of a slash, so there is no match.
  return i == d1.size() && (i == d2.size() || d2[i] == '/');
}

bool dir_list_matches(const std::vector<std::string>& list, std::string_view dir, bool fold)
{
  for (const std::string& raw : list) {
    // A pointer into the terminated entry rather than a copy, because fnmatch needs the
    // terminator.
    const char* pattern = raw.c_str() + (raw.empty() || raw[0] != '/' ? 0 : 1);
    std::string_view entry = pattern;
    bool match = contains_wildcards(entry) ? pattern_matches(pattern, dir, FNM_PATHNAME, fold)
                                           : dir_at_or_below(entry, dir, fold);
    if (match)
      return true;
  }
  return false;
}

bool directory_allowed(const options& set, std::string_view dir)
{
  dir = without_leading_slash(dir);
  if (!set.includedirectories.empty() &&
      !dir_list_matches(set.includedirectories, dir, set.ignorecase))
    return false;
  if (!set.excludedirectories.empty() &&
      dir_list_matches(set.excludedirectories, dir, set.ignorecase))
    return false;
  return true;
}

bool html_like_name(std::string_view name)
{
  if (name.empty())
    return false;
  std::size_t i = name.size() - 1;
  // Stops at the last dot or slash, so a dot in a directory name is not mistaken for a suffix:
  // "a.html/b" ends at the slash and fails.
  while (i > 0 && name[i] != '/' && name[i] != '.')
    --i;
  if (name[i] != '.')
    return false;
  std::string_view suffix = name.substr(i + 1);
  if (ascii_iequals(suffix, "html") || ascii_iequals(suffix, "htm"))
    return true;
  // The empty test guards substr, which throws when asked to start past the end, as it would for a
  // name ending in a dot.
  return !suffix.empty() && ascii_iequals(suffix.substr(1), "html");
}

bool ends_with_any(const std::vector<std::string>& list, std::string_view host)
{
  // An IPv6 literal is one host, not the tail of a domain: it matches an
  // entry that writes the same address.
  const bool ip_literal = host.find(':') != std::string_view::npos;
  for (const std::string& entry : list) {
    // When either side is written as an address there is no suffix test: the two must be the same
    // literal, or the entry is passed over.
    if (ip_literal || entry.find_first_of("[:") != std::string::npos) {
      if (ip_literal && host_matches_ip_literal(host, entry))
        return true;
      continue;
    }
    // Hosts are held in their ASCII form, so an entry written in another
    // script is compared in that form too.
    std::optional<std::string> ascii;
    if (std::any_of(entry.begin(), entry.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      ascii = host_name_to_ascii(entry);
      // An entry with no ASCII form is skipped without ending the search.
      if (!ascii)
        continue;
    }
    std::string_view suffix = ascii ? std::string_view(*ascii) : std::string_view(entry);
    if (suffix.size() > host.size())
      continue;
    std::string_view tail = host.substr(host.size() - suffix.size());
    if (ascii_iequals(tail, suffix))
      return true;
  }
  return false;
}

bool domain_allowed(const options& set, const parsed_url& url)
{
  if (!set.domains.empty() && !ends_with_any(set.domains, url.host))
    return false;
  if (!set.excludedomains.empty() && ends_with_any(set.excludedomains, url.host))
    return false;
  return true;
}

}  // namespace drav

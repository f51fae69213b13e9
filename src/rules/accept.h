// The rules that decide which names, directories and hosts the crawl (and
// the FTP walk) takes: the `accept`/`reject`, `includedirectories`/
// `excludedirectories` and `domains`/`excludedomains` settings, and the
// pattern matching they share. Lists are the list settings (an empty list
// means the setting is unset); letter case is ignored where `ignorecase` (or
// FOLD, for the helpers given a list) says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace drav {

struct parsed_url;

// True if TEXT contains any of "*", "?", "[" or "]".
bool contains_wildcards(std::string_view text);
// True if TEXT ends with TAIL (ASCII case folded when FOLD). No boundary
// check: "gif" matches "agif"; an empty tail matches everything.
bool ends_with_text(std::string_view text, std::string_view tail, bool fold);
// True if an entry of LIST matches NAME: a pattern when it has wildcards
// (the whole name; "*" crosses "/"), else a suffix.
bool list_matches_name(const std::vector<std::string>& list, std::string_view name, bool fold);
// True if the last component of NAME passes the `accept` and `reject` rules.
bool file_name_acceptable(const options& set, std::string_view name);
// True if D2 is D1 or lies below it («a/b/c» and «a/b» under «a/b», not «a/bc»).
bool dir_at_or_below(std::string_view d1, std::string_view d2, bool fold);
// True if an entry of LIST (one leading "/" dropped) matches DIR: a pattern
// whose "*" and "?" do not cross "/", else a directory prefix.
bool dir_list_matches(const std::vector<std::string>& list, std::string_view dir, bool fold);
// True if DIR passes the `includedirectories` and `excludedirectories` rules.
bool directory_allowed(const options& set, std::string_view dir);
// True if the suffix of NAME's last component is "html" or "htm", or one
// letter followed by "html" («shtml», «xhtml»), in any letter case.
bool html_like_name(std::string_view name);

// True when some entry of LIST is a suffix of HOST, ASCII case ignored, with
// no label-boundary check (an empty entry matches every host).
bool ends_with_any(const std::vector<std::string>& list, std::string_view host);
// Whether the crawl may visit URL's host under `domains` and
// `excludedomains`.
bool domain_allowed(const options& set, const parsed_url& url);

}  // namespace drav

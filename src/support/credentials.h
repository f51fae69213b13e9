// The user's credentials file, ~/.netrc: machine entries with login and
// password (account values and macro definitions are skipped), read once per
// run on the first lookup while `netrc` is on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace drav {

struct netrc_entry {
  std::optional<std::string> entry_host;  // none: the "default" entry
  std::string entry_user;
  std::optional<std::string> entry_password;
};

// Fills in a missing USER and/or PASSWORD for HOST from the credentials file.
// A machine entry (host compared ignoring case) matches first; with
// USE_DEFAULT (FTP) and no user yet, the default entry is taken otherwise.
// When the caller's user differs from the entry's login, the password
// becomes none. Nothing is read when both are already set.
void netrc_lookup(const options& set, std::string_view host, std::optional<std::string>& user,
                  std::optional<std::string>& password, bool use_default);

// The parser and the lookup proper, apart from the home directory and the
// once-per-run memory. netrc_parse_file warns on standard error about
// unknown tokens and values before any machine; a file that cannot be read
// is reported and gives no entries.
[[nodiscard]] std::vector<netrc_entry> netrc_parse_file(const char* path);
void netrc_lookup_in(const std::vector<netrc_entry>& entries, std::string_view host,
                     std::optional<std::string>& user, std::optional<std::string>& password,
                     bool use_default);

}  // namespace drav

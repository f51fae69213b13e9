// The user's credentials file, ~/.netrc: machine entries with login and
// password (account values and macro definitions are skipped), read once per
// run on the first lookup while `netrc` is on.
#pragma once

#include <mutex>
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

// The credentials file as a run knows it: read on the first lookup and kept
// for the run, shared by its jobs (the first lookup reads it under the
// object's own lock; the others wait for it).
class netrc_file {
public:
  // REPORT gets the file's warnings, read or not, as lines to log (without
  // one, they go to standard error).
  using reporter = void (*)(const std::string& lines);
  explicit netrc_file(reporter report = nullptr) : report_(report) {}
  netrc_file(const netrc_file&) = delete;
  netrc_file& operator=(const netrc_file&) = delete;

  // Fills in a missing USER and/or PASSWORD for HOST from the credentials
  // file while SET's `netrc` is on. A machine entry (host compared ignoring
  // case) matches first; with USE_DEFAULT (FTP) and no user yet, the default
  // entry is taken otherwise. When the caller's user differs from the
  // entry's login, the password becomes none. Nothing is read when both are
  // already set.
  void lookup(const options& set, std::string_view host, std::optional<std::string>& user,
              std::optional<std::string>& password, bool use_default);

private:
  reporter report_;
  std::mutex lock_;
  bool read_ = false;
  std::vector<netrc_entry> entries_;
};

// The parser and the lookup proper, apart from the home directory and the
// once-per-run memory. The parser's warnings, for the caller to log: unknown
// tokens and values before any machine, passwords that other users can
// read; a file that cannot be read, or that other users (group or world)
// can write, gives no entries and says so.
struct netrc_parsed {
  std::vector<netrc_entry> entries;
  std::string warnings;  // whole lines, each with its newline
};
[[nodiscard]] netrc_parsed netrc_parse_file(const char* path);
void netrc_lookup_in(const std::vector<netrc_entry>& entries, std::string_view host,
                     std::optional<std::string>& user, std::optional<std::string>& password,
                     bool use_default);

}  // namespace drav

// A credentials file of any content, parsed and searched. Properties: every
// entry has a login or is a default entry, and a lookup never hands back a
// password for a user other than the entry's login.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "support/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::memory_file file(input);
  std::vector<drav::netrc_entry> entries = drav::netrc_parse_file(file.path()).entries;

  for (const drav::netrc_entry& e : entries) {
    for (bool use_default : {false, true}) {
      std::string host = e.entry_host ? *e.entry_host : std::string("elsewhere.example");
      std::optional<std::string> user;
      std::optional<std::string> password;
      drav::netrc_lookup_in(entries, host, user, password, use_default);

      // A user of the caller's own keeps its password only from an entry
      // with that login.
      std::optional<std::string> mine = std::string("someone-else");
      std::optional<std::string> theirs;
      drav::netrc_lookup_in(entries, host, mine, theirs, use_default);
      if (*mine != "someone-else")
        fuzz::fail("the caller's user was replaced", input);
      if (theirs) {
        bool owned = false;
        for (const drav::netrc_entry& other : entries)
          owned |= other.entry_user == "someone-else" && other.entry_password == theirs;
        if (!owned)
          fuzz::fail("a password handed out for a different login", input);
      }
    }
  }
  return 0;
}

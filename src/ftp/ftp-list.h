// FTP directory listings: the Unix, Windows NT and VMS parsers of a saved
// ".listing" file, and the HTML index page of a parsed listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <optional>
#include <string>

#include "retrieve/result.h"
#include "settings/settings.h"

namespace drav {

struct parsed_url;

enum listing_kind : int {
  ENTRY_FILE = 0,
  ENTRY_DIR = 1,
  ENTRY_LINK = 2,
  ENTRY_OTHER = 3,
};

// One file of a listing.
struct listing_entry {
  int kind = ENTRY_FILE;
  std::string name;                        // without type markers, versions or ".DIR"
  std::int64_t length = 0;                 // 0 when the listing gives none
  std::time_t mod_time = -1;               // -1 when the listing gave none
  int permissions = 0;                     // Unix mode bits; 0 when none were found
  std::optional<std::string> link_target;  // ENTRY_LINK only
  // mod_time is UTC to the second (MLSD), not a listing's local time rounded
  // to the minute or the day.
  bool exact_time = false;
};

// The longest listing line read: a name and a link target of a few
// kilobytes each fit many times over. A longer line is skipped.
inline constexpr std::size_t LISTING_LINE_MAX = 64 * 1024;

// Entries in the order of the listing's lines; the neighbours of an entry
// are its list neighbours.
using listing = std::list<listing_entry>;

// What a server's listings may make the client hold. An entry takes about
// 150 bytes with a short name, so a million take some 150 MB: far above the
// largest real directories (a few hundred thousand files), yet a listing of
// endless short lines stops there. The bytes bound the same listing of long
// names (lines up to LISTING_LINE_MAX), where the count alone would not.
inline constexpr std::size_t LISTING_ENTRIES_MAX = 1'000'000;
inline constexpr std::size_t LISTING_BYTES_MAX = std::size_t{256} << 20;

// The most of one listing read from the server: the entries kept above in
// lines of a few hundred bytes. An endless listing would otherwise fill the
// disk before the parser could leave anything out.
inline constexpr std::int64_t LISTING_FILE_MAX = std::int64_t{256} << 20;

// What a listing may still keep. A tree walk hands each listing what the
// listings of the directories above it left, so that the bound holds for
// the whole walk, not per level. CUT is set when an entry was left out.
struct listing_budget {
  std::size_t entries = LISTING_ENTRIES_MAX;
  std::size_t bytes = LISTING_BYTES_MAX;
  bool cut = false;
};

// The memory ENTRY takes in a listing, as budgets count it.
[[nodiscard]] std::size_t listing_entry_cost(const listing_entry& entry);

// The budget left after LIST, a listing kept under BUDGET, is held.
[[nodiscard]] listing_budget budget_after(const listing_budget& budget, const listing& list);

// Parses the saved listing FILE with the parser the system type (an
// ftp_system_type) chooses. A file that cannot be read gives an empty list
// after "%s: %s\n". The first entries that BUDGET (when null, a fresh one)
// allows are kept; the rest of the file is not read.
listing ftp_parse_listing(const char* file, int sys_type, listing_budget* budget = nullptr);
// The same with NOW as the reference for listings that omit the year.
listing ftp_parse_listing_at(const char* file, int sys_type, std::time_t now,
                             listing_budget* budget = nullptr);

// Parses the saved MLSD listing FILE (RFC 3659 fact lines): files,
// directories and symbolic links with their exact sizes and times; the
// current and parent directory entries and names that could not stand in a
// directory are left out. BUDGET as for ftp_parse_listing.
listing ftp_parse_mlsd(const char* file, listing_budget* budget = nullptr);

// Writes the HTML index page of LIST for URL into DOCUMENT, the output
// document, or when that is null into FILE. RR_FTP_OK, or
// RR_FILE_OPEN_ERROR after "%s: %s\n".
[[nodiscard]] retr_result ftp_write_index(const options& set, std::FILE* document, const char* file,
                                          const parsed_url& url, const listing& list);

// Removes ENTRY from HEAD and returns its successor.
listing::iterator listing_remove_entry(listing::iterator entry, listing& head);
void listing_free(listing& head);

}  // namespace drav

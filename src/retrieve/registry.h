// The download registries: which URL was saved in which file, which files
// are HTML or style sheets, and how each file was named; and the one stored
// copy of every URL text of the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

// ---------------------------------------------------------------------------
// Shared texts.

// The one stored copy of the URL text TEXT, kept until the program ends and
// always followed by a NUL: the registries and the crawls all hold their
// URLs this way. MARK, when given, receives the text's own int (0 at
// first), valid until the next new text; the crawl keeps its blacklist
// there.
std::string_view intern_url(std::string_view text, int** mark);

// The mark of TEXT, or 0 when it was never stored.
int url_mark(std::string_view text);

// ---------------------------------------------------------------------------
// Download registries.

// How a file was saved; DK_QUERY asks without recording.
enum download_kind_mode : int {
  DK_NOT_SEEN = 0,
  DK_NORMAL = 1,
  DK_HTML_EXT_ADDED = 2,
  DK_QUERY = 3,
};

// Records that URL was saved in FILE.
void registry_note_download(std::string_view url, std::string_view file);

// REQUESTED (a URL that redirected) maps to the file of FINAL too. FINAL
// must have been noted with registry_note_download.
void registry_note_redirect(std::string_view requested, std::string_view final_url);

// Marks FILE as a downloaded HTML document (URL is not consulted).
void registry_note_html(std::string_view url, std::string_view file);

// With DK_QUERY: the stored kind of FILE or DK_NOT_SEEN. Otherwise stores
// MODE for a file not seen before and returns DK_NOT_SEEN, or returns the
// kind stored first.
int download_kind(int mode, std::string_view file);

// The charset parameter of a Content-Type value («text/html; charset=x»),
// or nothing.
std::string_view content_type_charset(std::string_view value);

// The encoding the server declared for the page FILE (empty: none), which
// its links are read in before anything the page says.
void registry_note_charset(std::string_view file, std::string_view charset);
std::string registry_charset_of(std::string_view file);

// NAME when no other URL of this run was saved there, else the first
// «stem.N.suffix» (N = 1, 2, ...) that none was: the name a query-string
// URL is saved under when another URL has its name.
std::string registry_free_name(std::string_view name, std::string_view url);

// Marks FILE as a downloaded style sheet.
void registry_note_css(std::string_view file);

// Look-ups for the conversion pass; none when absent.
std::optional<std::string> registry_file_of_url(std::string_view url);
std::optional<std::string> registry_url_of_file(std::string_view file);
bool registry_is_html(std::string_view file);
bool registry_is_css(std::string_view file);
// The downloaded HTML files and style sheets in table order (the order of
// the conversion).
std::vector<std::string> registry_html_files();

// FILE was deleted: removes it and every URL that maps to it.
void registry_forget_file(std::string_view file);

}  // namespace drav

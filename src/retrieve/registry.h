// The download registries: which URL was saved in which file, which files
// are HTML or style sheets, and how each file was named; and the one stored
// copy of every URL text of the run.
//
// Both are shared by every job of a run, and each guards itself: every
// member function is one whole operation under the object's own lock, so
// jobs running at once see each other's records complete or not at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/hashmap.h"

namespace drav {

// Blocks of NUL-terminated texts that never move and live as long as the
// block list.
struct text_pool {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t used = 0;
  std::size_t capacity = 0;
};

// The stored copy of TEXT in POOL, followed by a NUL.
std::string_view pool_store(text_pool& pool, std::string_view text);

// ---------------------------------------------------------------------------
// Shared texts.

// The one stored copy of every URL text of the run, each with a mark (an
// int, 0 at first) that the crawls keep their blacklists in. Shared by the
// run's jobs.
class url_pool {
public:
  url_pool() : urls_(0) {}
  url_pool(const url_pool&) = delete;
  url_pool& operator=(const url_pool&) = delete;

  // The stored copy of TEXT, made at first sight, always followed by a NUL
  // and kept as long as the pool.
  std::string_view intern(std::string_view text);

  // As intern, and sets the text's mark to MARK.
  std::string_view intern_marked(std::string_view text, int mark);

  // The mark of TEXT, or 0 when it was never stored.
  int mark_of(std::string_view text) const;

  // A mark no caller was given before (1, 2, ...).
  int new_mark() { return ++marks_; }

private:
  std::string_view intern_locked(std::string_view text, int** mark);

  mutable std::mutex lock_;
  text_pool texts_;
  hash_table<std::string_view, int, text_key> urls_;
  std::atomic<int> marks_ = 0;
};

// ---------------------------------------------------------------------------
// Download registries.

// How a file was saved; DK_QUERY asks without recording.
enum download_kind_mode : int {
  DK_NOT_SEEN = 0,
  DK_NORMAL = 1,
  DK_HTML_EXT_ADDED = 2,
  DK_QUERY = 3,
};

// The charset parameter of a Content-Type value («text/html; charset=x»),
// or nothing.
std::string_view content_type_charset(std::string_view value);

// What the run saved where. Shared by the run's jobs; URLs are stored in
// the run's url_pool.
class download_registry {
public:
  explicit download_registry(url_pool& urls) : urls_(urls), url_files_(0), files_(0), aliases_(0) {}
  download_registry(const download_registry&) = delete;
  download_registry& operator=(const download_registry&) = delete;

  // Records that URL was saved in FILE.
  void note_download(std::string_view url, std::string_view file);

  // REQUESTED (a URL that redirected) maps to the file of FINAL too. FINAL
  // must have been noted with note_download.
  void note_redirect(std::string_view requested, std::string_view final_url);

  // Marks FILE as a downloaded HTML document.
  void note_html(std::string_view file);

  // Marks FILE as a downloaded style sheet.
  void note_css(std::string_view file);

  // With DK_QUERY: the stored kind of FILE or DK_NOT_SEEN. Otherwise stores
  // MODE for a file not seen before and returns DK_NOT_SEEN, or returns the
  // kind stored first.
  int download_kind(int mode, std::string_view file);

  // The encoding the server declared for the page FILE (empty: none), which
  // its links are read in before anything the page says.
  void note_charset(std::string_view file, std::string_view charset);
  std::string charset_of(std::string_view file) const;

  // NAME when no other URL of this run was saved there, else the first
  // «stem.N.suffix» (N = 1, 2, ...) that none was: the name a query-string
  // URL is saved under when another URL has its name.
  std::string free_name(std::string_view name, std::string_view url) const;

  // Look-ups for the conversion pass; none when absent.
  std::optional<std::string> file_of_url(std::string_view url) const;
  std::optional<std::string> url_of_file(std::string_view file) const;
  bool is_html(std::string_view file) const;
  bool is_css(std::string_view file) const;

  // The downloaded HTML files and style sheets in table order (the order of
  // the conversion).
  std::vector<std::string> html_files() const;

  // FILE was deleted: removes it and every URL that maps to it.
  void forget_file(std::string_view file);

private:
  // What is known of one local file. A file stays known after it was
  // forgotten (deleted): its kind and HTML mark outlive its URL.
  struct file_record {
    std::string_view url;  // the URL it was downloaded from; empty: none
    signed char kind = DK_NOT_SEEN;
    bool html = false;
    bool css = false;
    std::string_view charset;  // declared by the server; empty: none
    bool has_aliases = false;  // more URLs than `url` may map to it
  };

  file_record& record_of(std::string_view file, std::string_view* key = nullptr);
  const file_record* find(std::string_view file) const;
  std::optional<std::string> url_of_file_locked(std::string_view file) const;
  void map_url(std::string_view url, std::string_view file, file_record& rec);
  void drop_if_maps_to(std::string_view url, std::string_view file);
  void drop_urls_of_file(file_record& rec, std::string_view file);

  url_pool& urls_;
  mutable std::mutex lock_;
  text_pool names_;  // file names and charsets
  // URL -> local file name.
  hash_table<std::string_view, std::string_view, text_key> url_files_;
  // Local file name -> its record. The key is the file name's one copy.
  hash_table<std::string_view, file_record, text_key> files_;
  // Other URLs mapped to a file (redirections, index names), so that
  // forgetting the file needs no scan of every URL. A URL listed here may
  // since map to another file; it is dropped only when it still maps here.
  hash_table<std::string_view, std::vector<std::string_view>, text_key> aliases_;
};

}  // namespace drav

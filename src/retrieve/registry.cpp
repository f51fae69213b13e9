/*
 * Keeps one stored copy of each URL text and records which URL was saved in which file. Table keys
 * are views into text pools whose blocks never move, so they outlive the callers' strings. In the
 * registry, one table leads from URL to file, one from file to its record, and a third lists a
 * file's further URLs so that they can be dropped together. Public look-ups and updates take the
 * object's lock, and the private helpers expect it to be held.
 */
#include "retrieve/registry.h"

#include <cstring>
#include <memory>

#include "support/ascii.h"
#include "support/hashmap.h"

namespace drav {
namespace {

constexpr std::size_t POOL_BLOCK = 64 * 1024;

// «http://h/d», «http://h/d/» and «http://h/d/index.html» name one file.
bool same_except_index(std::string_view a, std::string_view b)
{
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  // Rejects texts with nothing in common, two empty ones included, and guarantees that stepping
  // back to i - 1 below stays in range.
  if (i == 0)
    return false;
  if (i == a.size() && i == b.size())
    return true;
  // Both texts go on after the first difference, so neither is a prefix of the other.
  if (i < a.size() && i < b.size())
    return false;
  std::string_view rest = i < a.size() ? a.substr(i) : b.substr(i);
  if (rest.front() != '/')
    rest = (i < a.size() ? a : b).substr(i - 1);
  return rest == "/" || rest == "/index.html";
}

}  // namespace

std::string_view pool_store(text_pool& pool, std::string_view text)
{
  const std::size_t need = text.size() + 1;
  // A full block is never enlarged, because that would move texts already handed out; its unused
  // end is given up. A text of 70000 bytes needs 70001 and gets a block of exactly that size.
  if (pool.blocks.empty() || pool.used + need > pool.capacity) {
    const std::size_t size = need > POOL_BLOCK ? need : POOL_BLOCK;
    pool.blocks.push_back(std::make_unique<char[]>(size));
    pool.used = 0;
    pool.capacity = size;
  }
  char* out = pool.blocks.back().get() + pool.used;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty())
    std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  pool.used += need;
  return std::string_view(out, text.size());
}

// ---------------------------------------------------------------------------
// Shared texts.

std::string_view url_pool::intern_locked(std::string_view text, int** mark)
{
  // The caller holds the lock. The mark pointer leads into the table, so it must be used before
  // the lock is released or another text is stored.
  const std::string_view* stored = nullptr;
  if (!hash_table_lookup_pair(urls_, text, &stored, mark)) {
    // The key must be the pool's copy, as the caller's text may not last. The second look-up then
    // fetches the addresses of the new entry.
    hash_table_store(urls_, pool_store(texts_, text), 0);
    hash_table_lookup_pair(urls_, text, &stored, mark);
  }
  return *stored;
}

std::string_view url_pool::intern(std::string_view text)
{
  const std::lock_guard<std::mutex> hold(lock_);
  int* mark = nullptr;
  return intern_locked(text, &mark);
}

std::string_view url_pool::intern_marked(std::string_view text, int mark)
{
  // One lock covers both storing the text and setting its mark, so no other job sees the text with
  // its old mark in between.
  const std::lock_guard<std::mutex> hold(lock_);
  int* slot = nullptr;
  const std::string_view stored = intern_locked(text, &slot);
  *slot = mark;
  return stored;
}

int url_pool::mark_of(std::string_view text) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  const int* mark = hash_table_lookup(urls_, text);
  return mark ? *mark : 0;
}

// ---------------------------------------------------------------------------
// Download registries.

// The record of FILE, made when absent; KEY receives the stored name. The
// reference is valid until the next store into the table.
download_registry::file_record& download_registry::record_of(std::string_view file,
                                                             std::string_view* key)
{
  const std::string_view* stored = nullptr;
  file_record* rec = nullptr;
  if (!hash_table_lookup_pair(files_, file, &stored, &rec)) {
    hash_table_store(files_, pool_store(names_, file), file_record{});
    hash_table_lookup_pair(files_, file, &stored, &rec);
  }
  if (key)
    *key = *stored;
  return *rec;
}

const download_registry::file_record* download_registry::find(std::string_view file) const
{
  return hash_table_lookup(files_, file);
}

// Maps URL to FILE (both stored texts); an URL other than the file's own is
// remembered as an alias.
void download_registry::map_url(std::string_view url, std::string_view file, file_record& rec)
{
  hash_table_store(url_files_, url, file);
  // The file's own URL is kept in its record and needs no alias entry.
  if (url == rec.url)
    return;
  rec.has_aliases = true;
  // The same URL may be listed twice when it is noted again; the second drop then finds no mapping
  // and does nothing.
  if (std::vector<std::string_view>* list = hash_table_lookup(aliases_, file))
    list->push_back(url);
  else
    hash_table_store(aliases_, file, std::vector<std::string_view>{url});
}

void download_registry::drop_if_maps_to(std::string_view url, std::string_view file)
{
  const std::string_view* mapped = hash_table_lookup(url_files_, url);
  // The URL may have been saved to another file since, and that newer mapping must survive.
  if (mapped && *mapped == file)
    hash_table_drop(url_files_, url);
}

// Removes every URL that maps to FILE from the URL-to-file table.
void download_registry::drop_urls_of_file(file_record& rec, std::string_view file)
{
  if (!rec.url.empty())
    drop_if_maps_to(rec.url, file);
  if (!rec.has_aliases)
    return;
  if (std::vector<std::string_view>* list = hash_table_lookup(aliases_, file)) {
    for (std::string_view url : *list)
      drop_if_maps_to(url, file);
    // Dropped after the loop, since the list being walked lives in this table.
    hash_table_drop(aliases_, file);
  }
  rec.has_aliases = false;
}

void download_registry::note_download(std::string_view url_text, std::string_view file_name)
{
  // Interned before the registry's lock is taken, so the two locks are not held together here.
  const std::string_view url = urls_.intern(url_text);
  const std::lock_guard<std::mutex> hold(lock_);
  std::string_view file;
  file_record* rec = &record_of(file_name, &file);
  bool keep_file_url = false;
  if (!rec->url.empty()) {
    // The same URL in the same file again changes nothing.
    if (rec->url == url)
      return;
    const std::string_view* mapped = hash_table_lookup(url_files_, url);
    if (same_except_index(rec->url, url) && (!mapped || *mapped == file)) {
      keep_file_url = true;
    } else {
      drop_urls_of_file(*rec, file);
      rec->url = std::string_view();
    }
  }
  if (!keep_file_url)
    rec->url = url;
  // Clears an earlier mapping of this URL, perhaps to another file, before the new one is made.
  // The record pointer is still valid, as nothing since record_of has stored into the file table.
  hash_table_drop(url_files_, url);
  map_url(url, file, *rec);
}

void download_registry::note_redirect(std::string_view requested, std::string_view final_url)
{
  const std::string_view url = urls_.intern(requested);
  const std::lock_guard<std::mutex> hold(lock_);
  const std::string_view* found = hash_table_lookup(url_files_, final_url);
  if (!found)
    return;
  // A URL already mapped to a file keeps that mapping; the redirect does not override it.
  if (hash_table_has(url_files_, url))
    return;
  // Copied out first, because map_url stores into the table that found points into.
  const std::string_view file = *found;
  map_url(url, file, record_of(file));
}

void download_registry::note_html(std::string_view file)
{
  const std::lock_guard<std::mutex> hold(lock_);
  file_record& rec = record_of(file);
  // The two marks exclude each other, and the latest call wins.
  rec.html = true;
  rec.css = false;
}

void download_registry::note_css(std::string_view file)
{
  const std::lock_guard<std::mutex> hold(lock_);
  file_record& rec = record_of(file);
  rec.css = true;
  rec.html = false;
}

std::string_view content_type_charset(std::string_view value)
{
  // Tries the text after each semicolon in turn. For «text/html; a=1; charset="utf-8"» the first
  // try starts with «a=1» and fails, the second matches and gives «utf-8» without quotes. The
  // result is a view into the argument and lasts no longer than it.
  for (std::size_t semi = value.find(';'); semi != std::string_view::npos;
       semi = value.find(';', semi + 1)) {
    std::string_view param = trim_space(value.substr(semi + 1));
    if (param.size() < 8 || !ascii_iequals(param.substr(0, 8), "charset="))
      continue;
    param.remove_prefix(8);
    param = param.substr(0, param.find(';'));
    param = trim_space(param);
    // The size test keeps a lone quote, which is both front and back, from being cut to a negative
    // length.
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"')
      param = param.substr(1, param.size() - 2);
    // A charset name is short; anything longer is no name iconv knows.
    return param.size() <= 40 ? param : std::string_view();
  }
  return {};
}

void download_registry::note_charset(std::string_view file, std::string_view charset)
{
  const std::lock_guard<std::mutex> hold(lock_);
  file_record& rec = record_of(file);
  // Copied into the pool because the record outlives the caller's text; an empty charset clears an
  // earlier one.
  rec.charset = charset.empty() ? std::string_view() : pool_store(names_, charset);
}

std::string download_registry::charset_of(std::string_view file) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  const file_record* rec = find(file);
  // Returns a copy made under the lock; an unknown file and one without a charset both give an
  // empty string.
  return rec ? std::string(rec->charset) : std::string();
}

std::optional<std::string> download_registry::url_of_file_locked(std::string_view file) const
{
  const file_record* rec = find(file);
  if (!rec || rec->url.empty())
    return std::nullopt;
  return std::string(rec->url);
}

std::string download_registry::free_name(std::string_view name, std::string_view url) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  auto taken = [&](std::string_view candidate) {
    const file_record* rec = find(candidate);
    // A name is free when its file was forgotten, which empties the URL, or when it already
    // belongs to this same URL.
    return rec && !rec->url.empty() && rec->url != url;
  };
  if (!taken(name))
    return std::string(name);
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  std::string_view stem = name;
  std::string_view suffix;
  // Only a dot after the last slash starts a suffix: «d/a.html» becomes «d/a.1.html», but
  // «d.x/page» becomes «d.x/page.1».
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  std::string candidate;
  for (int n = 1;; ++n) {
    candidate.assign(stem);
    candidate += '.';
    candidate += std::to_string(n);
    candidate += suffix;
    if (!taken(candidate))
      return candidate;
  }
}

int download_registry::download_kind(int mode, std::string_view file)
{
  const std::lock_guard<std::mutex> hold(lock_);
  // A query uses find rather than record_of, so asking about a file does not create a record for
  // it.
  if (mode == DK_QUERY) {
    const file_record* rec = find(file);
    return rec ? static_cast<int>(rec->kind) : static_cast<int>(DK_NOT_SEEN);
  }
  file_record& rec = record_of(file);
  // The first kind stored stays: after DK_HTML_EXT_ADDED, a call with DK_NORMAL returns
  // DK_HTML_EXT_ADDED and changes nothing.
  if (rec.kind != DK_NOT_SEEN)
    return rec.kind;
  rec.kind = static_cast<signed char>(mode);
  return DK_NOT_SEEN;
}

std::optional<std::string> download_registry::file_of_url(std::string_view url) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  const std::string_view* file = hash_table_lookup(url_files_, url);
  return file ? std::optional<std::string>(*file) : std::nullopt;
}

std::optional<std::string> download_registry::url_of_file(std::string_view file) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  return url_of_file_locked(file);
}

bool download_registry::is_html(std::string_view file) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  const file_record* rec = find(file);
  return rec && rec->html;
}

bool download_registry::is_css(std::string_view file) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  const file_record* rec = find(file);
  return rec && rec->css;
}

std::vector<std::string> download_registry::html_files() const
{
  const std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> out;
  // Goes by the marks alone, so a forgotten file, which keeps its marks, is still listed.
  for (const auto& slot : files_.slots)
    if (slot.full && (slot.value.html || slot.value.css))
      out.emplace_back(slot.key);
  return out;
}

void download_registry::forget_file(std::string_view file)
{
  const std::lock_guard<std::mutex> hold(lock_);
  const std::string_view* stored = nullptr;
  file_record* rec = nullptr;
  if (!hash_table_lookup_pair(files_, file, &stored, &rec) || rec->url.empty())
    return;
  drop_urls_of_file(*rec, *stored);
  // The record itself stays, with its kind and marks; emptying the URL makes the name free again
  // for free_name.
  rec->url = std::string_view();
}

}  // namespace drav

#include "retrieve/registry.h"

#include <cstring>
#include <memory>

#include "support/ascii.h"
#include "support/hashmap.h"

namespace drav {
namespace {

// ---------------------------------------------------------------------------
// Shared texts.

constexpr std::size_t POOL_BLOCK = 64 * 1024;

// Blocks of NUL-terminated texts that never move and live until the end.
struct text_pool {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t used = 0;
  std::size_t capacity = 0;
};

text_pool shared_pool;
// Every URL text of the run, each with its mark (see intern_url).
std::unique_ptr<hash_table<std::string_view, int, text_key>> shared_urls;

std::string_view pool_store(std::string_view text)
{
  text_pool& pool = shared_pool;
  const std::size_t need = text.size() + 1;
  if (pool.blocks.empty() || pool.used + need > pool.capacity) {
    const std::size_t size = need > POOL_BLOCK ? need : POOL_BLOCK;
    pool.blocks.push_back(std::make_unique<char[]>(size));
    pool.used = 0;
    pool.capacity = size;
  }
  char* out = pool.blocks.back().get() + pool.used;
  if (!text.empty())
    std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  pool.used += need;
  return std::string_view(out, text.size());
}

// ---------------------------------------------------------------------------
// Download registries: process-wide, created on first use.

using text_view = std::string_view;

// What is known of one local file. A file stays known after it was
// forgotten (deleted): its kind and HTML mark outlive its URL.
struct file_record {
  text_view url;  // the URL it was downloaded from; empty: none
  signed char kind = DK_NOT_SEEN;
  bool html = false;
  bool css = false;
  text_view charset;         // declared by the server; empty: none
  bool has_aliases = false;  // more URLs than `url` may map to it
};

// URL -> local file name (both shared texts).
std::unique_ptr<hash_table<text_view, text_view, text_key>> url_file_registry;
// Local file name -> its record. The key is the file name's one copy.
std::unique_ptr<hash_table<text_view, file_record, text_key>> file_registry;
// Other URLs mapped to a file (redirections, index names), so that
// forgetting the file needs no scan of every URL. A URL listed here may
// since map to another file; it is dropped only when it still maps here.
std::unique_ptr<hash_table<text_view, std::vector<text_view>, text_key>> file_aliases;

template <class Table> Table& created(std::unique_ptr<Table>& table)
{
  if (!table)
    table = std::make_unique<Table>(0);
  return *table;
}

// The record of FILE, made when absent; KEY receives the stored name. The
// pointer is valid until the next store into the table.
file_record& file_record_of(text_view file, text_view* key = nullptr)
{
  auto& files = created(file_registry);
  const text_view* stored = nullptr;
  file_record* rec = nullptr;
  if (!hash_table_lookup_pair(files, file, &stored, &rec)) {
    hash_table_store(files, pool_store(file), file_record{});
    hash_table_lookup_pair(files, file, &stored, &rec);
  }
  if (key)
    *key = *stored;
  return *rec;
}

// «http://h/d», «http://h/d/» and «http://h/d/index.html» name one file.
bool same_except_index(std::string_view a, std::string_view b)
{
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  if (i == 0)
    return false;
  if (i == a.size() && i == b.size())
    return true;
  if (i < a.size() && i < b.size())
    return false;
  std::string_view rest = i < a.size() ? a.substr(i) : b.substr(i);
  if (rest.front() != '/')
    rest = (i < a.size() ? a : b).substr(i - 1);
  return rest == "/" || rest == "/index.html";
}

// Maps URL to FILE (both shared texts); an URL other than the file's own is
// remembered as an alias.
void map_url(text_view url, text_view file, file_record& rec)
{
  hash_table_store(created(url_file_registry), url, file);
  if (url == rec.url)
    return;
  rec.has_aliases = true;
  auto& aliases = created(file_aliases);
  if (std::vector<text_view>* list = hash_table_lookup(aliases, file))
    list->push_back(url);
  else
    hash_table_store(aliases, file, std::vector<text_view>{url});
}

void drop_if_maps_to(text_view url, text_view file)
{
  const text_view* mapped = hash_table_lookup(*url_file_registry, url);
  if (mapped && *mapped == file)
    hash_table_drop(*url_file_registry, url);
}

// Removes every URL that maps to FILE from the URL-to-file registry.
void drop_urls_of_file(file_record& rec, text_view file)
{
  if (!url_file_registry)
    return;
  if (!rec.url.empty())
    drop_if_maps_to(rec.url, file);
  if (!rec.has_aliases)
    return;
  if (std::vector<text_view>* list = hash_table_lookup(*file_aliases, file)) {
    for (text_view url : *list)
      drop_if_maps_to(url, file);
    hash_table_drop(*file_aliases, file);
  }
  rec.has_aliases = false;
}

}  // namespace

std::string_view intern_url(std::string_view text, int** mark)
{
  auto& urls = created(shared_urls);
  const text_view* stored = nullptr;
  int* value = nullptr;
  if (!hash_table_lookup_pair(urls, text, &stored, &value)) {
    hash_table_store(urls, pool_store(text), 0);
    hash_table_lookup_pair(urls, text, &stored, &value);
  }
  if (mark)
    *mark = value;
  return *stored;
}

int url_mark(std::string_view text)
{
  if (!shared_urls)
    return 0;
  const int* mark = hash_table_lookup(std::as_const(*shared_urls), text);
  return mark ? *mark : 0;
}

void registry_note_download(std::string_view url_text, std::string_view file_name)
{
  const text_view url = intern_url(url_text, nullptr);
  text_view file;
  file_record* rec = &file_record_of(file_name, &file);
  auto& urls = created(url_file_registry);
  bool keep_file_url = false;
  if (!rec->url.empty()) {
    if (rec->url == url)
      return;
    const text_view* mapped = hash_table_lookup(urls, url);
    if (same_except_index(rec->url, url) && (!mapped || *mapped == file)) {
      keep_file_url = true;
    } else {
      drop_urls_of_file(*rec, file);
      rec->url = text_view();
    }
  }
  if (!keep_file_url)
    rec->url = url;
  hash_table_drop(urls, url);
  map_url(url, file, *rec);
}

void registry_note_redirect(std::string_view requested, std::string_view final_url)
{
  auto& urls = created(url_file_registry);
  const text_view* found = hash_table_lookup(urls, final_url);
  if (!found)
    return;
  if (hash_table_has(urls, requested))
    return;
  const text_view file = *found;
  const text_view url = intern_url(requested, nullptr);
  map_url(url, file, file_record_of(file));
}

void registry_note_html(std::string_view, std::string_view file)
{
  file_record& rec = file_record_of(file);
  rec.html = true;
  rec.css = false;
}

std::string_view content_type_charset(std::string_view value)
{
  for (std::size_t semi = value.find(';'); semi != std::string_view::npos;
       semi = value.find(';', semi + 1)) {
    std::string_view param = trim_space(value.substr(semi + 1));
    if (param.size() < 8 || !ascii_iequals(param.substr(0, 8), "charset="))
      continue;
    param.remove_prefix(8);
    param = param.substr(0, param.find(';'));
    param = trim_space(param);
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"')
      param = param.substr(1, param.size() - 2);
    // A charset name is short; anything longer is no name iconv knows.
    return param.size() <= 40 ? param : std::string_view();
  }
  return {};
}

void registry_note_charset(std::string_view file, std::string_view charset)
{
  file_record& rec = file_record_of(file);
  rec.charset = charset.empty() ? text_view() : pool_store(charset);
}

std::string registry_charset_of(std::string_view file)
{
  if (!file_registry)
    return {};
  const file_record* rec = hash_table_lookup(std::as_const(*file_registry), file);
  return rec ? std::string(rec->charset) : std::string();
}

std::string registry_free_name(std::string_view name, std::string_view url)
{
  auto taken = [&](std::string_view candidate) {
    const std::optional<std::string> owner = registry_url_of_file(candidate);
    return owner && *owner != url;
  };
  if (!taken(name))
    return std::string(name);
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  std::string_view stem = name;
  std::string_view suffix;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  for (int n = 1;; ++n) {
    std::string candidate(stem);
    candidate += '.';
    candidate += std::to_string(n);
    candidate += suffix;
    if (!taken(candidate))
      return candidate;
  }
}

void registry_note_css(std::string_view file)
{
  file_record& rec = file_record_of(file);
  rec.css = true;
  rec.html = false;
}

int download_kind(int mode, std::string_view file)
{
  if (mode == DK_QUERY) {
    if (!file_registry)
      return DK_NOT_SEEN;
    const file_record* rec = hash_table_lookup(std::as_const(*file_registry), file);
    return rec ? static_cast<int>(rec->kind) : static_cast<int>(DK_NOT_SEEN);
  }
  file_record& rec = file_record_of(file);
  if (rec.kind != DK_NOT_SEEN)
    return rec.kind;
  rec.kind = static_cast<signed char>(mode);
  return DK_NOT_SEEN;
}

std::optional<std::string> registry_file_of_url(std::string_view url)
{
  if (!url_file_registry)
    return std::nullopt;
  const text_view* file = hash_table_lookup(std::as_const(*url_file_registry), url);
  return file ? std::optional<std::string>(*file) : std::nullopt;
}

std::optional<std::string> registry_url_of_file(std::string_view file)
{
  if (!file_registry)
    return std::nullopt;
  const file_record* rec = hash_table_lookup(std::as_const(*file_registry), file);
  if (!rec || rec->url.empty())
    return std::nullopt;
  return std::string(rec->url);
}

bool registry_is_html(std::string_view file)
{
  if (!file_registry)
    return false;
  const file_record* rec = hash_table_lookup(std::as_const(*file_registry), file);
  return rec && rec->html;
}

bool registry_is_css(std::string_view file)
{
  if (!file_registry)
    return false;
  const file_record* rec = hash_table_lookup(std::as_const(*file_registry), file);
  return rec && rec->css;
}

std::vector<std::string> registry_html_files()
{
  std::vector<std::string> out;
  if (!file_registry)
    return out;
  for (const auto& slot : file_registry->slots)
    if (slot.full && (slot.value.html || slot.value.css))
      out.emplace_back(slot.key);
  return out;
}

void registry_forget_file(std::string_view file)
{
  if (!file_registry)
    return;
  const text_view* stored = nullptr;
  file_record* rec = nullptr;
  if (!hash_table_lookup_pair(*file_registry, file, &stored, &rec) || rec->url.empty())
    return;
  drop_urls_of_file(*rec, *stored);
  rec->url = text_view();
}

}  // namespace drav

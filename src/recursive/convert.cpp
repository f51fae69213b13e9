#include "recursive/convert.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "driver/init.h"
#include "log/log.h"
#include "recursive/html-url.h"
#include "support/hashmap.h"
#include "support/stopwatch.h"
#include "support/utils.h"
#include "url/url.h"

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

namespace {

// ---------------------------------------------------------------------------
// Link conversion.

// Files already backed up in this run: a page converted twice keeps the
// backup of what was downloaded, not of its first conversion.
std::unique_ptr<text_set> backed_up_files;

// fwrite of nothing may be handed a null pointer by an empty view.
void write_bytes(std::FILE* out, std::string_view bytes)
{
  if (!bytes.empty())
    std::fwrite(bytes.data(), 1, bytes.size(), out);
}

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

void append_escape(std::string& out, unsigned char c)
{
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// Bytes outside printable ASCII are written as escapes: a page in another
// encoding would otherwise read a name's UTF-8 bytes as other characters.
bool needs_escape_anywhere(unsigned char c)
{
  return c <= 0x20 || c >= 0x7F;
}

// Characters that end or break a URL inside CSS text or a srcset list.
bool breaks_embedded_url(char c)
{
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == '\\' || c == ',';
}

// A local name as link text: characters that a browser would read as URL
// syntax are escaped. IN_ATTR: the text stands in an HTML attribute and is
// made safe there. EMBEDDED: inside CSS text or a srcset list.
std::string quote_local_name(std::string_view name, bool in_attr, bool embedded)
{
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '#' || c == '%' || c == '?' || (needs_escape_anywhere(u) && (embedded || u != ' ')) ||
        (embedded && breaks_embedded_url(c)))
      append_escape(out, u);
    else
      out += c;
  }
  return in_attr ? html_escape_text(out) : out;
}

// A full URL as link text, escaped as a local name is but keeping its own
// escapes and syntax.
std::string quote_full_url(std::string_view url, bool in_attr, bool embedded)
{
  std::string out;
  out.reserve(url.size() + 8);
  for (char c : url) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (needs_escape_anywhere(u) || (embedded && breaks_embedded_url(c)))
      append_escape(out, u);
    else
      out += c;
  }
  return in_attr ? html_escape_text(out) : out;
}

// The fragment of the old link text, from the first "#" that is not part
// of a character reference such as «&#35;».
std::string_view find_old_fragment(std::string_view inside)
{
  for (std::size_t i = 0; i < inside.size(); ++i)
    if (inside[i] == '#' && (i == 0 || inside[i - 1] != '&'))
      return inside.substr(i);
  return {};
}

// Writes TEXT as the new attribute value in place of OLD, keeping OLD's
// quote character (a double quote for an unquoted value) and its fragment.
void write_attr_value(std::FILE* out, std::string_view old, const std::string& text)
{
  char quote = '"';
  std::string_view inside = old;
  if (old.size() >= 2 && (old.front() == '"' || old.front() == '\'')) {
    quote = old.front();
    inside = old.substr(1, old.size() - 2);
  }
  std::fputc(quote, out);
  write_bytes(out, text);
  write_bytes(out, find_old_fragment(inside));
  std::fputc(quote, out);
}

void write_refresh_value(std::FILE* out, std::string_view old, int delay, const std::string& text)
{
  write_attr_value(out, old, text_printf("%d; URL=%s", delay, text.c_str()));
}

void backup_before_convert(const std::string& file, int kind)
{
  std::string backup;
  if (kind == DK_HTML_EXT_ADDED && file.size() >= 4)
    backup = file.substr(0, file.size() - 4) + "orig";
  else
    backup = file + ".orig";
  text_set& done = created(backed_up_files);
  if (text_set_has(done, file))
    return;
  if (std::rename(file.c_str(), backup.c_str()) != 0)
    log_printf(LOGL_NORMAL, _("Cannot back up %s as %s: %s\n"), escape_unprintable(file.c_str()),
               escape_unprintable(backup.c_str()), std::strerror(errno));
  text_set_insert(done, file);
}

void convert_one_file(const std::string& file, const link_list& links)
{
  log_printf(LOGL_VERBOSE, _("Converting %s... "), escape_unprintable(file.c_str()));
  bool any = false;
  for (const urlpos& l : links)
    any = any || l.conversion != CONV_NONE;
  if (!any) {
    log_puts(LOGL_VERBOSE, _("nothing to do.\n"));
    return;
  }
  std::unique_ptr<file_contents> fc = load_file(file.c_str());
  if (!fc) {
    log_printf(LOGL_NORMAL, _("Cannot convert links in %s: %s\n"), escape_unprintable(file.c_str()),
               std::strerror(errno));
    return;
  }
  if (opt.backupconverted) {
    const int kind = download_kind(DK_QUERY, file);
    if (kind != DK_NOT_SEEN)
      backup_before_convert(file, kind);
  }
  // A fresh file rather than a rewrite, so that a hard link to the page
  // keeps what was downloaded.
  if (unlink(file.c_str()) != 0 && errno != ENOENT) {
    log_printf(LOGL_NORMAL, _("Unable to delete `%s': %s\n"), escape_unprintable(file.c_str()),
               std::strerror(errno));
    return;
  }
  file_ptr out(std::fopen(file.c_str(), "wb"));
  if (!out) {
    log_printf(LOGL_NORMAL, _("Cannot convert links in %s: %s\n"), escape_unprintable(file.c_str()),
               std::strerror(errno));
    return;
  }
  const std::string_view old = fc->data;
  std::size_t copied = 0;
  int to_relative = 0;
  int to_complete = 0;
  for (const urlpos& l : links) {
    const std::size_t pos = static_cast<std::size_t>(l.pos);
    if (l.fixed)
      continue;
    if (pos >= old.size()) {
      debug_printf("Something strange is going on.  Please investigate.");
      break;
    }
    if (l.conversion == CONV_NONE) {
      debug_printf("Skipping %s at position %d.\n", l.url->url.c_str(), l.pos);
      continue;
    }
    if (pos < copied)
      continue;  // overlaps a value already rewritten
    write_bytes(out.get(), old.substr(copied, pos - copied));
    const std::string_view value = old.substr(pos, static_cast<std::size_t>(l.size));
    std::string text;
    const bool in_attr = l.context != LINK_IN_CSS;
    const bool embedded = l.context != LINK_IN_ATTR;
    if (l.conversion == CONV_RELATIVE) {
      const std::string rel = relative_link_path(file, *l.local_name);
      text = quote_local_name(rel, in_attr, embedded);
      debug_printf("TO_RELATIVE: %s to %s at position %d in %s.\n", l.url->url.c_str(), rel.c_str(),
                   l.pos, file.c_str());
      ++to_relative;
    } else if (l.conversion == CONV_COMPLETE) {
      text = quote_full_url(l.url->url, in_attr, embedded);
      debug_printf("TO_COMPLETE: <something> to %s at position %d in %s.\n", l.url->url.c_str(),
                   l.pos, file.c_str());
      ++to_complete;
    }
    if (embedded) {
      // The text sits inside a value or a sheet: no quotes of its own.
      write_bytes(out.get(), text);
      write_bytes(out.get(), find_old_fragment(value));
    } else if (l.is_refresh) {
      write_refresh_value(out.get(), value, l.refresh_delay, text);
    } else {
      write_attr_value(out.get(), value, text);
    }
    copied = pos + value.size();
  }
  write_bytes(out.get(), old.substr(copied));
  const bool write_failed = std::ferror(out.get()) != 0;
  if (std::fclose(out.release()) != 0 || write_failed)
    log_printf(LOGL_NORMAL, _("Cannot convert links in %s: %s\n"), escape_unprintable(file.c_str()),
               std::strerror(errno));
  log_printf(LOGL_VERBOSE, "%d-%d\n", to_relative, to_complete);
}

}  // namespace

std::string relative_link_path(std::string_view base, std::string_view target)
{
  std::size_t common = 0;
  std::size_t i = 0;
  while (i < base.size() && i < target.size() && base[i] == target[i]) {
    if (base[i] == '/')
      common = i + 1;
    ++i;
  }
  std::string out;
  for (std::size_t k = common; k < base.size(); ++k)
    if (base[k] == '/')
      out += "../";
  out.append(target.substr(common));
  return out;
}

void convert_saved_pages()
{
  elapsed_timer timer = timer_create();
  const std::vector<std::string> files = registry_html_files();
  if (files.empty())
    return;
  int count = 0;
  for (const std::string& file : files) {
    const std::optional<std::string> url = registry_url_of_file(file);
    if (!url) {
      debug_printf("Apparently %s has been removed.\n", file.c_str());
      continue;
    }
    debug_printf("Scanning %s (from %s)\n", file.c_str(), url->c_str());
    std::optional<link_list> links =
        registry_is_css(file) ? links_from_css_file(file.c_str(), url->c_str())
                              : links_from_html_file(file.c_str(), url->c_str(), nullptr);
    if (!links)
      continue;
    for (urlpos& l : *links) {
      if (l.is_base) {
        l.conversion = CONV_CLEAR_BASE;
        continue;
      }
      if (std::optional<std::string> local = registry_file_of_url(l.url->url)) {
        debug_printf("will convert url %s to local %s\n", l.url->url.c_str(), local->c_str());
        l.local_name = std::move(local);
        l.conversion = CONV_RELATIVE;
      } else {
        if (!l.is_complete)
          l.conversion = CONV_COMPLETE;
        debug_printf("will convert url %s to complete\n", l.url->url.c_str());
      }
    }
    convert_one_file(file, *links);
    ++count;
  }
  log_printf(LOGL_VERBOSE, _("Converted %d files in %s seconds.\n"), count,
             short_decimal(timer_measure(timer)));
}

}  // namespace drav

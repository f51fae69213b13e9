#include "recursive/convert.h"

#include <memory>

#include "support/hashmap.h"

namespace drav {
namespace {

// ---------------------------------------------------------------------------
// Download registries: process-wide, created on first use.

std::unique_ptr<string_map<std::string>> url_file_registry;
std::unique_ptr<string_map<std::string>> file_url_registry;
std::unique_ptr<text_set> html_file_set;
std::unique_ptr<string_map<int>> download_kind_registry;

template <class Table>
Table& created(std::unique_ptr<Table>& table)
{
  if (!table)
    table = std::make_unique<Table>(0);
  return *table;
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

void drop_urls_of_file(string_map<std::string>& table, std::string_view file)
{
  std::string target(file);  // FILE may point into the table
  hash_table_visit(table, [&](const std::string& key, std::string& value) {
    if (value == target) {
      std::string url = key;
      hash_table_drop(table, url);
    }
    return 0;
  });
}

}  // namespace

void registry_note_download(std::string_view url, std::string_view file)
{
  auto& urls = created(url_file_registry);
  auto& files = created(file_url_registry);
  bool keep_file_url = false;
  if (const std::string* earlier = hash_table_lookup(files, file)) {
    if (*earlier == url)
      return;
    if (same_except_index(*earlier, url) && !hash_table_has(urls, url)) {
      keep_file_url = true;
    } else {
      hash_table_drop(files, file);
      drop_urls_of_file(urls, file);
    }
  }
  if (!keep_file_url)
    hash_table_store(files, std::string(file), std::string(url));
  hash_table_drop(urls, url);
  hash_table_store(urls, std::string(url), std::string(file));
}

void registry_note_redirect(std::string_view requested, std::string_view final_url)
{
  auto& urls = created(url_file_registry);
  const std::string* file = hash_table_lookup(urls, final_url);
  if (!file)
    return;
  if (!hash_table_has(urls, requested)) {
    std::string copy = *file;
    hash_table_store(urls, std::string(requested), std::move(copy));
  }
}

void registry_note_html(std::string_view, std::string_view file)
{
  text_set_insert(created(html_file_set), file);
}

int download_kind(int mode, std::string_view file)
{
  if (mode == DK_QUERY) {
    if (!download_kind_registry)
      return DK_NOT_SEEN;
    const int* kind = hash_table_lookup(*download_kind_registry, file);
    return kind ? *kind : DK_NOT_SEEN;
  }
  auto& kinds = created(download_kind_registry);
  if (const int* kind = hash_table_lookup(kinds, file))
    return *kind;
  hash_table_store(kinds, std::string(file), mode);
  return DK_NOT_SEEN;
}

std::optional<std::string> registry_file_of_url(std::string_view url)
{
  if (!url_file_registry)
    return std::nullopt;
  const std::string* file = hash_table_lookup(*url_file_registry, url);
  return file ? std::optional<std::string>(*file) : std::nullopt;
}

std::optional<std::string> registry_url_of_file(std::string_view file)
{
  if (!file_url_registry)
    return std::nullopt;
  const std::string* url = hash_table_lookup(*file_url_registry, file);
  return url ? std::optional<std::string>(*url) : std::nullopt;
}

bool registry_is_html(std::string_view file)
{
  return html_file_set && text_set_has(*html_file_set, file);
}

std::vector<std::string> registry_html_files()
{
  std::vector<std::string> out;
  if (html_file_set)
    text_set_to_list(*html_file_set, out);
  return out;
}

void registry_forget_file(std::string_view file)
{
  if (!file_url_registry || !hash_table_drop(*file_url_registry, file))
    return;
  if (url_file_registry)
    drop_urls_of_file(*url_file_registry, file);
}

}  // namespace drav

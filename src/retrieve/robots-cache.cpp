/*
 * Keeps one entry per host and port, holding its rules, the path of a saved copy and whether the
 * user named the file. The public methods take the lock and the private helpers rely on it, since
 * the mutex is not recursive. Writers create a missing entry; get does not.
 */
#include "retrieve/robots-cache.h"

#include <utility>

#include "support/text.h"

namespace drav {
namespace {

std::string site_key(std::string_view host, int port)
{
  std::string key(host);
  key += ':';
  key += decimal_text(port);
  return key;
}

}  // namespace

// Call with lock_ held, and finish with the reference before releasing it: it points into the
// shared table.
robots_cache::site& robots_cache::site_of(std::string_view host, int port)
{
  const std::string key = site_key(host, port);
  // Looking first matters: storing a blank site over an existing one would lose its other fields.
  if (site* found = hash_table_lookup(sites_, key))
    return *found;  // the old key stays
  hash_table_store(sites_, key, site{});
  return *hash_table_lookup(sites_, key);
}

std::shared_ptr<const robots_rules> robots_cache::get(std::string_view host, int port) const
{
  const std::lock_guard<std::mutex> hold(lock_);
  const site* found = hash_table_lookup(sites_, site_key(host, port));
  return found ? found->rules : nullptr;
}

void robots_cache::put(std::string_view host, int port, std::shared_ptr<const robots_rules> rules)
{
  const std::lock_guard<std::mutex> hold(lock_);
  site_of(host, port).rules = std::move(rules);
}

void robots_cache::note_file(std::string_view host, int port, std::string_view file)
{
  const std::lock_guard<std::mutex> hold(lock_);
  site_of(host, port).local_file = file;
}

void robots_cache::note_named(std::string_view host, int port)
{
  const std::lock_guard<std::mutex> hold(lock_);
  site_of(host, port).named = true;
}

std::vector<std::string> robots_cache::take_files_read_for_rules()
{
  const std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> files;
  for (auto& slot : sites_.slots) {
    if (!slot.full || slot.value.named || slot.value.local_file.empty())
      continue;
    files.push_back(std::move(slot.value.local_file));
    // A moved-from string has unspecified contents; clearing it makes the next call skip this
    // entry.
    slot.value.local_file.clear();
  }
  return files;
}

}  // namespace drav

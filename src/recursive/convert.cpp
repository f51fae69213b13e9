#include "recursive/convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/log.h"
#include "recursive/html-url.h"
#include "retrieve/local-file.h"
#include "retrieve/outcome.h"
#include "retrieve/registry.h"
#include "retrieve/run-context.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/shared-set.h"
#include "support/stopwatch.h"
#include "support/text.h"
#include "url/url.h"

namespace drav {
namespace {

// ---------------------------------------------------------------------------
// Link conversion.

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

// Appends TEXT as the new attribute value in place of OLD, keeping OLD's
// quote character (a double quote for an unquoted value) and its fragment.
// TEXT comes with double quotes escaped; an apostrophe in a name or URL
// would close a single-quoted value and turn the rest of it into markup,
// so there it is written as a character reference.
void append_attr_value(std::string& out, std::string_view old, const std::string& text)
{
  char quote = '"';
  std::string_view inside = old;
  if (old.size() >= 2 && (old.front() == '"' || old.front() == '\'')) {
    quote = old.front();
    inside = old.substr(1, old.size() - 2);
  }
  out += quote;
  if (quote == '\'') {
    for (char c : text) {
      if (c == '\'')
        out += "&#39;";
      else
        out += c;
    }
  } else {
    out += text;
  }
  out += find_old_fragment(inside);
  out += quote;
}

// DONE holds the files already backed up in this run: a page converted
// twice keeps the backup of what was downloaded, not of its first
// conversion.
void backup_before_convert(const options& set, shared_text_set& done, const std::string& file,
                           int kind)
{
  std::string backup;
  if (kind == DK_HTML_EXT_ADDED && file.size() >= 4)
    backup = file.substr(0, file.size() - 4) + "orig";
  else
    backup = file + ".orig";
  if (!done.insert(file))
    return;
  if (rename_in_tree(set, file, backup) != 0)
    log_printf(LOGL_NORMAL, _("Cannot back up %s as %s: %s\n"), escape_unprintable(file).c_str(),
               escape_unprintable(backup).c_str(), std::strerror(errno));
}

// One page or sheet being converted: the new text is built as its links are
// found, so that a file of a million links costs no memory per link.
struct conversion_pass {
  const download_registry* registry = nullptr;
  const std::string* file = nullptr;
  std::string_view old;  // the file as downloaded
  std::string out;       // the converted file up to `copied`
  std::size_t copied = 0;
  int to_relative = 0;
  int to_complete = 0;
  bool any = false;
  bool stop = false;
};

void convert_link(urlpos& l, void* arg)
{
  conversion_pass& c = *static_cast<conversion_pass*>(arg);
  if (c.stop)
    return;
  if (l.is_base) {
    l.conversion = CONV_CLEAR_BASE;
  } else if (std::optional<std::string> local = c.registry->file_of_url(l.url->url)) {
    if (log_debugging())
      debug_printf("will convert url %s to local %s\n", shown_url(l.url->url).c_str(),
                   local->c_str());
    l.local_name = std::move(local);
    l.conversion = CONV_RELATIVE;
  } else {
    if (!l.is_complete)
      l.conversion = CONV_COMPLETE;
    if (log_debugging())
      debug_printf("will convert url %s to complete\n", shown_url(l.url->url).c_str());
  }
  if (l.fixed)
    return;
  const std::size_t pos = static_cast<std::size_t>(l.pos);
  if (pos >= c.old.size()) {
    debug_printf("Something strange is going on.  Please investigate.");
    c.stop = true;
    return;
  }
  if (l.conversion == CONV_NONE) {
    if (log_debugging())
      debug_printf("Skipping %s at position %d.\n", shown_url(l.url->url).c_str(), l.pos);
    return;
  }
  if (pos < c.copied)
    return;  // overlaps a value already rewritten
  c.any = true;
  c.out.append(c.old.substr(c.copied, pos - c.copied));
  const std::string_view value = c.old.substr(pos, static_cast<std::size_t>(l.size));
  const std::string& file = *c.file;
  std::string text;
  const bool in_attr = l.context != LINK_IN_CSS;
  const bool embedded = l.context != LINK_IN_ATTR;
  if (l.conversion == CONV_RELATIVE) {
    const std::string rel = relative_link_path(file, *l.local_name);
    text = quote_local_name(rel, in_attr, embedded);
    if (log_debugging())
      debug_printf("TO_RELATIVE: %s to %s at position %d in %s.\n", shown_url(l.url->url).c_str(),
                   rel.c_str(), l.pos, file.c_str());
    ++c.to_relative;
  } else if (l.conversion == CONV_COMPLETE) {
    // A link left pointing at the server must not carry the user's password
    // (merged in from the start URL) into a file that others may read.
    const std::string full = l.url->user ? url_render(*l.url, URL_OMIT_AUTH) : l.url->url;
    text = quote_full_url(full, in_attr, embedded);
    debug_printf("TO_COMPLETE: <something> to %s at position %d in %s.\n", full.c_str(), l.pos,
                 file.c_str());
    ++c.to_complete;
  }
  if (embedded) {
    // The text sits inside a value or a sheet: no quotes of its own.
    c.out += text;
    c.out += find_old_fragment(value);
  } else if (l.is_refresh) {
    append_attr_value(c.out, value, text_printf("%d; URL=%s", l.refresh_delay, text.c_str()));
  } else {
    append_attr_value(c.out, value, text);
  }
  c.copied = pos + value.size();
}

// Converts the links of FILE, downloaded from URL. False when the file
// could not be read.
bool convert_one_file(run_context& run, const std::string& file, const std::string& url)
{
  const options& set = run.set;
  std::unique_ptr<file_contents> fc = load_file(file.c_str());
  if (!fc) {
    log_printf(LOGL_NORMAL, _("Cannot convert links in %s: %s\n"), escape_unprintable(file).c_str(),
               std::strerror(errno));
    return false;
  }
  conversion_pass c;
  c.registry = &run.registry;
  c.file = &file;
  c.old = fc->data;
  c.out.reserve(c.old.size() + c.old.size() / 8);
  const bool read = run.registry.is_css(file)
                        ? visit_css_links(set, file.c_str(), url.c_str(), convert_link, &c)
                        : visit_html_links(set, file.c_str(), url.c_str(),
                                           run.registry.charset_of(file), false, convert_link, &c);
  if (!read)
    return false;
  log_printf(LOGL_VERBOSE, _("Converting %s... "), escape_unprintable(file).c_str());
  if (!c.any) {
    log_puts(LOGL_VERBOSE, _("nothing to do.\n"));
    return true;
  }
  c.out.append(c.old.substr(c.copied));
  if (set.backupconverted) {
    const int kind = run.registry.download_kind(DK_QUERY, file);
    if (kind != DK_NOT_SEEN)
      backup_before_convert(set, run.backups, file, kind);
  }
  // A fresh file rather than a rewrite, so that a hard link to the page
  // keeps what was downloaded.
  if (unlink_in_tree(set, file) != 0 && errno != ENOENT) {
    log_printf(LOGL_NORMAL, _("Unable to delete `%s': %s\n"), escape_unprintable(file).c_str(),
               std::strerror(errno));
    return true;
  }
  file_ptr out(open_tree_file(set, file, O_WRONLY | O_CREAT | O_TRUNC, "wb"));
  if (!out) {
    log_printf(LOGL_NORMAL, _("Cannot convert links in %s: %s\n"), escape_unprintable(file).c_str(),
               std::strerror(errno));
    run.outcome.note_status(EXIT_LOCAL_FILE);
    return true;
  }
  write_bytes(out.get(), c.out);
  const bool write_failed = std::ferror(out.get()) != 0;
  if (std::fclose(out.release()) != 0 || write_failed) {
    log_printf(LOGL_NORMAL, _("Cannot convert links in %s: %s\n"), escape_unprintable(file).c_str(),
               std::strerror(errno));
    run.outcome.note_status(EXIT_LOCAL_FILE);
  }
  log_printf(LOGL_VERBOSE, "%d-%d\n", c.to_relative, c.to_complete);
  return true;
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

void convert_saved_pages(run_context& run)
{
  elapsed_timer timer = timer_create();
  const std::vector<std::string> files = run.registry.html_files();
  if (files.empty())
    return;
  int count = 0;
  for (const std::string& file : files) {
    const std::optional<std::string> url = run.registry.url_of_file(file);
    if (!url) {
      debug_printf("Apparently %s has been removed.\n", file.c_str());
      continue;
    }
    if (log_debugging())
      debug_printf("Scanning %s (from %s)\n", file.c_str(), shown_url(*url).c_str());
    if (!convert_one_file(run, file, *url))
      continue;
    ++count;
  }
  log_printf(LOGL_VERBOSE, _("Converted %d files in %s seconds.\n"), count,
             short_decimal(timer_measure(timer)).c_str());
}

}  // namespace drav

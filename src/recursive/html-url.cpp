#include "recursive/html-url.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "driver/init.h"
#include "log/log.h"
#include "support/utils.h"

namespace drav {
namespace {

std::string_view trim_space(std::string_view s)
{
  while (!s.empty() && c_isspace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && c_isspace(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<link_list> links_from_text_file(const char* file)
{
  std::unique_ptr<file_contents> fc = load_file(file);
  if (!fc) {
    log_printf(LOGL_NORMAL, "%s: %s\n", file, std::strerror(errno));
    return std::nullopt;
  }
  debug_printf("Loaded %s (size %s).\n", file, decimal_text(static_cast<std::int64_t>(fc->data.size())));
  link_list links;
  std::string_view text = fc->data;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim_space(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty())
      continue;
    std::string url_text(line);
    if (opt.base)
      url_text = url_resolve_link(*opt.base, url_text);
    int error = 0;
    url_ptr url = url_from_text(url_text, &error);
    if (!url) {
      log_printf(LOGL_NORMAL, _("%s: Invalid URL %s: %s\n"), file, url_text.c_str(),
                 url_error_text(error));
      continue;
    }
    urlpos link;
    link.url = std::move(url);
    links.push_back(std::move(link));
  }
  return links;
}

// FIXME: placeholder until the HTML link extractor lands in this unit; it
// finds no links, so an HTML input file retrieves nothing yet.
std::optional<link_list> links_from_html_file(const char* file, const char*, bool* no_follow)
{
  if (no_follow)
    *no_follow = false;
  if (!load_file(file)) {
    log_printf(LOGL_NORMAL, "%s: %s\n", file, std::strerror(errno));
    return std::nullopt;
  }
  return link_list();
}

}  // namespace drav

#include "recursive/html-url.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "log/log.h"
#include "recursive/css-url.h"
#include "recursive/html-parse.h"
#include "retrieve/registry.h"
#include "settings/settings.h"
#include "support/ascii.h"
#include "support/files.h"
#include "support/text.h"

namespace drav {
namespace {

// Link attribute flags.
constexpr int LA_INLINE = 1;  // a page requisite
constexpr int LA_HTML = 2;    // the target is expected to be HTML
constexpr int LA_SRCSET = 4;  // a list of image candidates, each a link

enum link_tag_number : int {
  TAG_A,
  TAG_APPLET,
  TAG_AREA,
  TAG_BASE,
  TAG_BGSOUND,
  TAG_BODY,
  TAG_EMBED,
  TAG_FIG,
  TAG_FORM,
  TAG_FRAME,
  TAG_IFRAME,
  TAG_IMAGE,
  TAG_IMG,
  TAG_INPUT,
  TAG_LAYER,
  TAG_LINK,
  TAG_META,
  TAG_OBJECT,
  TAG_OVERLAY,
  TAG_SCRIPT,
  TAG_SOURCE,
  TAG_STYLE,
  TAG_TABLE,
  TAG_TD,
  TAG_TH,
  TAG_VIDEO,
  TAG_COUNT,
};

struct link_context {
  std::string_view text;              // positions are measured from its start
  std::optional<std::string> base;    // from a "base" tag
  const char* parent_base = nullptr;  // the document's own URL; not owned
  const char* file = nullptr;         // for messages
  // The page's declared encoding; null or empty for UTF-8. Links are put
  // into URL form from it (url_link_to_utf8).
  const char* charset = nullptr;
  std::string charset_text;  // what `charset` points at
  bool nofollow = false;
  const html_name_set* tags = nullptr;  // the link tags read
  bool scan_styles = false;             // style attributes and elements are read for links
  std::size_t style_open = std::string_view::npos;  // where an open "style" element's text starts
  std::string css_buffer;
  link_list links;
  // When set, each tag's links go to it at once instead of staying in
  // `links`, so a page with a million links does not hold them all.
  link_visitor visit = nullptr;
  void* visit_arg = nullptr;
};

using tag_handler = void (*)(int tag_number, const tag_info& tag, link_context& ctx);

void find_tag_links(int tag_number, const tag_info& tag, link_context& ctx);
void handle_base_tag(int tag_number, const tag_info& tag, link_context& ctx);
void handle_form_tag(int tag_number, const tag_info& tag, link_context& ctx);
void handle_link_tag(int tag_number, const tag_info& tag, link_context& ctx);
void handle_meta_tag(int tag_number, const tag_info& tag, link_context& ctx);
void handle_style_tag(int tag_number, const tag_info& tag, link_context& ctx);

struct link_tag_row {
  int number;
  const char* name;
  tag_handler handler;
};

constexpr link_tag_row link_tags[] = {
    {TAG_A, "a", find_tag_links},
    {TAG_APPLET, "applet", find_tag_links},
    {TAG_AREA, "area", find_tag_links},
    {TAG_BASE, "base", handle_base_tag},
    {TAG_BGSOUND, "bgsound", find_tag_links},
    {TAG_BODY, "body", find_tag_links},
    {TAG_EMBED, "embed", find_tag_links},
    {TAG_FIG, "fig", find_tag_links},
    {TAG_FORM, "form", handle_form_tag},
    {TAG_FRAME, "frame", find_tag_links},
    {TAG_IFRAME, "iframe", find_tag_links},
    {TAG_IMAGE, "image", find_tag_links},
    {TAG_IMG, "img", find_tag_links},
    {TAG_INPUT, "input", find_tag_links},
    {TAG_LAYER, "layer", find_tag_links},
    {TAG_LINK, "link", handle_link_tag},
    {TAG_META, "meta", handle_meta_tag},
    {TAG_OBJECT, "object", find_tag_links},
    {TAG_OVERLAY, "overlay", find_tag_links},
    {TAG_SCRIPT, "script", find_tag_links},
    {TAG_SOURCE, "source", find_tag_links},
    {TAG_STYLE, "style", handle_style_tag},
    {TAG_TABLE, "table", find_tag_links},
    {TAG_TD, "td", find_tag_links},
    {TAG_TH, "th", find_tag_links},
    {TAG_VIDEO, "video", find_tag_links},
};
static_assert(sizeof link_tags / sizeof link_tags[0] == TAG_COUNT);

struct link_attr_row {
  int tag_number;
  const char* name;
  int flags;
};

// Grouped by tag number, in this order.
constexpr link_attr_row link_attrs[] = {
    {TAG_A, "href", LA_HTML},
    {TAG_APPLET, "code", LA_INLINE},
    {TAG_AREA, "href", LA_HTML},
    {TAG_BGSOUND, "src", LA_INLINE},
    {TAG_BODY, "background", LA_INLINE},
    {TAG_EMBED, "href", LA_HTML},
    {TAG_EMBED, "src", LA_INLINE | LA_HTML},
    {TAG_FIG, "src", LA_INLINE},
    {TAG_FRAME, "src", LA_INLINE | LA_HTML},
    {TAG_IFRAME, "src", LA_INLINE | LA_HTML},
    {TAG_IMAGE, "href", LA_INLINE},
    {TAG_IMAGE, "xlink:href", LA_INLINE},
    {TAG_IMG, "href", LA_INLINE},
    {TAG_IMG, "lowsrc", LA_INLINE},
    {TAG_IMG, "src", LA_INLINE},
    {TAG_IMG, "srcset", LA_INLINE | LA_SRCSET},
    {TAG_INPUT, "src", LA_INLINE},
    {TAG_LAYER, "src", LA_INLINE | LA_HTML},
    {TAG_OBJECT, "data", LA_INLINE},
    {TAG_OVERLAY, "src", LA_INLINE | LA_HTML},
    {TAG_SCRIPT, "src", LA_INLINE},
    {TAG_SOURCE, "src", LA_INLINE},
    {TAG_SOURCE, "srcset", LA_INLINE | LA_SRCSET},
    {TAG_TABLE, "background", LA_INLINE},
    {TAG_TD, "background", LA_INLINE},
    {TAG_TH, "background", LA_INLINE},
    {TAG_VIDEO, "poster", LA_INLINE},
};
static_assert(sizeof link_attrs / sizeof link_attrs[0] == 27);

html_name_set name_set_of(std::initializer_list<const char*> names)
{
  html_name_set set;
  for (const char* name : names)
    name_set_put(set, name, 0);
  return set;
}

// The names the scans look for, fixed for the program's life.
struct link_names {
  html_name_set tags;           // every tag that may hold a link, with its table row
  html_name_set attrs;          // the attributes a link scan reads
  html_name_set meta;           // "meta" alone
  html_name_set charset_attrs;  // what a meta tag declares an encoding with
};

// Built on first use by whichever scan comes first (a local static is
// initialised exactly once even when scans run at once), never changed.
const link_names& names()
{
  static const link_names built = [] {
    link_names n;
    for (const link_tag_row& row : link_tags)
      name_set_put(n.tags, row.name, row.number);
    n.attrs = name_set_of({"rel", "http-equiv", "name", "content", "action", "style"});
    for (const link_attr_row& row : link_attrs)
      name_set_put(n.attrs, row.name, 0);
    n.meta = name_set_of({"meta"});
    n.charset_attrs = name_set_of({"charset", "http-equiv", "content"});
    return n;
  }();
  return built;
}

// The link tags a scan reads: all of them unless `ignoretags` or
// `followtags` narrow them down, in which case NARROWED receives the subset.
const html_name_set& wanted_link_tags(const options& set, html_name_set& narrowed)
{
  if (set.ignoretags.empty() && set.followtags.empty())
    return names().tags;
  narrowed = names().tags;
  for (const std::string& name : set.ignoretags)
    name_set_remove(narrowed, name);
  if (!set.followtags.empty()) {
    html_name_set kept;
    for (const std::string& name : set.followtags) {
      const int number = name_set_find(narrowed, name);
      if (number >= 0)
        name_set_put(kept, name, number);
    }
    narrowed = std::move(kept);
  }
  return narrowed;
}

const char* find_attr(const tag_info& tag, const char* name, int* index = nullptr)
{
  for (int i = 0; i < tag.attr_count; ++i) {
    if (ascii_iequals(tag.attrs[i].name, name)) {
      if (index)
        *index = i;
      return tag.attrs[i].value;
    }
  }
  return nullptr;
}

// Resolves LINK_TEXT against the base in force and appends the link, whose
// source text is SIZE bytes at POS. Returns it (valid until the next
// append), or null when no link could be made.
urlpos* add_link_at(link_context& ctx, const char* link_text_in, std::size_t pos, std::size_t size)
{
  std::string converted;
  const char* link_text = link_text_in;
  if (ctx.charset && *ctx.charset) {
    converted = url_link_to_utf8(link_text_in, ctx.charset);
    link_text = converted.c_str();
  }
  const bool has_scheme = text_has_scheme(link_text);
  const char* base = ctx.base ? ctx.base->c_str() : ctx.parent_base;
  url_ptr url;
  if (base) {
    const std::string merged = url_resolve_link(base, link_text);
    if (log_debugging())
      debug_printf("%s: merge(\"%s\", \"%s\") -> %s\n", ctx.file, shown_url(base).c_str(),
                   shown_url(link_text).c_str(), shown_url(merged).c_str());
    url = url_from_text(merged);
    if (!url) {
      if (log_debugging())
        debug_printf("%s: merged link \"%s\" doesn't parse.\n", ctx.file,
                     shown_url(merged).c_str());
      return nullptr;
    }
  } else {
    if (log_debugging())
      debug_printf("%s: no base, merge will use \"%s\".\n", ctx.file, shown_url(link_text).c_str());
    if (!has_scheme) {
      log_printf(LOGL_NORMAL, _("%s: Cannot resolve incomplete link %s.\n"), ctx.file,
                 escape_unprintable(shown_url(link_text).c_str()).c_str());
      return nullptr;
    }
    url = url_from_text(link_text);
    if (!url) {
      if (log_debugging())
        debug_printf("%s: link \"%s\" doesn't parse.\n", ctx.file, shown_url(link_text).c_str());
      return nullptr;
    }
  }
  if (log_debugging())
    debug_printf("appending \"%s\" to urlpos.\n", shown_url(url->url).c_str());
  urlpos& link = ctx.links.emplace_back();
  link.url = std::move(url);
  link.pos = static_cast<int>(pos);
  link.size = static_cast<int>(size);
  if (has_scheme)
    link.is_complete = true;
  else if (link_text[0] != '/')
    link.is_relative = true;
  return &link;
}

urlpos* add_link(link_context& ctx, const char* link_text, const tag_attr& attr)
{
  return add_link_at(ctx, link_text, attr.raw_begin, attr.raw_size);
}

// The source text of an attribute value without its quotes, and where it
// starts in the page.
std::string_view attr_inside(const link_context& ctx, const tag_attr& attr, std::size_t& begin)
{
  std::string_view raw = ctx.text.substr(attr.raw_begin, attr.raw_size);
  begin = attr.raw_begin;
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    raw = raw.substr(1, raw.size() - 2);
    ++begin;
  }
  return raw;
}

// RAW with its character references decoded, into OUT.
void decode_references(std::string_view raw, std::string& out)
{
  out.clear();
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    if (*p == '&') {
      const int c = decode_html_entity(p, end);
      if (c >= 0) {
        out += static_cast<char>(c);
        continue;
      }
    }
    out += *p++;
  }
}

bool is_srcset_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Every image candidate of a srcset value is a link of its own, placed at
// its URL's text inside the value.
void add_srcset_links(link_context& ctx, const tag_attr& attr, int flags)
{
  std::size_t base = 0;
  const std::string_view raw = attr_inside(ctx, attr, base);
  std::string text;
  std::size_t i = 0;
  while (i < raw.size()) {
    while (i < raw.size() && (is_srcset_space(raw[i]) || raw[i] == ','))
      ++i;
    const std::size_t begin = i;
    while (i < raw.size() && !is_srcset_space(raw[i]))
      ++i;
    std::size_t end = i;
    // A comma right after the URL ends the candidate; commas inside it stay.
    bool ended = false;
    while (end > begin && raw[end - 1] == ',') {
      --end;
      ended = true;
    }
    if (!ended) {
      // Descriptors run to the next comma; parentheses may hold commas.
      int depth = 0;
      while (i < raw.size() && (raw[i] != ',' || depth > 0)) {
        if (raw[i] == '(')
          ++depth;
        else if (raw[i] == ')' && depth > 0)
          --depth;
        ++i;
      }
    }
    if (end == begin)
      continue;
    decode_references(raw.substr(begin, end - begin), text);
    urlpos* link = add_link_at(ctx, text.c_str(), base + begin, end - begin);
    if (!link)
      continue;
    link->context = LINK_IN_ATTR_PART;
    link->is_inline = (flags & LA_INLINE) != 0;
  }
}

// A link longer than any server takes is left where it stands. One
// written as data (an inline image) was never to be fetched, so it goes
// unmentioned.
void note_long_link(const link_context& ctx, std::string_view text)
{
  constexpr std::string_view data = "data:";
  if (text.size() >= data.size() && ascii_iequals(text.substr(0, data.size()), data))
    return;
  log_printf(LOGL_NORMAL, _("%s: Ignoring a link of more than %zu bytes.\n"),
             ctx.file ? ctx.file : "", HTML_VALUE_MAX);
}

struct css_scan {
  link_context* ctx;
  std::size_t offset;  // where the scanned text starts in the page
  int context;
  bool fixed;              // places are not the page's: each link gets the whole value's
  std::size_t fixed_size;  // the whole value's length
};

void add_css_link(const css_link& found, void* arg)
{
  css_scan& scan = *static_cast<css_scan*>(arg);
  // A reference to an element of the document itself is no file to fetch.
  if (found.url.front() == '#')
    return;
  if (found.url.size() > HTML_VALUE_MAX) {
    note_long_link(*scan.ctx, found.url);
    return;
  }
  const std::string text(found.url);
  urlpos* link = scan.fixed ? add_link_at(*scan.ctx, text.c_str(), scan.offset, scan.fixed_size)
                            : add_link_at(*scan.ctx, text.c_str(), scan.offset + found.raw_begin,
                                          found.raw_size);
  if (!link)
    return;
  link->is_inline = true;
  link->expect_css = found.is_import;
  link->context = scan.context;
  link->fixed = scan.fixed;
  // A sheet or a style element of a million URLs is handed over link by
  // link rather than held; a style attribute's links wait for the rest of
  // their tag's, to be handed over in the order of their places.
  if (scan.ctx->visit && scan.context == LINK_IN_CSS) {
    for (urlpos& l : scan.ctx->links)
      scan.ctx->visit(l, scan.ctx->visit_arg);
    scan.ctx->links.clear();
  }
}

void scan_css_text(link_context& ctx, std::string_view css, std::size_t offset, int context,
                   bool fixed, std::size_t fixed_size = 0)
{
  css_scan scan{&ctx, offset, context, fixed, fixed_size};
  scan_css_links(css, add_css_link, &scan, ctx.css_buffer);
}

// A style attribute is style-sheet text; only where it holds no character
// reference do the places of its URLs in the page follow from the scan.
void scan_style_attr(link_context& ctx, const tag_attr& attr)
{
  std::size_t begin = 0;
  const std::string_view raw = attr_inside(ctx, attr, begin);
  if (raw.find_first_of("&\r\n\t") == std::string_view::npos) {
    scan_css_text(ctx, raw, begin, LINK_IN_ATTR_PART, false);
    return;
  }
  scan_css_text(ctx, attr.value, attr.raw_begin, LINK_IN_ATTR_PART, true, attr.raw_size);
}

void handle_style_tag(int, const tag_info& tag, link_context& ctx)
{
  if (!tag.is_end_tag) {
    ctx.style_open = tag.end;
    return;
  }
  if (ctx.style_open == std::string_view::npos || ctx.style_open > tag.start)
    return;
  const std::size_t begin = ctx.style_open;
  ctx.style_open = std::string_view::npos;
  scan_css_text(ctx, ctx.text.substr(begin, tag.start - begin), begin, LINK_IN_CSS, false);
}

void find_tag_links(int tag_number, const tag_info& tag, link_context& ctx)
{
  int first = -1;
  constexpr int rows = static_cast<int>(sizeof link_attrs / sizeof link_attrs[0]);
  for (int i = 0; i < rows; ++i) {
    if (link_attrs[i].tag_number == tag_number) {
      first = i;
      break;
    }
  }
  if (first == -1)
    return;  // a tag with no link attributes, such as one named only for its end
  for (int a = 0; a < tag.attr_count; ++a) {
    for (int i = first; i < rows && link_attrs[i].tag_number == tag_number; ++i) {
      if (!ascii_iequals(tag.attrs[a].name, link_attrs[i].name))
        continue;
      if (link_attrs[i].flags & LA_SRCSET) {
        add_srcset_links(ctx, tag.attrs[a], link_attrs[i].flags);
        continue;
      }
      urlpos* link = add_link(ctx, tag.attrs[a].value, tag.attrs[a]);
      if (!link)
        continue;
      if (link_attrs[i].flags & LA_INLINE)
        link->is_inline = true;
      if (link_attrs[i].flags & LA_HTML)
        link->expect_html = true;
    }
  }
}

void handle_base_tag(int, const tag_info& tag, link_context& ctx)
{
  int index = 0;
  const char* href = find_attr(tag, "href", &index);
  if (!href)
    return;
  urlpos* link = add_link(ctx, href, tag.attrs[index]);
  if (!link)
    return;
  link->skip_download = true;
  link->is_base = true;
  if (ctx.parent_base)
    ctx.base = url_resolve_link(ctx.parent_base, href);
  else
    ctx.base = std::string(href);
}

void handle_form_tag(int, const tag_info& tag, link_context& ctx)
{
  int index = 0;
  const char* action = find_attr(tag, "action", &index);
  if (!action)
    return;
  if (urlpos* link = add_link(ctx, action, tag.attrs[index]))
    link->skip_download = true;
}

void handle_link_tag(int, const tag_info& tag, link_context& ctx)
{
  int index = 0;
  const char* href = find_attr(tag, "href", &index);
  if (!href)
    return;
  urlpos* link = add_link(ctx, href, tag.attrs[index]);
  if (!link)
    return;
  const char* rel = find_attr(tag, "rel");
  bool requisite = false;
  bool sheet = false;
  // «rel» is a list of words; any word that makes the target part of the
  // page makes it a requisite.
  for (std::string_view words = rel ? rel : ""; !words.empty();) {
    std::size_t b = 0;
    while (b < words.size() && c_isspace(words[b]))
      ++b;
    std::size_t e = b;
    while (e < words.size() && !c_isspace(words[e]))
      ++e;
    const std::string_view word = words.substr(b, e - b);
    words.remove_prefix(e);
    if (ascii_iequals(word, "stylesheet"))
      sheet = true;
    for (const char* kind : {"stylesheet", "icon", "preload", "modulepreload", "manifest",
                             "apple-touch-icon", "apple-touch-icon-precomposed", "mask-icon"})
      if (ascii_iequals(word, kind))
        requisite = true;
  }
  if (requisite) {
    link->is_inline = true;
    link->expect_css = sheet;
  } else {
    link->expect_html = true;
  }
}

// «5; URL=next.html»: the delay and where the link text starts, or false.
bool parse_refresh(const char* content, int& delay, const char*& target)
{
  const char* p = content;
  while (c_isdigit(*p))
    ++p;
  // A delay beyond any sensible wait is kept as the largest one.
  int n = 0;
  if (std::from_chars(content, p, n).ec == std::errc::result_out_of_range)
    n = std::numeric_limits<int>::max();
  if (*p != ';')
    return false;
  ++p;
  while (c_isspace(*p))
    ++p;
  if (!(c_toupper(p[0]) == 'U' && c_toupper(p[1]) == 'R' && c_toupper(p[2]) == 'L' && p[3] == '='))
    return false;
  p += 4;
  while (c_isspace(*p))
    ++p;
  delay = n;
  target = p;
  return true;
}

bool robots_says_nofollow(std::string_view content)
{
  if (ascii_iequals(content, "none"))
    return true;
  while (true) {
    const std::size_t comma = content.find(',');
    if (ascii_iequals(content.substr(0, comma), "nofollow"))
      return true;
    if (comma == std::string_view::npos)
      return false;
    content.remove_prefix(comma + 1);
  }
}

// Whether a meta tag is a robots tag whose content forbids following links;
// a refresh tag never counts, whatever else it names.
bool meta_says_nofollow(const tag_info& tag)
{
  const char* content = find_attr(tag, "content");
  const char* equiv = find_attr(tag, "http-equiv");
  if (!content || (equiv && ascii_iequals(equiv, "refresh")))
    return false;
  const char* name = find_attr(tag, "name");
  return name && ascii_iequals(name, "robots") && robots_says_nofollow(content);
}

void handle_meta_tag(int, const tag_info& tag, link_context& ctx)
{
  int content_index = 0;
  const char* content = find_attr(tag, "content", &content_index);
  const char* equiv = find_attr(tag, "http-equiv");
  if (equiv && ascii_iequals(equiv, "refresh")) {
    if (!content)
      return;
    int delay = 0;
    const char* target = nullptr;
    if (!parse_refresh(content, delay, target))
      return;
    urlpos* link = add_link(ctx, target, tag.attrs[content_index]);
    if (!link)
      return;
    link->refresh_delay = delay;
    link->is_refresh = true;
    link->expect_html = true;
    return;
  }
  if (meta_says_nofollow(tag))
    ctx.nofollow = true;
}

void dispatch_tag(const tag_info& tag, void* arg)
{
  link_context& ctx = *static_cast<link_context*>(arg);
  const int number = name_set_find(*ctx.tags, tag.name);
  const std::size_t first = ctx.links.size();
  if (tag.long_values > 0)
    note_long_link(ctx, ctx.text.substr(tag.long_value_at, 5));
  if (number >= 0)
    link_tags[number].handler(number, tag, ctx);
  if (ctx.scan_styles && !tag.is_end_tag) {
    bool any = false;
    for (int a = 0; a < tag.attr_count; ++a) {
      if (ascii_iequals(tag.attrs[a].name, "style")) {
        scan_style_attr(ctx, tag.attrs[a]);
        any = true;
      }
    }
    // Conversion rewrites a file front to back, so a tag's links stay in
    // the order of their places even when a style attribute came first.
    if (any)
      std::stable_sort(ctx.links.begin() + static_cast<std::ptrdiff_t>(first), ctx.links.end(),
                       [](const urlpos& a, const urlpos& b) { return a.pos < b.pos; });
  }
  if (ctx.visit && !ctx.links.empty()) {
    for (urlpos& link : ctx.links)
      ctx.visit(link, ctx.visit_arg);
    ctx.links.clear();
  }
}

// Only the meta robots verdict, for callers that want no links.
void note_meta_robots(const tag_info& tag, void* arg)
{
  if (meta_says_nofollow(tag))
    *static_cast<bool*>(arg) = true;
}

// Style attributes may stand on any tag, so reading them means hearing of
// every tag.
const html_name_set* tags_to_scan(const html_name_set& tags)
{
  return name_set_find(tags, "style") >= 0 ? nullptr : &tags;
}

// The links of one style sheet into CTX.
void scan_sheet(link_context& ctx)
{
  scan_css_text(ctx, ctx.text, 0, LINK_IN_CSS, false);
  if (ctx.visit) {
    for (urlpos& link : ctx.links)
      ctx.visit(link, ctx.visit_arg);
    ctx.links.clear();
  }
}

struct meta_charset_scan {
  std::string found;
};

void note_meta_charset(const tag_info& tag, void* arg)
{
  std::string& found = static_cast<meta_charset_scan*>(arg)->found;
  if (!found.empty() || tag.is_end_tag)
    return;
  if (const char* charset = find_attr(tag, "charset")) {
    found = trim_space(charset);
    return;
  }
  const char* equiv = find_attr(tag, "http-equiv");
  const char* content = find_attr(tag, "content");
  if (equiv && content && ascii_iequals(equiv, "content-type"))
    found = content_type_charset(content);
}

// The encoding links of the page FILE are read in: the server's word
// (DECLARED), else the page's own meta tag within its first kilobyte (where
// browsers look for it), else none, which means UTF-8.
void settle_charset(link_context& ctx, const char* file, std::string_view text,
                    const std::string& declared)
{
  ctx.charset_text = declared;
  if (ctx.charset_text.empty()) {
    meta_charset_scan scan;
    scan_html_tags(text.substr(0, 1024), note_meta_charset, &scan, HTP_TRIM_VALUES, &names().meta,
                   &names().charset_attrs);
    ctx.charset_text = scan.found.size() <= 40 ? std::move(scan.found) : std::string();
  }
  if (!ctx.charset_text.empty())
    debug_printf("Links of %s are read as %s.\n", file, ctx.charset_text.c_str());
  ctx.charset = ctx.charset_text.c_str();
}

int scan_flags(const options& set)
{
  int flags = HTP_TRIM_VALUES;
  if (set.strictcomments)
    flags |= HTP_STRICT_COMMENTS;
  return flags;
}

// Reads FILE for a scan of its links; null, with the reason logged, when it
// cannot be read.
std::unique_ptr<file_contents> load_for_scan(const char* file, bool announce)
{
  std::unique_ptr<file_contents> fc = load_file(file);
  if (!fc) {
    log_printf(LOGL_NORMAL, "%s: %s\n", file, std::strerror(errno));
    return nullptr;
  }
  if (announce)
    debug_printf("Loaded %s (size %s).\n", file,
                 decimal_text(static_cast<std::int64_t>(fc->data.size())).c_str());
  return fc;
}

// Links of FILE resolve against URL, the file's own address, else the
// --base setting.
void begin_context(const options& set, link_context& ctx, const file_contents& fc, const char* file,
                   const char* url)
{
  ctx.text = fc.data;
  ctx.parent_base = url ? url : (set.base ? set.base->c_str() : nullptr);
  ctx.file = file;
}

}  // namespace

std::optional<link_list> links_from_html_file(const options& set, const char* file, const char* url,
                                              bool* no_follow, const std::string& charset)
{
  std::unique_ptr<file_contents> fc = load_for_scan(file, true);
  if (!fc)
    return std::nullopt;
  link_context ctx;
  begin_context(set, ctx, *fc, file, url);
  html_name_set narrowed;
  ctx.tags = &wanted_link_tags(set, narrowed);
  settle_charset(ctx, file, fc->data, charset);
  ctx.scan_styles = tags_to_scan(*ctx.tags) == nullptr;
  scan_html_tags(fc->data, dispatch_tag, &ctx, scan_flags(set), tags_to_scan(*ctx.tags),
                 &names().attrs);
  debug_printf("no-follow in %s: %d\n", file, ctx.nofollow ? 1 : 0);
  if (no_follow)
    *no_follow = ctx.nofollow;
  return std::move(ctx.links);
}

bool visit_html_links(const options& set, const char* file, const char* url,
                      const std::string& charset, bool stop_if_nofollow, link_visitor visit,
                      void* arg)
{
  std::unique_ptr<file_contents> fc = load_for_scan(file, true);
  if (!fc)
    return false;
  html_name_set narrowed;
  const html_name_set& tags = wanted_link_tags(set, narrowed);
  // The verdict may come after the links, so it is read first, by a scan
  // that looks at nothing but "meta" tags.
  if (stop_if_nofollow && name_set_find(tags, "meta") >= 0) {
    bool nofollow = false;
    scan_html_tags(fc->data, note_meta_robots, &nofollow, scan_flags(set), &names().meta,
                   &names().attrs);
    debug_printf("no-follow in %s: %d\n", file, nofollow ? 1 : 0);
    if (nofollow)
      return true;
  }
  link_context ctx;
  begin_context(set, ctx, *fc, file, url);
  ctx.visit = visit;
  ctx.visit_arg = arg;
  ctx.tags = &tags;
  settle_charset(ctx, file, fc->data, charset);
  ctx.scan_styles = tags_to_scan(tags) == nullptr;
  scan_html_tags(fc->data, dispatch_tag, &ctx, scan_flags(set), tags_to_scan(tags), &names().attrs);
  return true;
}

std::optional<link_list> links_from_css_file(const options& set, const char* file, const char* url)
{
  std::unique_ptr<file_contents> fc = load_for_scan(file, false);
  if (!fc)
    return std::nullopt;
  link_context ctx;
  begin_context(set, ctx, *fc, file, url);
  scan_sheet(ctx);
  return std::move(ctx.links);
}

bool visit_css_links(const options& set, const char* file, const char* url, link_visitor visit,
                     void* arg)
{
  std::unique_ptr<file_contents> fc = load_for_scan(file, true);
  if (!fc)
    return false;
  link_context ctx;
  begin_context(set, ctx, *fc, file, url);
  ctx.visit = visit;
  ctx.visit_arg = arg;
  scan_sheet(ctx);
  return true;
}

std::optional<link_list> links_from_text_file(const options& set, const char* file)
{
  std::unique_ptr<file_contents> fc = load_for_scan(file, true);
  if (!fc)
    return std::nullopt;
  link_list links;
  std::string_view text = fc->data;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trim_space(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty())
      continue;
    std::string url_text(line);
    if (set.base)
      url_text = url_resolve_link(*set.base, url_text);
    int error = 0;
    url_ptr url = url_from_text(url_text, &error);
    if (!url) {
      log_printf(LOGL_NORMAL, _("%s: Invalid URL %s: %s\n"), file, shown_url(url_text).c_str(),
                 url_error_text(error));
      continue;
    }
    urlpos link;
    link.url = std::move(url);
    links.push_back(std::move(link));
  }
  return links;
}

}  // namespace drav

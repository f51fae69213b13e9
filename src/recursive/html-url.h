// Link extraction: the links of a downloaded HTML page with their places in
// the file and how each is to be treated, and the URLs of a plain-text list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace drav {

// How link conversion rewrites one link.
enum link_conversion : int {
  CONV_NONE = 0,
  CONV_RELATIVE = 1,
  CONV_COMPLETE = 2,
  CONV_CLEAR_BASE = 3,
};

// Where a link's source text stands, which decides how a rewritten link is
// written back.
enum link_text_context : int {
  LINK_IN_ATTR = 0,       // a whole HTML attribute value, quotes included
  LINK_IN_ATTR_PART = 1,  // a URL inside an HTML attribute value (srcset, style)
  LINK_IN_CSS = 2,        // a URL in style-sheet text (a sheet, a "style" element)
};

// One link found in a file.
struct urlpos {
  url_ptr url;                            // the resolved, parsed link
  std::optional<std::string> local_name;  // set by link conversion
  bool skip_download = false;  // only converted, never retrieved (base href, form action)
  bool is_relative = false;    // no scheme and no leading "/"
  bool is_complete = false;    // the link text had a scheme
  bool is_base = false;        // the href of a "base" tag
  bool is_inline = false;      // a page requisite
  bool expect_html = false;    // the target is expected to be HTML
  bool is_refresh = false;     // from a meta refresh
  int refresh_delay = 0;       // seconds of a meta refresh
  bool expect_css = false;     // the target is expected to be a style sheet
  bool fixed = false;          // found where its text cannot be rewritten in place
  int context = LINK_IN_ATTR;  // what surrounds the link's text
  int conversion = CONV_NONE;
  int pos = 0;   // byte offset of the link's source text (an attribute value's quotes included)
  int size = 0;  // length of that source text
};

// The links of a file in document order; links_release is the vector going
// away.
using link_list = std::vector<urlpos>;

// The links of the HTML file FILE resolved against URL (or the `base`
// setting when URL is null); none when the file cannot be read. NO_FOLLOW,
// when given, receives the meta robots no-follow verdict. SET gives the
// tags to follow or ignore and the comment rules. CHARSET is the
// encoding the server declared for the page (empty: none), which decides
// before anything the page says.
std::optional<link_list> links_from_html_file(const options& set, const char* file, const char* url,
                                              bool* no_follow, const std::string& charset);

// The links of the style sheet FILE resolved against URL, in document order;
// none when the file cannot be read. Every link is a page requisite.
std::optional<link_list> links_from_css_file(const options& set, const char* file, const char* url);

// The URLs of a plain-text file, one per line (merged with `base` when set);
// none when the file cannot be read. Lines that do not parse are reported and
// skipped.
std::optional<link_list> links_from_text_file(const options& set, const char* file);

// Receives one link; it may take the link's contents.
using link_visitor = void (*)(urlpos& link, void* arg);

// The links of FILE as links_from_html_file finds them, handed to VISIT one
// by one in document order instead of being kept. With STOP_IF_NOFOLLOW, a
// page whose meta robots say "nofollow" yields none. False (after the
// message) when the file cannot be read.
bool visit_html_links(const options& set, const char* file, const char* url,
                      const std::string& charset, bool stop_if_nofollow, link_visitor visit,
                      void* arg);

// As visit_html_links, for a style sheet.
bool visit_css_links(const options& set, const char* file, const char* url, link_visitor visit,
                     void* arg);

}  // namespace drav

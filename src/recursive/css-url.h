// Style-sheet link scanner: the URLs a CSS text refers to, that is the
// targets of "@import" (string and url() forms) and every url() value, each
// with the exact place of its source text so that it can be rewritten in
// place. Comments and strings are skipped; escapes in URLs are decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drav {

// One URL found in a style sheet, valid only during the callback.
struct css_link {
  std::string_view url;       // escapes decoded; never empty
  std::size_t raw_begin = 0;  // offset of the URL's source text (inside its quotes, if any)
  std::size_t raw_size = 0;   // length of that source text
  bool quoted = false;        // the source text was a string
  bool is_import = false;     // the target of an "@import"
};

using css_link_callback = void (*)(const css_link& link, void* arg);

// Scans TEXT once and calls CALLBACK for each URL in document order. BUFFER
// holds the decoded URL; passing the same one for every sheet of a run saves
// an allocation per sheet. Hostile input costs time linear in its size.
void scan_css_links(std::string_view text, css_link_callback callback, void* arg,
                    std::string& buffer);

}  // namespace drav

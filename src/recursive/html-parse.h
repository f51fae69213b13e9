// HTML tokenizer: reports the start and end tags a caller asks for, with
// their attributes decoded and the exact place of each value in the text.
// It is not a validating parser; a "<" that does not open a readable tag is
// ordinary text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drav {

// Scanning flags.
inline constexpr int HTP_STRICT_COMMENTS = 1;  // comments are SGML declarations
inline constexpr int HTP_TRIM_VALUES = 2;      // quoted values lose outer blanks and line ends

// The longest attribute value kept: far beyond any link a server accepts.
// A wanted attribute with a longer value is left out of its tag (and
// counted there), so that no copy of it is ever made; tags and attributes
// with longer names are never reported.
inline constexpr std::size_t HTML_VALUE_MAX = 64 * 1024;

// One kept attribute. Pointers are valid only during the callback.
struct tag_attr {
  const char* name = nullptr;   // lower-cased
  const char* value = nullptr;  // entities decoded
  std::size_t raw_begin = 0;    // offset of the value's source text (its opening quote if quoted)
  std::size_t raw_size = 0;     // length of that source text, quotes included
  std::size_t name_index = 0;   // offsets in the pool while it may still move
  std::size_t value_index = 0;
};

// One reported tag, valid only during the callback.
struct tag_info {
  const char* name = nullptr;  // lower-cased
  bool is_end_tag = false;
  int attr_count = 0;
  tag_attr* attrs = nullptr;  // kept attributes in document order
  std::size_t start = 0;      // offset of the "<"
  std::size_t end = 0;        // offset just after the ">"
  // Wanted attributes left out for a value longer than HTML_VALUE_MAX, and
  // the offset of the first one's value text (after its quote).
  int long_values = 0;
  std::size_t long_value_at = 0;
};

// A case-insensitive set of names, each with a small value (a table row).
// Kept sorted by lower-cased name so a look-up allocates nothing.
struct html_name_set {
  std::vector<std::pair<std::string, int>> entries;
};

// Adds NAME (or replaces its value).
void name_set_put(html_name_set& set, std::string_view name, int value);
// Removes NAME if present.
void name_set_remove(html_name_set& set, std::string_view name);
// The value stored for NAME, or -1 when it is not in the set.
int name_set_find(const html_name_set& set, std::string_view name);

using tag_callback = void (*)(const tag_info& tag, void* arg);

// Scans TEXT once and calls CALLBACK for each start or end tag whose name is
// in TAGS, listing only the attributes whose names are in ATTRS. A null set
// means every name. Hostile input costs time linear in its size.
void scan_html_tags(std::string_view text, tag_callback callback, void* arg, int flags,
                    const html_name_set* tags, const html_name_set* attrs);

// At CURSOR (pointing at "&"), decodes one character entity and moves CURSOR
// past it. Returns the byte, or -1 (CURSOR unchanged) when there is none.
int decode_html_entity(const char*& cursor, const char* end);

}  // namespace drav

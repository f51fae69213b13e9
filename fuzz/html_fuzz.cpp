// An HTML page of any content: the tokenizer over every tag and attribute in
// both comment modes, then link extraction as the crawl does it. Properties:
// every reported place lies inside the page and in order, every link
// carries a parsed URL whose place in the file is inside the page, and no
// value or link past the bound is kept (stretched inputs, fuzz_support.h).
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "driver/init.h"
#include "fuzz_support.h"
#include "recursive/html-parse.h"
#include "recursive/html-url.h"

namespace {

struct scan_state {
  std::string_view input;
  std::size_t last_start = 0;
  bool any = false;
};

void on_tag(const drav::tag_info& tag, void* arg)
{
  scan_state& st = *static_cast<scan_state*>(arg);
  std::size_t size = st.input.size();
  if (!tag.name || tag.start >= tag.end || tag.end > size || st.input[tag.start] != '<')
    fuzz::fail("a tag outside the page", st.input);
  if (std::strlen(tag.name) > drav::HTML_VALUE_MAX)
    fuzz::fail("a tag name past the bound was kept", st.input);
  if (st.any && tag.start < st.last_start)
    fuzz::fail("tags out of document order", st.input);
  st.last_start = tag.start;
  st.any = true;
  for (int i = 0; i < tag.attr_count; ++i) {
    const drav::tag_attr& a = tag.attrs[i];
    if (!a.name || !a.value)
      fuzz::fail("an attribute without name or value", st.input);
    if (std::strlen(a.value) > drav::HTML_VALUE_MAX || std::strlen(a.name) > drav::HTML_VALUE_MAX)
      fuzz::fail("an attribute value past the bound was kept", st.input);
    if (a.raw_begin < tag.start || a.raw_begin + a.raw_size > tag.end)
      fuzz::fail("an attribute value outside its tag", st.input);
  }
}

// The scan and the links of one page. A link's URL grows from its text by
// the base and escapes at most, so a bounded text gives a bounded URL.
void check_page(std::string_view input, bool strict)
{
  const std::size_t size = input.size();
  for (int flags : {0, drav::HTP_STRICT_COMMENTS | drav::HTP_TRIM_VALUES}) {
    scan_state st{input};
    drav::scan_html_tags(input, on_tag, &st, flags, nullptr, nullptr);
  }

  fuzz::memory_file file(input);
  drav::options set;
  set.strictcomments = strict;
  bool no_follow = false;
  std::optional<drav::link_list> links = drav::links_from_html_file(
      set, file.path(), "http://127.0.0.1:8080/dir/page.html", &no_follow, "");
  if (!links)
    fuzz::fail("a readable page gave no link list", input);
  for (const drav::urlpos& link : *links) {
    if (!link.url)
      fuzz::fail("a link without a parsed URL", input);
    if (link.pos < 0 || link.size < 0 ||
        static_cast<std::size_t>(link.pos) + static_cast<std::size_t>(link.size) > size)
      fuzz::fail("a link place outside the page", input);
    if (link.url->url.size() > 3 * drav::HTML_VALUE_MAX + 1024)
      fuzz::fail("a link from a text past the bound", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool strict = size && (data[0] & 1);
  check_page(input, strict);
  if (std::optional<std::string> big = fuzz::stretched(input, drav::HTML_VALUE_MAX))
    check_page(*big, strict);
  return 0;
}

// A style sheet of any content: the link scanner, then link extraction as
// the crawl does it for a sheet. Properties: every place lies inside the
// sheet, places come in order without overlapping, a URL is never empty,
// and a source text never decodes to a longer URL than four bytes a byte
// (the widest escape).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "recursive/css-url.h"
#include "recursive/html-url.h"

namespace {

struct scan_state {
  std::string_view input;
  std::size_t next_free = 0;
};

void on_link(const drav::css_link& link, void* arg)
{
  scan_state& st = *static_cast<scan_state*>(arg);
  if (link.url.empty())
    fuzz::fail("an empty URL reported", st.input);
  if (link.raw_begin > st.input.size() || link.raw_size > st.input.size() - link.raw_begin)
    fuzz::fail("a URL place outside the sheet", st.input);
  if (link.raw_begin < st.next_free)
    fuzz::fail("URL places out of order or overlapping", st.input);
  if (link.url.size() > 4 * link.raw_size)
    fuzz::fail("a URL longer than its source text allows", st.input);
  st.next_free = link.raw_begin + link.raw_size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  scan_state st{input};
  std::string buffer;
  drav::scan_css_links(input, on_link, &st, buffer);

  fuzz::memory_file file(input);
  std::optional<drav::link_list> links =
      drav::links_from_css_file(drav::options(), file.path(), "http://127.0.0.1:8080/css/site.css");
  if (!links)
    fuzz::fail("a readable sheet gave no link list", input);
  for (const drav::urlpos& link : *links) {
    if (!link.url || !link.is_inline)
      fuzz::fail("a sheet's link that is no parsed requisite", input);
    if (link.pos < 0 || link.size < 0 ||
        static_cast<std::size_t>(link.pos) + static_cast<std::size_t>(link.size) > size)
      fuzz::fail("a link place outside the sheet", input);
  }
  return 0;
}

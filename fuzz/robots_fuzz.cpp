// A robots file of any content, parsed and matched against a few paths and
// against its own rule paths. Properties: the first rule decides its own
// path, and a file without rules allows every path.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "recursive/res.h"

namespace {

constexpr const char* probes[] = {"",      "index.html", "private/x", "cgi-bin/a?b",
                                  "a/b/c", "%7Euser/",   "~user/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<drav::robots_rules> rules = drav::robots_parse(input);
  if (!rules)
    fuzz::fail("the parser gave no rules record", input);
  for (const char* path : probes)
    static_cast<void>(drav::robots_path_allowed(rules.get(), path));
  for (const drav::robots_rule& r : rules->rules)
    static_cast<void>(drav::robots_path_allowed(rules.get(), r.path));
  if (!rules->rules.empty()) {
    const drav::robots_rule& first = rules->rules.front();
    if (drav::robots_path_allowed(rules.get(), first.path) != first.allowed)
      fuzz::fail("the first rule does not decide its own path", input);
  }
  if (rules->rules.empty())
    for (const char* path : probes)
      if (!drav::robots_path_allowed(rules.get(), path))
        fuzz::fail("a file without rules refused a path", input);
  return 0;
}

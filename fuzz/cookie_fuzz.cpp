// Set-Cookie values from a server, taken into a store and sent back. The
// input is several header values, one a line; the last line's first byte
// also picks the request path. Properties: the Cookie header built from the
// store never carries a byte that would end or split a request header line,
// and saving then loading the store keeps the same cookies in the header.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/cookies.h"
#include "driver/init.h"
#include "fuzz_support.h"

namespace {

constexpr const char* paths[] = {"", "dir/file", "a/b/c/index.html", "x"};

void check_header(const std::optional<std::string>& header, std::string_view input)
{
  if (header && header->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    fuzz::fail("a Cookie header with a line-ending or NUL byte", input);
}

// The cookies of a header value, in sorted order: cookies that match equally
// well may come in either order.
std::vector<std::string> pieces(const std::optional<std::string>& header)
{
  std::vector<std::string> out;
  if (!header)
    return out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = header->find("; ", pos);
    out.push_back(header->substr(pos, sep == std::string::npos ? sep : sep - pos));
    if (sep == std::string::npos)
      break;
    pos = sep + 2;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  drav::opt.keepsessioncookies = true;
  drav::cookie_store_ptr store = drav::cookie_store_create();
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    drav::cookie_take(*store, "www.example.com", 80, "dir/file", line);
    drav::cookie_take(*store, "127.0.0.1", 8080, "", line);
    if (nl == std::string_view::npos)
      break;
    pos = nl + 1;
  }
  const char* path = paths[size ? data[size - 1] % 4 : 0];
  std::optional<std::string> before =
      drav::cookie_header_value(*store, "www.example.com", 80, path, false);
  check_header(before, input);
  check_header(drav::cookie_header_value(*store, "sub.www.example.com", 80, path, true), input);
  check_header(drav::cookie_header_value(*store, "127.0.0.1", 8080, path, false), input);

  // A jar written and read back answers the same request the same way.
  // In memory where the machine has it: a jar is written per input.
  static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string jar = dir + "/cookie-fuzz-XXXXXX";
  char* name = jar.data();
  int fd = mkstemp(name);
  if (fd < 0)
    return 0;
  close(fd);
  drav::cookie_store_save(*store, name);
  drav::cookie_store_ptr again = drav::cookie_store_create();
  drav::cookie_store_load(*again, name);
  std::remove(name);
  std::optional<std::string> after =
      drav::cookie_header_value(*again, "www.example.com", 80, path, false);
  if (pieces(before) != pieces(after)) {
    std::fprintf(stderr, "before: %s\nafter:  %s\n", before ? before->c_str() : "(none)",
                 after ? after->c_str() : "(none)");
    fuzz::fail("cookies saved and loaded again answer differently", input);
  }
  return 0;
}

// Set-Cookie values from a server, taken into a store and sent back. The
// input is several header values, one a line; the input's last byte also
// picks the request path. Properties: a parsed cookie has a name and no
// control byte, a cookie date lies between 1601 and 9999, the Cookie header
// built from the store never carries a byte that would end or split a
// request header line, and saving then loading the store keeps the same
// cookies in the header. The input is also loaded as a cookie file.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cookies/cookie-parse.h"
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

void check_parse(std::string_view line, std::string_view input)
{
  drav::set_cookie c;
  if (drav::parse_set_cookie(line, c) == drav::set_cookie_status::ok) {
    if (c.name.empty())
      fuzz::fail("a cookie without a name", input);
    for (unsigned char b : c.name + c.value)
      if ((b < 0x20 && b != '\t') || b == 0x7f)
        fuzz::fail("a control byte in a cookie", input);
    if (c.name.size() + c.value.size() > drav::cookie_max_name_value)
      fuzz::fail("a cookie beyond the size limit", input);
  }
  // Years 1601 to 9999.
  if (std::optional<std::time_t> when = drav::parse_cookie_date(line))
    if (*when < -11644473600 || *when > 253402300799)
      fuzz::fail("a cookie date outside its calendar", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  drav::cookie_store_ptr store = drav::cookie_store_create(drav::suffix_list::builtin);
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t nl = input.find('\n', pos);
    std::string_view line = input.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    check_parse(line, input);
    drav::cookie_take(*store, "www.example.com", "dir/file", false, line);
    drav::cookie_take(*store, "www.example.com", "dir/file", true, line);
    drav::cookie_take(*store, "127.0.0.1", "", false, line);
    drav::cookie_take(*store, "[::1]", "", true, line);
    if (nl == std::string_view::npos)
      break;
    pos = nl + 1;
  }
  const char* path = paths[size ? data[size - 1] % 4 : 0];
  std::optional<std::string> before =
      drav::cookie_header_value(*store, "www.example.com", path, true);
  check_header(before, input);
  check_header(drav::cookie_header_value(*store, "sub.www.example.com", path, true), input);
  check_header(drav::cookie_header_value(*store, "127.0.0.1", path, false), input);
  check_header(drav::cookie_header_value(*store, "::1", path, true), input);

  // A jar written and read back answers the same request the same way.
  // In memory where the machine has it: a jar is written per input.
  static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string jar = dir + "/cookie-fuzz-XXXXXX";
  char* name = jar.data();
  int fd = mkstemp(name);
  if (fd < 0)
    return 0;
  // The input itself as a cookie file: whatever it holds, the header built
  // from it stays one line.
  bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    drav::cookie_store_ptr from_file = drav::cookie_store_create(drav::suffix_list::builtin);
    drav::cookie_store_load(*from_file, name);
    check_header(drav::cookie_header_value(*from_file, "www.example.com", path, true), input);
    check_header(drav::cookie_header_value(*from_file, "::1", path, false), input);
  }
  drav::cookie_store_save(*store, name, true);
  drav::cookie_store_ptr again = drav::cookie_store_create(drav::suffix_list::builtin);
  drav::cookie_store_load(*again, name);
  std::remove(name);
  std::optional<std::string> after =
      drav::cookie_header_value(*again, "www.example.com", path, true);
  if (pieces(before) != pieces(after)) {
    std::fprintf(stderr, "before: %s\nafter:  %s\n", before ? before->c_str() : "(none)",
                 after ? after->c_str() : "(none)");
    fuzz::fail("cookies saved and loaded again answer differently", input);
  }
  return 0;
}

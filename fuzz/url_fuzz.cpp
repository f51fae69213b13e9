// Parses arbitrary bytes as a URL and checks the properties the rest of the
// program relies on: rendering a parsed URL and parsing the text again gives
// the same record, merging never fails, a local name never climbs out of
// the download directory, and a URL in a line is masked as it is alone.
//
// Input: the URL text, optionally followed by "\n" and a link to merge with
// it. The last byte also chooses the file-name settings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/init.h"
#include "support/ascii.h"
#include "url/url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input)
{
  std::fprintf(stderr, "property failed: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

void check_round_trip(const drav::parsed_url& u, std::string_view input)
{
  std::string text = drav::url_render(u, drav::URL_SHOW_ALL);
  int err = 0;
  drav::url_ptr again = drav::url_from_text(text, &err);
  if (!again)
    fail("rendered text does not parse", input);
  if (again->scheme != u.scheme || again->port != u.port || again->path != u.path ||
      again->dir != u.dir || again->file != u.file || again->params != u.params ||
      again->query != u.query || again->user != u.user || again->passwd != u.passwd)
    fail("reparsed record differs", input);
  // Letters decoded from escapes in the host are folded on the second pass.
  if (!drav::ascii_iequals(again->host, u.host))
    fail("reparsed host differs", input);
  if (again->fragment)
    fail("rendered text kept a fragment", input);
  bool host_has_upper = false;
  for (char c : u.host)
    host_has_upper |= drav::c_isupper(c);
  if (!host_has_upper && drav::url_render(*again, drav::URL_SHOW_ALL) != text)
    fail("rendering is not stable", input);
}

void check_local_name(const drav::parsed_url& u, unsigned char settings, std::string_view input)
{
  drav::options set;
  set.dirprefix = std::string("P");
  set.dirstruct = settings & 1;
  set.addhostdir = settings & 2;
  set.protocoldirectories = settings & 4;
  set.restrict_os = (settings & 8) ? drav::FILES_OS_WINDOWS : drav::FILES_OS_UNIX;
  set.restrict_controls = !(settings & 16);
  set.restrict_case = (settings >> 5) % 3;
  set.cutdirs = (settings & 0x80) ? 1 : 0;
  // Keeps the name from depending on the files of the current directory.
  set.noclobber = true;

  std::string name = drav::url_local_name(set, u);
  if (name.compare(0, 2, "P/") != 0)
    fail("local name outside the prefix", input);
  if (name.find('\0') != std::string::npos)
    fail("NUL in a local name", input);
  std::size_t pos = 2;
  for (;;) {
    std::size_t end = name.find('/', pos);
    std::string_view seg(name.data() + pos, (end == std::string::npos ? name.size() : end) - pos);
    if (seg == ".." || seg.empty())
      fail("bad component in a local name", input);
    if (end == std::string::npos)
      break;
    pos = end + 1;
  }
  if (set.restrict_controls)
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f))
        fail("control byte in a local name", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view text = input, link;
  std::size_t nl = input.find('\n');
  if (nl != std::string_view::npos) {
    text = input.substr(0, nl);
    link = input.substr(nl + 1);
  }

  // A merged link is parsed like any other URL, so it must keep the same
  // round trip.
  std::string merged = drav::url_resolve_link(text, link);
  if (drav::url_ptr m = drav::url_from_text(merged))
    check_round_trip(*m, input);
  static_cast<void>(drav::url_expand_shorthand(text));
  static_cast<void>(drav::url_text_equal(text, link));

  int err = -1;
  drav::url_ptr u = drav::url_from_text(text, &err);
  if (!u) {
    if (err <= drav::UPE_OK || err > drav::UPE_IDNA)
      fail("failure without a code", input);
    static_cast<void>(drav::url_error_text(err));
    return 0;
  }
  if (u->host.empty())
    fail("empty host", input);
  if (u->url.find('#') != std::string::npos)
    fail("canonical text kept a fragment", input);
  static_cast<void>(drav::url_render(*u, drav::URL_MASK_PASSWORD));
  // In a server's line the URL is masked as it would be alone.
  std::string shown = drav::url_render(*u, drav::URL_SHOW_ALL);
  if (shown.find_first_of(" \t\r\n<>\"'") == std::string::npos &&
      drav::mask_url_passwords_in("Location: " + shown + "\r\n") !=
          "Location: " + drav::mask_url_password(shown) + "\r\n")
    fail("a URL in a line masked otherwise than alone", input);
  static_cast<void>(drav::mask_url_passwords_in(input));
  static_cast<void>(drav::url_request_path(*u));
  check_round_trip(*u, input);
  check_local_name(*u, size ? data[size - 1] : 0, input);
  return 0;
}

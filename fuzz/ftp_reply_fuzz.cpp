// What an FTP server says on the control connection, read reply by reply as
// the client does, up to the end of the input. Properties: a reply handed
// back is a final line (three digits and a space) that arrived
// in the input, and reading stops (no endless loop) at the end of the input.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ftp/ftp-basic.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::socket_feed feed(input);
  for (std::size_t n = 0; n <= size; ++n) {
    std::string reply;
    if (drav::ftp_read_reply(feed.fd(), reply) != drav::RR_FTP_OK)
      return 0;
    if (reply.size() < 4 || !std::isdigit(static_cast<unsigned char>(reply[0])) ||
        !std::isdigit(static_cast<unsigned char>(reply[1])) ||
        !std::isdigit(static_cast<unsigned char>(reply[2])) || reply[3] != ' ')
      fuzz::fail("a reply that is not a final line", input);
    if (input.find(reply) == std::string_view::npos)
      fuzz::fail("a reply that the server never sent", input);
    if (std::strlen(drav::ftp_last_reply_line) > 127)
      fuzz::fail("the last reply copy overran", input);
  }
  fuzz::fail("more replies than input bytes", input);
}

// What an FTP server says on the control connection, read reply by reply as
// the client does, up to the end of the input. Properties: a reply handed
// back is a final line (three digits and a space) that arrived
// in the input, and reading stops (no endless loop) at the end of the input.
// Each reply is also read as an EPSV answer (a port in range or none), its
// earlier lines as a FEAT list, its text as an MDTM time, and as a refused
// login (only a 4xx or 5xx reply may say the server is full).
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ftp/ftp-basic.h"
#include "fuzz_support.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::socket_feed feed(input);
  for (std::size_t n = 0; n <= size; ++n) {
    std::string reply, lines;
    if (drav::ftp_read_reply({feed.fd(), drav::options().readtimeout, false}, reply, &lines) !=
        drav::RR_FTP_OK)
      return 0;
    if (lines.size() > 64 * 1024)
      fuzz::fail("the kept reply lines are unbounded", input);
    int port = -1;
    if (drav::ftp_parse_epsv_reply(reply, port) == drav::RR_FTP_OK ? port < 1 || port > 65535
                                                                   : port != 0)
      fuzz::fail("an EPSV port out of range", input);
    static_cast<void>(drav::ftp_parse_feat_lines(lines));
    if (drav::ftp_reply_says_full(reply) && reply[0] != '4' && reply[0] != '5')
      fuzz::fail("a reply that is no refusal taken for a full server", input);
    if (drav::ftp_parse_time_value(std::string_view(reply).substr(4)) < -1)
      fuzz::fail("a time before the epoch's error value", input);
    if (reply.size() < 4 || !std::isdigit(static_cast<unsigned char>(reply[0])) ||
        !std::isdigit(static_cast<unsigned char>(reply[1])) ||
        !std::isdigit(static_cast<unsigned char>(reply[2])) || reply[3] != ' ')
      fuzz::fail("a reply that is not a final line", input);
    if (input.find(reply) == std::string_view::npos)
      fuzz::fail("a reply that the server never sent", input);
  }
  fuzz::fail("more replies than input bytes", input);
}

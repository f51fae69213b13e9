// A chunked body as a server may send it, framed well or badly. Properties:
// the decoded body and the outcome are the same however the bytes are cut
// into pieces, the body never holds more bytes than came in, and input taken
// past the end of the body is never claimed.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/chunked.h"

namespace {

struct outcome {
  drav::chunked_status status = drav::chunked_status::more;
  std::string body;
  std::size_t used = 0;
};

outcome run(std::string_view input, std::size_t step)
{
  drav::chunked_decoder d;
  outcome o;
  std::string piece;
  for (std::size_t at = 0; at < input.size(); at += step) {
    piece.assign(input.substr(at, step));
    std::size_t out = 0;
    std::size_t used = 0;
    o.status = d.decode(piece.data(), piece.size(), out, used);
    if (used > piece.size() || out > used)
      fuzz::fail("decoder claims more than it was given", input);
    o.body.append(piece.data(), out);
    o.used += used;
    if (o.status != drav::chunked_status::more)
      break;
  }
  if (d.finished() != (o.status == drav::chunked_status::done))
    fuzz::fail("finished() disagrees with the status", input);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  std::string_view input(reinterpret_cast<const char*>(data), size);
  outcome whole = run(input, input.size() ? input.size() : 1);
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    outcome cut = run(input, step);
    if (cut.status != whole.status || cut.body != whole.body)
      fuzz::fail("the outcome depends on how the bytes were cut", input);
    if (whole.status == drav::chunked_status::done && cut.used != whole.used)
      fuzz::fail("the end of the body moves with the cuts", input);
  }
  return 0;
}

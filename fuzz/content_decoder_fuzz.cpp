// A compressed body as a server may send it: the first byte picks the coding
// (gzip, deflate, br, zstd), the rest is the body. Properties: the decoder
// always moves forward (no call that neither takes input nor gives output
// while input is left), the output and the outcome do not depend on how the
// input is cut or on the output buffer's size, and the bounds hold.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/content-decoder.h"

namespace {

struct outcome {
  drav::decode_status status = drav::decode_status::ok;
  std::string out;
  bool finished = false;
};

outcome run(drav::content_coding coding, std::string_view body, std::string_view input,
            std::size_t step, std::size_t out_cap, const drav::decode_limits& limits)
{
  drav::content_decoder d;
  outcome o;
  if (!d.start(coding, limits))
    fuzz::fail("no decoder", input);
  std::string buf(out_cap, '\0');
  for (std::size_t at = 0; at < body.size() && o.status == drav::decode_status::ok; at += step) {
    const char* in = body.data() + at;
    std::size_t in_len = body.size() - at < step ? body.size() - at : step;
    std::size_t out_len = 0;
    do {
      std::size_t before = in_len;
      o.status = d.decode(in, in_len, buf.data(), buf.size(), out_len);
      if (out_len > buf.size() || in_len > before)
        fuzz::fail("decoder overran its buffers", input);
      if (o.status == drav::decode_status::ok && in_len == before && out_len == 0 && in_len > 0)
        fuzz::fail("decoder made no progress", input);
      o.out.append(buf.data(), out_len);
    } while (o.status == drav::decode_status::ok && (in_len > 0 || out_len == buf.size()));
  }
  if (d.decoded() > limits.max_size + out_cap)
    fuzz::fail("the absolute bound did not hold", input);
  o.finished = d.finished();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1)
    return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const drav::content_coding codings[] = {
      drav::content_coding::gzip, drav::content_coding::deflate, drav::content_coding::br,
      drav::content_coding::zstd};
  drav::content_coding coding = codings[data[0] % 4];
  std::string_view body = input.substr(1);
  drav::decode_limits limits;
  limits.max_ratio = 50;
  limits.ratio_after = 4096;
  limits.max_size = 1 << 20;
  outcome whole = run(coding, body, input, body.size() ? body.size() : 1, 65536, limits);
  outcome cut = run(coding, body, input, 7, 100, limits);
  // The bounds are checked per call, so where they stop depends on the
  // buffer: compare only outcomes that stayed within them.
  bool bounded = whole.status == drav::decode_status::ratio_exceeded ||
                 whole.status == drav::decode_status::size_exceeded ||
                 cut.status == drav::decode_status::ratio_exceeded ||
                 cut.status == drav::decode_status::size_exceeded;
  if (!bounded && (whole.status != cut.status || whole.finished != cut.finished))
    fuzz::fail("the outcome depends on the pieces", input);
  if (!bounded && whole.status == drav::decode_status::ok && whole.out != cut.out)
    fuzz::fail("the output depends on the pieces", input);
  return 0;
}

// Decoding of a compressed response body (Content-Encoding gzip, deflate, br
// or zstd) as it streams in, into a caller's fixed buffer, with bounds that
// stop a body expanding without measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace drav {

enum class content_coding : int { identity, gzip, deflate, br, zstd, other };

// The coding a Content-Encoding value names: identity for an empty value or
// «identity», other for an unknown coding or for more than one coding.
content_coding content_coding_of(std::string_view value);

// The coding's name as it goes on the wire.
const char* content_coding_name(content_coding coding);

enum class decode_status : int {
  ok,              // go on: more input, or call again while the output came back full
  corrupt,         // the data is not valid for its coding
  ratio_exceeded,  // decoded bytes per received byte beyond the bound
  size_exceeded,   // decoded bytes beyond the absolute bound
  no_memory,
};

struct decode_limits {
  // Text compresses ten or twenty times, very repetitive data a few hundred
  // times; a stream of one repeated byte compresses a thousand times and far
  // more. The ratio only counts once some output exists, so a tiny body made
  // of a short header and a little text is never refused.
  std::uint64_t max_ratio = 500;
  std::uint64_t ratio_after = std::uint64_t{1} << 20;
  std::uint64_t max_size = std::uint64_t{4} << 30;
};

class content_decoder {
public:
  content_decoder();
  ~content_decoder();
  content_decoder(const content_decoder&) = delete;
  content_decoder& operator=(const content_decoder&) = delete;

  // Prepares for a body in CODING (gzip, deflate, br or zstd): the only
  // allocations, made once per body. False when the library has no memory.
  [[nodiscard]] bool start(content_coding coding, const decode_limits& limits = {});

  // Decodes from IN (IN_LEN bytes; both advance past what was taken) into
  // OUT (OUT_CAP bytes); OUT_LEN receives the bytes written. Call it again
  // while input is left or the output came back full. Bytes after the end of
  // the compressed data are taken and dropped.
  [[nodiscard]] decode_status decode(const char*& in, std::size_t& in_len, char* out,
                                     std::size_t out_cap, std::size_t& out_len);

  // Whether the compressed data has come to its end: a body whose framing
  // ends before is cut short.
  bool finished() const;

  std::uint64_t decoded() const { return decoded_; }
  std::uint64_t consumed() const { return consumed_; }

private:
  struct state;
  std::unique_ptr<state> s_;
  decode_limits limits_{};
  std::uint64_t decoded_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace drav

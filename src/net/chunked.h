// The chunked transfer coding of an HTTP/1.1 body, decoded incrementally from
// whatever pieces the socket hands over, in place and without allocating.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drav {

enum class chunked_status : int {
  more,            // the body goes on: feed the next piece
  done,            // the last chunk and the trailer have been read
  bad_size,        // a chunk-size line without a hexadecimal size
  size_too_large,  // a chunk size, or the body's total, beyond the bound
  line_too_long,   // a chunk-size line (extensions included) beyond the bound
  bad_chunk_end,   // chunk data not followed by its line end
  trailer_too_long,
};

// Chunk-size lines and the trailer are framing, not data: a server that
// sends them without end must not make the reader wait or grow forever.
inline constexpr std::size_t CHUNK_LINE_MAX = 4096;
inline constexpr std::size_t CHUNK_TRAILER_MAX = 65536;
// Sizes beyond this are not a body a server could really send, and keep
// every sum of sizes and offsets inside a signed 64-bit count.
inline constexpr std::uint64_t CHUNK_SIZE_MAX = std::uint64_t{1} << 60;

class chunked_decoder {
public:
  // Decodes the N bytes at DATA in place: the body bytes they carry end up
  // at the front of DATA, their count in OUT_LEN. USED receives the input
  // bytes taken, which is N unless the body ended inside the piece (the bytes
  // after it belong to whatever follows the body). After an error the
  // decoder stays in it.
  [[nodiscard]] chunked_status decode(char* data, std::size_t n, std::size_t& out_len,
                                      std::size_t& used);

  bool finished() const { return state_ == st_done; }

  // Body bytes still owed by the chunk being read (0 between chunks): lets a
  // reader ask the socket for no more than the framing allows.
  std::uint64_t chunk_left() const { return state_ == st_data ? left_ : 0; }

  // Body bytes decoded so far.
  std::uint64_t body_bytes() const { return total_; }

private:
  enum state : int {
    st_size,         // hexadecimal digits of a chunk size
    st_ext,          // after the size: extensions up to the line end
    st_size_lf,      // CR seen at the end of a chunk-size line
    st_data,         // chunk data
    st_data_cr,      // the line end after chunk data
    st_data_lf,      // CR seen after chunk data
    st_trailer_bol,  // start of a trailer line (or the final empty line)
    st_trailer,      // inside a trailer field
    st_final_lf,     // CR of the final empty line seen
    st_done,
    st_failed,
  };
  state state_ = st_size;
  chunked_status error_ = chunked_status::more;
  std::uint64_t size_ = 0;    // the size being read
  std::size_t digits_ = 0;    // digits of it so far
  std::size_t line_len_ = 0;  // bytes of the current framing line
  std::size_t trailer_len_ = 0;
  std::uint64_t left_ = 0;  // data bytes left in the chunk
  std::uint64_t total_ = 0;

  chunked_status fail(chunked_status why);
  chunked_status end_size_line();
};

}  // namespace drav

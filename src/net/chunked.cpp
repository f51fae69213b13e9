/*
 * Runs a state machine over each piece of input, removing the framing and sliding the chunk data
 * to the front of the same buffer. All progress lives in members, so a piece may end anywhere,
 * even between a CR and its LF. Sizes, lines and the trailer are checked against their bounds as
 * bytes arrive, and an error is stored and returned again by every later call.
 */
#include "net/chunked.h"

#include <cstring>

namespace drav {

namespace {

int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

chunked_status chunked_decoder::fail(chunked_status why)
{
  state_ = st_failed;
  error_ = why;
  return why;
}

// Acts on the size just read, for both CR LF and bare LF endings. A zero size leads to the
// trailer; any other becomes the count of data bytes to pass through.
chunked_status chunked_decoder::end_size_line()
{
  line_len_ = 0;
  digits_ = 0;
  if (size_ == 0) {
    state_ = st_trailer_bol;
    return chunked_status::more;
  }
  // The sum cannot wrap: the total stays within 2^60, and the digit check keeps the size below
  // 2^60 + 16.
  if (total_ + size_ > CHUNK_SIZE_MAX)
    return fail(chunked_status::size_too_large);
  left_ = size_;
  size_ = 0;
  state_ = st_data;
  return chunked_status::more;
}

chunked_status chunked_decoder::decode(char* data, std::size_t n, std::size_t& out_len,
                                       std::size_t& used)
{
  out_len = 0;
  used = 0;
  if (state_ == st_failed)
    return error_;
  // USED follows every byte taken, so that it is right on every return,
  // an error's included.
  std::size_t& i = used;
  while (i < n) {
    if (state_ == st_done)
      break;
    if (state_ == st_data) {
      // The bulk of a body: one move per piece, nothing per byte.
      std::size_t take = n - i;
      if (left_ < take)
        take = static_cast<std::size_t>(left_);
      // Source and target may overlap, hence memmove. With "3\r\nabc" the data moves from offset 3
      // to 0; a piece that starts inside a chunk is already in place.
      if (out_len != i)
        std::memmove(data + out_len, data + i, take);
      out_len += take;
      i += take;
      left_ -= take;
      total_ += take;
      if (left_ == 0)
        state_ = st_data_cr;
      continue;
    }
    char c = data[i++];
    switch (state_) {
      case st_size: {
        int v = hex_value(c);
        if (v >= 0) {
          if (++line_len_ > CHUNK_LINE_MAX)
            return fail(chunked_status::line_too_long);
          // Tested before multiplying, so that a long run of digits is refused instead of wrapping
          // round to a small size.
          if (size_ > (CHUNK_SIZE_MAX >> 4))
            return fail(chunked_status::size_too_large);
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
          ++digits_;
          break;
        }
        // At least one digit is required; without this, an empty line would count as size 0 and
        // end the body early.
        if (digits_ == 0)
          return fail(chunked_status::bad_size);
        if (c == '\r') {
          state_ = st_size_lf;
        } else if (c == '\n') {
          if (chunked_status s = end_size_line(); s != chunked_status::more)
            return s;
        } else if (c == ';' || c == ' ' || c == '\t') {
          ++line_len_;
          state_ = st_ext;
        } else {
          return fail(chunked_status::bad_size);
        }
        break;
      }
      case st_ext:
        // Extensions carry nothing this reader uses; only their length matters.
        if (c == '\r') {
          state_ = st_size_lf;
        } else if (c == '\n') {
          if (chunked_status s = end_size_line(); s != chunked_status::more)
            return s;
        } else if (++line_len_ > CHUNK_LINE_MAX) {
          return fail(chunked_status::line_too_long);
        }
        break;
      case st_size_lf:
        if (c != '\n')
          return fail(chunked_status::bad_size);
        if (chunked_status s = end_size_line(); s != chunked_status::more)
          return s;
        break;
      case st_data_cr:
        if (c == '\r')
          state_ = st_data_lf;
        else if (c == '\n')
          state_ = st_size;
        else
          return fail(chunked_status::bad_chunk_end);
        break;
      case st_data_lf:
        if (c != '\n')
          return fail(chunked_status::bad_chunk_end);
        state_ = st_size;
        break;
      case st_trailer_bol:
        if (c == '\r') {
          state_ = st_final_lf;
        } else if (c == '\n') {
          state_ = st_done;
        } else {
          if (++trailer_len_ > CHUNK_TRAILER_MAX)
            return fail(chunked_status::trailer_too_long);
          state_ = st_trailer;
        }
        break;
      case st_trailer:
        if (++trailer_len_ > CHUNK_TRAILER_MAX)
          return fail(chunked_status::trailer_too_long);
        if (c == '\n')
          state_ = st_trailer_bol;
        break;
      case st_final_lf:
        // A CR that does not end the trailer starts a (strange) field.
        if (c == '\n') {
          state_ = st_done;
        } else {
          // Counts two bytes: this one and the CR before it, which was left uncounted while it
          // could still be the final line end.
          if ((trailer_len_ += 2) > CHUNK_TRAILER_MAX)
            return fail(chunked_status::trailer_too_long);
          // A second CR may itself begin the final line end, so the state stays and waits for its
          // LF.
          state_ = c == '\r' ? st_final_lf : st_trailer;
        }
        break;
      // Never reached with a byte in hand: data and the end are handled above the switch, and a
      // failure returns at once.
      case st_data:
      case st_done:
      case st_failed:
        break;
    }
  }
  return state_ == st_done ? chunked_status::done : chunked_status::more;
}

}  // namespace drav

#include "net/content-decoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <new>

#include "support/ascii.h"

namespace drav {

namespace {

// The largest window a zstd body may ask for: the 8 MiB every HTTP decoder
// must support. A hostile frame could otherwise make the decoder allocate
// far more than a transfer needs.
constexpr int zstd_window_log_max = 23;

std::string_view trimmed(std::string_view v)
{
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

}  // namespace

content_coding content_coding_of(std::string_view value)
{
  value = trimmed(value);
  if (value.empty() || ascii_iequals(value, "identity"))
    return content_coding::identity;
  if (ascii_iequals(value, "gzip") || ascii_iequals(value, "x-gzip"))
    return content_coding::gzip;
  if (ascii_iequals(value, "deflate"))
    return content_coding::deflate;
  if (ascii_iequals(value, "br"))
    return content_coding::br;
  if (ascii_iequals(value, "zstd"))
    return content_coding::zstd;
  return content_coding::other;
}

const char* content_coding_name(content_coding coding)
{
  switch (coding) {
    case content_coding::gzip:
      return "gzip";
    case content_coding::deflate:
      return "deflate";
    case content_coding::br:
      return "br";
    case content_coding::zstd:
      return "zstd";
    case content_coding::identity:
      return "identity";
    case content_coding::other:
      break;
  }
  return "";
}

struct content_decoder::state {
  content_coding coding = content_coding::identity;
  bool finished = false;
  bool dropping = false;  // what follows the end is not another member
  // zlib: gzip, and deflate once its first byte has told zlib from raw data.
  z_stream z{};
  bool z_ready = false;
  BrotliDecoderState* br = nullptr;
  ZSTD_DCtx* zstd = nullptr;

  ~state()
  {
    if (z_ready)
      inflateEnd(&z);
    if (br)
      BrotliDecoderDestroyInstance(br);
    if (zstd)
      ZSTD_freeDCtx(zstd);
  }

  bool z_init(int window_bits)
  {
    z = z_stream{};
    z_ready = inflateInit2(&z, window_bits) == Z_OK;
    return z_ready;
  }

  decode_status inflate_some(const char*& in, std::size_t& in_len, char* out, std::size_t out_cap,
                             std::size_t& out_len);
};

decode_status content_decoder::state::inflate_some(const char*& in, std::size_t& in_len, char* out,
                                                   std::size_t out_cap, std::size_t& out_len)
{
  if (!z_ready) {
    // "deflate" is the zlib format, but servers have long sent raw deflate
    // data under that name too; a zlib header says which it is.
    auto b0 = static_cast<unsigned char>(in[0]);
    bool zlib_header = (b0 & 0x0f) == 8 && (b0 >> 4) <= 7;
    if (!z_init(zlib_header ? 15 : -15))
      return decode_status::no_memory;
  }
  if (finished) {
    // A gzip body may hold several members one after the other; anything
    // else after the end is dropped, all of it, wherever the pieces that
    // bring it are cut.
    if (coding == content_coding::gzip && !dropping && static_cast<unsigned char>(in[0]) == 0x1f) {
      if (inflateReset(&z) != Z_OK)
        return decode_status::corrupt;
      finished = false;
    } else {
      dropping = true;
      in += in_len;
      in_len = 0;
      return decode_status::ok;
    }
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  z.avail_in = static_cast<uInt>(in_len);
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = static_cast<uInt>(out_cap);
  int rc = inflate(&z, Z_NO_FLUSH);
  std::size_t taken = in_len - z.avail_in;
  in += taken;
  in_len -= taken;
  out_len = out_cap - z.avail_out;
  if (rc == Z_STREAM_END) {
    finished = true;
    return decode_status::ok;
  }
  if (rc == Z_MEM_ERROR)
    return decode_status::no_memory;
  // Z_BUF_ERROR: nothing more can happen before more input arrives.
  if (rc == Z_OK || rc == Z_BUF_ERROR)
    return decode_status::ok;
  return decode_status::corrupt;
}

content_decoder::content_decoder() = default;
content_decoder::~content_decoder() = default;

bool content_decoder::start(content_coding coding, const decode_limits& limits)
{
  s_.reset(new (std::nothrow) state);
  if (!s_)
    return false;
  s_->coding = coding;
  limits_ = limits;
  decoded_ = 0;
  consumed_ = 0;
  switch (coding) {
    case content_coding::gzip:
      // 15 + 16: the gzip wrapper only.
      return s_->z_init(15 + 16);
    case content_coding::deflate:
      return true;  // set up on the first byte
    case content_coding::br:
      s_->br = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
      return s_->br != nullptr;
    case content_coding::zstd:
      s_->zstd = ZSTD_createDCtx();
      return s_->zstd && !ZSTD_isError(ZSTD_DCtx_setParameter(s_->zstd, ZSTD_d_windowLogMax,
                                                              zstd_window_log_max));
    case content_coding::identity:
    case content_coding::other:
      break;
  }
  return false;
}

bool content_decoder::finished() const
{
  return s_ && s_->finished;
}

decode_status content_decoder::decode(const char*& in, std::size_t& in_len, char* out,
                                      std::size_t out_cap, std::size_t& out_len)
{
  out_len = 0;
  if (!s_)
    return decode_status::corrupt;
  if (in_len == 0 && s_->finished)
    return decode_status::ok;
  std::size_t before = in_len;
  decode_status status = decode_status::ok;
  switch (s_->coding) {
    case content_coding::gzip:
    case content_coding::deflate:
      if (in_len == 0 && !s_->z_ready)
        return decode_status::ok;
      status = s_->inflate_some(in, in_len, out, out_cap, out_len);
      break;
    case content_coding::br: {
      if (s_->finished) {
        in += in_len;
        in_len = 0;
        break;
      }
      auto next_in = reinterpret_cast<const std::uint8_t*>(in);
      auto next_out = reinterpret_cast<std::uint8_t*>(out);
      std::size_t avail_out = out_cap;
      BrotliDecoderResult rc =
          BrotliDecoderDecompressStream(s_->br, &in_len, &next_in, &avail_out, &next_out, nullptr);
      in = reinterpret_cast<const char*>(next_in);
      out_len = out_cap - avail_out;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS)
        s_->finished = true;
      else if (rc == BROTLI_DECODER_RESULT_ERROR)
        status = decode_status::corrupt;
      break;
    }
    case content_coding::zstd: {
      ZSTD_inBuffer ib{in, in_len, 0};
      ZSTD_outBuffer ob{out, out_cap, 0};
      std::size_t rc = ZSTD_decompressStream(s_->zstd, &ob, &ib);
      in += ib.pos;
      in_len -= ib.pos;
      out_len = ob.pos;
      if (ZSTD_isError(rc)) {
        status = ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? decode_status::no_memory
                                                                       : decode_status::corrupt;
        // Junk after a whole frame spoils the body however the pieces fell:
        // it is not finished even when the frame before it was.
        s_->finished = false;
      } else {
        // 0: a frame ended and all of it was handed out; another frame may follow.
        s_->finished = rc == 0;
      }
      break;
    }
    case content_coding::identity:
    case content_coding::other:
      return decode_status::corrupt;
  }
  consumed_ += before - in_len;
  decoded_ += out_len;
  if (status != decode_status::ok)
    return status;
  if (decoded_ > limits_.max_size)
    return decode_status::size_exceeded;
  if (decoded_ > limits_.ratio_after && decoded_ / (consumed_ ? consumed_ : 1) >= limits_.max_ratio)
    return decode_status::ratio_exceeded;
  return decode_status::ok;
}

}  // namespace drav

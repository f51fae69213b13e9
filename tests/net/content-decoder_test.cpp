#include "net/content-decoder.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <string>

namespace drav {
namespace {

// WINDOW_BITS as zlib's deflateInit2 takes them: 15 zlib, -15 raw, 31 gzip.
std::string zlib_pack(const std::string& data, int window_bits)
{
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string brotli_pack(const std::string& data)
{
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size ? size : 64, '\0');
  size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string zstd_pack(const std::string& data, int window_log = 0)
{
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  if (window_log)
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  // Streamed without a pledged size, so that the frame keeps the window
  // it was given instead of one shrunk to the data.
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &ob, &in, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  EXPECT_EQ(ZSTD_compressStream2(c, &ob, &none, ZSTD_e_end), 0u);
  out.resize(ob.pos);
  ZSTD_freeCCtx(c);
  return out;
}

std::string pack(content_coding coding, const std::string& data)
{
  switch (coding) {
    case content_coding::gzip:
      return zlib_pack(data, 31);
    case content_coding::deflate:
      return zlib_pack(data, 15);
    case content_coding::br:
      return brotli_pack(data);
    case content_coding::zstd:
      return zstd_pack(data);
    default:
      return data;
  }
}

struct result {
  decode_status status = decode_status::ok;
  std::string out;
  bool finished = false;
  std::uint64_t peak_out = 0;
};

// Decodes WIRE handed over in pieces of PIECE bytes into an output buffer
// of OUT_CAP bytes, as the body reader does; KEEP false counts the output
// without keeping it.
result unpack(content_coding coding, const std::string& wire, std::size_t piece,
              std::size_t out_cap, const decode_limits& limits = {}, bool keep = true)
{
  content_decoder d;
  result r;
  EXPECT_TRUE(d.start(coding, limits));
  std::string buf(out_cap, '\0');
  for (std::size_t at = 0; at < wire.size() && r.status == decode_status::ok; at += piece) {
    const char* in = wire.data() + at;
    std::size_t in_len = std::min(piece, wire.size() - at);
    std::size_t out_len = 0;
    do {
      r.status = d.decode(in, in_len, buf.data(), buf.size(), out_len);
      if (keep)
        r.out.append(buf.data(), out_len);
    } while (r.status == decode_status::ok && (in_len > 0 || out_len == buf.size()));
  }
  r.finished = d.finished();
  r.peak_out = d.decoded();
  return r;
}

std::string sample_text()
{
  std::string s;
  for (int i = 0; i < 3000; ++i)
    s += "<p class=\"row\">line " + std::to_string(i * 7919 % 1000) + " of the page</p>\n";
  return s;
}

const content_coding all_codings[] = {content_coding::gzip, content_coding::deflate,
                                      content_coding::br, content_coding::zstd};

TEST(ContentDecoder, DecodesEveryCodingByteIdenticalInAnyPieces)
{
  const std::string text = sample_text();
  for (content_coding coding : all_codings) {
    std::string wire = pack(coding, text);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, wire.size()}) {
      result r = unpack(coding, wire, piece, 1000);
      EXPECT_EQ(r.status, decode_status::ok) << content_coding_name(coding) << " " << piece;
      EXPECT_TRUE(r.out == text) << content_coding_name(coding) << " " << piece;
      EXPECT_TRUE(r.finished) << content_coding_name(coding) << " " << piece;
    }
    // Empty content compressed is still a stream with an end.
    result empty = unpack(coding, pack(coding, ""), 3, 16);
    EXPECT_TRUE(empty.finished && empty.out.empty()) << content_coding_name(coding);
  }
  // Raw deflate data sent as "deflate", as some servers do.
  result raw = unpack(content_coding::deflate, zlib_pack(text, -15), 100, 512);
  EXPECT_TRUE(raw.finished && raw.out == text);
}

TEST(ContentDecoder, TellsCutCorruptAndConcatenatedStreams)
{
  const std::string text = sample_text();
  for (content_coding coding : all_codings) {
    std::string wire = pack(coding, text);
    const char* name = content_coding_name(coding);
    // Cut short: not finished, whatever came is a prefix of the text.
    result cut = unpack(coding, wire.substr(0, wire.size() / 2), 512, 4096);
    EXPECT_EQ(cut.status, decode_status::ok) << name;
    EXPECT_FALSE(cut.finished) << name;
    EXPECT_EQ(text.compare(0, cut.out.size(), cut.out), 0) << name;
    // Garbage in the middle.
    std::string bad = wire;
    for (std::size_t i = 2; i < bad.size() - 4; i += 3)
      bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    result broken = unpack(coding, bad, 512, 4096);
    EXPECT_TRUE(broken.status == decode_status::corrupt || !broken.finished) << name;
  }
  // A gzip body of two members is the two texts one after the other; bytes
  // after the end of a zstd frame that are not a frame are an error, junk
  // after a complete gzip member that is no member is dropped.
  result two =
      unpack(content_coding::gzip,
             pack(content_coding::gzip, "first ") + pack(content_coding::gzip, "second"), 5, 64);
  EXPECT_TRUE(two.finished && two.out == "first second");
  result junk = unpack(content_coding::gzip, pack(content_coding::gzip, "text") + "\n\n", 64, 64);
  EXPECT_TRUE(junk.status == decode_status::ok && junk.finished && junk.out == "text");
  // Once the bytes after the end are junk, a later piece that happens to
  // start like a gzip member is junk too.
  std::string tail = pack(content_coding::gzip, "text") + "\n\x1f\x8b\x08 junk";
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, tail.size()}) {
    result dropped = unpack(content_coding::gzip, tail, piece, 64);
    EXPECT_TRUE(dropped.status == decode_status::ok && dropped.finished && dropped.out == "text")
        << piece;
  }
  result frames =
      unpack(content_coding::zstd,
             pack(content_coding::zstd, "ab") + pack(content_coding::zstd, "cd"), 3, 64);
  EXPECT_TRUE(frames.finished && frames.out == "abcd");
}

TEST(ContentDecoder, StopsBombsWithinTheBounds)
{
  // 32 MiB of zeros compressed: each coding far beyond the ratio.
  const std::string zeros(std::size_t{32} << 20, '\0');
  for (content_coding coding : all_codings) {
    std::string wire = pack(coding, zeros);
    result r = unpack(coding, wire, 16384, 65536, {}, false);
    EXPECT_EQ(r.status, decode_status::ratio_exceeded) << content_coding_name(coding);
    // Stopped soon after the ratio starts to count, not at the end.
    EXPECT_LT(r.peak_out, (std::uint64_t{1} << 20) + 65536 * 2) << content_coding_name(coding);
  }
  // Ordinary text is nowhere near the ratio.
  std::string text;
  static const char* const words[] = {"the ",       "page ", "<a href=\"", "index", ".html\">",
                                      "link</a>\n", "of ",   "style ",     "12",    "class=\"x\" "};
  for (std::uint32_t seed = 1; text.size() < (std::size_t{4} << 20);) {
    seed = seed * 1103515245 + 12345;
    text += words[(seed >> 16) % 10];
  }
  result fine = unpack(content_coding::br, pack(content_coding::br, text), 16384, 65536, {}, false);
  EXPECT_EQ(fine.status, decode_status::ok);
  EXPECT_TRUE(fine.finished);
  // The absolute bound holds whatever the ratio.
  decode_limits small;
  small.max_size = 100000;
  result big = unpack(content_coding::gzip, pack(content_coding::gzip, text), 16384, 4096, small);
  EXPECT_EQ(big.status, decode_status::size_exceeded);
  EXPECT_LE(big.peak_out, small.max_size + 4096);
}

TEST(ContentDecoder, RefusesAZstdWindowBeyondWhatHttpAllows)
{
  // A frame that declares a 128 MiB window: the decoder would reserve it.
  std::string data(std::size_t{1} << 20, 'a');
  for (std::size_t i = 0; i < data.size(); i += 97)
    data[i] = static_cast<char>('a' + i % 26);
  result r = unpack(content_coding::zstd, zstd_pack(data, 27), 4096, 4096);
  EXPECT_EQ(r.status, decode_status::corrupt);
  result ok = unpack(content_coding::zstd, zstd_pack(data, 23), 4096, 4096);
  EXPECT_TRUE(ok.finished && ok.out == data);
}

TEST(ContentDecoder, NamesTheCodingOfAHeaderValue)
{
  struct row {
    const char* value;
    content_coding expected;
  };
  const row rows[] = {
      {"gzip", content_coding::gzip},         {" X-GZIP ", content_coding::gzip},
      {"deflate", content_coding::deflate},   {"br", content_coding::br},
      {"zstd", content_coding::zstd},         {"", content_coding::identity},
      {"identity", content_coding::identity}, {"gzip, br", content_coding::other},
      {"compress", content_coding::other},    {"gzip;q=1", content_coding::other},
  };
  for (const row& r : rows)
    EXPECT_EQ(content_coding_of(r.value), r.expected) << r.value;
}

}  // namespace
}  // namespace drav

#include "ftp/ftp-otp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace drav {
namespace {

std::string key_hex(const std::uint8_t key[8])
{
  char buf[17];
  for (int i = 0; i < 8; ++i)
    std::snprintf(buf + 2 * i, 3, "%02X", key[i]);
  return buf;
}

// The published MD5 vectors of the one-time-password standard (seeds in
// lower case).
TEST(OneTimePassword, PublishedMd5Vectors)
{
  struct row {
    const char* secret;
    const char* seed;
    int count;
    const char* hex;
    const char* words;
  };
  const row rows[] = {
      {"This is a test.", "test", 0, "9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
      {"This is a test.", "test", 1, "7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"},
      {"This is a test.", "test", 99, "50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
      {"AbCdEfGhIjK", "alpha1", 0, "87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"},
      {"AbCdEfGhIjK", "alpha1", 1, "7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
      {"AbCdEfGhIjK", "alpha1", 99, "5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},
      {"OTP's are good", "correct", 0, "F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
      {"OTP's are good", "correct", 1, "DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"},
      {"OTP's are good", "correct", 99, "B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.secret) + " / " + r.seed + " / " + std::to_string(r.count));
    std::uint8_t key[8];
    otp_key(r.count, r.seed, r.secret, key);
    EXPECT_EQ(key_hex(key), r.hex);
    EXPECT_EQ(otp_response(r.count, r.seed, r.secret), r.words);
  }
}

TEST(OneTimePassword, NegativeCountSkipsIterations)
{
  EXPECT_EQ(otp_response(-5, "test", "This is a test."), "INCH SEA ANNE LONG AHEM TOUR");
  EXPECT_EQ(otp_response(1, "test", "This is a test."), "EASE OIL FUM CURE AWRY AVIS");
}

TEST(OneTimePassword, WordsOfExtremeKeys)
{
  const std::uint8_t zero[8] = {};
  const std::uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  char out[30];
  // All-zero key: checksum 0, every index 0.
  EXPECT_STREQ(otp_words(zero, out), "A A A A A A");
  // All-one key: the checksum of 32 pairs of 3 is 96, low bits 0; the last
  // index holds 9 one bits and the two zero checksum bits.
  EXPECT_STREQ(otp_words(ones, out), "YOKE YOKE YOKE YOKE YOKE YEAR");
}

}  // namespace
}  // namespace drav

// One-time password responses (S/Key and OPIE, MD5) for FTP logins.
#pragma once

#include <cstdint>

namespace drav {

// The six-word response for sequence number N, SEED (used exactly as
// received) and SECRET. The text lives in a buffer that the next call
// overwrites; it is a password and must never be logged.
const char* otp_response(int n, const char* seed, const char* secret);

// The 8-byte key: MD5 of SEED and SECRET folded to 64 bits, then hashed and
// folded N more times.
void otp_key(int n, const char* seed, const char* secret, std::uint8_t key[8]);

// Writes the six dictionary words of the 8-byte KEY, separated by single
// spaces, into OUT (at least 30 bytes) and returns OUT.
char* otp_words(const std::uint8_t key[8], char* out);

}  // namespace drav

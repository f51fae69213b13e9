// One-time password responses (S/Key and OPIE, MD5) for FTP logins.
#pragma once

#include <cstdint>
#include <string>

namespace drav {

// The six-word response for sequence number N, SEED (used exactly as
// received) and SECRET. It is a password and must never be logged.
std::string otp_response(int n, const char* seed, const char* secret);

// The 8-byte key: MD5 of SEED and SECRET folded to 64 bits, then hashed and
// folded N more times.
void otp_key(int n, const char* seed, const char* secret, std::uint8_t key[8]);

// Six words of at most four letters, five spaces and the NUL.
inline constexpr int otp_words_size = 30;

// Writes the six dictionary words of the 8-byte KEY, separated by single
// spaces, into OUT (at least otp_words_size bytes) and returns OUT.
char* otp_words(const std::uint8_t key[8], char* out);

}  // namespace drav

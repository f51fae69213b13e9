#include "support/hashmap.h"

#include <cstdio>
#include <cstdlib>

#include "support/ascii.h"
#include "support/check.h"

namespace drav {

const int hash_table_primes[hash_table_prime_count] = {
    13,        19,        29,        41,         59,         79,         107,        149,
    197,       263,       347,       457,        599,        787,        1031,       1361,
    1777,      2333,      3037,      3967,       5167,       6719,       8737,       11369,
    14783,     19219,     24989,     32491,      42257,      54941,      71429,      92861,
    120721,    156941,    204047,    265271,     344857,     448321,     582821,     757693,
    985003,    1280519,   1664681,   2164111,    2813353,    3657361,    4754591,    6180989,
    8035301,   10445899,  13579681,  17653589,   22949669,   29834603,   38784989,   50420551,
    65546729,  85210757,  110774011, 144006217,  187208107,  243370577,  316381771,  411296309,
    534685237, 695090819, 903618083, 1174703521, 1527114613, 1837299131, 2147483647,
};

int hash_table_prime_index(std::int64_t wanted, int from)
{
  // Past the largest prime the slot count no longer fits an int; the
  // tables hold far fewer entries than memory allows long before that.
  DRAV_CHECK(wanted <= hash_table_primes[hash_table_prime_count - 1]);
  int i = from;
  while (hash_table_primes[i] < wanted)
    ++i;
  return i;
}

std::uint32_t hash_text(std::string_view text)
{
  if (text.empty())
    return 0;
  // Characters enter as signed values so that the hashes of texts with bytes
  // from 0x80 up stay what they have always been.
  // NOLINTBEGIN(bugprone-signed-char-misuse)
  auto h = static_cast<std::uint32_t>(static_cast<signed char>(text[0]));
  for (std::size_t i = 1; i < text.size(); ++i)
    h = h * 31 + static_cast<std::uint32_t>(static_cast<signed char>(text[i]));
  // NOLINTEND(bugprone-signed-char-misuse)
  return h;
}

std::uint32_t hash_text_nocase(std::string_view text)
{
  if (text.empty())
    return 0;
  auto h = static_cast<std::uint32_t>(static_cast<unsigned char>(c_tolower(text[0])));
  for (std::size_t i = 1; i < text.size(); ++i)
    h = h * 31 + static_cast<std::uint32_t>(static_cast<unsigned char>(c_tolower(text[i])));
  return h;
}

bool text_equal(std::string_view a, std::string_view b)
{
  return a == b;
}

bool text_equal_nocase(std::string_view a, std::string_view b)
{
  return ascii_iequals(a, b);
}

std::uint32_t hash_address(std::uint32_t a)
{
  a += a << 12;
  a ^= a >> 22;
  a += a << 4;
  a ^= a >> 9;
  a += a << 10;
  a ^= a >> 2;
  a += a << 7;
  a ^= a >> 12;
  return a;
}

}  // namespace drav

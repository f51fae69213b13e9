// Transfer rates as the gauge and the summaries show them.
#pragma once

#include <cstdint>
#include <string>

namespace drav {

// BYTES per SECONDS (0 seconds counts as half the timer granularity) in the
// largest fitting unit; UNIT receives 0 B/s, 1 KB/s, 2 MB/s, 3 GB/s.
double rate_value(std::int64_t bytes, double seconds, int& unit);

// «1.50 KB/s», «1000 B/s», «10.0 B/s».
std::string rate_text(std::int64_t bytes, double seconds);

}  // namespace drav

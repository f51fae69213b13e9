/*
 * Divides bytes by seconds, scales the quotient by powers of 1024, and prints it with about three
 * significant digits and a translated unit name.
 */
#include "log/rate.h"

#include <cstdio>

#include "log/log.h"
#include "support/stopwatch.h"

namespace drav {

double rate_value(std::int64_t bytes, double seconds, int& unit)
{
  if (seconds == 0)
    seconds = timer_granularity() / 2;
  double rate = static_cast<double>(bytes) / seconds;
  if (rate < 1024.0) {
    unit = 0;
  } else if (rate < 1024.0 * 1024.0) {
    unit = 1;
    rate /= 1024.0;
  } else if (rate < 1024.0 * 1024.0 * 1024.0) {
    unit = 2;
    rate /= 1024.0 * 1024.0;
  } else {
    unit = 3;
    rate /= 1024.0 * 1024.0 * 1024.0;
  }
  return rate;
}

std::string rate_text(std::int64_t bytes, double seconds)
{
  static const char* const unit_names[] = {N_("B/s"), N_("KB/s"), N_("MB/s"), N_("GB/s")};
  char text[64];
  int unit = 0;
  double rate = rate_value(bytes, seconds, unit);
  // The limits sit where rounding would add a digit: 9.996 with two decimals would print as 10.00,
  // so it gets one and prints as 10.0.
  int precision = rate >= 99.95 ? 0 : rate >= 9.995 ? 1 : 2;
  std::snprintf(text, sizeof text, "%.*f %s", precision, rate, _(unit_names[unit]));
  return text;
}

}  // namespace drav

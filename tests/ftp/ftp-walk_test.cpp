#include "ftp/ftp-walk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace drav {
namespace {

// Local times are those of the zone the test sets, so that "midnight" and
// "no seconds" mean the same on every machine.
class RemoteTimeTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override
  {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(RemoteTimeTest, ExactTimesMeetLocalTimesAtTheirPrecision)
{
  // 2023-11-14 22:13:20 UTC is 23:13:20 in Berlin.
  const std::time_t remote = 1700000000;
  const std::time_t minute = 1700000000 - 20;  // 23:13:00 local
  const std::time_t midnight = 1699916400;     // 2023-11-14 00:00:00 local
  const struct {
    const char* what;
    bool exact;
    std::time_t local;
    bool newer;
  } rows[] = {
      {"same second", true, remote, false},
      {"a second older", true, remote - 1, true},
      {"a second younger", true, remote + 1, false},
      {"listing minute of the same time", true, minute, false},
      {"listing minute before", true, minute - 60, true},
      {"listing day of the same date", true, midnight, false},
      {"listing day before", true, midnight - 86400, true},
      {"listing day after", true, midnight + 86400, false},
      // Rounded remote times (LIST) compare as they are.
      {"rounded remote, later local", false, remote + 1, false},
      {"rounded remote, earlier local minute", false, minute, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(remote_time_newer(remote, r.exact, r.local), r.newer);
  }
}

}  // namespace
}  // namespace drav

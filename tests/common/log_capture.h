// A test fixture for code that logs: a verbose log on standard error is the
// thread's current one, the settings are restored after each test, and
// standard error is captured throughout.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "driver/init.h"
#include "log/log.h"

namespace drav::test {

// A log of its own on STREAM (null: standard error) made the thread's
// current one for the object's lifetime.
class scoped_log {
public:
  explicit scoped_log(const log_levels& levels, std::FILE* stream = nullptr)
  {
    log_.set_levels(levels);
    log_.reset_for_test(stream, false);
  }
  run_log& log() { return log_; }
  job_log& job() { return job_; }

private:
  run_log log_;
  job_log job_{log_};
  log_scope scope_{job_};
};

class log_capture_test : public ::testing::Test {
protected:
  // Verbose and not quiet; a fixture may change more settings after this.
  void SetUp() override
  {
    saved_ = opt;
    opt.verbose = 1;
    opt.quiet = false;
    log_.emplace(log_levels{true, false, false});
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override
  {
    ::testing::internal::GetCapturedStderr();
    log_.reset();
    opt = saved_;
  }
  // What was written since the last call; the capture goes on.
  static std::string output()
  {
    std::string out = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return out;
  }
  run_log& log() { return log_->log(); }

private:
  options saved_;
  std::optional<scoped_log> log_;
};

}  // namespace drav::test

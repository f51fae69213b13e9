// A test fixture for code that logs: the settings are restored after each
// test, and standard error, where the log goes when no log file is open, is
// captured throughout.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/init.h"

namespace drav::test {

class log_capture_test : public ::testing::Test {
protected:
  // Verbose and not quiet; a fixture may change more settings after this.
  void SetUp() override
  {
    saved_ = opt;
    opt.verbose = 1;
    opt.quiet = false;
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override
  {
    ::testing::internal::GetCapturedStderr();
    opt = saved_;
  }
  // What was written since the last call; the capture goes on.
  static std::string output()
  {
    std::string out = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return out;
  }

private:
  options saved_;
};

}  // namespace drav::test

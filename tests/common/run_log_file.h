// A test's run logging into a temporary file: the run's log writes there
// and the run's job log is the thread's current one for the object's
// lifetime, so that a fixture can read back what the code under test said.
#pragma once

#include <cstdio>
#include <optional>

#include "log/log.h"
#include "retrieve/run-context.h"

namespace drav::test {

class run_log_file {
public:
  explicit run_log_file(run_context& run) : run_(run), file_(std::tmpfile())
  {
    run_.shared_part.log.reset_for_test(file_, false);
    scope_.emplace(run_.log);
  }
  ~run_log_file()
  {
    scope_.reset();
    run_.shared_part.log.reset_for_test(nullptr, false);
    if (file_)
      std::fclose(file_);
  }
  run_log_file(const run_log_file&) = delete;
  run_log_file& operator=(const run_log_file&) = delete;

  std::FILE* file() const { return file_; }

private:
  run_context& run_;
  std::FILE* file_;
  std::optional<log_scope> scope_;
};

}  // namespace drav::test

#include "ftp/ftp-loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "common/ftp_site.h"
#include "common/run_log_file.h"
#include "common/test_files.h"
#include "log/log.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "url/url.h"

namespace drav {
namespace {

using test::ftp_site;

class FtpLoop : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(dir_.empty());
    set_.dirprefix = dir_;
    set_.verbose = 0;
    set_.tries = 3;
    logging_.emplace(run_);
    log_ = logging_->file();
  }
  void TearDown() override
  {
    logging_.reset();
    log_ = nullptr;
  }

  test::temp_dir tmp_{"drav-ftp-loop"};
  const std::string dir_ = tmp_.path();
  options set_;
  run_context run_{set_};
  std::optional<test::run_log_file> logging_;  // the run's log into log_
  std::FILE* log_ = nullptr;
};

// A try cut short mid-file is resumed by the next where the local file
// ends: on the same control connection when the server kept it, after a new
// login when it closed it. Nothing stays open once the record ends.
TEST_F(FtpLoop, ACutTryIsResumedByTheNext)
{
  const std::string body(200000, 'r');
  ftp_site site({{"f.bin", body}}, "pw");
  struct row {
    const char* what;
    ftp_site::fault fault;
    double readtimeout;
    long logins;
  };
  const row rows[] = {
      {"control closed mid-file", ftp_site::fault::close_mid_file, 5, 2},
      {"data stalled mid-file", ftp_site::fault::stall_mid_file, 0.5, 1},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    site.set_fault(r.fault, true);
    set_.readtimeout = r.readtimeout;
    const std::size_t seen = site.commands().size();
    const auto before = test::open_descriptors();
    {
      url_ptr url = url_from_text("ftp://u:pw@127.0.0.1:" + std::to_string(site.port()) + "/f.bin");
      ASSERT_TRUE(url);
      ftp_conn conn{run_};
      conn.status = STATE_SINGLE_FILE;
      conn.target = dir_ + "/out" + std::to_string(++n);
      EXPECT_EQ(ftp_loop_internal(*url, nullptr, conn), RR_OK);
      EXPECT_EQ(test::read_file(conn.target), body);
    }
    ASSERT_TRUE(site.wait_idle());
    EXPECT_EQ(test::open_descriptors(), before);
    const std::vector<std::string> all = site.commands();
    const std::vector<std::string> sent(all.begin() + static_cast<long>(seen), all.end());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "USER u"), r.logins);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "REST 100000"), 1);
  }
}

}  // namespace
}  // namespace drav

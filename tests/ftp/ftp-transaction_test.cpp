#include "ftp/ftp-transaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "common/ftp_site.h"
#include "common/run_log_file.h"
#include "common/test_files.h"
#include "fetch/fetch.h"
#include "log/log.h"
#include "retrieve/result.h"
#include "retrieve/run-context.h"
#include "url/url.h"

namespace drav {
namespace {

using test::ftp_site;

// FTP dialogues through a run of their own against an in-process server.
class FtpTransaction : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(dir_.empty());
    set_.dirprefix = dir_;
    set_.verbose = 0;
    set_.readtimeout = 5;
    set_.tries = 1;
    logging_.emplace(run_);
    log_ = logging_->file();
  }
  void TearDown() override
  {
    logging_.reset();
    log_ = nullptr;
  }
  // One transaction that logs in and retrieves PATH into the file NAME.
  retr_result retrieve(const std::string& url_text, const std::string& name, std::int64_t& length)
  {
    url_ptr url = url_from_text(url_text);
    EXPECT_TRUE(url);
    if (!url)
      return RR_BAD_URL;
    ftp_conn conn{run_};
    conn.cmd = DO_LOGIN | DO_CWD | DO_RETR;
    conn.status = STATE_SINGLE_FILE;
    conn.target = dir_ + "/" + name;
    length = 0;
    const retr_result r = ftp_transaction(*url, length, 0, conn);
    ftp_close_control(conn);
    return r;
  }
  std::string logged() { return test::read_stream(log_); }

  test::temp_dir tmp_{"drav-ftp"};
  const std::string dir_ = tmp_.path();
  options set_;
  run_context run_{set_};
  std::optional<test::run_log_file> logging_;  // the run's log into log_
  std::FILE* log_ = nullptr;
};

TEST_F(FtpTransaction, LoginRetrievalAndItsFailures)
{
  ftp_site site({{"f.txt", "ftp body"}}, "secret");
  const std::string base = "ftp://u:secret@127.0.0.1:" + std::to_string(site.port());
  struct row {
    const char* what;
    std::string url;
    retr_result result;
    const char* body;  // the local file afterwards; null: none
  };
  const row rows[] = {
      {"a file", base + "/f.txt", RR_TRANSFER_DONE, "ftp body"},
      {"no such file", base + "/missing.txt", RR_FTP_NO_SUCH_FILE, nullptr},
      {"wrong password", "ftp://u:wrong@127.0.0.1:" + std::to_string(site.port()) + "/f.txt",
       RR_FTP_LOGIN_INCORRECT, nullptr},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "out" + std::to_string(++n);
    std::int64_t length = 0;
    EXPECT_EQ(retrieve(r.url, name, length), r.result);
    if (r.body) {
      EXPECT_EQ(test::read_file(dir_ + "/" + name), r.body);
      EXPECT_EQ(length, static_cast<std::int64_t>(std::string(r.body).size()));
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + name));
    }
  }
  // The password went only where the server asked for it.
  bool sent = false;
  for (const std::string& line : site.commands())
    sent = sent || line == "PASS secret";
  EXPECT_TRUE(sent);
  EXPECT_EQ(logged().find("secret"), std::string::npos);
}

// Whatever step a transaction fails at, its data connection and listener
// are gone when it returns, the control connection is kept only where the
// dialogue can go on, and nothing is left open once the record ends.
TEST_F(FtpTransaction, EveryFailureClosesWhatItOpened)
{
  const std::string body(200000, 'b');
  ftp_site site({{"f.bin", body}}, "pw");
  set_.connecttimeout = 5;
  struct row {
    const char* what;
    ftp_site::fault fault;
    const char* path;
    retr_result result;
    bool control_kept;
    double readtimeout = 5;
  };
  const row rows[] = {
      {"a whole file", ftp_site::fault::none, "/f.bin", RR_TRANSFER_DONE, true},
      {"login refused", ftp_site::fault::refuse_login, "/f.bin", RR_FTP_LOGIN_REFUSED, false},
      {"passive refused, EPRT taken", ftp_site::fault::refuse_passive, "/f.bin", RR_TRANSFER_DONE,
       true},
      {"every data command refused", ftp_site::fault::refuse_all_data, "/f.bin",
       RR_FTP_PORT_REJECTED, false},
      {"data connection refused", ftp_site::fault::dead_data_port, "/f.bin", RR_CONN_IMPOSSIBLE,
       false},
      {"550 on RETR", ftp_site::fault::none, "/missing.bin", RR_FTP_NO_SUCH_FILE, true},
      {"control closed mid-file", ftp_site::fault::close_mid_file, "/f.bin",
       RR_FTP_TRANSFER_INTERRUPTED, false},
      {"data stalls past the read time-out", ftp_site::fault::stall_mid_file, "/f.bin",
       RR_FTP_TRANSFER_INTERRUPTED, true, 0.5},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    site.set_fault(r.fault);
    set_.readtimeout = r.readtimeout;
    const auto before = test::open_descriptors();
    {
      url_ptr url = url_from_text("ftp://u:pw@127.0.0.1:" + std::to_string(site.port()) + r.path);
      ASSERT_TRUE(url);
      ftp_conn conn{run_};
      conn.cmd = DO_LOGIN | DO_CWD | DO_RETR | KEEP_CONTROL;
      conn.status = STATE_SINGLE_FILE;
      conn.target = dir_ + "/out" + std::to_string(++n);
      std::int64_t length = 0;
      EXPECT_EQ(ftp_transaction(*url, length, 0, conn), r.result);
      EXPECT_EQ(conn.control.is_open(), r.control_kept);
      if (r.result == RR_TRANSFER_DONE) {
        EXPECT_EQ(test::read_file(conn.target), body);
        EXPECT_EQ(conn.control.peer().scheme, "ftp");
        EXPECT_EQ(conn.control.peer().port, site.port());
      }
    }
    ASSERT_TRUE(site.wait_idle());
    EXPECT_EQ(test::open_descriptors(), before);
  }
}

// The URL driver takes an FTP URL through the same run: the file is saved
// under its own name and counted in the run's totals.
TEST_F(FtpTransaction, FetchedThroughTheUrlDriver)
{
  ftp_site site({{"d.bin", std::string(100000, 'x')}}, "pw");
  const std::string url = "ftp://u:pw@127.0.0.1:" + std::to_string(site.port()) + "/d.bin";
  int flags = 0;
  ASSERT_EQ(fetch_url(run_, url.c_str(), nullptr, nullptr, nullptr, &flags, false), RR_OK);
  EXPECT_NE(flags & DT_RETRIEVED, 0);
  EXPECT_EQ(test::read_file(dir_ + "/d.bin"), std::string(100000, 'x'));
  EXPECT_EQ(run_.totals.files.load(), 1);
  EXPECT_EQ(run_.totals.bytes.load(), 100000);
}

}  // namespace
}  // namespace drav

#include "ftp/ftp-sessions.h"

#include <gtest/gtest.h>

#include "retrieve/run-context.h"
#include "settings/settings.h"

namespace drav {
namespace {

transfer_facts fetched(int tries, std::int64_t bytes, const char* file)
{
  transfer_facts f;
  f.tries = tries;
  f.status = 226;
  f.bytes_received = bytes;
  f.bytes_saved = bytes;
  f.content_length = bytes;
  f.local_file = file;
  return f;
}

// Whatever order the files end in, the report holds what a walk of one
// session leaves: each field from the latest transfer in walk order that set
// it (a skipped file sets only its name and the skip).
TEST(FtpSessions, ReportFactsFollowWalkOrderNotCompletionOrder)
{
  options set;
  run_context run(set);
  ftp_conn walker{run};
  transfer_facts report;
  ftp_sessions sessions(walker, &report, 0);
  const std::uint64_t listing = sessions.next_serial();
  const std::uint64_t first = sessions.next_serial();
  const std::uint64_t skipped = sessions.next_serial();
  const std::uint64_t untouched = sessions.next_serial();

  transfer_facts already;
  already.skipped = "already-there";
  already.local_file = "dir/c";
  sessions.commit_facts(skipped, already);
  sessions.commit_facts(untouched, transfer_facts{});  // -N found it current
  sessions.commit_facts(first, fetched(2, 500, "dir/a"));
  sessions.commit_facts(listing, fetched(1, 90, "dir/.listing"));

  EXPECT_EQ(report.tries, 2);
  EXPECT_EQ(report.bytes_saved, 500);
  EXPECT_EQ(report.local_file, "dir/c");
  ASSERT_NE(report.skipped, nullptr);
  EXPECT_STREQ(report.skipped, "already-there");
}

}  // namespace
}  // namespace drav

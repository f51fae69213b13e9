#include "retrieve/outcome.h"

#include <gtest/gtest.h>

#include "retrieve/result.h"

namespace drav {
namespace {

// Results of a run in the order they happened, and the status it must end
// with: the worst class wins whatever the order, 1 only when nothing has a
// class of its own, and results that are no failure never mask one.
TEST(RunOutcome, WorstClassWinsInAnyOrder)
{
  struct row {
    std::initializer_list<int> results;
    exit_status want;
  } rows[] = {
      {{}, EXIT_SUCCESS_ALL},
      {{RR_OK, RR_RECURSION_LIMIT, RR_NOTHING_TO_DO}, EXIT_SUCCESS_ALL},
      {{RR_WRONG_STATUS, RR_OK}, EXIT_SERVER_ERROR},
      {{RR_OK, RR_WRONG_STATUS}, EXIT_SERVER_ERROR},
      {{RR_WRONG_STATUS, RR_CONN_IMPOSSIBLE}, EXIT_NETWORK},
      {{RR_HOST_NOT_FOUND, RR_WRONG_STATUS, RR_AUTH_FAILED}, EXIT_NETWORK},
      {{RR_AUTH_FAILED, RR_FILE_OPEN_ERROR}, EXIT_LOCAL_FILE},
      {{RR_BAD_URL, RR_FTP_BAD_REPLY}, EXIT_PROTOCOL},
      {{RR_FTP_BAD_REPLY, RR_BAD_URL}, EXIT_PROTOCOL},
      {{RR_BAD_URL}, EXIT_OTHER_FAILURE},
      {{RR_QUOTA_EXCEEDED}, EXIT_OTHER_FAILURE},
      {{RR_FTP_LOGIN_INCORRECT, RR_FTP_NO_SUCH_FILE}, EXIT_AUTH},
  };
  for (const row& r : rows) {
    run_outcome o;
    for (int result : r.results)
      o.note(result);
    EXPECT_EQ(o.status, r.want) << "after " << r.results.size() << " results";
  }
  run_outcome spider;
  spider.note(RR_OK);
  spider.note_status(EXIT_SERVER_ERROR);
  EXPECT_EQ(spider.status, EXIT_SERVER_ERROR);
}

}  // namespace
}  // namespace drav

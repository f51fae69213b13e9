/*
 * Sorts retrieval results into exit statuses and picks the worse of two. run_outcome passes each
 * result through both, and since the choice does not depend on argument order, jobs may note
 * failures in any order.
 */
#include "retrieve/outcome.h"

#include "retrieve/result.h"

namespace drav {

exit_status exit_status_of_result(int result)
{
  switch (result) {
    case RR_OK:
    case RR_FTP_OK:
    case RR_NOTHING_TO_DO:
    case RR_TRANSFER_DONE:
    case RR_RECURSION_LIMIT:
      return EXIT_SUCCESS_ALL;
    case RR_FILE_OPEN_ERROR:
    case RR_FILE_APPEARED:
    case RR_FILE_WRITE_ERROR:
      return EXIT_LOCAL_FILE;
    case RR_HOST_NOT_FOUND:
    case RR_CONN_ERROR:
    case RR_CONN_IMPOSSIBLE:
    case RR_PROXY_ERROR:
    case RR_WRITE_FAILED:
    case RR_HTTP_NO_DATA:
    case RR_FTP_TRANSFER_INTERRUPTED:
    case RR_FTP_PORT_REJECTED:
    case RR_FTP_BAD_PASV:
    case RR_FTP_NO_PASV:
    case RR_TRIES_EXCEEDED:
      return EXIT_NETWORK;
    case RR_AUTH_FAILED:
    case RR_FTP_LOGIN_INCORRECT:
    case RR_FTP_LOGIN_REFUSED:
      return EXIT_AUTH;
    case RR_FTP_BAD_REPLY:
    case RR_FTP_SYSTEM_ERROR:
    case RR_HTTP_HEAD_ERROR:
      return EXIT_PROTOCOL;
    case RR_WRONG_STATUS:
    case RR_FTP_NO_SUCH_FILE:
    case RR_FTP_SERVER_ERROR:
    case RR_FTP_TYPE_REJECTED:
    case RR_FTP_REST_FAILED:
    case RR_RANGE_ERROR:
      return EXIT_SERVER_ERROR;
    // A result not listed above counts as a failure, so a new success code must be added to the
    // first group.
    default:
      return EXIT_OTHER_FAILURE;
  }
}

exit_status worse_exit_status(exit_status a, exit_status b)
{
  if (a == EXIT_SUCCESS_ALL)
    return b;
  if (b == EXIT_SUCCESS_ALL)
    return a;
  // Status 1 is numerically lowest and must be handled before the comparison: 1 and 7 give 7,
  // while 4 and 6 give 4.
  if (a == EXIT_OTHER_FAILURE)
    return b;
  if (b == EXIT_OTHER_FAILURE)
    return a;
  return a < b ? a : b;
}

}  // namespace drav

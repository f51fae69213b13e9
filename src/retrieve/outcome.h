// What the run's exit status says: the worst class of failure among every
// retrieval the user asked for, each file of a crawl or listing included.
#pragma once

#include <atomic>

namespace drav {

// Exit statuses. A lower number from 3 up is worse and wins over a higher
// one; 1 (any other failure) only when no class of its own applies.
enum exit_status : int {
  EXIT_SUCCESS_ALL = 0,
  EXIT_OTHER_FAILURE = 1,
  EXIT_USAGE = 2,         // command line or startup file
  EXIT_LOCAL_FILE = 3,    // a file could not be opened, written or was refused
  EXIT_NETWORK = 4,       // lookup, connection, TLS, proxy or transfer failure
  EXIT_AUTH = 5,          // authentication refused
  EXIT_PROTOCOL = 6,      // a reply the program could not understand
  EXIT_SERVER_ERROR = 7,  // an error answer (4xx, 5xx, missing FTP file), a broken link
};

// The class a retrieval result belongs to; EXIT_SUCCESS_ALL for results
// that are no failure (done, nothing to do, a limit the user set).
[[nodiscard]] exit_status exit_status_of_result(int result);

// The worse of two statuses.
[[nodiscard]] exit_status worse_exit_status(exit_status a, exit_status b);

// The run's status so far; the run context holds it, and every job of the
// run notes its failures in it.
struct run_outcome {
  std::atomic<exit_status> status = EXIT_SUCCESS_ALL;
  void note(int result) { note_status(exit_status_of_result(result)); }
  void note_status(exit_status s)
  {
    exit_status now = status.load();
    while (!status.compare_exchange_weak(now, worse_exit_status(now, s))) {
    }
  }
};

}  // namespace drav

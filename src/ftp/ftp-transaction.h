// One FTP transaction on a control connection: log in, change directory,
// open the data connection (ftp-data.h), copy a file or a listing. The
// control connection is kept in the ftp_conn record and reused by the next
// transaction of the same URL; it closes when the record ends, at the
// latest. The tries around a transaction are in ftp-loop.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "ftp/ftp-basic.h"
#include "ftp/ftp-list.h"
#include "net/connection.h"

namespace drav {

struct run_context;
class ftp_sessions;

struct parsed_url;
struct transfer_facts;

enum ftp_status_flag : int {
  STATE_SINGLE_FILE = 1,  // retrieved without a listing
  STATE_CWD_DONE = 2,     // the control connection stands in the right directory
};

enum ftp_cmd_flag : int {
  DO_LOGIN = 1,
  DO_CWD = 2,
  DO_RETR = 4,
  DO_LIST = 8,
  KEEP_CONTROL = 16,
};

// What one transaction learnt from the server, handed back to its caller.
struct ftp_transfer {
  int reply_code = 0;            // of the RETR or end-of-transfer reply; 0: none
  std::int64_t bytes_read = 0;   // data bytes read
  double seconds = 0;            // the data transfer's duration
  std::time_t remote_time = -1;  // MDTM of a single file, UTC; -1: none
};

// The FTP work for one URL, passed to every transaction. It owns the
// control connection, so a record may be moved but not copied.
struct ftp_conn {
  run_context& run;
  // The control connection's place in the count of connections open to its
  // host: taken at the first login and kept across reconnections until the
  // record ends, so that a retry never waits behind the host's other jobs.
  // Declared before the control connection, so that it ends after it.
  std::unique_ptr<connection_tie> place{};
  // The kept control connection (closed: none), its peer the server (or
  // the proxy) it was opened to.
  connection control{};
  int status = 0;                            // ftp_status_flag bits
  int cmd = 0;                               // ftp_cmd_flag bits for the next transaction
  int sys_type = FTP_SYS_UNIX;               // from SYST at login
  std::optional<std::string> initial_dir{};  // PWD after login, in Unix form
  std::string target{};                      // local name of the file or listing
  bool target_created = false;               // an earlier try of this loop created `target`
  // Where the data goes while an older copy at `target` stays whole;
  // renamed over it once the transfer is complete.
  std::optional<std::string> part_name{};
  // The next file's local bytes are of an older version (-c -N): its
  // first try starts over instead of continuing them.
  bool older_local = false;
  const parsed_url* proxy_url = nullptr;  // FTP proxy to log in through
  // What the server of the control connection offers (FEAT at login), and
  // what it refused since: each extended command is tried once per login.
  ftp_features features{};
  bool epsv_refused = false;
  bool eprt_refused = false;
  bool listing_mlsd = false;        // the last listing fetched holds MLSD lines
  listing_budget walk_budget{};     // what the next listing may keep (ftp-list.h)
  bool listing_cut = false;         // the last listing read stopped at LISTING_FILE_MAX
  transfer_facts* facts = nullptr;  // the report's view of the retrieval, or null
  // The user's own credentials may go to this server: it is the origin of
  // the URL given (or `authallhosts` is on).
  bool users_credentials = true;
  // A redirection outside a crawl: the file at NAMED_PATH (the redirection's
  // target) is saved under the local name of NAMING_URL, the URL given.
  const parsed_url* naming_url = nullptr;
  std::string named_path{};
  // A session beside a walk's own (see ftp-sessions.h): a server that says
  // it is full refuses its login without a failure, and REFUSED_FULL then
  // tells the caller so.
  bool spare_session = false;
  bool refused_full = false;
  // The sessions fetching the files of this record's walk beside it, or null.
  ftp_sessions* sessions = nullptr;
};

// One dialogue: LENGTH is on entry the size from the listing (0 if none) and
// on return the bytes the local file holds; LEARNT receives what the server
// told of the transfer. RR_TRANSFER_DONE on success.
[[nodiscard]] retr_result ftp_transaction(parsed_url& url, std::int64_t& length,
                                          std::int64_t restart, ftp_conn& conn,
                                          ftp_transfer& learnt);
// The same for a caller that needs only the result (a login, say).
[[nodiscard]] retr_result ftp_transaction(parsed_url& url, std::int64_t& length,
                                          std::int64_t restart, ftp_conn& conn);

// Closes the kept control connection of CONN.
void ftp_close_control(ftp_conn& conn);

// The control connection of CONN as the commands of ftp-basic.h use it.
ftp_control control_of(const ftp_conn& conn);

// The echo of a step when the dialogue itself is not shown (`serverresponse`
// off), at the verbose level.
void ftp_echo(const ftp_conn& conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A failed step's message: it ends the verbose line the step's echo began.
void ftp_failure_line(const char* message);

}  // namespace drav

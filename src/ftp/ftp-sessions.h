// The sessions that fetch the files of an FTP walk beside the walk's own,
// when several jobs may run at once.
//
// The walk keeps listing directories on its own control connection, in the
// order a walk of one session takes; each file it meets is handed over as a
// job and runs on a spare session: a thread with its own run context and
// its own ftp_conn, logged in once and kept for its next files (changing
// directory when the next file lies elsewhere). The walk's own session
// takes queued files too whenever it would otherwise wait (the queue is
// full, the walk is over, a name it needs is being written), so a host that
// admits no spare session is still served, one file at a time.
//
// What makes the result the same as with one session:
// - the walk decides everything that depends on order (local names, depth,
//   which directories to enter, kept links) on its one thread;
// - a file is never written by two jobs at once: a job whose local name is
//   still being written waits for that one to end, so the later entry wins
//   as it would in order;
// - the report's facts are merged by walk order, not by completion order.
//
// Spare sessions count in the per-host limit of connections. A server that
// refuses one as full (421, "too many users") is no failure: the file goes
// back to the queue, no further session is opened, and once the logins in
// flight have settled the host's limit drops to the sessions that got in,
// for the rest of the run, with one line in the log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ftp/ftp-transaction.h"
#include "log/report.h"
#include "url/url.h"

namespace drav {

// One file of a walk, handed over to a session.
struct ftp_session_job {
  parsed_url url;      // the file's URL: the session logs in for it and changes to its directory
  std::string target;  // the local name it writes
  // Runs the file on SESSION (its control connection stands in the file's
  // directory when STATE_CWD_DONE is set). False when the session was
  // refused as full on the way: the job then runs again on another.
  std::function<bool(ftp_conn& session)> run;
};

class ftp_sessions {
public:
  // Up to SPARE sessions beside WALKER's, whose report facts (null: none)
  // the walk's transfers end up in.
  ftp_sessions(ftp_conn& walker, transfer_facts* facts, int spare);
  // Finishes (see finish()).
  ~ftp_sessions();
  ftp_sessions(const ftp_sessions&) = delete;
  ftp_sessions& operator=(const ftp_sessions&) = delete;

  // Queues JOB, after any job writing the same name has ended; with a full
  // queue the walker runs queued jobs until there is room.
  void hand_over(ftp_session_job job);
  // Waits (running queued jobs meanwhile) until no job writes TARGET.
  void wait_for_name(const std::string& target);
  // Runs or waits for every job handed over, then ends the spare sessions.
  void finish();
  // The walker's session left the directory of the last file it took (for
  // a listing of its own); on the walker's thread.
  void walker_moved() { walker_dir_.clear(); }

  // The walk-order number of the next transfer; on the walker's thread.
  std::uint64_t next_serial() { return ++serial_; }
  // Adds what the transfer numbered SERIAL learnt to the report's facts:
  // each field keeps the value of the latest transfer in walk order that
  // set it, as after a walk of one session.
  void commit_facts(std::uint64_t serial, const transfer_facts& facts);

private:
  void serve();
  // Logs SESSION in for JOB's URL; false when it cannot serve (no place
  // in the host's count, or refused as full).
  bool open(ftp_conn& session, ftp_session_job& job);
  // Counts the end of a login or of a session and, once no login is in
  // flight after a refusal, lowers the host's limit. Under lock_.
  void settle_logins(std::unique_lock<std::mutex>& hold);
  // The next job for a spare session standing in DIR (null: none yet),
  // counted in standing_ at STOOD_IN. Under lock_, with a job queued.
  ftp_session_job take(const std::string* dir, std::string& stood_in);
  // Runs the oldest queued job on the walker's session; false when none.
  bool help_one(std::unique_lock<std::mutex>& hold);
  void start_session();

  ftp_conn& walker_;
  transfer_facts* facts_;
  const int spare_;
  std::string host_;  // where the control connections go: the proxy's when through one
  int port_ = 0;
  std::size_t room_;        // the most jobs queued at once
  std::string walker_dir_;  // where the walker's session stands after a file; empty: unknown

  std::mutex lock_;
  std::condition_variable changed_;  // a job was queued, taken or ended, or the sessions end
  std::deque<ftp_session_job> queue_;
  std::multiset<std::string> writing_;   // local names of the jobs queued or running
  std::multiset<std::string> standing_;  // where the spare sessions' connections stand
  int running_ = 0;
  int idle_ = 0;          // spare sessions waiting for a job
  int logging_in_ = 0;    // spare sessions logging in
  int logged_in_ = 1;     // sessions that got in, the walker's included
  bool refused_ = false;  // a session was refused as full since the last settling
  bool no_more_ = false;  // open no further session
  bool ending_ = false;
  std::vector<std::thread> threads_;

  std::uint64_t serial_ = 0;
  std::mutex facts_lock_;
  std::uint64_t skipped_serial_ = 0;
  std::uint64_t file_serial_ = 0;
  std::uint64_t transfer_serial_ = 0;
};

// How many sessions beside the walk's own a retrieval under RUN may use:
// none with one job or one -O document, else up to the jobs and the
// per-host limit allow.
int ftp_spare_sessions(const run_context& run);

}  // namespace drav

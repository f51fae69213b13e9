#include "ftp/ftp-sessions.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "net/conn-cache.h"
#include "retrieve/run-context.h"
#include "support/i18n.h"
#include "support/worker-signals.h"

namespace drav {

int ftp_spare_sessions(const run_context& run)
{
  const options& set = run.set;
  if (set.jobs <= 1 || set.outputdocument)
    return 0;
  int limit = set.maxconnectionsperhost > 0 ? set.maxconnectionsperhost : set.jobs;
  return std::min(set.jobs, limit) - 1;
}

ftp_sessions::ftp_sessions(ftp_conn& walker, transfer_facts* facts, int spare)
    : walker_(walker), facts_(facts), spare_(spare < 0 ? 0 : spare),
      room_(static_cast<std::size_t>(std::max(32, 8 * (spare_ + 1))))
{
}

ftp_sessions::~ftp_sessions()
{
  finish();
}

void ftp_sessions::start_session()
{
  threads_.emplace_back([this] { serve(); });
}

void ftp_sessions::hand_over(ftp_session_job job)
{
  wait_for_name(job.target);
  std::unique_lock<std::mutex> hold(lock_);
  while (queue_.size() >= room_)
    if (!help_one(hold))
      changed_.wait(hold);
  if (host_.empty()) {
    host_ = walker_.proxy_url ? walker_.proxy_url->host : job.url.host;
    port_ = walker_.proxy_url ? walker_.proxy_url->port : job.url.port;
  }
  writing_.insert(job.target);
  queue_.push_back(std::move(job));
  // A new session only while every one there is has work: a file that an
  // idle session can take costs no login.
  if (idle_ < static_cast<int>(queue_.size()) && !no_more_ &&
      static_cast<int>(threads_.size()) < spare_)
    start_session();
  hold.unlock();
  changed_.notify_all();
}

void ftp_sessions::wait_for_name(const std::string& target)
{
  std::unique_lock<std::mutex> hold(lock_);
  while (writing_.count(target))
    if (!help_one(hold))
      changed_.wait(hold);
}

ftp_session_job ftp_sessions::take(const std::string* dir, std::string& stood_in)
{
  // A file in the directory the session stands in saves it a CWD, and so
  // does one in a directory no other session stands in, for the sessions
  // that look after it; which session fetches which file changes nothing
  // else.
  auto pick = queue_.end();
  if (dir)
    pick = std::find_if(queue_.begin(), queue_.end(),
                        [&](const ftp_session_job& j) { return j.url.dir == *dir; });
  if (pick == queue_.end())
    pick = std::find_if(queue_.begin(), queue_.end(),
                        [&](const ftp_session_job& j) { return !standing_.count(j.url.dir); });
  if (pick == queue_.end())
    pick = queue_.begin();
  if (pick->url.dir != stood_in) {
    // Counted where it goes from now on, so that the next session looking
    // for a directory of its own does not follow it there.
    if (!stood_in.empty())
      standing_.erase(standing_.find(stood_in));
    stood_in = pick->url.dir;
    standing_.insert(stood_in);
  }
  ftp_session_job job = std::move(*pick);
  queue_.erase(pick);
  return job;
}

bool ftp_sessions::help_one(std::unique_lock<std::mutex>& hold)
{
  if (queue_.empty())
    return false;
  ftp_session_job job = std::move(queue_.front());
  queue_.pop_front();
  ++running_;
  hold.unlock();
  // The walk's own listings move the walker's session too (see
  // walker_moved), and its next listing changes directory whatever it finds.
  if (walker_.control.is_open() && walker_dir_ == job.url.dir)
    walker_.status |= STATE_CWD_DONE;
  else
    walker_.status &= ~STATE_CWD_DONE;
  walker_.run.log.begin_group();
  (void)job.run(walker_);
  walker_.run.log.end_group();
  walker_dir_ = walker_.control.is_open() ? job.url.dir : std::string();
  hold.lock();
  --running_;
  writing_.erase(writing_.find(job.target));
  changed_.notify_all();
  return true;
}

void ftp_sessions::finish()
{
  std::unique_lock<std::mutex> hold(lock_);
  while (!queue_.empty() || running_ > 0)
    if (!help_one(hold))
      changed_.wait(hold);
  ending_ = true;
  hold.unlock();
  changed_.notify_all();
  for (std::thread& t : threads_)
    t.join();
  threads_.clear();
}

void ftp_sessions::commit_facts(std::uint64_t serial, const transfer_facts& facts)
{
  if (!facts_)
    return;
  std::lock_guard<std::mutex> hold(facts_lock_);
  if (facts.skipped && serial > skipped_serial_) {
    facts_->skipped = facts.skipped;
    skipped_serial_ = serial;
  }
  if (facts.local_file && serial > file_serial_) {
    facts_->local_file = facts.local_file;
    file_serial_ = serial;
  }
  if (facts.tries > 0 && serial > transfer_serial_) {
    facts_->tries = facts.tries;
    facts_->status = facts.status;
    facts_->bytes_received = facts.bytes_received;
    facts_->bytes_saved = facts.bytes_saved;
    facts_->content_length = facts.content_length;
    transfer_serial_ = serial;
  }
}

bool ftp_sessions::open(ftp_conn& session, ftp_session_job& job)
{
  bool full = false;
  session.place = session.run.net.kept.try_admit({"ftp", host_, port_, ""}, full);
  std::unique_lock<std::mutex> hold(lock_);
  if (full) {
    // The host has as many connections as it may: the files stay with
    // the sessions there are.
    no_more_ = true;
    return false;
  }
  ++logging_in_;
  hold.unlock();
  session.status = 0;
  session.cmd = DO_LOGIN | DO_CWD | KEEP_CONTROL;
  parsed_url url = job.url;
  std::int64_t length = 0;
  retr_result err = ftp_transaction(url, length, 0, session);
  hold.lock();
  --logging_in_;
  if (session.refused_full) {
    session.place.reset();
    refused_ = true;
    no_more_ = true;
    settle_logins(hold);
    return false;
  }
  if (err == RR_TRANSFER_DONE && session.control.is_open()) {
    session.status |= STATE_CWD_DONE;
    ++logged_in_;
  }
  // Another failure is the file's: its own tries log in again and say why.
  settle_logins(hold);
  return true;
}

void ftp_sessions::settle_logins(std::unique_lock<std::mutex>& hold)
{
  if (!refused_ || logging_in_ > 0)
    return;
  refused_ = false;
  const int sessions = logged_in_;
  hold.unlock();
  if (walker_.run.net.kept.lower_limit(host_, sessions) > 0)
    log_printf(LOGL_NORMAL, _("%s takes no more sessions; going on with %d.\n"),
               escape_unprintable(host_).c_str(), sessions);
  hold.lock();
}

void ftp_sessions::serve()
{
  block_handled_signals();
  run_context job_run(walker_.run.shared_part);
  log_scope logging(job_run.log);
  ftp_conn session{job_run};
  session.proxy_url = walker_.proxy_url;
  session.users_credentials = walker_.users_credentials;
  session.naming_url = walker_.naming_url;
  session.named_path = walker_.named_path;
  session.spare_session = true;
  bool opened = false;
  bool counted = false;  // the session got in and counts in logged_in_
  std::string dir;       // where its control connection stands
  std::string stood_in;  // where standing_ counts it
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    changed_.wait(hold, [this] { return ending_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty())
      break;
    ftp_session_job job = take(session.control.is_open() ? &dir : nullptr, stood_in);
    ++running_;
    hold.unlock();

    job_run.log.begin_group();
    bool ran = false;
    if (!opened) {
      opened = true;
      ran = open(session, job);
      counted = ran && session.control.is_open();
      if (ran)
        dir = session.control.is_open() ? job.url.dir : std::string();
    } else {
      ran = true;
    }
    if (ran) {
      if (session.control.is_open() && dir == job.url.dir)
        session.status |= STATE_CWD_DONE;
      else
        session.status &= ~STATE_CWD_DONE;
      ran = job.run(session);
      dir = session.control.is_open() ? job.url.dir : std::string();
    }
    job_run.log.end_group();

    hold.lock();
    --running_;
    if (!ran) {
      // Refused: the file goes first to the sessions that remain.
      queue_.push_front(std::move(job));
      if (session.refused_full) {
        if (counted)
          --logged_in_;
        refused_ = true;
        no_more_ = true;
        settle_logins(hold);
      }
      break;
    }
    if (!counted && session.control.is_open()) {
      // The file's own tries got it in after a failed first login.
      counted = true;
      ++logged_in_;
    }
    writing_.erase(writing_.find(job.target));
    changed_.notify_all();
  }
  if (!stood_in.empty())
    standing_.erase(standing_.find(stood_in));
  hold.unlock();
  changed_.notify_all();
  ftp_close_control(session);
}

}  // namespace drav

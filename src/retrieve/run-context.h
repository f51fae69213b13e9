// What one run of the program changes as it goes, split into what every
// download of the run shares and what belongs to one download (a job).
//
// The entry makes one run_shared after start-up; each job gets a
// run_context that refers to it and adds its own per-download state. A run
// with one job at a time may simply make a run_context from the settings,
// which then owns its shared part. Everything reached through a
// run_context's references is shared: when several jobs run at once, the
// shared parts guard themselves (or are guarded by the code that runs the
// jobs); the per-job members are touched by their own job only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "cookies/cookies.h"
#include "log/log.h"
#include "net/net-state.h"
#include "net/transfer.h"
#include "retrieve/outcome.h"
#include "retrieve/registry.h"
#include "retrieve/robots-cache.h"
#include "retrieve/spider.h"
#include "retrieve/tries.h"
#include "settings/settings.h"
#include "support/credentials.h"
#include "support/shared-set.h"
#include "support/stopwatch.h"

namespace drav {

// What the run has downloaded so far: the summary line and the quota read
// it. Every job adds to them as its downloads end.
struct run_totals {
  std::atomic<std::int64_t> bytes = 0;  // body bytes downloaded
  std::atomic<double> seconds = 0;      // seconds spent downloading bodies
  std::atomic<int> files = 0;           // files downloaded
};

// The state every job of a run shares.
struct run_shared {
  explicit run_shared(const options& s) : set(s), net(s), registry(urls) {}
  run_shared(const run_shared&) = delete;
  run_shared& operator=(const run_shared&) = delete;

  const options& set;             // fixed once start-up ends
  run_totals totals;              // what the run downloaded
  std::FILE* document = nullptr;  // the -O target, or null; set before any job starts
  bool document_is_file = false;  // the -O target is a regular file
  net_state net;                  // connections, hosts, TLS
  run_outcome outcome;            // the worst failure so far
  url_pool urls;                  // every URL text of the run, once
  download_registry registry;     // what was saved where
  spider_report spider;           // the broken links of spider mode
  shared_text_set backups;        // pages backed up before conversion
  robots_cache robots;            // the robots rules of the sites met
  cookie_jar cookies;             // the cookies of the run
  // The credentials file, read once; its warnings go to the log of the job
  // whose lookup read it.
  netrc_file netrc{[](const std::string& lines) { log_puts(LOGL_ALWAYS, lines.c_str()); }};
  shared_text_set basic_auth;  // origins that asked for Basic auth
  // Set at the first pause between tries: the run's first request never
  // waits, whichever job makes it.
  std::atomic_flag paused_once;
  host_pacing pacing;  // with several jobs: when each host may next be asked
  run_log log;         // the log and the gauges' state
  // When the run began: with several jobs the bodies' seconds overlap, so
  // their sum overstates the time the run took.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// One job's view of the run: the shared parts by reference, its own state
// by value.
struct run_context {
  // A job of SHARED's run.
  explicit run_context(run_shared& shared) : run_context(shared, shared.set) {}

  // A job of SHARED's run under settings of its own, S (which outlives the
  // job): a fetch the program makes for itself, such as a robots file.
  run_context(run_shared& shared, const options& s)
      : shared_part(shared), set(s), totals(shared.totals),
        document_is_file(shared.document_is_file), net(shared.net), outcome(shared.outcome),
        urls(shared.urls), registry(shared.registry), spider(shared.spider),
        backups(shared.backups), robots(shared.robots), cookies(shared.cookies),
        netrc(shared.netrc), basic_auth(shared.basic_auth), document(shared.document),
        log(shared.log)
  {
  }

  // A run of one job that owns its shared part.
  explicit run_context(const options& s) : run_context(std::make_unique<run_shared>(s)) {}

  // The job's held lines go out while the log they belong to still exists
  // (an owned shared part ends before the members that refer to it).
  ~run_context() { log.write_through(); }
  run_context(const run_context&) = delete;
  run_context& operator=(const run_context&) = delete;

  run_shared& shared_part;

  // Shared with every job of the run.
  const options& set;  // the run's settings, or this job's own copy
  run_totals& totals;
  bool& document_is_file;  // the run's -O target is a regular file
  net_state& net;
  run_outcome& outcome;
  url_pool& urls;
  download_registry& registry;
  spider_report& spider;
  shared_text_set& backups;
  robots_cache& robots;
  cookie_jar& cookies;
  netrc_file& netrc;
  shared_text_set& basic_auth;

  // This job's own.
  // Where this job's bodies go under -O: the run's target, or with several
  // jobs a spool of the job's own that is added to the target in the order
  // of the URLs.
  std::FILE* document;
  job_log log;           // this job's way into the run's log (see log/log.h)
  int ftp_depth = 0;     // FTP directories walked into
  random_source random;  // for randomised waits
  body_buffer body;      // what the job's body transfers read into

private:
  explicit run_context(std::unique_ptr<run_shared> owned) : run_context(*owned)
  {
    owned_ = std::move(owned);
  }

  std::unique_ptr<run_shared> owned_;  // set only for a run of one job
};

}  // namespace drav

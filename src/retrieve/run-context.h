// What one run of the program changes as it goes. The entry makes one
// run_context after start-up and hands it by reference to every retrieval;
// the settings it refers to are fixed by then.
//
// Shared by every download of the run: the totals, the -O document and the
// network state (kept connections, host cache, TLS context). Per download:
// the FTP walk depth (a second concurrent download would get its own).
#pragma once

#include <cstdint>
#include <cstdio>

#include "net/net-state.h"
#include "retrieve/outcome.h"
#include "settings/settings.h"

namespace drav {

// What the run has downloaded so far: the summary line and the quota read it.
struct run_totals {
  std::int64_t bytes = 0;  // body bytes downloaded
  double seconds = 0;      // seconds spent downloading bodies
  int files = 0;           // files downloaded
};

struct run_context {
  explicit run_context(const options& s) : set(s) {}
  run_context(const run_context&) = delete;
  run_context& operator=(const run_context&) = delete;

  const options& set;             // fixed once start-up ends
  run_totals totals;              // shared
  std::FILE* document = nullptr;  // shared: the -O target, or null
  bool document_is_file = false;  // the -O target is a regular file
  net_state net;                  // shared: connections, hosts, TLS
  int ftp_depth = 0;              // per download: directories walked into
  run_outcome outcome;            // shared: the worst failure so far
};

}  // namespace drav

// What the network layer keeps from one connection to the next within a run.
// A run holds one; the pieces are per run, shared by every download of it.
#pragma once

#include <mutex>

#include "net/conn-cache.h"
#include "net/host.h"
#include "net/tls.h"
#include "net/transfer.h"
#include "settings/settings.h"

namespace drav {

// The `bindaddress` setting, resolved at the first connection of the run:
// one local address per family it names. The first job to connect resolves
// it, under the lock, while any other job waits for the answer it needs too.
struct local_bind {
  std::mutex lock;
  bool resolved = false;
  bool enabled = false;
  bool has_v4 = false;
  bool has_v6 = false;
  net_addr v4;
  net_addr v6;
};

// Members end in reverse order: the kept connections (and their TLS
// sessions) before the TLS context. Every part guards itself, so the jobs of
// a run share one.
struct net_state {
  explicit net_state(const options& s) : set(s), tls(s), hosts(s) {}
  net_state(const net_state&) = delete;
  net_state& operator=(const net_state&) = delete;

  const options& set;  // fixed once start-up ends
  tls_client tls;
  host_cache hosts;
  local_bind bind;
  connection_cache kept;
  rate_budget rate;  // the transfers' one --limit-rate with several jobs
};

}  // namespace drav

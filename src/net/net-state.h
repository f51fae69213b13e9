// What the network layer keeps from one connection to the next within a run.
// A run holds one; the pieces are per run, shared by every download of it.
#pragma once

#include "net/host.h"

namespace drav {

// The `bindaddress` setting, resolved at the first connection of the run:
// one local address per family it names.
struct local_bind {
  bool resolved = false;
  bool enabled = false;
  bool has_v4 = false;
  bool has_v6 = false;
  net_addr v4;
  net_addr v6;
};

struct net_state {
  host_cache hosts;
  local_bind bind;
};

// The run's network state. Until the run context owns it, this is the one
// place it lives.
net_state& run_net_state();

}  // namespace drav

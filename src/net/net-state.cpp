#include "net/net-state.h"

namespace drav {

net_state& run_net_state()
{
  // Built at the first connection and ended at exit, before the TLS
  // library's own exit handler (which the constructor registers first).
  static net_state state;
  return state;
}

}  // namespace drav

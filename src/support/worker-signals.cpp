/*
 * Adds five signals to the calling thread's mask, keeping earlier blocks; threads it creates later
 * inherit that mask.
 */
#include "support/worker-signals.h"

#include <pthread.h>

#include <csignal>
#include <initializer_list>

namespace drav {

void block_handled_signals()
{
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGUSR1, SIGWINCH, SIGINT, SIGTERM})
    sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace drav

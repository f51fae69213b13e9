// Ctrl-C and SIGTERM while several jobs run. Each job holds its lines until
// its retrieval ends, so a signal's default action would take them with the
// process. The watch takes both signals on a thread of its own, writes every
// held group whole, and then lets the same signal end the process, so that
// the exit looks to the caller as it always did.
#pragma once

#include <pthread.h>
#include <signal.h>

#include "support/beneath.h"

namespace drav {

class run_log;

class interrupt_watch {
public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
  // made after it: the watch must be made before any other thread. A
  // signal the program was started with ignored stays ignored.
  explicit interrupt_watch(run_log& log);
  // Stops the watch; a signal that came meanwhile then ends the program.
  ~interrupt_watch();
  interrupt_watch(const interrupt_watch&) = delete;
  interrupt_watch& operator=(const interrupt_watch&) = delete;

private:
  static void* run(void* self);
  static void* write_held_lines(void* self);
  void watch();

  run_log& log_;
  sigset_t watched_;
  sigset_t previous_mask_;
  unique_fd signals_;
  unique_fd wake_read_;
  unique_fd wake_write_;
  int lines_out_ = -1;  // where the writer of held lines tells it is done
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace drav

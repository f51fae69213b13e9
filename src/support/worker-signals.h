// The signals the program handles (SIGHUP, SIGUSR1, SIGWINCH, SIGINT,
// SIGTERM) kept away from the threads it starts to run jobs, so that they
// reach the thread that started them, which mostly sits waiting, and a
// worker's reads and writes are not cut short by them.
#pragma once

namespace drav {

// Blocks those signals for the calling thread.
void block_handled_signals();

}  // namespace drav

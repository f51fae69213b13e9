// The consistency check: a condition that only a bug in this program can
// break. A failed check names the condition and its place on standard error
// and aborts, so that a core dump shows the state that broke it.
#pragma once

namespace drav {

// Async-signal-safe, so that a check may also sit in a signal handler.
[[noreturn]] void consistency_failure(const char* condition, const char* file, int line);

}  // namespace drav

#define DRAV_CHECK(condition)                                                                      \
  ((condition) ? static_cast<void>(0) : ::drav::consistency_failure(#condition, __FILE__, __LINE__))

// Checked allocation: every allocation of the program goes through these
// routines, and exhaustion ends the program with status 1 after one message.
#pragma once

#include <cstddef>

namespace drav {

// Returns usable memory or ends the program with
// "%s: %s: Failed to allocate %ld bytes; memory exhausted.\n".
void* must_alloc(std::size_t size);

// Prints the memory-exhausted message for OPERATION ("malloc", "calloc",
// ...) and SIZE, then exits with status 1.
[[noreturn]] void memory_exhausted(const char* operation, long size);

}  // namespace drav

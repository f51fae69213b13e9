// Checked allocation: every allocation of the program goes through these
// routines, and exhaustion ends the program with status 1 after one message.
#pragma once

#include <cstddef>

namespace drav {

// Each returns usable memory or ends the program with
// "%s: %s: Failed to allocate %ld bytes; memory exhausted.\n".
void* must_alloc(std::size_t size);
void* must_calloc(std::size_t count, std::size_t size);
void* must_realloc(void* ptr, std::size_t size);
char* must_strdup(const char* text);
void must_free(void* ptr);

// Prints the memory-exhausted message for OPERATION ("malloc", "calloc",
// "realloc", "strdup") and SIZE, then exits with status 1.
[[noreturn]] void memory_exhausted(const char* operation, long size);

}  // namespace drav

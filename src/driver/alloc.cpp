#include "driver/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"
#include "settings/settings.h"

namespace drav {

void memory_exhausted(const char* operation, long size)
{
  // The report itself must not allocate: stop copying log lines first, and
  // write out what the job held back before the program ends.
  log_prepare_exit();
  log_printf(LOGL_ALWAYS, _("%s: %s: Failed to allocate %ld bytes; memory exhausted.\n"),
             invoked_name.c_str(), operation, size);
  std::exit(1);
}

void* must_alloc(std::size_t size)
{
  void* p = std::malloc(size ? size : 1);
  if (!p)
    memory_exhausted("malloc", static_cast<long>(size));
  return p;
}

}  // namespace drav

// Containers and every other C++ allocation share the checked path, so growth
// that cannot be satisfied ends the program with the same message.
void* operator new(std::size_t size)
{
  return drav::must_alloc(size);
}
void* operator new[](std::size_t size)
{
  return drav::must_alloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept
{
  std::free(p);
}
void operator delete[](void* p) noexcept
{
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
  std::free(p);
}

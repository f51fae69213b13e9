#include "support/check.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace drav {
namespace {

void put(const char* text)
{
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  static_cast<void>(ignored);
}

}  // namespace

void consistency_failure(const char* condition, const char* file, int line)
{
  // No formatting through stdio: the stream may be in any state, and the
  // check may have failed inside a signal handler.
  char number[16];
  char* p = number + sizeof number;
  *--p = '\0';
  unsigned n = line > 0 ? static_cast<unsigned>(line) : 0;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0 && p > number);
  put("drav: internal error: ");
  put(condition);
  // Build paths say nothing to the reader; the place in the tree does.
  const char* tree = std::strstr(file, "src/");
  put(" (");
  put(tree ? tree : file);
  put(":");
  put(p);
  put(")\n");
  std::abort();
}

}  // namespace drav

#include "driver/init.h"

#include <cstdlib>

#include "support/utils.h"

namespace drav {

options opt;

void load_defaults()
{
  // The member initialisers hold every default; only the environment is read.
  opt = options{};
  if (const char* np = std::getenv("no_proxy"))
    opt.noproxy = split_comma_list(np);
}

}  // namespace drav

#include "settings/settings.h"

namespace drav {

std::string invoked_name = "drav";

}  // namespace drav

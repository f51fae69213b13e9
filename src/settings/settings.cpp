#include "settings/settings.h"

namespace drav {

options opt;
std::string invoked_name = "drav";

}  // namespace drav

#include "platform/system.h"

namespace ovrin::platform {

const char* OSName() { return "windows"; }

}  // namespace ovrin::platform

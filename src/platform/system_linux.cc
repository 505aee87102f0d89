#include "platform/system.h"

namespace ovrin::platform {

const char* OSName() { return "linux"; }

}  // namespace ovrin::platform

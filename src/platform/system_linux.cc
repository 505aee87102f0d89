/*
 * Describes the running Linux system through uname, or as plain "Linux" when that call fails.
 */
#include "platform/system.h"

#include <sys/utsname.h>

namespace ovrin::platform {

const char* OSName() { return "linux"; }

std::string OSVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace ovrin::platform

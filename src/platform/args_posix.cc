/*
 * On POSIX the arguments stay exactly as main received them.
 */
#include "platform/args.h"

namespace ovrin::platform {

void Utf8Args(int&, char**&) {}

}  // namespace ovrin::platform

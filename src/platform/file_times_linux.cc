/*
 * Asks statx for a file's birth and modification times together, so the fallback needs no second
 * call.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/files.h"

namespace ovrin::platform {

Result<TimePoint> FileCreationTime(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return Fail(OSError("stat " + path, errno));
  }
  // statx succeeds even where no birth time is kept; stx_mask tells whether the field was filled.
  const struct statx_timestamp& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return TimePoint(std::chrono::seconds(ts.tv_sec)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace ovrin::platform

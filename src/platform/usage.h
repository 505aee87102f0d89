#pragma once

#include <cstdint>

#include "base/error.h"

// What this process holds of the machine now: memory, handles, threads. For the long runs that
// watch the tray agent for slow leaks.
namespace ovrin::platform {

struct ProcessUsage {
  uint64_t resident_bytes =
      0;  // memory in RAM now, code pages included (Linux VmRSS; Windows the working set)
  uint64_t private_bytes = 0;  // memory of this process alone, not backed by a file (Linux RssAnon, in
                               // RAM; Windows the private bytes committed)
  uint64_t heap_bytes = 0;     // the heap's blocks in use (what a leak adds to), all heaps and arenas
  int64_t handles = 0;         // open files, sockets and pipes (Linux /proc/self/fd; Windows handles;
                               // -1 where the system does not say, as Wine)
  int64_t threads = 0;
  int64_t gdi_objects = -1;   // Windows only (-1 elsewhere, or where the system does not say)
  int64_t user_objects = -1;  // Windows only, likewise
};

// Reads the usage of the calling process. Fails only when the system refuses to say.
[[nodiscard]] Result<ProcessUsage> SelfUsage();

// Gives the memory the heap holds free back to the system, so that a long-running process keeps
// what it uses, not the high-water mark of its largest piece of work (glibc keeps freed memory in
// the arena of the thread that freed it; Windows' heap is compacted). Never fails; may take a
// few milliseconds on a large heap.
void ReleaseFreeMemory();

}  // namespace ovrin::platform

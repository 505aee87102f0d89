/*
 * Measures the calling process through separate Win32 calls and compacts its heaps on request.
 * SelfUsage fails as a whole when the memory, handle count or thread snapshot call fails, whereas
 * a heap that cannot be locked is merely left out of heap_bytes.
 */
#include "platform/usage.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include "platform/errors.h"

namespace ovrin::platform {

Result<ProcessUsage> SelfUsage() {
  ProcessUsage u;
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS_EX mem{};
  mem.cb = sizeof mem;
  if (!K32GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    return Fail(OSError("GetProcessMemoryInfo", LastOSError()));
  }
  u.resident_bytes = mem.WorkingSetSize;
  u.private_bytes = mem.PrivateUsage;
  DWORD handles = 0;
  if (!GetProcessHandleCount(self, &handles)) return Fail(OSError("GetProcessHandleCount", LastOSError()));
  u.handles =
      handles > 0 ? static_cast<int64_t>(handles) : -1;  // a live process holds handles: 0 is Wine not saying
  u.gdi_objects = GetGuiResources(self, GR_GDIOBJECTS);
  u.user_objects = GetGuiResources(self, GR_USEROBJECTS);
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) {
    // The lock keeps other threads from changing the heap during the walk; they wait on this heap
    // until HeapUnlock.
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      // Only blocks in use count; free ranges and the heap's own regions are walked past.
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) u.heap_bytes += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  // The snapshot holds the threads of the whole system, whatever process id is passed, so the loop
  // has to pick out its own.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return Fail(OSError("CreateToolhelp32Snapshot", LastOSError()));
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  const DWORD pid = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == pid) ++u.threads;
  }
  CloseHandle(snap);
  return u;
}

void ReleaseFreeMemory() {
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) HeapCompact(heaps[i], 0);
}

}  // namespace ovrin::platform

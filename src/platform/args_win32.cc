/*
 * Rebuilds argc and argv from the process's wide command line.
 */
#include <string>
#include <vector>

#include "platform/args.h"
#include "platform/wide_win32.h"
// After windows.h.
#include <shellapi.h>

namespace ovrin::platform {

void Utf8Args(int& argc, char**& argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return;
  // Static, because argv points into both after the return.
  static std::vector<std::string> storage;
  static std::vector<char*> pointers;
  storage.clear();
  for (int i = 0; i < n; ++i) storage.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  pointers.clear();
  // Pointers are taken once storage is complete, since its growth could move the strings.
  for (auto& s : storage) pointers.push_back(s.data());
  // Keeps argv[argc] null, as C programs expect.
  pointers.push_back(nullptr);
  argc = n;
  argv = pointers.data();
}

}  // namespace ovrin::platform

#pragma once

// The program's arguments as UTF-8.
namespace ovrin::platform {

// Makes argv hold the program's arguments as UTF-8, whatever the system handed to main. On
// Windows, where main gets them in the local code page, they are read again as UTF-16 from the
// command line (so C:\Users\João reaches the program whole); the new array lives until the program
// ends. On POSIX nothing changes. Call first thing in main.
void Utf8Args(int& argc, char**& argv);

}  // namespace ovrin::platform

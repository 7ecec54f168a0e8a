#pragma once

// The Windows-only duties of the host program. No Qt here: these files are
// also compiled alone with mingw-w64 as a check that they build for Windows.

#include <string>
#include <vector>

namespace qor::win {

// Attaches to the parent's console so that a start from a terminal shows the
// program's output; under a debugger without a parent console a new console
// is opened. Returns true when standard output now goes to a console.
bool attachConsole();

// COM for an apartment-threaded UI thread (the tray and shell need it).
bool initializeCom();
void uninitializeCom();

// Ends this process at once with `code`, after standard output and error are
// flushed, without unloading the DLLs. For the end of the program, once
// everything is saved: ExitProcess ends every other thread first and then
// unloads the DLLs, and an unload that waits for one of those threads (seen
// after a quit request) keeps the process, its files and its name for ever.
[[noreturn]] void endProcess(int code);

// The command line without the program path, each argument converted from
// UTF-16 to UTF-8; an argument that does not convert becomes empty.
std::vector<std::string> commandLineArguments();

// Dark or light title bar after the user's "AppsUseLightTheme" choice; when
// the value cannot be read nothing changes. hwnd is the native window handle.
void applyTitleBarTheme(void* hwnd);

// Scales non-client areas with the DPI where the system offers it.
void enableNonClientDpiScaling(void* hwnd);

} // namespace qor::win

#pragma once

// Marks a class of the application library whose signals programs outside
// it (the tests, the tools) connect to. On Windows the library is a DLL:
// without the import mark a program takes a signal's address from a stub of
// its own, Qt does not find that signal, and the connection silently fails.
#ifdef _WIN32
#ifdef QOR_APP_BUILD
#define QOR_APP_API __declspec(dllexport)
#else
#define QOR_APP_API __declspec(dllimport)
#endif
#else
#define QOR_APP_API
#endif

#pragma once

// The contract between the host program `qor_sync` and the application
// library it loads from "data/app.so" (app.dll on Windows). Plain C types,
// so that the host needs nothing of the library but these symbols.

extern "C" {

struct QorHostStartData {
    // sizeof(QorHostStartData) as the host knew it.
    int structSize;
    // UTF-8 paths: the assets folder ("data/assets") and the library itself.
    const char* assetsFolder;
    const char* appLibrary;
    // The command-line arguments without the program path, in UTF-8. The
    // application ignores them.
    int argc;
    const char* const* argv;
    // The host's hidden top-level window (a QWidget*); the application puts
    // its main screen into it and decides when it is shown. May be null, and
    // the application then makes a window of its own.
    void* hostWindow;
};

// Starts the application on the running QApplication: returns 0 once the UI
// is up (the host then runs the event loop), non-zero when it cannot start.
typedef int (*QorAppMainFn)(const QorHostStartData* data);
inline constexpr const char* kQorAppMainSymbol = "qorAppMain";

// Brings the window back from the tray (a second start of the program).
typedef void (*QorAppShowWindowFn)();
inline constexpr const char* kQorAppShowWindowSymbol = "qorAppShowWindow";

// Ends the program as a confirmed exit does, without asking: timers stop, a
// running local sync program is killed, tray and window go, the process ends
// with 0. The installer asks for it (`qor_sync --quit`) before it replaces
// the program's files. Optional: without it the host quits the event loop.
typedef void (*QorAppQuitFn)();
inline constexpr const char* kQorAppQuitSymbol = "qorAppQuit";

// Writes the support bundle that the arguments ask for ("--support-bundle"
// FILE.zip) on a running QCoreApplication, with no window and without
// touching a running copy; returns the program's exit code. `hostWindow`
// is null.
typedef int (*QorAppSupportBundleFn)(const QorHostStartData* data);
inline constexpr const char* kQorAppSupportBundleSymbol = "qorAppSupportBundle";
}

/*
 * Wraps the Win32 calls the host needs around its window: console and COM at the start, the
 * arguments, the look of the title bar, and the end of the process. Each function stands alone and
 * keeps no state here; what they change belongs to the process, the calling thread or the window
 * passed in. COM is set up per thread, so initializeCom() and uninitializeCom() belong on the same
 * one. endProcess() comes last, as nothing after it runs.
 */
#include "win_host.h"

#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

namespace qor::win {

bool attachConsole() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!IsDebuggerPresent() || !AllocConsole()) {
            return false;
        }
    }
    FILE* unused = nullptr;
    // CONOUT$ names the console itself, so both streams go there even when the parent had
    // redirected them.
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0 || freopen_s(&unused, "CONOUT$", "w", stderr) != 0) {
        return false;
    }
    std::ios::sync_with_stdio();
    return true;
}

bool initializeCom() {
    // S_FALSE, for COM already set up on this thread in the same mode, counts as success too.
    return SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void uninitializeCom() {
    CoUninitialize();
}

void endProcess(int code) {
    std::cout.flush();
    std::cerr.flush();
    // TerminateProcess runs no exit handlers or static destructors, so text still buffered in a C
    // stream would be lost.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    // Not reached; ExitProcess only if the call above was refused.
    ExitProcess(static_cast<UINT>(code));
}

namespace {

std::string utf8FromWide(const wchar_t* wide) {
    // With -1 the length includes the terminating zero: "ž" gives 3, two bytes and the zero, and
    // an empty argument gives 1. A lone surrogate makes the call return 0.
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out.data(), length, nullptr, nullptr) <=
        0) {
        return std::string();
    }
    out.resize(static_cast<size_t>(length) - 1); // drop the terminating zero
    return out;
}

} // namespace

std::vector<std::string> commandLineArguments() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.push_back(utf8FromWide(argv[i]));
    }
    // The array and its strings are one block, so a single call frees them.
    LocalFree(argv);
    return args;
}

void applyTitleBarTheme(void* hwnd) {
    DWORD light = 1;
    DWORD size = sizeof(light);
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    if (status != ERROR_SUCCESS) {
        return;
    }
    const BOOL dark = light == 0 ? TRUE : FALSE;
    constexpr DWORD kImmersiveDarkMode = 20;
    DwmSetWindowAttribute(static_cast<HWND>(hwnd), kImmersiveDarkMode, &dark, sizeof(dark));
}

void enableNonClientDpiScaling(void* hwnd) {
    HMODULE user32 = LoadLibraryW(L"User32.dll");
    if (user32 == nullptr) {
        return;
    }
    using EnableFn = BOOL(WINAPI*)(HWND);
    // Looked up at run time, since a direct import would keep the program from starting where
    // User32 lacks the function.
    auto enable = reinterpret_cast<EnableFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable != nullptr) {
        enable(static_cast<HWND>(hwnd));
    }
    FreeLibrary(user32);
}

} // namespace qor::win

#pragma once

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace qor {

// Wine's DirectWrite draws no text in Qt's line edits (labels come out, a
// typed year or address does not); Qt's own FreeType engine draws both.
// Called before the QApplication is made; a platform chosen by the caller
// is left alone. Header-only: the host uses it without the app library.
inline void useFreeTypeFontsUnderWine() {
#ifdef Q_OS_WIN
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool underWine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    if (underWine && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "windows:fontengine=freetype");
    }
#endif
}

} // namespace qor

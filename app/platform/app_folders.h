#pragma once

#include <QString>

namespace qor {

// The folder of the activity log files: $QOR_SYNC_LOGS when set, otherwise
// "logs" in the user's local application data folder (on Windows
// %LOCALAPPDATA%\QOR Sync Manager\logs). The application name must be set
// before it is asked.
QString activityLogFolder();

// The system's fonts folder: on Windows its own (FOLDERID_Fonts, which need
// not be C:\Windows\Fonts), without a final separator; empty elsewhere and
// when the system cannot tell.
QString systemFontsFolder();

// The operating system in one line, for support: product name, version,
// kernel and processor architecture.
QString operatingSystemText();

} // namespace qor

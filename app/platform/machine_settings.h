#pragma once

#include <QString>
#include <optional>

namespace qor {

// Where an administrator's settings for every user of the machine are
// kept: the key HKLM\Software\QOR\QOR Sync Manager (64-bit view), which
// the per-machine MSI writes. Its value "ServerUrl" is the service address
// given to the MSI as SERVER=.
inline constexpr const char* kMachineSettingsKey = "HKEY_LOCAL_MACHINE\\Software\\QOR\\QOR Sync Manager";

// The machine's service address when one is set and fit to use (see
// usableServerUrl); nothing on other systems.
std::optional<QString> machineServerUrl();

// Points the reads at another key (a test's own, so that other programs
// reading the machine's settings meanwhile see nothing of it); an empty
// key restores kMachineSettingsKey.
void setMachineSettingsKey(const QString& key);

// `value` without surrounding blanks when it is an https:// address with a
// host and no blank in it; nothing otherwise (an empty value is what the
// MSI leaves when no SERVER= was given).
std::optional<QString> usableServerUrl(const QString& value);

} // namespace qor

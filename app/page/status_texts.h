#pragma once

// The texts of the tray status (tooltip line, balloons) and of the support
// bundle, in one place. Like every text the program shows, they are fixed
// Serbian.

#include <QString>

namespace qor::texts {

// Second line of the tray tooltip.
inline const QString trayBusy = QStringLiteral("Sinhronizacija u toku");
inline const QString trayNotSignedIn = QStringLiteral("Uređaj nije prijavljen");
inline const QString trayNoToken = QStringLiteral("Nema važećeg tokena");
inline const QString trayNoSyncYet = QStringLiteral("Sinhronizacija još nije rađena");
inline const QString trayLastSuccess = QStringLiteral("Poslednja uspešna sinhronizacija: ");
// "Greška kod " + N + " firme" / " firmi".
inline const QString trayFailuresAt = QStringLiteral("Greška kod ");
inline const QString firmGenitive = QStringLiteral("firme");
inline const QString firmGenitivePlural = QStringLiteral("firmi");

// Balloons.
inline const QString balloonFailureTitle = QStringLiteral("Greška sinhronizacije");
inline const QString balloonRecoveryTitle = QStringLiteral("Sinhronizacija ponovo radi");
// "Firma " + local + " " + name + " je ponovo uspešno sinhronizovana."
inline const QString balloonFirmRecovered = QStringLiteral(" je ponovo uspešno sinhronizovana.");
inline const QString balloonBlockedTitle = QStringLiteral("Sinhronizacija nije moguća");
inline const QString balloonBlocked =
    QStringLiteral("Nema važećeg tokena. Čekam naredni automatski pokušaj.");
inline const QString balloonUnblocked = QStringLiteral("Token je ponovo važeći.");

// The support bundle on the command line.
inline const QString bundleUsage = QStringLiteral("Upotreba: qor_sync --support-bundle FAJL.zip");
inline const QString bundleWritten = QStringLiteral("Paket za podršku je snimljen: ");
inline const QString bundleFailed = QStringLiteral("Paket za podršku nije snimljen: ");
// Lines of the program description inside the bundle.
inline const QString bundleProgram = QStringLiteral("Program: ");
inline const QString bundleVersion = QStringLiteral("Verzija: ");
inline const QString bundleSystem = QStringLiteral("Operativni sistem: ");
inline const QString bundleMade = QStringLiteral("Napravljeno: ");
inline const QString bundleLogFolder = QStringLiteral("Folder logova: ");
inline const QString bundleRuvFolder = QStringLiteral("RUV folder: ");
inline const QString bundleSettingsFile = QStringLiteral("Fajl podešavanja: ");
inline const QString bundleNoSettings = QStringLiteral("(ne postoji ili nije čitljiv)");

} // namespace qor::texts

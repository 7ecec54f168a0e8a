#pragma once

// The firm check every stage starts with: the local firm number and the
// server firm id trimmed once, and the first reason the stage cannot run
// for the firm. The local number may come from the server ("ruvfirm_id")
// and names exchange files and folders, so it must be one harmless path
// element.

#include "core/sync_models.h"

#include <QString>

namespace qor::stages {

// Whether a value from the server or a file may be one element of a local
// path: the Windows rule of isPortableNamePart (platform/name_part.h) on
// every system.
bool isSafePathPart(const QString& part);

// Whether a local firm number can name exchange files, folders and the
// "/FIRM:" argument: 1 to 16 of A-Z, a-z, 0-9, "-" and "_", and a safe path
// part (so no device name such as "CON").
bool isUsableLocalFirm(const QString& localFirm);

struct StageFirm {
    enum class Fault { None, NoLocalFirm, NoFirmId, LocalFirmNotPathPart };

    QString localFirm;
    QString firmId;
    Fault fault = Fault::None;

    bool ok() const { return fault == Fault::None; }
};

// Checks in this order: local number given, firm id given, local number
// usable (isUsableLocalFirm).
StageFirm checkStageFirm(const SyncFirm& firm);

// The texts of a fault. The table stages name the number as invalid, the
// file stages as not fit for a path; `notPathPart` says which.
QString stageFirmFaultText(const StageFirm& firm, QString (*notPathPart)(const QString& localFirm));

// The failure text for a local firm number that cannot name an exchange file.
QString badLocalFirmMessage(const QString& localFirm);

// The texts shown when a firm number or a year cannot go into a file name.
QString unsafeLocalFirmText(const QString& localFirm);
QString unsafeYearText(const QString& year);

} // namespace qor::stages

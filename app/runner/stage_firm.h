#pragma once

// The firm check every stage starts with: the local firm number and the
// server firm id trimmed once, and the first reason the stage cannot run
// for the firm. The local number may come from the server ("ruvfirm_id")
// and names exchange files and folders, so it must be one harmless path
// element.

#include "core/sync_models.h"

#include <QString>

namespace qor::stages {

// Whether a value may be one element of a local path: not empty, no "/" or
// "\", no ":" (a drive or a Windows stream name), no control character, and
// not made only of dots and blanks (which Windows reads as "." or "..").
bool isSafePathPart(const QString& part);

struct StageFirm {
    enum class Fault { None, NoLocalFirm, NoFirmId, LocalFirmNotPathPart };

    QString localFirm;
    QString firmId;
    Fault fault = Fault::None;

    bool ok() const { return fault == Fault::None; }
};

// Checks in this order: local number given, firm id given, local number a
// safe path part.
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

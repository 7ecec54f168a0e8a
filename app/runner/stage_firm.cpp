/*
 * Decides whether a stage can run for a firm and words the refusal. checkStageFirm trims both
 * numbers and records the first fault, with isSafePathPart judging the local number;
 * stageFirmFaultText then turns that fault into a message. The wording for an unfit path part
 * comes from a function the caller passes in.
 */
#include "runner/stage_firm.h"

namespace qor::stages {

bool isSafePathPart(const QString& part) {
    if (part.isEmpty()) {
        return false;
    }
    // One other character is enough to clear this: "1.2" passes, while ".. " is refused.
    bool onlyDotsAndBlanks = true;
    for (const QChar c : part) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
            c.category() == QChar::Other_Control) {
            return false;
        }
        if (c != QLatin1Char('.') && c != QLatin1Char(' ')) {
            onlyDotsAndBlanks = false;
        }
    }
    return !onlyDotsAndBlanks;
}

StageFirm checkStageFirm(const SyncFirm& firm) {
    // The trimmed values stay in the result even when a fault is set, so the message can quote the
    // number.
    StageFirm checked{.localFirm = firm.localFirm.trimmed(), .firmId = firm.firmId.trimmed()};
    if (checked.localFirm.isEmpty()) {
        checked.fault = StageFirm::Fault::NoLocalFirm;
    } else if (checked.firmId.isEmpty()) {
        checked.fault = StageFirm::Fault::NoFirmId;
    } else if (!isSafePathPart(checked.localFirm)) {
        checked.fault = StageFirm::Fault::LocalFirmNotPathPart;
    }
    return checked;
}

QString stageFirmFaultText(const StageFirm& firm, QString (*notPathPart)(const QString& localFirm)) {
    switch (firm.fault) {
    case StageFirm::Fault::NoLocalFirm:
        return QStringLiteral("Nije upisan lokalni broj firme.");
    case StageFirm::Fault::NoFirmId:
        return QStringLiteral("Nije pronađen WEB firm_id.");
    case StageFirm::Fault::LocalFirmNotPathPart:
        // The passed function is called for this fault alone, so the other cases never touch the
        // pointer.
        return notPathPart(firm.localFirm);
    case StageFirm::Fault::None:
        break;
    }
    return QString();
}

QString badLocalFirmMessage(const QString& localFirm) {
    return QStringLiteral("Neispravan lokalni broj firme: ") + localFirm + QLatin1Char('.');
}

QString unsafeLocalFirmText(const QString& localFirm) {
    return QStringLiteral("Lokalni broj firme ") + localFirm + QStringLiteral(" ne može biti deo putanje.");
}

QString unsafeYearText(const QString& year) {
    return QStringLiteral("Poslovna godina ") + year + QStringLiteral(" ne može biti deo putanje.");
}

} // namespace qor::stages

/*
 * Checks the two identifiers a stage needs, the local firm number and the server firm id, and
 * words the refusal when one will not do. openFirm joins the steps: checkStageFirm trims and
 * judges, stageFirmFaultText turns a fault into a message, and the caller gets either that message
 * as a stop or the trimmed values ready for use.
 */
#include "runner/stage_firm.h"

#include "platform/name_part.h"
#include "runner/stage_context.h"

#include <QRegularExpression>

namespace qor::stages {

bool isSafePathPart(const QString& part) {
    return isPortableNamePart(part);
}

bool isUsableLocalFirm(const QString& localFirm) {
    // The pattern is anchored to the whole text: unanchored, "12/3" would match on its "12" alone.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,16}")));
    return pattern.match(localFirm).hasMatch() && isSafePathPart(localFirm);
}

StageFirm checkStageFirm(const SyncFirm& firm) {
    StageFirm checked{.localFirm = firm.localFirm.trimmed(), .firmId = firm.firmId.trimmed()};
    // The first fault found wins, so a firm with both values blank is reported as NoLocalFirm.
    if (checked.localFirm.isEmpty()) {
        checked.fault = StageFirm::Fault::NoLocalFirm;
    } else if (checked.firmId.isEmpty()) {
        checked.fault = StageFirm::Fault::NoFirmId;
    } else if (!isUsableLocalFirm(checked.localFirm)) {
        checked.fault = StageFirm::Fault::LocalFirmNotPathPart;
    }
    return checked;
}

// `notPathPart` is called for LocalFirmNotPathPart alone; a firm without a fault gives an empty
// text.
QString stageFirmFaultText(const StageFirm& firm, QString (*notPathPart)(const QString& localFirm)) {
    switch (firm.fault) {
    case StageFirm::Fault::NoLocalFirm:
        return QStringLiteral("Nije upisan lokalni broj firme.");
    case StageFirm::Fault::NoFirmId:
        return QStringLiteral("Nije pronađen WEB firm_id.");
    case StageFirm::Fault::LocalFirmNotPathPart:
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

namespace qor {

StageContext::OpenedFirm StageContext::openFirm(const SyncFirm& firm,
                                                QString (*notPathPart)(const QString& localFirm)) const {
    const stages::StageFirm checked = stages::checkStageFirm(firm);
    if (!checked.ok()) {
        // Only `stop` is filled here; localFirm and call keep their defaults, so a caller looks at
        // `stop` before using them.
        return OpenedFirm{.stop = QorSyncResult{.message = stages::stageFirmFaultText(checked, notPathPart)}};
    }
    return OpenedFirm{.localFirm = checked.localFirm,
                      .call = FirmCall{.firmId = checked.firmId, .year = settings.year, .token = token}};
}

} // namespace qor

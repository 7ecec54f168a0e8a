/*
 * Builds the wording and button labels of the page's modal dialogs as plain values. Nothing is
 * shown and no state is kept here; the caller passes the result to PageDialogs, which displays it
 * and reports the answer.
 */
#include "page/page_interfaces.h"

namespace qor {

YesNoQuestion exitQuestion(bool syncRunning) {
    // A running sync gets its own text, because leaving then also stops the current command. Both
    // exit variants ignore clicks outside the dialog, so only a deliberate action closes it.
    if (syncRunning) {
        return {
            .title = QStringLiteral("Sinhronizacija je u toku"),
            .text =
                QStringLiteral("Prekid će zaustaviti trenutnu komandu sinhronizacije i zatvoriti QOR Sync "
                               "Manager.\n\nDa li želite da prekinete sinhronizaciju i izađete?"),
            .noLabel = QStringLiteral("Ne"),
            .yesLabel = QStringLiteral("Da, prekini i izađi"),
            .dismissOnOutsideClick = false,
        };
    }
    return {
        .title = QStringLiteral("Izlazak iz programa"),
        .text = QStringLiteral("Da li želite da izađete iz programa?"),
        .noLabel = QStringLiteral("Ne"),
        .yesLabel = QStringLiteral("Da, izađi"),
        .dismissOnOutsideClick = false,
    };
}

// Unlike the exit questions, a click outside closes this one; that counts as "no" and leaves the
// device signed in.
YesNoQuestion logoutQuestion() {
    return {
        .title = QStringLiteral("Odjava uređaja"),
        .text = QStringLiteral("Odjavom se ovaj računar uklanja sa servera za operatera 00. Automatska "
                               "sinhronizacija više neće raditi dok ponovo ne potvrdite prijavu email kodom. "
                               "Nastaviti?"),
        .noLabel = QStringLiteral("Ne"),
        .yesLabel = QStringLiteral("Da, odjavi"),
        .dismissOnOutsideClick = true,
    };
}

// `device` is inserted as given before the final full stop; an empty name would leave the sentence
// ending in a colon and a full stop.
InformationMessage logoutFromOtherDeviceMessage(const QString& device) {
    return {
        .title = QStringLiteral("Odjava nije moguća"),
        .text = QStringLiteral("Ovaj računar nije registrovan za QOR Sync Manager.") +
                QStringLiteral("\n\n") +
                QStringLiteral(
                    "Odjava se ne može izvršiti sa ovog računara, jer bi se time odjavila postojeća "
                    "registracija. Odjavu treba izvršiti na uređaju na kome je registracija aktivna: ") +
                device + QStringLiteral("."),
        .buttonLabel = QStringLiteral("U redu"),
    };
}

} // namespace qor

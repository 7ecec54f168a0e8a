#pragma once

// One element of a file path as Windows reads it. The same server data and
// the same RUV folders meet both systems, so a name that Windows would read
// as another name, as a device, or not at all is refused on every system,
// and two names that Windows takes for one file are compared by one key.

#include <QString>
#include <QStringList>

namespace qor {

// Whether a text may be one element of a path: not empty, at most 255 UTF-16
// units, not ending in "." or " " (Windows drops those, so "002." is the
// folder "002"), not a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9,
// also with an extension or blanks before it: "nul .pdf"), none of
// < > : " / \ | ? *, no control or format character (U+202E turns the shown
// text around), no lone surrogate.
bool isPortableNamePart(const QString& part);

// The form under which Windows finds an element: final dots and blanks
// dropped, each character upper-cased one to one. Two elements with the
// same key are one file there.
QString windowsNameKey(const QString& part);

// The keys of the elements joined with "/".
QString windowsPathKey(const QStringList& parts);

} // namespace qor

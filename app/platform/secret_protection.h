#pragma once

#include <QString>

namespace qor {

// The two secret login values ("loginToken", "loginApiQor") pass through
// these on their way into and out of the preferences store. On Windows they
// are sealed with the user's data protection key; elsewhere the store file is
// readable by its owner only and the values are kept as they are.
QString protectSecret(const QString& plain);
QString unprotectSecret(const QString& stored);

} // namespace qor

#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace localsync {

// What one start of the program was asked to do.
struct Invocation {
    QString year;
    QString firm;
    QString path;
    QString source;
    std::optional<QStringList> tables;
    QString command;
};

// Reads "/PG:", "/FIRM:", "/PATH:", "/SOURCE:", "/TABLE:" and "/CMD:";
// nullopt and a message for anything else or a missing one.
std::optional<Invocation> parseArguments(const QStringList& arguments, QString& error);

// Runs one command against the local tables under the RUV folder, writes
// the log and returns the exit code.
int run(const Invocation& invocation);

} // namespace localsync

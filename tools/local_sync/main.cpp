// qor_sync_local: a stand-in for the local accounting program's sync tool
// (QOR_SYNC.EXE) for tests and the demo. See README.md.
#include "local_sync.h"
#include "local_tables.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <exception>

namespace {

int runMain(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QString error;
    const auto invocation = localsync::parseArguments(arguments, error);
    if (!invocation) {
        std::fprintf(stderr, "qor_sync_local: %s\n", qPrintable(error));
        return 2;
    }
    return localsync::run(*invocation);
}

} // namespace

// A table fault that got past the run is reported like any other, not left
// to end the program without a word.
int main(int argc, char** argv) {
    try {
        return runMain(argc, argv);
    } catch (const localsync::TableError& e) {
        std::fprintf(stderr, "qor_sync_local: %s\n", qPrintable(e.text));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qor_sync_local: %s\n", e.what());
    }
    return 2;
}

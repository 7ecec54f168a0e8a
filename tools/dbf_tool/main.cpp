/*
 * Turns the command line into one call of dumpRecords, dumpFields or writeRecords, and failures
 * into a message on stderr and an exit code. run reports wrong usage by throwing ToolError, and
 * main alone prints and picks the code.
 */
#include "platform/errors.h"
#include "tool.h"

#include <QStringList>
#include <cstdio>
#include <exception>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

const char* const kUsage = "usage: qor_dbf dump FILE\n"
                           "       qor_dbf fields FILE\n"
                           "       qor_dbf write --fields NAME:TYPE:LEN[:DEC],... --out FILE  < rows.jsonl\n";

int run(const QStringList& args) {
    using qordbf::ToolError;
    // value(0) gives an empty string when there are no arguments, so that case falls through to
    // the usage message.
    const QString command = args.value(0);
    if ((command == QLatin1String("dump") || command == QLatin1String("fields")) && args.size() == 2) {
        if (command == QLatin1String("dump")) {
            qordbf::dumpRecords(args[1], stdout);
        } else {
            qordbf::dumpFields(args[1], stdout);
        }
        return 0;
    }
    if (command == QLatin1String("write")) {
        QString fields;
        QString out;
        // Kept apart from the text so that an explicitly empty field list passes the check below,
        // while an empty --out does not.
        bool haveFields = false;
        for (qsizetype i = 1; i < args.size(); i += 2) {
            // Options come in pairs: for "write --fields A:C:5 --out", i is 3 and size is 4, so
            // --out is reported.
            if (i + 1 >= args.size()) {
                throw ToolError{qordbf::kBadInput, args[i] + QStringLiteral(" needs a value")};
            }
            if (args[i] == QLatin1String("--fields")) {
                fields = args[i + 1];
                haveFields = true;
            } else if (args[i] == QLatin1String("--out")) {
                out = args[i + 1];
            } else {
                throw ToolError{qordbf::kBadInput, QStringLiteral("unknown option ") + args[i]};
            }
        }
        if (!haveFields || out.isEmpty()) {
            throw ToolError{qordbf::kBadInput, QStringLiteral("write needs --fields and --out")};
        }
        qordbf::writeRecords(fields, out, stdin);
        return 0;
    }
    // Trimmed because main adds the final newline.
    throw ToolError{qordbf::kBadInput, QString::fromLatin1(kUsage).trimmed()};
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Rows and dumps are bytes: no CR LF translation and no end at ^Z.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        args.append(QString::fromLocal8Bit(argv[i]));
    }
    try {
        return run(args);
    } catch (const qordbf::ToolError& e) {
        // ToolError does not derive from std::exception, so it needs its own handler.
        std::fprintf(stderr, "%s\n", e.message.toUtf8().constData());
        return e.code;
    } catch (const qor::QorError& e) {
        std::fprintf(stderr, "%s\n", e.textForm().toUtf8().constData());
        return qordbf::kRefused;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return qordbf::kRefused;
    }
}

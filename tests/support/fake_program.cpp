// A stand-in for an outside program in tests, on every platform. A test
// copies it under the name it needs (QOR_SYNC.EXE, reg.exe) and puts its
// steps beside the copy in "<copy>.json"; relative paths in the steps are
// taken from the working folder. The steps are written by
// support/fake_install.h.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

// A step that cannot be carried out ends the program with this code and a
// message, so a broken test setup shows instead of passing by chance.
constexpr int kBrokenStep = 125;

[[noreturn]] void fail(const QString& message) {
    std::fprintf(stderr, "fake_program: %s\n", qPrintable(message));
    std::exit(kBrokenStep);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read ") + path);
    }
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes, bool append = false) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate)) ||
        f.write(bytes) != bytes.size()) {
        fail(QStringLiteral("cannot write ") + path);
    }
}

FILE* stream(const QJsonObject& step) {
    return step.value(QLatin1String("stream")).toString() == QLatin1String("stderr") ? stderr : stdout;
}

void print(FILE* to, const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), to);
    std::fflush(to);
}

[[noreturn]] void crash() {
#ifdef _WIN32
    // No error dialog: the test waits for the program to end.
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
    // The sanitizers catch SIGSEGV and exit normally; the default action is
    // the crash a test wants to see.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
    std::abort();
}

// Carries out one step; returns the exit code if the step ends the program.
std::optional<int> run(const QJsonObject& step) {
    const QString action = step.value(QLatin1String("do")).toString();
    // "{1}" in a path stands for the first argument, so one copy can answer
    // each command of a tool ("reg add", "reg query") in its own way.
    const QString first = QCoreApplication::arguments().value(1);
    const QString from = step.value(QLatin1String("from")).toString().replace(QLatin1String("{1}"), first);
    const QString to = step.value(QLatin1String("to")).toString().replace(QLatin1String("{1}"), first);
    if (action == QLatin1String("arguments")) {
        QByteArray lines;
        for (const QString& argument : QCoreApplication::arguments().mid(1)) {
            lines += argument.toUtf8() + '\n';
        }
        writeFile(to, lines);
    } else if (action == QLatin1String("workingFolder")) {
        writeFile(to, QDir::currentPath().toUtf8() + '\n');
    } else if (action == QLatin1String("mkdir")) {
        if (!QDir().mkpath(to)) {
            fail(QStringLiteral("cannot make ") + to);
        }
    } else if (action == QLatin1String("copy")) {
        writeFile(to, readFile(from), step.value(QLatin1String("append")).toBool());
    } else if (action == QLatin1String("print")) {
        print(stream(step), readFile(from));
    } else if (action == QLatin1String("repeat")) {
        const QByteArray byte = step.value(QLatin1String("byte")).toString().toLatin1().left(1);
        print(stream(step), QByteArray(step.value(QLatin1String("count")).toInteger(), byte.at(0)));
    } else if (action == QLatin1String("pid")) {
        writeFile(to, QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    } else if (action == QLatin1String("sleep")) {
        QThread::msleep(static_cast<unsigned long>(step.value(QLatin1String("ms")).toInteger()));
    } else if (action == QLatin1String("crash")) {
        crash();
    } else if (action == QLatin1String("exit")) {
        if (!from.isEmpty()) {
            bool ok = false;
            const int code = readFile(from).trimmed().toInt(&ok);
            if (!ok) {
                fail(QStringLiteral("no exit code in ") + from);
            }
            return code;
        }
        return step.value(QLatin1String("code")).toInt();
    } else {
        fail(QStringLiteral("unknown step ") +
             QString::fromUtf8(QJsonDocument(step).toJson(QJsonDocument::Compact)));
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The streams carry bytes as given, without "\r" before each "\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    QCoreApplication app(argc, argv);
    const QString stepsFile = QCoreApplication::applicationFilePath() + QStringLiteral(".json");
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(readFile(stepsFile), &error);
    if (!doc.isArray()) {
        fail(stepsFile + QStringLiteral(": ") + error.errorString());
    }
    for (const QJsonValue& step : doc.array()) {
        if (const std::optional<int> code = run(step.toObject())) {
            return *code;
        }
    }
    return 0;
}

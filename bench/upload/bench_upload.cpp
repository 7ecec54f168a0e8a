// Reading one large export file and uploading its rows, against the time
// and memory curl needs to POST the same JSON body to the same loopback
// sink; then the same upload against qor_sync_server, which stores the rows.
//
//   bench_upload [--rows N] [--runs N] [--no-server]
//   bench_upload --build-only FILE     builds the body of an export file five
//                                      times (for a profiler)
//   bench_upload --write-dbf FILE N    writes the export file of N rows; with
//   bench_upload --sink KEEP and
//   bench_upload --child-upload FILE URL  ours runs alone (for a profiler)
//   bench_upload --child-upload-sync FILE URL [--body-file BODY]
//                                      a probe of a synchronous request on a
//                                      thread of its own (see childUploadSync)
//
// Build without sanitizers for meaningful numbers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_SANITIZE=OFF
//   cmake --build build-bench -j6 --target bench_upload qor_sync_server
//   build-bench/bin/bench_upload
//
// Every measured party is a child process of its own, and so is the sink,
// so each peak memory (the child's maxrss) is its own. Runs of curl and of
// ours alternate; medians are reported.
#include "api/sync_api_client.h"
#include "runner/pc_upload_body.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The request body, the upload and the server's seed share these values: startServer() registers
// the same firm and token that childUpload() sends.
const char* kFirm = "7001";
const char* kYear = "2025";
const char* kToken = "bench-token";

// The widths in the table below are repeated by hand in the put() calls of generateDbf(), in the
// same order. Change both together, or the records no longer match the header.
struct Field {
    const char* name;
    char type;
    int length;
    int decimals;
};

// About 280 bytes a record: 200,000 records make a file of about 56 MB.
const std::vector<Field> kFields{{"SIFRA", 'C', 12, 0},  {"NAZIV", 'C', 60, 0},  {"OPIS", 'C', 120, 0},
                                 {"JM", 'C', 5, 0},      {"CENA", 'N', 14, 2},   {"KOLICINA", 'N', 12, 3},
                                 {"STANJE", 'N', 12, 0}, {"DATUM", 'D', 8, 0},   {"AKTIVAN", 'L', 1, 0},
                                 {"GRUPA", 'C', 20, 0},  {"DT_LAST", 'C', 14, 0}};

// Appends text in exactly length bytes, with the spaces in front for numbers and behind for words.
// At width 14, right-aligned 1234.50 gets seven leading spaces.
void put(std::string& record, std::string text, int length, bool right) {
    // Cutting first keeps the unsigned subtraction below from wrapping round. Letters are single
    // bytes in this code page, so a cut cannot split one.
    if (int(text.size()) > length) {
        text.resize(std::size_t(length));
    }
    const std::string fill(std::size_t(length) - text.size(), ' ');
    record += right ? fill + text : text + fill;
}

// A DBF file as the local program exports it, with words in the code page's
// letters (Č = 0xC8, š = 0x9A, ...).
void generateDbf(const QString& path, int rows) {
    // The seed is fixed, so repeated runs of one build measure the same rows.
    std::mt19937 random(20250115);
    // The literal for 0xF0 has to be split: the letter a after it would otherwise be read as a
    // further hex digit.
    const std::vector<std::string> words{"olovka",
                                         "sveska",
                                         "\xC8"
                                         "okolada",
                                         "\x9A"
                                         "tapi\xE6",
                                         "ra\xE8unar",
                                         "\x9E"
                                         "ica",
                                         "\xF0"
                                         "ak",
                                         "lenjir",
                                         "gumica",
                                         "papir",
                                         "boja"};
    // The longest word has 8 bytes, so 5 words with their spaces take at most 44 of the 60 bytes
    // in NAZIV, and 13 words at most 116 of the 120 in OPIS. put() therefore cuts no phrase.
    auto phrase = [&](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            if (i) {
                out += ' ';
            }
            out += words[random() % words.size()];
        }
        return out;
    };
    // The extra byte is the deletion mark in front of the fields: 1 + 278 = 279 bytes a record.
    int recordLength = 1;
    for (const auto& f : kFields) {
        recordLength += f.length;
    }
    // File header of 32 bytes, 32 more for each field, and one for the end mark 0x0D: 11 fields
    // give 385.
    const int headerLength = 32 * int(kFields.size()) + 33;
    std::string out(32, '\0');
    out[0] = 0x03;
    // Date of the last change: years since 1900, then month and day. It is a constant, so it does
    // not make files differ from run to run.
    out[1] = char(125);
    out[2] = 1;
    out[3] = 15;
    // The record count goes in lowest byte first, whatever the machine's own order: 200,000 is
    // 0x00030D40, stored as 40 0D 03 00.
    for (int i = 0; i < 4; ++i) {
        out[std::size_t(4 + i)] = char((std::uint32_t(rows) >> (8 * i)) & 0xFF);
    }
    // Both lengths are 16-bit values, low byte first: 385 becomes 81 01 and 279 becomes 17 01.
    out[8] = char(headerLength & 0xFF);
    out[9] = char(headerLength >> 8);
    out[10] = char(recordLength & 0xFF);
    out[11] = char(recordLength >> 8);
    for (const auto& f : kFields) {
        // Starting from zero bytes pads the name up to the type at offset 11. Names need to stay
        // within 10 bytes to keep a closing zero; KOLICINA, the longest, has 8.
        std::string d(32, '\0');
        std::copy(f.name, f.name + std::strlen(f.name), d.begin());
        d[11] = f.type;
        d[16] = char(f.length);
        d[17] = char(f.decimals);
        out += d;
    }
    out += '\x0D';
    // The final size is known here, so the string is not copied again and again while it grows to
    // some 56 MB.
    out.reserve(out.size() + std::size_t(rows) * std::size_t(recordLength) + 1);
    char buf[64];
    for (int r = 0; r < rows; ++r) {
        // A space marks a live record; an asterisk would mark a deleted one.
        std::string record(1, ' ');
        // This is the key column, so it differs in every row: row 42 becomes A0000042.
        std::snprintf(buf, sizeof buf, "A%07d", r);
        put(record, buf, 12, false);
        put(record, phrase(3 + int(random() % 3)), 60, false);
        put(record, phrase(6 + int(random() % 8)), 120, false);
        put(record, "kom", 5, false);
        std::snprintf(buf, sizeof buf, "%u.%02u", unsigned(random() % 100000), unsigned(random() % 100));
        put(record, buf, 14, true);
        std::snprintf(buf, sizeof buf, "%u.%03u", unsigned(random() % 1000), unsigned(random() % 1000));
        put(record, buf, 12, true);
        put(record, std::to_string(random() % 5000), 12, true);
        put(record, "20250115", 8, false);
        put(record, random() % 2 ? "T" : "F", 1, false);
        std::snprintf(buf, sizeof buf, "GR-%02u", unsigned(random() % 40));
        put(record, buf, 20, false);
        // Gives 14 digits for rows below one million: row 123,456 splits into 1 and 23,456, which
        // are written as 1 and 023456.
        std::snprintf(buf, sizeof buf, "2025011%01u%06u", unsigned(r / 100000), unsigned(r % 100000));
        put(record, buf, 14, false);
        out += record;
    }
    out += '\x1A';
    QFile file(path);
    // write() returns the number of bytes taken, or -1, so a short write counts as a failure too.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(out.data(), qint64(out.size())) != qint64(out.size())) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// A loopback HTTP server that reads every upload body and answers
// {"ok": true}; the first body is also written to a file, to compare. It
// runs as a process of its own (bench_upload --sink FILE), so that neither
// side of a measured upload shares a process with the other.
int runSink(const char* keepPath) {
    httplib::Server server;
    bool kept = false;
    server.Post("/sync/tables/upload",
                [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                    // Later uploads, the timed ones, cost the sink no file writes. The flag is set
                    // even if fopen() fails, so a later body does not take the place of the first.
                    // It has no lock and relies on uploads coming one at a time, as main() runs
                    // them.
                    std::FILE* keep = kept ? nullptr : std::fopen(keepPath, "wb");
                    kept = true;
                    // Pieces are dropped as they come, so the sink does not hold the body in
                    // memory; returning true asks for the next piece.
                    reader([&](const char* data, std::size_t length) {
                        if (keep) {
                            std::fwrite(data, 1, length, keep);
                        }
                        return true;
                    });
                    // Closing comes before the answer, so the file is complete when the uploading
                    // child has ended and main() compares it.
                    if (keep) {
                        std::fclose(keep);
                    }
                    res.set_content(R"({"ok": true})", "application/json");
                });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::printf("http://127.0.0.1:%d\n", port);
    // Stdout is a pipe here and buffered in blocks, and the next call blocks while the server
    // runs. Without the flush the URL would stay in the buffer and main() would give up after 10
    // seconds.
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}

// Result of one finished child. out holds its standard output only, and status its exit code, or
// -1 if a signal ended it.
struct Measure {
    double seconds = 0;
    long maxRssKb = 0;
    int status = 0;
    std::string out;
};

// Runs a program as a child and measures its wall time and peak memory.
Measure runChild(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    // Taken before fork(), so the time includes starting the process and loading the program, for
    // curl and ours alike.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // execv() does not search PATH, so argv[0] must be a full path. It returns only on
        // failure.
        execv(args[0], args.data());
        std::perror("execv");
        // _exit() leaves the stdio buffers copied from the parent unflushed; otherwise the
        // parent's pending text could be printed twice.
        _exit(127);
    }
    // While the parent still held this write end, the read loop below would not see the end of the
    // output.
    close(pipeFds[1]);
    Measure m;
    char buf[4096];
    // Output is drained before wait4(), because a child blocked on a full pipe would not end.
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
        m.out.append(buf, std::size_t(n));
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    // wait4() reports the usage of this child, while getrusage() for children would give the
    // highest peak of those finished so far.
    wait4(pid, &status, 0, &usage);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.maxRssKb = usage.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

// For children that have to succeed: one failed run ends the benchmark, as its time would distort
// the median. The message shows only the child's stdout, since its stderr is not captured.
Measure checked(const std::vector<std::string>& argv) {
    Measure m = runChild(argv);
    if (m.status != 0) {
        std::fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), m.status, m.out.c_str());
        std::exit(1);
    }
    return m;
}

// The median run of each of two commands, run in turns so that both see
// the same state of the machine.
std::pair<Measure, Measure> pairedMedians(const std::vector<std::string>& a,
                                          const std::vector<std::string>& b, int runs) {
    std::vector<Measure> as;
    std::vector<Measure> bs;
    for (int i = 0; i < runs; ++i) {
        as.push_back(checked(a));
        bs.push_back(checked(b));
    }
    // Returns the whole middle run, so time, memory and output come from the same child. Index 2
    // is taken for 5 runs and also for 4, there the slower of the middle two. The list must not be
    // empty; main() keeps runs at 1 or more.
    auto median = [](std::vector<Measure>& ms) {
        std::sort(ms.begin(), ms.end(),
                  [](const Measure& x, const Measure& y) { return x.seconds < y.seconds; });
        return ms[ms.size() / 2];
    };
    return {median(as), median(bs)};
}

// Picks a figure from the line childUpload() prints: in "seconds=0.4120 built=0.0310" the key
// built gives 0.031. stod() stops at the space, and a missing key gives 0.
double reported(const std::string& out, const std::string& key) {
    const auto at = out.find(key + "=");
    return at == std::string::npos ? 0 : std::stod(out.substr(at + key.size() + 1));
}

QByteArray buildBody(const QString& dbf) {
    return qor::stages::pcUploadBodyFromDbfFile(dbf, QString::fromLatin1(kFirm), {QStringLiteral("SIFRA")},
                                                QStringLiteral("ARTIKLI"), QString::fromLatin1(kYear));
}

// The measured party of our side: read the export file and upload its rows.
int childUpload(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString dbf = QString::fromLocal8Bit(argv[2]);
    const QString url = QString::fromLocal8Bit(argv[3]);
    const bool whole = argc >= 5 && std::string(argv[4]) == "--whole-body";
    // Stays 1 until an upload has gone through, which is how checked() learns of a failure.
    int exitCode = 1;
    // After a suspension the coroutine still uses the locals of this function through references.
    // They and the lambda itself last until exec() returns.
    auto work = [&]() -> QCoro::Task<> {
        try {
            qor::SyncApiClient client(qor::SyncSettings{.serverUrl = url});
            const auto start = Clock::now();
            // As the PC stage does: a device that makes the body while it is
            // sent; "built" is the time until it knows its length.
            const QString firm = QString::fromLatin1(kFirm);
            const QString table = QStringLiteral("ARTIKLI");
            const QString year = QString::fromLatin1(kYear);
            const QString token = QString::fromLatin1(kToken);
            qor::SyncTableUploadResult result;
            double built = 0;
            if (whole) {
                // For comparison: the whole body built first, then sent as
                // bytes, through the network library.
                QByteArray body =
                    qor::stages::pcUploadBodyFromDbfFile(dbf, firm, {QStringLiteral("SIFRA")}, table, year);
                built = std::chrono::duration<double>(Clock::now() - start).count();
                result = co_await client.uploadPcTable(std::move(body), token);
            } else {
                std::unique_ptr<QIODevice> body =
                    qor::stages::openPcUploadBody(dbf, firm, {QStringLiteral("SIFRA")}, table, year);
                built = std::chrono::duration<double>(Clock::now() - start).count();
                result = co_await client.uploadPcTable(std::move(body), token);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // reported() searches for these names, so each has to stand directly before its equals
            // sign.
            std::printf("seconds=%.4f built=%.4f inserted=%lld updated=%lld skipped=%lld\n", seconds, built,
                        static_cast<long long>(result.inserted), static_cast<long long>(result.updated),
                        static_cast<long long>(result.skipped));
            exitCode = 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "upload failed: %s\n", e.what());
        }
        // Reached after an error as well; otherwise exec() would run on and the parent would keep
        // waiting.
        QCoreApplication::exit(exitCode);
    };
    // Started from inside the event loop, because exit() has no effect before exec() runs and an
    // error may come before the first suspension.
    QTimer::singleShot(0, [&] { work(); });
    app.exec();
    return exitCode;
}

// Probe, not the program's path: the same upload as a synchronous request
// of the network library on a thread of its own, where it reads the body
// device directly. Its asynchronous request hands the body to its thread
// 16 KB at a time from the main thread, a round trip of wake-ups each
// (about 3,300 for 52 MB), which bounds that path's pace; the program now
// sends a device body over a socket of its own instead. With --body-file
// the body is the built one in a plain (random access) file; a sequential
// device is taken whole into memory by a synchronous request.
int childUploadSync(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString dbf = QString::fromLocal8Bit(argv[2]);
    const QString url = QString::fromLocal8Bit(argv[3]) + QStringLiteral("/sync/tables/upload");
    int exitCode = 1;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        QNetworkAccessManager network;
        std::unique_ptr<QIODevice> body;
        if (argc >= 6 && std::string(argv[4]) == "--body-file") {
            body = std::make_unique<QFile>(QString::fromLocal8Bit(argv[5]));
            body->open(QIODevice::ReadOnly);
        } else {
            body = qor::stages::openPcUploadBody(dbf, QString::fromLatin1(kFirm), {QStringLiteral("SIFRA")},
                                                 QStringLiteral("ARTIKLI"), QString::fromLatin1(kYear));
        }
        QNetworkRequest req{QUrl(url)};
        req.setAttribute(QNetworkRequest::SynchronousRequestAttribute, true);
        req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        req.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
        req.setRawHeader("Content-Type", "application/json");
        req.setRawHeader("Authorization", QByteArray("Bearer ") + kToken);
        std::unique_ptr<QNetworkReply> reply(network.post(req, body.get()));
        const QByteArray answer = reply->readAll();
        std::printf("status=%d %s\n", reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                    answer.constData());
        exitCode = reply->error() == QNetworkReply::NoError ? 0 : 1;
    }));
    worker->start();
    worker->wait();
    return exitCode;
}

struct Server {
    QProcess process;
    std::string url;
};

// Seeds one user, firm and device, starts the server on a free port and learns the address from
// its output. Returns false if the seed cannot be opened or no address is found.
bool startServer(Server& server, const QString& program, const QString& dataDir) {
    const QString seedPath = dataDir + QStringLiteral("/seed.json");
    QFile seed(seedPath);
    if (!seed.open(QIODevice::WriteOnly)) {
        return false;
    }
    seed.write(QStringLiteral(R"({"users": [{"pib": "100200300", "email": "op@bench.invalid"}],
 "firms": [{"firm_id": "%1", "naziv": "Bench", "user_pib": "100200300"}],
 "devices": [{"pib": "100200300", "device_id": "QOR-SYNC-BENCH", "user_token": "k", "token": "%2"}]})")
                   .arg(QString::fromLatin1(kFirm), QString::fromLatin1(kToken))
                   .toUtf8());
    seed.close();
    server.process.setProgram(program);
    server.process.setArguments({QStringLiteral("--data"), dataDir + QStringLiteral("/data"),
                                 QStringLiteral("--seed"), seedPath, QStringLiteral("--port"),
                                 QStringLiteral("0"), QStringLiteral("--exit-with-parent")});
    server.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.process.start();
    QByteArray head;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Short waits let the loop notice a server that has ended, or did not start, without using up
    // the 20 seconds.
    while (head.count('\n') < 2 && Clock::now() < deadline &&
           server.process.state() != QProcess::NotRunning) {
        server.process.waitForReadyRead(200);
        head += server.process.readAll();
    }
    static const QRegularExpression portLine(QStringLiteral(R"(listening on (http://127\.0\.0\.1:\d+))"));
    const auto match = portLine.match(QString::fromUtf8(head));
    server.url = match.captured(1).toStdString();
    return match.hasMatch();
}

// Counts in units of 1024 * 1024, so the default export file of 55,800,386 bytes shows as 53.2 MB.
double mb(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--child-upload") {
        return childUpload(argc, argv);
    }
    if (argc >= 4 && std::string(argv[1]) == "--child-upload-sync") {
        return childUploadSync(argc, argv);
    }
    if (argc == 3 && std::string(argv[1]) == "--sink") {
        return runSink(argv[2]);
    }
    if (argc == 4 && std::string(argv[1]) == "--write-dbf") {
        generateDbf(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--build-only") {
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            const QByteArray body = buildBody(QString::fromLocal8Bit(argv[2]));
            std::printf("body of %.1f MB in %.3f s\n", mb(double(body.size())),
                        std::chrono::duration<double>(Clock::now() - start).count());
        }
        return 0;
    }
    int rows = 200000;
    int runs = 5;
    bool withServer = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rows" && i + 1 < argc) {
            rows = std::atoi(argv[++i]);
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--no-server") {
            withServer = false;
        } else {
            std::fprintf(stderr, "usage: %s [--rows N] [--runs N] [--no-server]\n", argv[0]);
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    QTemporaryDir dir;
    const QString dbfPath = dir.filePath(QStringLiteral("QORSYNC_001_2025_ARTIKLI_EXPORT.DBF"));
    const QString bodyPath = dir.filePath(QStringLiteral("body.json"));

    generateDbf(dbfPath, rows);
    const double dbfBytes = double(QFileInfo(dbfPath).size());
    {
        const QByteArray body = qor::stages::pcUploadBodyFromDbfFile(
            dbfPath, QString::fromLatin1(kFirm), {QStringLiteral("SIFRA")}, QStringLiteral("ARTIKLI"),
            QString::fromLatin1(kYear));
        QFile f(bodyPath);
        if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size()) {
            std::fprintf(stderr, "cannot write the body\n");
            return 1;
        }
    }
    const double bodyBytes = double(QFileInfo(bodyPath).size());
    std::printf("export file: %d rows, %.1f MB; JSON body: %.1f MB\n", rows, mb(dbfBytes), mb(bodyBytes));

    const QString keepPath = dir.filePath(QStringLiteral("kept.json"));
    QProcess sink;
    sink.start(QString::fromStdString(self), {QStringLiteral("--sink"), keepPath});
    if (!sink.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the sink did not start\n");
        return 1;
    }
    const std::string sinkUrl = sink.readLine().trimmed().toStdString();
    const std::vector<std::string> ours{self, "--child-upload", dbfPath.toStdString(), sinkUrl};

    // Once, untimed: our upload must carry exactly the body curl sends.
    checked(ours);
    QFile bodyFile(bodyPath);
    QFile keptFile(keepPath);
    const bool same = bodyFile.open(QIODevice::ReadOnly) && keptFile.open(QIODevice::ReadOnly) &&
                      bodyFile.readAll() == keptFile.readAll();
    std::printf("our request body equals the curl body: %s\n", same ? "yes" : "NO");

    const Measure wholeBody =
        pairedMedians(ours, {self, "--child-upload", dbfPath.toStdString(), sinkUrl, "--whole-body"}, runs)
            .second;
    // Appended, not "@" + ...: gcc 12 -O2 warns falsely (-Wrestrict) there.
    std::string curlData = "@";
    curlData += bodyPath.toStdString();
    const auto [curl, mine] =
        pairedMedians({"/usr/bin/curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/json",
                       "--data-binary", curlData, sinkUrl + "/sync/tables/upload"},
                      ours, runs);
    sink.kill();
    sink.waitForFinished(5000);
    const double mineInside = reported(mine.out, "seconds");
    const double mineBuilt = reported(mine.out, "built");

    std::printf("\nupload to a loopback sink in its own process (medians of %d paired runs)\n", runs);
    std::printf("  %-34s %8.3f s  peak %7.1f MB\n", "curl --data-binary (whole process)", curl.seconds,
                curl.maxRssKb / 1024.0);
    std::printf("  %-34s %8.3f s  peak %7.1f MB\n", "ours: read + upload (whole process)", mine.seconds,
                mine.maxRssKb / 1024.0);
    std::printf("  %-34s %8.3f s  (length pass %.3f s, streamed upload %.3f s)\n",
                "ours: read + upload (in process)", mineInside, mineBuilt, mineInside - mineBuilt);
    std::printf("  %-34s %8.3f s  peak %7.1f MB\n", "ours, body built whole first", wholeBody.seconds,
                wholeBody.maxRssKb / 1024.0);
    // What the network library alone costs: the same body, already made,
    // sent by it; the rest of ours is reading and encoding the file.
    const double sendOnly = reported(wholeBody.out, "seconds") - reported(wholeBody.out, "built");
    std::printf("  %-34s %8.3f s  (%.2f of curl; building it whole %.3f s)\n", "ours, sending the built body",
                sendOnly, sendOnly / curl.seconds, reported(wholeBody.out, "built"));
    std::printf("  time ratio ours/curl: %.2f (whole process), %.2f (in process)\n",
                mine.seconds / curl.seconds, mineInside / curl.seconds);
    std::printf("  peak memory of ours / export file size: %.2f\n", mine.maxRssKb * 1024.0 / dbfBytes);
    if (!same) {
        return 1;
    }

    if (withServer) {
        const QString program =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("qor_sync_server"));
        Server server;
        if (!QFile::exists(program) || !startServer(server, program, dir.path())) {
            std::printf("\nqor_sync_server not available; build it beside bench_upload\n");
            return 0;
        }
        const Measure first = runChild({self, "--child-upload", dbfPath.toStdString(), server.url});
        const Measure again = runChild({self, "--child-upload", dbfPath.toStdString(), server.url});
        std::printf("\nupload to qor_sync_server (stores the rows)\n");
        std::printf("  first upload  %8.3f s  peak %7.1f MB  %s", first.seconds, first.maxRssKb / 1024.0,
                    first.out.c_str());
        std::printf("  same again    %8.3f s  peak %7.1f MB  %s", again.seconds, again.maxRssKb / 1024.0,
                    again.out.c_str());
        server.process.terminate();
        server.process.waitForFinished(10000);
    }
    return 0;
}

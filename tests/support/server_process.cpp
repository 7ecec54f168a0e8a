/*
 * Runs the server program as a child process and talks to it over blocking HTTP. The constructor
 * only gathers arguments; start() launches the program and reads the port and the admin token from
 * its first two output lines, so requests make sense only after start() has returned true. Each
 * request uses a fresh client for that port, and answerOf() turns the outcome into an Answer
 * whether or not a reply came. lastCode() goes round HTTP and reads the outbox file in the data
 * folder.
 */
#include "support/server_process.h"

#include "support/paths.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#ifndef Q_OS_WIN
#include <signal.h>
#endif

namespace qortest {

// Names and values are encoded separately, so a "&" or "=" inside one cannot be taken for a
// separator: the pair q, "a b&c" becomes "q=a+b%26c".
std::string formQuery(const std::vector<std::pair<std::string, std::string>>& params) {
    const auto encode = [](const std::string& text) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        // The loop variable is unsigned because a plain char may be negative for bytes above 127,
        // which std::isalnum does not accept and which would index hex below zero.
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                // High four bits first, then the low four: "&" is 0x26 and gives "26".
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [name, value] : params) {
        // Appended piece by piece: gcc 12 -O2 warns falsely (-Wrestrict) of "&" + ...
        if (!out.empty()) {
            // Even a pair with an empty name and value leaves "=" in out, so an empty out means
            // the first pair.
            out += '&';
        }
        out += encode(name);
        out += '=';
        out += encode(value);
    }
    return out;
}

ServerProcess::ServerProcess(const Json& seed, QStringList extraArgs) {
    // Port 0 leaves the choice to the system; start() learns the real number from the first output
    // line.
    _args << QStringLiteral("--data") << _data.path() << QStringLiteral("--port") << QStringLiteral("0")
          << QStringLiteral("--exit-with-parent");
    // Only a null seed leaves the option out; an empty JSON object is still written and passed.
    if (!seed.is_null()) {
        const QString seedPath = _work.filePath(QStringLiteral("seed.json"));
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // start() can launch the server.
        std::ofstream(seedPath.toStdString()) << seed.dump(2);
        _args << QStringLiteral("--seed") << seedPath;
    }
    _args << extraArgs;
}

ServerProcess::~ServerProcess() {
    // Nothing is left to do when the test has already called stop() or the process ended by
    // itself.
    if (_process.state() != QProcess::NotRunning) {
#ifdef Q_OS_WIN
        // Under Wine the server sometimes takes the stop request and then
        // never ends its serving thread; the test is done with it, so it gets
        // a short grace instead of the full wait of stop().
        stopWithin(15, 2000);
#else
        stop();
#endif
    }
}

bool ServerProcess::start() {
    // Only the error channel goes through to the test's own; standard output stays piped because
    // the start lines are read from it.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Under Wine on a loaded machine a process start fails now and then
    // with an internal error; the next one goes through.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        _process.start(binPath(QStringLiteral("qor_sync_server")), _args);
        if (_process.waitForStarted(10000)) {
            break;
        }
        startError = QStringLiteral("cannot start: ") + _process.errorString();
        // Only a failed launch is tried again, at most twice. A launch that merely takes too long
        // gives up at once, since another start() on the same QProcess needs the first to be over.
        if (attempt == 3 || _process.error() != QProcess::FailedToStart) {
            return false;
        }
        QThread::msleep(500);
    }
    // One budget of 20 seconds covers both lines together, and it begins only after the launch
    // succeeded.
    const QDeadlineTimer deadline(20000);
    std::vector<std::string> lines;
    while (lines.size() < 2 && !deadline.hasExpired()) {
        // Buffered lines are looked for first: waitForReadyRead() waits for new data and would
        // block although a full line is already there.
        if (!_process.canReadLine() &&
            !_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            if (_process.state() == QProcess::NotRunning) {
                break;
            }
            // The wait failed but the process lives, so the loop condition decides by the deadline
            // whether to go on.
            continue;
        }
        // Takes whole lines only; half a line stays buffered until the rest arrives. More than two
        // lines may be collected, but just the first two are used.
        while (_process.canReadLine()) {
            lines.push_back(_process.readLine().trimmed().toStdString());
        }
    }
    if (lines.size() < 2) {
        startError = QStringLiteral("no start lines; exit code %1").arg(_process.exitCode());
        return false;
    }
    firstLine = lines[0];
    std::smatch match;
    if (!std::regex_match(lines[0], match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) {
        startError = QString::fromStdString("unexpected first line: " + lines[0]);
        return false;
    }
    _port = std::stoi(match[1]);
    const std::string prefix = "admin token: ";
    // Searching backwards from position 0 can only match at the very start. A second line of
    // another form leaves the token empty, and the start still counts as successful.
    if (lines[1].rfind(prefix, 0) == 0) {
        _adminToken = lines[1].substr(prefix.size());
    }
    return true;
}

int ServerProcess::stop(int signal) {
    return stopWithin(signal, 15000);
}

// A process that has already ended gets no signal and reports its earlier result, so stopping
// twice is harmless. A crash, or a kill after waitMs has run out, gives -1.
int ServerProcess::stopWithin(int signal, int waitMs) {
    if (_process.state() == QProcess::NotRunning) {
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }
#ifdef Q_OS_WIN
    // Windows has no signals: QProcess posts WM_CLOSE to the server's main
    // thread, which the server takes as its stop request.
    (void)signal;
    _process.terminate();
#else
    ::kill(static_cast<pid_t>(_process.processId()), signal);
#endif
    if (!_process.waitForFinished(waitMs)) {
        _process.kill();
        _process.waitForFinished(5000);
        return -1;
    }
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
}

// Later lines overwrite earlier ones, so the last matching line wins. The result is empty when the
// file cannot be opened or no line matches.
std::string ServerProcess::lastCode(const std::string& pib) const {
    QFile file(_data.filePath(QStringLiteral("outbox.log")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    std::string code;
    // The blank after the group makes the code exactly six digits long. It stays text, which keeps
    // leading zeros such as in "004217".
    const std::regex pattern(" pib=" + pib + R"( code=(\d{6}) )");
    for (const QByteArray& line : file.readAll().split('\n')) {
        std::smatch match;
        const std::string text = line.toStdString();
        if (std::regex_search(text, match, pattern)) {
            code = match[1];
        }
    }
    return code;
}

std::unique_ptr<httplib::Client> ServerProcess::client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", _port);
    client->set_connection_timeout(5);
    client->set_read_timeout(30);
    client->set_write_timeout(30);
    // Queries are already in form encoding; the library would encode "+" again.
    client->set_url_encode(false);
    return client;
}

namespace {

// Without a reply the status stays 0 and error tells why.
Answer answerOf(const httplib::Result& result) {
    Answer answer;
    if (!result) {
        answer.error = result.error();
        return answer;
    }
    answer.status = result->status;
    answer.body = result->body;
    answer.contentType = result->get_header_value("Content-Type");
    // With exceptions turned off, a body that is not JSON yields a discarded value instead of a
    // throw; detail() then returns an empty string.
    answer.json = Json::parse(answer.body, nullptr, false);
    return answer;
}

httplib::Headers authHeaders(const std::string& token) {
    httplib::Headers headers = {{"Accept", "application/json"}};
    if (!token.empty()) {
        headers.emplace("Authorization", "Bearer " + token);
    }
    return headers;
}

} // namespace

Answer ServerProcess::get(const std::string& path, const std::string& token,
                          const std::vector<std::pair<std::string, std::string>>& query) const {
    const std::string target = query.empty() ? path : path + "?" + formQuery(query);
    return answerOf(client()->Get(target.c_str(), authHeaders(token)));
}

Answer ServerProcess::send(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& token, const std::string& contentType) const {
    auto cli = client();
    if (method == "PATCH") {
        return answerOf(cli->Patch(path.c_str(), authHeaders(token), body, contentType.c_str()));
    }
    if (method == "DELETE") {
        return answerOf(cli->Delete(path.c_str(), authHeaders(token), body, contentType.c_str()));
    }
    // Every method name other than PATCH and DELETE ends up here as a POST.
    return answerOf(cli->Post(path.c_str(), authHeaders(token), body, contentType.c_str()));
}

Answer ServerProcess::uploadDraft(const std::string& token, const std::string& firmId,
                                  const std::string& type, const std::string& fileName,
                                  const std::string& bytes) const {
    // Each item holds name, content, file name and content type; the empty file names mark plain
    // form fields.
    return multipart("/sync/drafts/upload", token,
                     {
                         {"firm_id", firmId, "", ""},
                         {"document_type", type, "", ""},
                         {"xml_file", bytes, fileName, "application/octet-stream"},
                     });
}

Answer ServerProcess::multipart(const std::string& path, const std::string& token,
                                const httplib::MultipartFormDataItems& items) const {
    return answerOf(client()->Post(path.c_str(), authHeaders(token), items));
}

// Sends the admin token in a header of its own instead of a bearer token. GET and DELETE ignore
// the body.
Answer ServerProcess::admin(const std::string& method, const std::string& path, const Json& body) const {
    httplib::Headers headers = {{"X-Admin-Token", _adminToken}};
    auto cli = client();
    if (method == "GET") {
        return answerOf(cli->Get(path.c_str(), headers));
    }
    if (method == "DELETE") {
        return answerOf(cli->Delete(path.c_str(), headers));
    }
    return answerOf(cli->Post(path.c_str(), headers, body.dump(), "application/json"));
}

} // namespace qortest

// qor_sync_server: the reference web service. See README.md beside this file
// for the options, the seed and fault formats and the admin endpoints.
#include "crypto.h"
#include "quantities.h"
#include "seed.h"
#include "server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#ifdef _WIN32
// tlhelp32.h needs the types of windows.h first.
#include <windows.h>

#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace qorsrv;

namespace {

// Goes to standard error after a usage error and to standard output for --help. The defaults named
// here are only text: parseArguments leaves a field alone when its option is missing, so they have
// to be kept in step by hand with the values ServerOptions starts with.
const char* const kUsage = R"(usage: qor_sync_server --data DIR [options]
  --data DIR           data folder: database, outbox.log, document store, drafts
  --port N             port on 127.0.0.1 (default 8765; 0 picks a free one)
  --seed FILE          JSON seed, applied when DIR has no database yet
  --reseed             apply --seed also to an existing database (merge)
  --faults FILE        fault rules for reliability tests
  --admin-token TEXT   token of the /admin endpoints (default: random, printed)
  --token-ttl DUR      bearer token lifetime (default 12h; 250ms, 30s, 10m, 12h)
  --code-ttl DUR       login code lifetime (default 10m)
  --code-tries N       wrong tries a login code allows (default 5)
  --max-upload-size SIZE  largest body of a table upload or seed (default 1G; 512K, 64M)
  --max-draft-size SIZE   largest draft file (default 64M)
  --read-timeout SECONDS  silence allowed inside a request (default 15)
  --log-requests       one line per request on standard error
  --exit-with-parent   stop when the starting process ends
)";

// What the command line asked for: `server` is handed on to the server, while the two flags are
// used up here, reseed by run() and exitWithParent by main().
struct Arguments {
    ServerOptions server;
    bool reseed = false;
    bool exitWithParent = false;
};

// Exit code 2 tells a bad command line from a failed run, which ends with 1. Because this never
// returns, the lambdas in parseArguments can use a parsed value right after their check.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "qor_sync_server: " << message << "\n" << kUsage;
    std::exit(2);
}

// One pass from left to right, so a repeated option overwrites its earlier value.
Arguments parseArguments(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the value, so the loop doesn't read it again as an option. Whatever
        // follows is taken as it is: "--data --port" makes "--port" the folder.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError(arg + " needs a value");
            }
            return argv[++i];
        };
        const auto duration = [&]() {
            const std::string text = value();
            const auto parsed = parseDuration(text);
            if (!parsed || parsed->count() <= 0) {
                usageError("bad duration for " + arg + ": " + text);
            }
            return *parsed;
        };
        // The length is checked before std::stoi, so a long run of digits can't overflow it. Six
        // characters cover every range used here; "0008765" has seven and is refused although its
        // number would fit.
        const auto number = [&](int minimum, int maximum) {
            const std::string text = value();
            if (!isDigits(text) || text.size() > 6 || std::stoi(text) < minimum ||
                std::stoi(text) > maximum) {
                usageError("bad number for " + arg + ": " + text);
            }
            return std::stoi(text);
        };
        const auto size = [&]() {
            const std::string text = value();
            const auto parsed = parseSize(text);
            if (!parsed || *parsed == 0) {
                usageError("bad size for " + arg + ": " + text);
            }
            return *parsed;
        };
        if (arg == "--data") {
            args.server.dataDir = value();
        } else if (arg == "--port") {
            args.server.port = number(0, 65535);
        } else if (arg == "--seed") {
            args.server.seedFile = value();
        } else if (arg == "--reseed") {
            args.reseed = true;
        } else if (arg == "--faults") {
            args.server.faultsFile = value();
        } else if (arg == "--admin-token") {
            args.server.adminToken = value();
        } else if (arg == "--token-ttl") {
            args.server.tokenTtl = duration();
        } else if (arg == "--code-ttl") {
            args.server.codeTtl = duration();
        } else if (arg == "--code-tries") {
            args.server.codeTries = number(1, 1000);
        } else if (arg == "--max-upload-size") {
            args.server.maxUploadBytes = size();
        } else if (arg == "--max-draft-size") {
            args.server.maxDraftBytes = size();
        } else if (arg == "--read-timeout") {
            args.server.readTimeout = std::chrono::seconds(number(1, 3600));
        } else if (arg == "--log-requests") {
            args.server.logRequests = true;
        } else if (arg == "--exit-with-parent") {
            args.exitWithParent = true;
        } else if (arg == "--help" || arg == "-h") {
            // Ends the program at once, so --data isn't required and later arguments aren't looked
            // at.
            std::cout << kUsage;
            std::exit(0);
        } else {
            usageError("unknown option " + arg);
        }
    }
    // Checked after the loop because the options may come in any order.
    if (args.server.dataDir.empty()) {
        usageError("--data DIR is required");
    }
    return args;
}

// parseReceived reports bad JSON by a discarded value, which becomes an exception here; `what`
// names the file's role in the message.
Json readJsonFile(const std::string& path, const char* what) {
    Json value = parseReceived(readFile(path));
    if (value.is_discarded()) {
        throw std::runtime_error(std::string(what) + " " + path + " is not valid JSON");
    }
    return value;
}

// Readable by the owner only from the moment it exists.
void writeAdminToken(const std::string& path, const std::string& token) {
    const std::string line = token + "\n";
#ifdef _WIN32
    // The data folder's access list decides who reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << line;
    // The stream buffers, so a failed write may show only at the flush.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
#else
    // The mode given here counts only when open creates the file. A token file left from an
    // earlier run is truncated and keeps its old mode, which is why fchmod follows before anything
    // is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + path);
    }
    ::fchmod(fd, 0600);
    // A short write counts as a failure too. The result is kept so that the descriptor is closed
    // before the throw.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) {
        throw std::runtime_error("cannot write " + path);
    }
#endif
}

#ifdef _WIN32
// Ctrl+C, Ctrl+Break, closing the console and the stop of a parent are
// noticed by a thread that polls this flag.
std::atomic<bool> stopRequested{false};
// Set by run() once the serving thread has been joined; onConsoleEvent waits for it.
std::atomic<bool> stopped{false};

void onStopSignal(int) {
    stopRequested = true;
}

// Windows calls this on a thread of its own, so waiting here doesn't hold up the loop in run()
// that does the stopping. The wait is at most 100 times 50 ms, about 5 seconds.
BOOL WINAPI onConsoleEvent(DWORD) {
    stopRequested = true;
    // The process ends when this returns; give the server its clean stop.
    for (int i = 0; i < 100 && !stopped; ++i) {
        Sleep(50);
    }
    return TRUE;
}

// The process that started this one, or nothing when it is gone.
HANDLE openParent() {
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    PROCESSENTRY32 entry{};
    // Process32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    // SYNCHRONIZE is all that waiting for the parent's end needs. OpenProcess gives null when it
    // fails, so the caller sees the same result as for a parent that wasn't found.
    return parent == 0 ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, parent);
}
#endif

#ifdef _WIN32
using StopSignals = int;
#else
using StopSignals = sigset_t;
#endif

// Prepares the folder, database, seed, faults and outbox, then binds, announces the port and
// serves until a stop. Problems on the way leave as exceptions, which main() turns into a message
// and exit code 1.
int run(const Arguments& args, const StopSignals& stopSignals) {
    ServerOptions options = args.server;
    // The folder has to exist before fs::canonical, which fails on a missing path.
    fs::create_directories(options.dataDir);
    options.dataDir = fs::canonical(options.dataDir).string();
    const DataPaths paths(options.dataDir);
    fs::create_directories(paths.store);
    fs::create_directories(paths.drafts);
    if (options.adminToken.empty()) {
        options.adminToken = randomHex(16);
    }

    // Has to be asked before Database opens the path, since afterwards a new database could look
    // like an existing one and the seed would be skipped.
    const bool fresh = !fs::exists(paths.database);
    Database db(paths.database);
    if (!options.seedFile.empty()) {
        if (fresh || args.reseed) {
            // Made absolute first: the parent path of a bare "seed.json" is empty, that of its
            // absolute form is the working folder.
            const std::string seedDir = fs::absolute(options.seedFile).parent_path().string();
            applySeed(db, readJsonFile(options.seedFile, "seed"),
                      SeedContext{seedDir, paths.store, options.tokenTtl});
        } else {
            std::cerr << "qor_sync_server: database exists, seed not applied (use --reseed to merge it)"
                      << std::endl;
        }
    }
    FaultInjector faults;
    if (!options.faultsFile.empty()) {
        try {
            faults.add(readJsonFile(options.faultsFile, "faults file"));
        } catch (const std::invalid_argument& e) {
            // Rethrown to put the file's name before the rule's error.
            throw std::runtime_error("faults file " + options.faultsFile + ": " + e.what());
        }
    }
    Outbox outbox(paths.outbox);
    // Declared after the database, faults and outbox it is given, so it is destroyed before them.
    SyncServer server(options, paths, db, faults, outbox);
    // The port comes from bind, not from the options, because --port 0 leaves the choice open.
    // Binding also comes before the token file is written, so a bind that throws leaves an earlier
    // token in place.
    const int port = server.bind();
    writeAdminToken(paths.adminToken, options.adminToken);

#ifdef _WIN32
    MSG queue;
    // Peeking makes Windows create the thread's message queue; a message posted before that would
    // be lost. PM_NOREMOVE takes nothing out.
    PeekMessageW(&queue, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
#endif
    // std::endl flushes, so a program reading this through a pipe gets the port at once. The token
    // file is already written by then.
    std::cout << "listening on http://127.0.0.1:" << port << std::endl;
    std::cout << "admin token: " << options.adminToken << std::endl;

#ifdef _WIN32
    (void)stopSignals;
    // Windows has no stop signal for a program without a window: QProcess
    // and others post WM_CLOSE to its main thread. So the main thread keeps
    // a message queue (made before the port is announced) and serving runs
    // on a thread of its own.
    std::atomic<bool> ended{false};
    bool served = false;
    std::thread listener([&] {
        served = server.listen();
        ended = true;
    });
    bool stopping = false;
    while (!ended) {
        // With no handles to wait for, this wakes on a message or after 50 ms. The timeout is what
        // lets the loop notice `ended` and `stopRequested`, which post no message.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        // Empties the queue each time, because the wait above wakes only for input that arrived
        // since the last look.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_CLOSE || message.message == WM_QUIT) {
                stopRequested = true;
            }
        }
        // `stopping` keeps stop() to a single call; the loop then goes on until listen() has
        // returned.
        if (stopRequested && !stopping) {
            stopping = true;
            server.stop();
        }
    }
    listener.join();
    stopped = true;
#else
    // sigwait takes the signal in an ordinary thread, so stop() runs outside a signal handler and
    // isn't bound by its limits.
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    const bool served = server.listen();
    // Wakes the stopper when serving ended on its own: SIGTERM is blocked in
    // every thread and taken by the stopper's sigwait, so nothing is killed.
    pthread_kill(stopper.native_handle(), SIGTERM); // NOLINT(bugprone-bad-signal-to-kill-thread)
    stopper.join();
#endif
    std::cerr << "qor_sync_server: stopped" << std::endl;
    return served ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const Arguments args = parseArguments(argc, argv);
#ifdef _WIN32
    if (args.exitWithParent) {
        HANDLE parent = openParent();
        // A parent that is already gone counts as a normal stop, hence 0.
        if (!parent) {
            return 0;
        }
        // Detached because the parent usually outlives the server, and joining would then block
        // the exit.
        std::thread([parent] {
            WaitForSingleObject(parent, INFINITE);
            stopRequested = true;
        }).detach();
    }
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    const StopSignals stopSignals = 0;
#else
    if (args.exitWithParent) {
        // The order matters: a parent that ended before prctl sends no signal, and the getppid
        // check after it catches that case, as the orphan has passed to process 1.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) {
            return 0;
        }
    }
    // The stop signals are taken by one thread with sigwait; every other
    // thread inherits the blocked mask. A closed client socket must not kill
    // the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Has to come before run() starts a thread, or that thread could take SIGTERM with its default
    // action and end the process without a clean stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        return run(args, stopSignals);
    } catch (const SeedError& e) {
        std::cerr << "qor_sync_server: seed " << args.server.seedFile << ": " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "qor_sync_server: " << e.what() << std::endl;
    }
    return 1;
}

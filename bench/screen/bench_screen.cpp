// The main screen with many firms: what one activity-log line and one
// firm's status change cost the event loop, with 1,000 firms (and a
// catalog as large) against 10 firms, and what the shown window with its
// firm table adds to the resident memory.
//
//   bench_screen [--firms N] [--lines N]
//
// Build without sanitizers for meaningful numbers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_SANITIZE=OFF
//   cmake --build build-bench -j5 --target bench_screen
//   QT_QPA_PLATFORM=offscreen build-bench/bin/bench_screen
#include "page/sync_home_page.h"
#include "ui/main_window.h"
#include "ui/qt_desktop.h"
#include "ui/theme.h"

#include "page/page_test_access.h"

#include <QApplication>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Costs {
    double logLine = 0; // median seconds per line
    double statusChange = 0;
    double windowBytes = 0; // resident memory the shown window added
};

// Resident bytes of this process, from /proc (0 where there is none).
double residentBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return 0;
    }
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kb * 1024;
}

// Takes a copy because it sorts. `values` must not be empty; with an even count the upper of the
// two middle values is returned, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each sample: the mean over a round of 1,000 changes, every one followed
// by the event loop's work. A round is long enough to take in the paints
// the window holds back during a burst and does later.
template <typename Change>
double perChange(int total, Change change) {
    constexpr int kRound = 1000;
    std::vector<double> rounds;
    for (int done = 0; done < total; done += kRound) {
        const auto start = Clock::now();
        for (int i = 0; i < kRound; ++i) {
            change(done + i);
            QCoreApplication::processEvents();
        }
        rounds.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kRound);
    }
    return median(rounds);
}

Costs measure(int firms, int lines) {
    const double before = residentBytes();
    // As installed: the main window inside the host's top-level window,
    // which takes the paints of both.
    QWidget host;
    auto* hostLayout = new QVBoxLayout(&host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    auto* windowInHost = new qor::MainWindow(&host);
    hostLayout->addWidget(windowInHost);
    qor::MainWindow& window = *windowInHost;
    qor::PageServices services{
        .window = std::make_shared<qor::QtWindowManager>(&host),
        .tray = std::make_shared<qor::QtTrayIcon>(),
        .dialogs = std::make_shared<qor::QtPageDialogs>(&window),
        .messageBar = std::make_shared<qor::QtMessageBar>(&window),
        .exitProcess = [](int) {},
    };
    qor::SyncHomePage page(std::move(services));
    for (int i = 0; i < firms; ++i) {
        const QString local = QStringLiteral("%1").arg(i + 1, 3, 10, QLatin1Char('0'));
        qor::state(page)._localFirmCatalog.insert(local, QStringLiteral("Firma %1 d.o.o.").arg(i + 1));
        qor::state(page)._firms.append(std::make_shared<qor::SyncFirm>(qor::SyncFirm{
            .active = true,
            .localFirm = local,
            .firmId = QString::number(7000 + i),
            .name = QStringLiteral("Firma %1 d.o.o.").arg(i + 1),
            .pib = QString::number(100000000 + i),
            .apl = QStringLiteral("ORF"),
            .hasEotpApi = true,
            .hasEracApi = true,
        }));
    }
    window.setPage(&page);
    host.resize(1280, 720);
    host.show();
    QCoreApplication::processEvents();

    Costs costs;
    costs.windowBytes = residentBytes() - before;
    costs.logLine = perChange(lines, [&](int i) {
        routines(page)._appendLog(
            QStringLiteral("Firma %1 BOTH: BOTH WEB -> PC OK: ARTIKLI: %2").arg(i % firms).arg(i));
    });
    costs.statusChange = perChange(std::min(lines, 2000), [&](int i) {
        qor::state(page)._firms[i % firms]->status = QStringLiteral("OK %1").arg(i);
        routines(page)._redraw();
    });
    page.dispose();
    window.setPage(nullptr);
    return costs;
}

} // namespace

int main(int argc, char** argv) {
    int firms = 1000;
    int lines = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--firms" && i + 1 < argc) {
            firms = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--lines" && i + 1 < argc) {
            lines = std::max(1000, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--firms N] [--lines N]\n", argv[0]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    qor::applyLightTheme(app);
    // A first window pays what every later one shares (fonts, the style's
    // caches): it is made once beforehand so that neither figure holds it.
    measure(10, lines);
    const Costs few = measure(10, lines);
    const Costs many = measure(firms, lines);
    std::printf("main screen, medians of rounds of 1,000 changes\n");
    std::printf("  log line:      %d firms / 10 firms = %.2f; %d firms: %.3f of the 1 ms budget\n", firms,
                many.logLine / few.logLine, firms, many.logLine / 1e-3);
    std::printf("  status change: %d firms / 10 firms = %.2f; %d firms: %.3f of the 1 ms budget\n", firms,
                many.statusChange / few.statusChange, firms, many.statusChange / 1e-3);
    std::printf("  window memory: %d firms add %.1f MB, %.1f kB a firm\n", firms,
                many.windowBytes / (1 << 20),
                (many.windowBytes - few.windowBytes) / std::max(1, firms - 10) / 1024);
    return 0;
}

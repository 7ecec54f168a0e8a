#include "core/sync_storage.h"
#include "platform/machine_settings.h"
#include "support/fakes.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QSettings>
#include <gtest/gtest.h>

using namespace qor;
using qortest::runTask;

namespace {

// What an administrator may have left as the machine's address (SERVER= of
// the MSI, or the key edited by hand).
struct MachineUrlCase {
    const char* name;
    const char* value;
    const char* usable; // nullptr: not used, the built-in address stays
};

class MachineServerUrl : public ::testing::TestWithParam<MachineUrlCase> {};

TEST_P(MachineServerUrl, IsTakenOnlyWhenItIsASecureAddress) {
    const auto& c = GetParam();
    const std::optional<QString> got = usableServerUrl(QString::fromUtf8(c.value));
    if (c.usable) {
        EXPECT_EQ(got, QString::fromUtf8(c.usable));
    } else {
        EXPECT_EQ(got, std::nullopt) << got->toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, MachineServerUrl,
    ::testing::Values(MachineUrlCase{"Plain", "https://sync.maker.example", "https://sync.maker.example"},
                      MachineUrlCase{"PortAndPath", "https://sync.maker.example:8443/api/",
                                     "https://sync.maker.example:8443/api/"},
                      MachineUrlCase{"BlanksAroundAreDropped", "  https://sync.maker.example \n",
                                     "https://sync.maker.example"},
                      // What the MSI writes when no SERVER= was given.
                      MachineUrlCase{"Empty", "", nullptr}, MachineUrlCase{"Blanks", "   ", nullptr},
                      MachineUrlCase{"PlainHttp", "http://sync.maker.example", nullptr},
                      MachineUrlCase{"NoScheme", "sync.maker.example", nullptr},
                      MachineUrlCase{"NoHost", "https://", nullptr},
                      MachineUrlCase{"BlankInside", "https://sync.maker.example/a b", nullptr},
                      MachineUrlCase{"BadPort", "https://sync.maker.example:http", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef Q_OS_WIN
// The MSI's SERVER= under HKLM: a user without settings of their own starts
// with it, one with a stored address keeps theirs, and an empty value (no
// SERVER=) leaves the built-in address. A key of this test's own beside the
// real one, so the test programs running at the same time see nothing.
class MachineSettingsKey : public ::testing::Test {
protected:
    void SetUp() override {
        machine.setValue(QStringLiteral("ServerUrl"), QStringLiteral("https://sync.machine.example"));
        machine.sync();
        if (machine.status() != QSettings::NoError) {
            GTEST_SKIP() << "HKLM cannot be written here";
        }
        setMachineSettingsKey(key);
    }
    void TearDown() override {
        setMachineSettingsKey(QString());
        machine.remove(QString());
        machine.sync();
    }

    const QString key = QString::fromLatin1(kMachineSettingsKey) + QStringLiteral(" test ") +
                        QString::number(QCoreApplication::applicationPid());
    QSettings machine{key, QSettings::Registry64Format};
    qortest::ScopedPlatform platform;
    SyncStorage storage;
};

TEST_F(MachineSettingsKey, GivesTheAddressToAUserWithoutOne) {
    EXPECT_EQ(machineServerUrl(), QStringLiteral("https://sync.machine.example"));
    EXPECT_EQ(runTask(storage.loadSettings()).serverUrl, QStringLiteral("https://sync.machine.example"));

    platform.store->setString(prefkeys::serverUrl, QStringLiteral("https://own.example"));
    EXPECT_EQ(runTask(storage.loadSettings()).serverUrl, QStringLiteral("https://own.example"));
}

TEST_F(MachineSettingsKey, AnEmptyValueLeavesTheBuiltInAddress) {
    machine.setValue(QStringLiteral("ServerUrl"), QString());
    machine.sync();
    EXPECT_EQ(machineServerUrl(), std::nullopt);
    EXPECT_EQ(runTask(storage.loadSettings()).serverUrl, kDefaultServerUrl);
}
#endif

} // namespace

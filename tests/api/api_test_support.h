#pragma once

#include "api/sync_api_client.h"
#include "support/fakes.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QTcpServer>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace apitest {

using qor::Json;
using qor::SyncApiClient;
using qortest::CannedResponse;

// Fake machine (host TEST-PC, USERNAME kasa1, random bytes 0..15), a
// scripted server and a client pointed at it.
class ApiTest : public ::testing::Test {
protected:
    ApiTest() { platform.system->env.insert(QStringLiteral("USERNAME"), QStringLiteral("kasa1")); }

    qortest::ScopedPlatform platform;
    qortest::TestHttpServer server;
    SyncApiClient client{qor::SyncSettings{.serverUrl = server.baseUrl()}};
};

inline const QString kDeviceId = QStringLiteral("QOR-SYNC-000102030405060708090A0B0C0D0E0F");

// The message of the SyncApiException the task ends with.
template <typename T>
QString apiError(QCoro::Task<T> task) {
    try {
        qortest::runTask(std::move(task));
    } catch (const qor::SyncApiException& e) {
        return e.message();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected SyncApiException, got: " << e.what();
        return {};
    }
    ADD_FAILURE() << "expected SyncApiException, the task succeeded";
    return {};
}

// The PlatformError the task ends with; nullopt (and a failure) otherwise.
template <typename T>
std::optional<qor::PlatformError> platformError(QCoro::Task<T> task) {
    try {
        qortest::runTask(std::move(task));
    } catch (const qor::PlatformError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected PlatformError, got: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "expected PlatformError, the task succeeded";
    return std::nullopt;
}

// Shortens every time limit of the client for the lifetime of the object.
class ScopedTimeScale {
public:
    explicit ScopedTimeScale(double factor) { SyncApiClient::setTimeLimitScale(factor); }
    ~ScopedTimeScale() { SyncApiClient::setTimeLimitScale(1.0); }
};

// A loopback URL on which nothing listens.
inline QString refusingUrl() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        ADD_FAILURE() << "no free loopback port";
    }
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

inline Json bodyJson(const qortest::RecordedRequest& request) {
    return Json::parse(request.body);
}

} // namespace apitest

#pragma once

// A page signed in against the reference service: one user with operator
// 00, a workstation registered in the seed, three firms.

#include "page/page_fixture.h"
#include "page/reference_server.h"

#include <memory>

namespace qortest {

inline const QString kPib = QStringLiteral("100200300");
inline const QString kEmail = QStringLiteral("op00@example.test");
inline const QString kDeviceId = QStringLiteral("QOR-SYNC-0123456789ABCDEF0123456789ABCDEF");
inline const QString kDeviceKey = QStringLiteral("device-key-1");
inline const QString kSeededToken = QStringLiteral("tok-seeded");

class ServerPageFixture : public PageFixture {
public:
    // One user, one registered workstation, three firms.
    static qor::Json seed();

protected:
    explicit ServerPageFixture(const qor::Json& seed = ServerPageFixture::seed());

    // The settings with the server's address (or another) and the
    // temporary RUV folder.
    qor::SyncSettings serverSettings(qor::SyncSettings settings = {}) const;
    // The stored sign-in of the seeded workstation.
    qor::SyncLoginData seededLogin() const;
    void storeSignedIn(qor::SyncSettings settings = {});

    std::unique_ptr<ReferenceServer> server;
};

} // namespace qortest

/*
 * Prepares a page test that works against a real reference service. The constructor starts the
 * service with the seed and stores the device id, and storeSignedIn() then saves settings and a
 * login that fit that seed. It must be called before the page is made, so that the page finds them
 * when it loads.
 */
#include "page/server_fixture.h"

#include "core/sync_storage.h"

namespace qortest {

ServerPageFixture::ServerPageFixture(const qor::Json& seed)
    : server(std::make_unique<ReferenceServer>(seed)) {
    // The same id as in the seed's device row, so the page appears as the registered workstation.
    platform.store->setString(qor::prefkeys::persistentDeviceId, kDeviceId);
}

// The firm ids 9, 10 and 100 sort as 10, 100, 9 when compared as text, so a mix-up of text and
// number order shows.
qor::Json ServerPageFixture::seed() {
    const std::string pib = qor::ss(kPib);
    return qor::Json{
        {"users",
         {{{"pib", pib},
           {"email", qor::ss(kEmail)},
           {"name", "Test Knjige"},
           {"user_id", "7"},
           {"apl", "ORF"}}}},
        {"firms",
         {
             {{"firm_id", "9"},
              {"naziv", "Devet"},
              {"pib", "109"},
              {"user_pib", pib},
              {"has_api_eotp", true},
              {"has_api_erac", true},
              {"ruvfirm_id", "001"}},
             {{"firm_id", "10"}, {"naziv", "Deset"}, {"pib", "110"}, {"user_pib", pib}, {"apl", "F"}},
             {{"firm_id", "100"},
              {"naziv", "Sto"},
              {"pib", "1100"},
              {"user_pib", pib},
              {"apl", "O"},
              {"has_api_eotp", true}},
         }},
        {"devices",
         {{{"pib", pib},
           {"device_id", qor::ss(kDeviceId)},
           {"device_name", "TEST-PC"},
           {"user_token", qor::ss(kDeviceKey)},
           {"token", qor::ss(kSeededToken)}}}},
    };
}

qor::SyncSettings ServerPageFixture::serverSettings(qor::SyncSettings settings) const {
    // Replaces only the default address. One set by a test, such as closedLoopbackUrl(), is kept.
    if (settings.serverUrl == qor::kDefaultServerUrl) {
        settings.serverUrl = server->url();
    }
    return settingsWithRuv(std::move(settings));
}

qor::SyncLoginData ServerPageFixture::seededLogin() const {
    // These values repeat the seed's user and device rows. Change both together, or the stored
    // login no longer matches the service.
    return qor::SyncLoginData{
        .pib = kPib,
        .email = kEmail,
        .userToken = kDeviceKey,
        .token = kSeededToken,
        .userId = QStringLiteral("7"),
        .operId = QStringLiteral("00"),
        .apl = QStringLiteral("ORF"),
        .registeredDeviceName = QStringLiteral("TEST-PC"),
    };
}

void ServerPageFixture::storeSignedIn(qor::SyncSettings settings) {
    storeSettings(serverSettings(std::move(settings)));
    storeLogin(seededLogin());
}

} // namespace qortest

// A fresh installation's service address, when the build named none.
#include "api_test_support.h"
#include "core/errors.h"

using namespace qor;

TEST(DefaultAddress, IsTheAddressTheBuildNamed) {
    EXPECT_EQ(kDefaultServerUrl, QStringLiteral(QOR_TEST_DEFAULT_SERVER_URL));
    EXPECT_EQ(SyncSettings{}.serverUrl, kDefaultServerUrl);
}

// The first sign-in against the unset default ends with the usual connection failure at
// once, without asking a resolver that may be out of reach.
TEST(DefaultAddress, SignInFailsAtOnceAsAConnectionFailure) {
    qortest::ScopedPlatform platform;
    SyncApiClient client{SyncSettings{.serverUrl = QStringLiteral("https://qor-sync.invalid")}};
    try {
        qortest::runTask(
            client.requestLoginCode(QStringLiteral("op00@firma.rs"), QStringLiteral("123456789")));
        ADD_FAILURE() << "the request succeeded";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.kind(), PlatformError::Kind::Network);
        EXPECT_EQ(errorText(e), QStringLiteral("Host qor-sync.invalid not found"));
    }
}

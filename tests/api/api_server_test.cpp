// The client against the reference web service, started as a child process
// on a free loopback port: what one side writes the other must read.
#include "api_test_support.h"
#include "support/paths.h"
#include "support/server_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

// These three values must match the seed below: its user, and the year of its rows and receipts.
const QString kPib = QStringLiteral("100200300");
const QString kEmail = QStringLiteral("op@demo.invalid");
const QString kYear = QStringLiteral("2026");

// Firm 7001 has both API flags and a local id, and 7002 has none of them, so tests can compare set
// and absent fields. One of the two receipts is marked deleted. The Č in the document checks that
// text outside ASCII survives the trip.
const char* kSeed = R"({
  "users": [{"pib": "100200300", "email": "op@demo.invalid", "user_id": "501", "apl": "ORF", "name": "Demo"}],
  "firms": [
    {"firm_id": "7001", "naziv": "Demo Trgovina", "pib": "101010101", "user_pib": "100200300",
     "has_api_eotp": true, "has_api_erac": true, "ruvfirm_id": "001"},
    {"firm_id": "7002", "naziv": "Demo Usluge", "pib": "202020202", "user_pib": "100200300", "apl": "F"}
  ],
  "eotp": [{"firm_id": "7001", "pos_god": "2026", "rows": [
    {"ESERV": "E", "BOX": "I", "EI": "1", "ID": "OTP-1", "NAZIV": "Kupac", "DT_LAST": "20260107101500"}]}],
  "fiscal": [
    {"firm_id": "7001", "pos_god": "2026", "pfr": "AB12-57", "tip": "PP", "datum": "2026-01-15T10:22:33",
     "dt_last": "20260115102233", "xml": "<?xml version=\"1.0\"?><racun>57</racun>"},
    {"firm_id": "7001", "pos_god": "2026", "pfr": "AB12-55", "tip": "PP", "datum": "2026-01-14T16:40:00",
     "dt_last": "20260117080000", "deleted": true}
  ],
  "documents": [{"firm_id": "7001", "module": "ERAC", "source": "SEF", "relative_path": "IN/faktura 1.xml",
                 "content": "<Invoice>Č</Invoice>"}]
})";

// qor_sync_server with the seed above in a temporary data folder.
class ReferenceServer {
public:
    // A failed start leaves the address empty instead of throwing; SetUp() turns that into a test
    // failure.
    ReferenceServer() : _server(qor::Json::parse(kSeed)) {
        if (_server.start()) {
            _baseUrl = _server.url();
        }
    }

    QString baseUrl() const { return _baseUrl; }

    // The newest code the server "e-mailed" for the PIB.
    QString lastCode(const QString& pib) const {
        // Takes the place of the user's mailbox, so a test can finish the sign-in by itself.
        return QString::fromStdString(_server.lastCode(pib.toStdString()));
    }

private:
    qortest::ServerProcess _server;
    QString _baseUrl;
};

// One server process serves the whole suite, while the platform and client are new for each test.
// What a test changes on the server is still there for the next one, so new tests should not alter
// data that others count on.
class AgainstServer : public ::testing::Test {
protected:
    // GoogleTest runs this once before the suite's first test and the matching teardown once after
    // its last.
    static void SetUpTestSuite() { reference = new ReferenceServer(); }
    static void TearDownTestSuite() {
        delete reference;
        reference = nullptr;
    }

    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without
        // a server.
        ASSERT_FALSE(reference->baseUrl().isEmpty()) << "qor_sync_server did not start";
        // The added slash makes the tests cover a configured address that ends in one.
        client.settings.serverUrl = reference->baseUrl() + QStringLiteral("/");
    }

    // The order matters: the code can be read only after it was requested, and the confirmation
    // must repeat the same email and PIB.
    SyncLoginData signIn() {
        runTask(client.requestLoginCode(kEmail, kPib));
        const QString code = reference->lastCode(kPib);
        // EXPECT and not ASSERT, because ASSERT returns without a value and will not compile in a
        // function that returns one.
        EXPECT_EQ(code.size(), 6);
        return runTask(client.confirmLoginCode(code, kEmail, kPib));
    }

    static ReferenceServer* reference;
    // Declared before the client, so it is set up first and torn down last.
    qortest::ScopedPlatform platform;
    SyncApiClient client{SyncSettings{}};
};

ReferenceServer* AgainstServer::reference = nullptr;

// Follows one registration through confirmation, renewal and logout. Each step uses the login
// returned by the step before.
TEST_F(AgainstServer, RegistrationLivesFromConfirmToLogout) {
    const SyncLoginData login = signIn();
    EXPECT_EQ(login.pib, kPib);
    EXPECT_EQ(login.operId, QStringLiteral("00"));
    EXPECT_EQ(login.userId, QStringLiteral("501"));
    EXPECT_EQ(login.apl, QStringLiteral("ORF"));
    EXPECT_FALSE(login.token.isEmpty());
    EXPECT_FALSE(login.userToken.isEmpty());
    EXPECT_EQ(login.registeredDeviceName, QStringLiteral("TEST-PC"));

    const SyncLoginData renewed = runTask(client.renewLoginToken(login));
    // Renewal issues a new token but leaves the device key as it was.
    EXPECT_EQ(renewed.userToken, login.userToken);
    EXPECT_NE(renewed.token, login.token);
    // The old token may still work or not; the new one must.
    EXPECT_EQ(runTask(client.fetchAllowedFirms(renewed.token)).userPib, kPib);

    EXPECT_FALSE(runTask(client.logoutSyncDevice(renewed)).isEmpty());
    // The same key that renewed a moment ago is now refused, which shows that logout ended the
    // registration on the server. Only part of the text is compared.
    const QString refusal = apiError(client.renewLoginToken(renewed));
    EXPECT_TRUE(refusal.contains(QStringLiteral("računar nije registrovan"))) << refusal.toStdString();
}

TEST_F(AgainstServer, WrongCodeAndWrongTokenReadAsTheServerWroteThem) {
    runTask(client.requestLoginCode(kEmail, kPib));
    const QString code = reference->lastCode(kPib);
    // Guarantees a wrong code: if the real one happens to be 000000, the test sends 000001.
    const QString wrong =
        code == QStringLiteral("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    // Compares just the beginning, so the server may add more after that sentence.
    EXPECT_TRUE(apiError(client.confirmLoginCode(wrong, kEmail, kPib))
                    .startsWith(QStringLiteral("Kod nije ispravan.")));
    EXPECT_EQ(apiError(client.fetchAllowedFirms(QStringLiteral("not-a-token"))),
              QStringLiteral("Token nije važeći. Obnovite prijavu."));
}

// The service refuses a body without a valid token from its head and stops
// reading it; the client still reads that refusal, not a broken connection,
// while it is sending megabytes of rows.
TEST_F(AgainstServer, ALargeUploadWithAWrongTokenReadsTheRefusal) {
    const FirmCall call{
        .firmId = QStringLiteral("7001"), .year = kYear, .token = QStringLiteral("not-a-token")};
    SyncRows rows;
    // A row takes about 90 bytes as compact JSON, so 200000 rows make roughly 18 MB, enough for
    // the client to be still sending when the refusal comes. The codes include A1 and A2, which
    // another test expects to insert as new, so the refused upload must store nothing.
    for (int i = 0; i < 200000; ++i) {
        // Appended, not "A" + ...: gcc 12 -O2 warns falsely (-Wrestrict) there.
        std::string code = "A";
        code += std::to_string(i);
        rows.push_back(Json{
            {"sifra", code}, {"naziv", "Artikal sa dovoljno dugim nazivom"}, {"dt_last", "20260106141500"}});
    }
    EXPECT_EQ(
        apiError(client.uploadPcTable(call, {QStringLiteral("SIFRA")}, rows, QStringLiteral("ARTIKLI"))),
        QStringLiteral("Token nije važeći. Obnovite prijavu."));
}

TEST_F(AgainstServer, FirmsAndTheirPairing) {
    const SyncLoginData login = signIn();
    const SyncFirmsResult firms = runTask(client.fetchAllowedFirms(login.token));
    EXPECT_EQ(firms.userName, QStringLiteral("Demo"));
    // Must hold before the firms are read by index.
    ASSERT_EQ(firms.firms.size(), 2);
    EXPECT_EQ(firms.firms[0].firmId, QStringLiteral("7001"));
    EXPECT_EQ(firms.firms[0].name, QStringLiteral("Demo Trgovina"));
    EXPECT_EQ(firms.firms[0].localFirm, QStringLiteral("001"));
    // The seed sets flags for the first two only; the receipts flag is expected to be on without
    // one.
    EXPECT_TRUE(firms.firms[0].syncEotp && firms.firms[0].syncErac && firms.firms[0].syncFiscal);
    EXPECT_EQ(firms.firms[1].apl, QStringLiteral("F"));
    EXPECT_FALSE(firms.firms[1].syncEotp);

    // The method returns the local id without the spaces; the next fetch confirms that the server
    // kept it.
    EXPECT_EQ(runTask(client.updateFirmLocalId(QStringLiteral("7002"), QStringLiteral(" 002 "), login.token)),
              QStringLiteral("002"));
    EXPECT_EQ(runTask(client.fetchAllowedFirms(login.token)).firms[1].localFirm, QStringLiteral("002"));
    // A blank id removes the pairing. QString() is a null string, which Qt treats as equal to an
    // empty one.
    EXPECT_EQ(runTask(client.updateFirmLocalId(QStringLiteral("7002"), QStringLiteral("  "), login.token)),
              QString());
}

TEST_F(AgainstServer, UploadedRowsComeBackAsChanges) {
    const SyncLoginData login = signIn();
    const FirmCall call{.firmId = QStringLiteral("7001"), .year = kYear, .token = login.token};
    // The two stamps are written differently on purpose, one with separators and one as 14 digits.
    const SyncRows rows = {
        Json::parse(R"({"sifra": "A1", "naziv": "Čaj", "cena": 12.5, "dt_last": "2026-01-05 09:30:00"})"),
        Json::parse(R"({"sifra": "A2", "naziv": "Šećer", "cena": 3, "dt_last": "20260106141500"})")};
    const SyncTableUploadResult first =
        runTask(client.uploadPcTable(call, {QStringLiteral("SIFRA")}, rows, QStringLiteral("ARTIKLI")));
    // Fields not named in the initialiser keep their defaults, so the comparison also rejects
    // unexpected counts.
    EXPECT_EQ(first, (SyncTableUploadResult{.inserted = 2}));
    const SyncTableUploadResult again =
        runTask(client.uploadPcTable(call, {QStringLiteral("SIFRA")}, rows, QStringLiteral("ARTIKLI")));
    // Sending the same rows again is harmless: both are counted as skipped and nothing is inserted
    // twice.
    EXPECT_EQ(again, (SyncTableUploadResult{.skipped = 2}));

    // Table names may be in any case. The upload said ARTIKLI and this asks for Artikli, but the
    // result is keyed in lower case.
    const auto stamps =
        runTask(client.fetchPcTablesDtLast(call, {QStringLiteral("Artikli"), QStringLiteral("kupci")}));
    // The table's stamp is that of its newest row, here A2, in the 14-digit form.
    EXPECT_EQ(stamps.value(QStringLiteral("artikli")), QStringLiteral("20260106141500"));
    // A table with no rows answers with 14 zeros, the same value that asks for changes from the
    // very beginning below.
    EXPECT_EQ(stamps.value(QStringLiteral("kupci")), QStringLiteral("00000000000000"));

    const SyncRows changes = runTask(client.fetchBothTableChanges(
        call, QStringLiteral("00000000000000"), 0, {QStringLiteral("sifra")}, QStringLiteral("artikli")));
    ASSERT_EQ(changes.size(), 2);
    // The letters outside ASCII must come back unchanged after upload, storage and download.
    EXPECT_EQ(changes[0].value("naziv", ""), "Čaj");
    EXPECT_EQ(changes[1].value("naziv", ""), "Šećer");

    const SyncRows eotp = runTask(client.fetchEotpChanges(call, QStringLiteral("00000000000000"), 0));
    ASSERT_EQ(eotp.size(), 1);
    EXPECT_EQ(eotp[0].value("ID", ""), "OTP-1");

    // Another firm's table is refused with the server's text.
    const FirmCall otherFirm{.firmId = QStringLiteral("9999"), .year = kYear, .token = login.token};
    // Firm 9999 is not in the seed, so a valid token alone does not open it.
    EXPECT_FALSE(apiError(client.fetchPcTablesDtLast(otherFirm, {QStringLiteral("a")})).isEmpty());
}

TEST_F(AgainstServer, ReceiptsDocumentsAndDrafts) {
    const SyncLoginData login = signIn();
    const QString firm = QStringLiteral("7001");
    const FirmCall call{.firmId = firm, .year = kYear, .token = login.token};
    const SyncRows list = runTask(client.fetchFiscalList(call));
    // The seed has two receipts, but the deleted one must not be listed here.
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].value("pfr", ""), "AB12-57");
    EXPECT_EQ(runTask(client.downloadFiskXml(call, QStringLiteral("AB12-57"))),
              QStringLiteral("<?xml version=\"1.0\"?><racun>57</racun>"));
    EXPECT_FALSE(apiError(client.downloadFiskXml(call, QStringLiteral("NEMA-1"))).isEmpty());

    const SyncRows deleted = runTask(client.fetchFiscalDeleted(call));
    ASSERT_EQ(deleted.size(), 1);
    // Acknowledging takes the receipt off the deleted list, and the shared server remembers it, so
    // no other test can expect AB12-55 to be waiting there.
    runTask(client.ackFiscalDeleted(call, {QStringLiteral("AB12-55")}));
    EXPECT_TRUE(runTask(client.fetchFiscalDeleted(call)).isEmpty());

    // The module is given in lower case here and in upper case in the seed; both must mean the
    // same.
    const Json manifest = runTask(client.fetchDocumentManifest(call, QStringLiteral("erac")));
    ASSERT_TRUE(manifest.contains("files"));
    ASSERT_EQ(manifest["files"].size(), 1u);
    EXPECT_EQ(manifest["files"][0].value("relative_path", ""), "IN/faktura 1.xml");
    // The space in the path has to survive URL encoding. The content is compared as bytes, so a
    // changed encoding would show.
    EXPECT_EQ(
        runTask(client.downloadDocumentFile(firm, QStringLiteral("erac"), QStringLiteral("IN/faktura 1.xml"),
                                            QStringLiteral("sef"), login.token)),
        QByteArray("<Invoice>Č</Invoice>"));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("otpremnica 1.xml"));
    QFile draft(path);
    ASSERT_TRUE(draft.open(QIODevice::WriteOnly));
    draft.write("<?xml version=\"1.0\"?><otpremnica/>");
    // Closing writes the buffered text to disk before the client opens the file by its path.
    draft.close();
    EXPECT_FALSE(
        runTask(client.uploadLocalDraftXml(QStringLiteral("eotp"), path, firm, login.token)).alreadyExists);
    // Uploading the same draft again is not an error: the call succeeds and reports that the
    // server already has it.
    EXPECT_TRUE(
        runTask(client.uploadLocalDraftXml(QStringLiteral("eotp"), path, firm, login.token)).alreadyExists);
}

} // namespace

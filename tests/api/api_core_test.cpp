// The rules every endpoint shares, seen through real exchanges with a
// loopback server where they depend on the answer.
#include "api_test_support.h"
#include "core/sync_storage.h"

using namespace apitest;
using namespace qor;
using qortest::runTask;

namespace {

// ---- Base URL --------------------------------------------------------------

struct BaseUrlCase {
    // GoogleTest builds the test's name from this text through the lambda at the end of the suite,
    // so it must be unique within the suite and hold just ASCII letters, digits and underscores.
    const char* name;
    const char* serverUrl;
    const char* base;
};

// A plain parameter fixture is enough here: the base URL is worked out from the settings alone, so
// no server is started and no request is sent.
class BaseUrl : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrl, TrimsBlanksAndOneTrailingSlash) {
    // Only serverUrl is named in the initializer; the other settings keep their defaults.
    const SyncApiClient c(SyncSettings{.serverUrl = QString::fromUtf8(GetParam().serverUrl)});
    EXPECT_EQ(c._baseUrl(), QString::fromUtf8(GetParam().base));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseUrl,
    ::testing::Values(BaseUrlCase{"BlanksAndSlash", "  https://x.test/api/ \t", "https://x.test/api"},
                      BaseUrlCase{"TwoSlashesLoseOne", "https://x.test//", "https://x.test/"},
                      BaseUrlCase{"Unchanged", "https://x.test", "https://x.test"},
                      BaseUrlCase{"Empty", "   ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the trimming from the server's side, together with the headers that go out with a plain
// GET.
TEST_F(ApiTest, RequestUrlIsTheTrimmedBaseAndThePath) {
    // The base ends in a slash and the endpoint path starts with one, so an untrimmed base would
    // ask for "//sync/firms" and fail the path check below.
    client.settings.serverUrl = QStringLiteral("  ") + server.baseUrl() + QStringLiteral("/ ");
    // The answer has to be waiting before the task runs, and it needs "ok": true, since the call
    // raises an error without it.
    server.queue(CannedResponse::json(R"({"ok": true, "firms": []})"));
    runTask(client.fetchAllowedFirms(QStringLiteral("tok")));
    const auto request = server.lastRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/sync/firms");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Accept"), "application/json");
}

// ---- Success rule and error texts ------------------------------------------

struct RefusalCase {
    const char* name;
    int status;
    const char* contentType;
    // A std::string rather than a char pointer, because several bodies are put together at run
    // time from repeated characters.
    std::string body;
    std::string message;
};

// The parameter comes in through WithParamInterface, not TestWithParam: ApiTest already brings in
// the GoogleTest base class, and a second copy of it would make the fixture ambiguous.
class Refusal : public ApiTest, public ::testing::WithParamInterface<RefusalCase> {};

// An answer succeeds when the status is in the 2xx range and the body is an object whose "ok" is
// the literal true. Otherwise the error text is the first usable value of detail, error and
// message, and failing that the text of the whole body. Runs of blanks and line breaks in a page
// fold into one space, and long texts are cut.
TEST_P(Refusal, RaisesTheChosenErrorText) {
    const auto& c = GetParam();
    // The bytes, type and status are given one by one so that a case can combine them freely, such
    // as a JSON label on a body that is not JSON.
    server.queue(CannedResponse::raw(c.body, c.contentType, c.status));
    EXPECT_EQ(apiError(client.fetchAllowedFirms(QStringLiteral("tok"))), QString::fromStdString(c.message));
}

// A cut text is 300 characters long with its ellipsis: "<p>" and 296 x make 299, and "{code: 7,
// note: " is 16 characters, which with 283 z also makes 299. Exactly 300 stays whole. JSON is read
// down to 64 levels; the object around 100 arrays goes deeper, so its detail is not looked up and
// the body is shown as it came. A charset other than UTF-8 or ASCII reads as Latin-1, so byte 8A
// under windows-1250 becomes U+008A.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(RefusalCase{.name = "DetailText",
                                  .status = 400,
                                  .contentType = "application/json",
                                  .body = R"({"detail": "Pogrešan PIB."})",
                                  .message = "Pogrešan PIB."},
                      RefusalCase{.name = "NullErrorThenMessage",
                                  .status = 400,
                                  .contentType = "application/json",
                                  .body = R"({"error": null, "message": "Nema pristupa"})",
                                  .message = "Nema pristupa"},
                      RefusalCase{.name = "DetailBeforeError",
                                  .status = 403,
                                  .contentType = "application/json",
                                  .body = R"({"error": "b", "detail": "a"})",
                                  .message = "a"},
                      RefusalCase{.name = "OnlyCode",
                                  .status = 400,
                                  .contentType = "application/json",
                                  .body = R"({"code": 5})",
                                  .message = "{code: 5}"},
                      RefusalCase{.name = "NumericDetail",
                                  .status = 400,
                                  .contentType = "application/json",
                                  .body = R"({"detail": 12.0})",
                                  .message = "12.0"},
                      RefusalCase{.name = "ObjectDetail",
                                  .status = 422,
                                  .contentType = "application/json",
                                  .body = R"({"detail": {"pib": ["x", 1]}})",
                                  .message = "{pib: [x, 1]}"},
                      RefusalCase{.name = "ArrayBody",
                                  .status = 400,
                                  .contentType = "application/json",
                                  .body = R"([1, "a"])",
                                  .message = R"([1, "a"])"},
                      RefusalCase{.name = "HtmlPage",
                                  .status = 502,
                                  .contentType = "text/html",
                                  .body = "<html><b>Bad gateway</b></html>\n",
                                  .message = "<html><b>Bad gateway</b></html>"},
                      RefusalCase{.name = "PageLinesAndBlanksFolded",
                                  .status = 502,
                                  .contentType = "text/html",
                                  .body = "\n<html>\r\n  <body>\t<h1>502</h1>\r\n</body>\n</html>\n",
                                  .message = "<html> <body> <h1>502</h1> </body> </html>"},
                      RefusalCase{.name = "LongPageCutToThreeHundred",
                                  .status = 502,
                                  .contentType = "text/html",
                                  .body = "<p>" + std::string(400, 'x'),
                                  .message = "<p>" + std::string(296, 'x') + "\xE2\x80\xA6"},
                      RefusalCase{.name = "ExactlyThreeHundredKept",
                                  .status = 502,
                                  .contentType = "text/plain",
                                  .body = std::string(300, 'y') + "\n",
                                  .message = std::string(300, 'y')},
                      RefusalCase{.name = "LongObjectTextFormCut",
                                  .status = 400,
                                  .contentType = "application/json",
                                  .body = R"({"code": 7, "note": ")" + std::string(400, 'z') + R"("})",
                                  .message = "{code: 7, note: " + std::string(283, 'z') + "\xE2\x80\xA6"},
                      RefusalCase{.name = "EmptyBody",
                                  .status = 401,
                                  .contentType = "",
                                  .body = "",
                                  .message = "Server je vratio prazan odgovor (HTTP 401)."},
                      RefusalCase{.name = "EmptyBodyWith200",
                                  .status = 200,
                                  .contentType = "application/json",
                                  .body = "",
                                  .message = "Server je vratio prazan odgovor (HTTP 200)."},
                      RefusalCase{.name = "BlankBodyWith200",
                                  .status = 200,
                                  .contentType = "text/plain",
                                  .body = " \r\n",
                                  .message = "Server je vratio prazan odgovor (HTTP 200)."},
                      RefusalCase{.name = "JsonStringBodyIsJson",
                                  .status = 200,
                                  .contentType = "application/json",
                                  .body = R"("nije sada")",
                                  .message = R"("nije sada")"},
                      RefusalCase{.name = "SixtyFourLevelsAreJson",
                                  .status = 200,
                                  .contentType = "application/json",
                                  .body = std::string(64, '[') + std::string(64, ']'),
                                  .message = std::string(64, '[') + std::string(64, ']')},
                      RefusalCase{.name = "SixtyFiveLevelsAreNot",
                                  .status = 200,
                                  .contentType = "application/json",
                                  .body = std::string(65, '[') + std::string(65, ']'),
                                  .message = std::string(65, '[') + std::string(65, ']')},
                      RefusalCase{
                          .name = "DeepValueInsideAnObject",
                          .status = 400,
                          .contentType = "application/json",
                          .body = R"({"detail": )" + std::string(100, '[') + std::string(100, ']') + "}",
                          .message = "{\"detail\": " + std::string(100, '[') + std::string(100, ']') + "}"},
                      RefusalCase{.name = "StringTrueIsNotOk",
                                  .status = 200,
                                  .contentType = "application/json",
                                  .body = R"({"ok": "true", "firms": []})",
                                  .message = "{ok: true, firms: []}"},
                      RefusalCase{.name = "NumberOneIsNotOk",
                                  .status = 200,
                                  .contentType = "application/json",
                                  .body = R"({"ok": 1, "detail": "x"})",
                                  .message = "x"},
                      RefusalCase{.name = "OkMissing",
                                  .status = 200,
                                  .contentType = "application/json",
                                  .body = R"({"firms": []})",
                                  .message = "{firms: []}"},
                      RefusalCase{.name = "OkTrueButStatus500",
                                  .status = 500,
                                  .contentType = "application/json",
                                  .body = R"({"ok": true, "message": "pao"})",
                                  .message = "pao"},
                      RefusalCase{.name = "StatusOutsideSuccessRange",
                                  .status = 300,
                                  .contentType = "application/json",
                                  .body = R"({"ok": true})",
                                  .message = "{ok: true}"},
                      RefusalCase{.name = "InvalidUtf8AsPlainTextIsLatin1",
                                  .status = 200,
                                  .contentType = "text/plain",
                                  .body = "Gre\xB9ka {\"ok\": true}",
                                  .message = "Gre\xC2\xB9ka {\"ok\": true}"},
                      RefusalCase{.name = "OtherCharsetReadsAsLatin1",
                                  .status = 500,
                                  .contentType = "text/plain; charset=windows-1250",
                                  .body = "\x8A",
                                  .message = "\xC2\x8A"},
                      RefusalCase{.name = "QuotedUtf8Charset",
                                  .status = 500,
                                  .contentType = "text/plain; Charset=\"UTF-8\"",
                                  .body = "Greška",
                                  .message = "Greška"},
                      RefusalCase{.name = "AsciiCharset",
                                  .status = 500,
                                  .contentType = "text/html; charset=us-ascii",
                                  .body = "plain",
                                  .message = "plain"},
                      RefusalCase{.name = "JsonWithLatin1Charset",
                                  .status = 500,
                                  .contentType = "application/json; charset=ISO-8859-1",
                                  .body = "\xE9t\xE9",
                                  .message = "\xC3\xA9t\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Has no expected text, because the test looks at the kind of the error and leaves its wording
// open.
struct UndecodableCase {
    const char* name;
    const char* contentType;
    std::string body;
};

class Undecodable : public ApiTest, public ::testing::WithParamInterface<UndecodableCase> {};

// Bytes that break the promised encoding raise a platform error, not the API error of the Refusal
// cases. The status is 200 throughout, so it is the decoding that fails the call and not the
// server's answer.
TEST_P(Undecodable, FailsWithTheDecodingError) {
    const auto& c = GetParam();
    server.queue(CannedResponse::raw(c.body, c.contentType, 200));
    const auto error = platformError(client.fetchAllowedFirms(QStringLiteral("tok")));
    // Must be an ASSERT: the next line dereferences the error, which is undefined when there is
    // none.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PlatformError::Kind::Decoding);
}

// FF cannot occur in UTF-8, B9 is a continuation byte without a lead byte before it, and E9 lies
// above the ASCII limit of 7F. The bytes "Gre\xB9ka" fail here because the label says utf-8; in
// text/plain without a charset the same byte reads as Latin-1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Undecodable,
    ::testing::Values(UndecodableCase{"InvalidUtf8AsJson", "application/json", "{\"ok\": \xFF}"},
                      UndecodableCase{"InvalidUtf8WithUtf8Charset", "text/plain; charset=utf-8", "Gre\xB9ka"},
                      UndecodableCase{"HighByteInAscii", "text/plain; charset=US-ASCII", "caf\xE9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the two static helpers directly on a response built by hand, which needs neither a server
// nor a client.
TEST(BodyText, WithoutContentTypeIsLatin1) {
    // With no content type there is no charset to hold the body to, so byte B9 maps straight to
    // U+00B9.
    const SyncHttpResponse response{.status = 500, .contentType = {}, .body = "Gre\xB9ka"};
    EXPECT_EQ(SyncApiClient::_bodyText(response), QStringLiteral("Gre\u00B9ka"));
    // A body that does not parse as JSON decodes to a JSON string holding the body text, so
    // callers get a Json value in this case too.
    EXPECT_EQ(SyncApiClient::_decode(response), Json("Gre\u00B9ka"));
}

TEST_F(ApiTest, JsonObjectNeedsNoBodyTextEvenInAStrictCharset) {
    // The object is read as UTF-8 JSON; its ASCII label never comes into play.
    server.queue(CannedResponse::raw(R"({"ok": false, "detail": "Šifra"})",
                                     "application/json; charset=us-ascii", 400));
    // The letter Š takes two bytes above 7F in UTF-8. Had the body gone through the ASCII label
    // first, the call would end in a decoding error, as HighByteInAscii does, and the detail would
    // be lost.
    EXPECT_EQ(apiError(client.fetchAllowedFirms(QStringLiteral("tok"))), QStringLiteral("Šifra"));
}

TEST_F(ApiTest, GzippedAnswersAreRead) {
    // The test server compresses JSON whenever the client accepts it.
    std::string big = R"({"ok": true, "user_name": ")" + std::string(5000, 'a') + R"(", "firms": []})";
    // The long run of one letter sits inside an otherwise valid firms answer, so the size of a
    // parsed field can tell whether the whole body came through.
    server.queue(CannedResponse::json(big));
    const SyncFirmsResult result = runTask(client.fetchAllowedFirms(QStringLiteral("tok")));
    // The full 5000 characters show that the body was unpacked to its end before parsing;
    // compressed bytes would not parse as JSON at all.
    EXPECT_EQ(result.userName.size(), 5000);
}

// With no answer to read, the platform's own error reaches the caller as it is, without being
// turned into an API error.
TEST_F(ApiTest, RefusedConnectionPropagatesUnconvertedWithoutTheToken) {
    client.settings.serverUrl = refusingUrl();
    // The token is a distinctive text, so finding it in the error message could not be a
    // coincidence.
    const auto error = platformError(client.fetchAllowedFirms(QStringLiteral("secret-token")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PlatformError::Kind::Network);
    // Guards the next check: an empty text would contain no token either and would pass without
    // showing anything.
    EXPECT_FALSE(error->textForm().isEmpty());
    EXPECT_FALSE(error->textForm().contains(QStringLiteral("secret-token")));
}

// ---- Loose integers --------------------------------------------------------

struct AsIntCase {
    const char* name;
    // JSON source, not a plain value, so quotes matter: "-3" without inner quotes is a number and
    // with them a string. The two follow different rules.
    const char* json;
    qint64 value;
};

// Needs no server or client, since _asInt is static and works on the parsed value alone.
class AsInt : public ::testing::TestWithParam<AsIntCase> {};

// Whatever cannot be read as an integer gives 0 instead of an error, so a caller cannot tell a bad
// value from a real zero.
TEST_P(AsInt, ReadsNumbersAndIntegerTexts) {
    EXPECT_EQ(SyncApiClient::_asInt(Json::parse(GetParam().json)), GetParam().value);
}

// Numbers lose their fraction toward zero: -12.9 gives -12, where rounding down would give -13.
// Texts are trimmed and may carry a sign, but must be whole integers, so "7.5" gives 0. The two
// also differ when too large: the number 1e300 stops at INT64_MAX, while a text of twenty nines
// gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsInt,
    ::testing::Values(AsIntCase{"Integer", "12", 12}, AsIntCase{"FractionDropped", "12.9", 12},
                      AsIntCase{"NegativeFractionTowardZero", "-12.9", -12},
                      AsIntCase{"NegativeText", R"("-3")", -3}, AsIntCase{"TextWithBlanks", R"("  42 ")", 42},
                      AsIntCase{"PlusSign", R"("+8")", 8}, AsIntCase{"Word", R"("abc")", 0},
                      AsIntCase{"DecimalText", R"("7.5")", 0}, AsIntCase{"Null", "null", 0},
                      AsIntCase{"True", "true", 0}, AsIntCase{"Huge", "1e300", INT64_MAX},
                      AsIntCase{"TextOverflow", R"("99999999999999999999")", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Form queries and draft file names ---------------------------------------

TEST(FormQuery, EncodesLikeAnHtmlForm) {
    // Keys are encoded like values, and the pairs keep their order. A space becomes a plus, so a
    // real plus has to become %2B; the letter č goes out as its UTF-8 bytes C4 8D; the tilde
    // stays. A null value still writes its key and the equals sign, giving "e=".
    EXPECT_EQ(SyncApiClient::_formQuery({{QStringLiteral("relative_path"), QStringLiteral("a b/č~x.pdf")},
                                         {QStringLiteral("k&y"), QStringLiteral("1+1=2")},
                                         {QStringLiteral("e"), QString()}}),
              QByteArray("relative_path=a+b%2F%C4%8D~x.pdf&k%26y=1%2B1%3D2&e="));
}

// Both texts are UTF-8 and are converted in the test, so names outside ASCII can be written as
// they look.
struct DraftNameCase {
    const char* name;
    const char* input;
    const char* output;
};

class DraftName : public ::testing::TestWithParam<DraftNameCase> {};

// Blanks around the name are dropped, unsuitable characters become underscores, and ".xml" is
// added unless the name already ends in it in either case. A name with nothing left but dots or
// blanks becomes "draft.xml".
TEST_P(DraftName, IsSafeAndEndsInXml) {
    EXPECT_EQ(SyncApiClient::_safeDraftFilename(QString::fromUtf8(GetParam().input)),
              QString::fromUtf8(GetParam().output));
}

// Traced for " račun 1.XML ": trimming gives "račun 1.XML", then č and the inner space turn into
// underscores, and the upper case ending is kept. The emoji is two UTF-16 units in a QString but
// gives a single underscore, so replacement has to go by whole characters. Another extension is
// not swapped: "a.txt" becomes "a.txt.xml".
INSTANTIATE_TEST_SUITE_P(Cases, DraftName,
                         ::testing::Values(DraftNameCase{"Diacritics", " račun 1.XML ", "ra_un_1.XML"},
                                           DraftNameCase{"OnlyDots", "...", "draft.xml"},
                                           DraftNameCase{"NoExtension", "izvod", "izvod.xml"},
                                           DraftNameCase{"Blank", "   ", "draft.xml"},
                                           DraftNameCase{"OtherExtension", "a.txt", "a.txt.xml"},
                                           DraftNameCase{"OneCharacterEach", "a€😀b.xml", "a__b.xml"},
                                           DraftNameCase{"DotsAfterReplacement", "..", "draft.xml"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Device identity -------------------------------------------------------

struct DeviceIdCase {
    const char* name;
    // No value means that the key is absent from the store, which is a different case from a
    // stored text of the wrong form.
    std::optional<const char*> stored;
    bool kept;
};

class DeviceId : public ApiTest, public ::testing::WithParamInterface<DeviceIdCase> {};

// The first call settles the identity: a well-formed stored ID is used, and a missing or malformed
// one is replaced and saved. A later call then has to give the same answer.
TEST_P(DeviceId, KeepsAValidIdAndReplacesAnyOther) {
    const auto& c = GetParam();
    if (c.stored) {
        // Has to happen before the first deviceId call, which reads the store and may write to it.
        platform.store->setString(prefkeys::persistentDeviceId, QString::fromUtf8(*c.stored));
    }
    const QString id = runTask(client.deviceId());
    if (c.kept) {
        EXPECT_EQ(id, QString::fromUtf8(*c.stored).trimmed());
        // The returned ID is trimmed but the stored text is not rewritten, so in ValidWithBlanks
        // the blanks are still in the store afterwards.
        EXPECT_EQ(platform.store->getString(prefkeys::persistentDeviceId), QString::fromUtf8(*c.stored));
    } else {
        // The new ID can be compared with a constant because the random bytes come from the test
        // platform instead of a real source.
        EXPECT_EQ(id, kDeviceId);
        // Saving is part of replacing: an ID that was returned but not stored would be lost to the
        // next client.
        EXPECT_EQ(platform.store->getString(prefkeys::persistentDeviceId), kDeviceId);
    }
    // Stable from now on.
    EXPECT_EQ(runTask(client.deviceId()), id);
}

// A valid ID is "QOR-SYNC-" and 32 upper case hexadecimal digits. BlankInside has the right
// length, with 16 digits, a blank and 15 more, so a check of the length alone would let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceId,
    ::testing::Values(DeviceIdCase{"Missing", std::nullopt, false},
                      DeviceIdCase{"Valid", "QOR-SYNC-ABCDEF0123456789ABCDEF0123456789", true},
                      DeviceIdCase{"ValidWithBlanks", "  QOR-SYNC-ABCDEF0123456789ABCDEF0123456789 ", true},
                      DeviceIdCase{"LowerCase", "QOR-SYNC-abcdef0123456789abcdef0123456789", false},
                      DeviceIdCase{"TooShort", "QOR-SYNC-ABCDEF", false},
                      DeviceIdCase{"BlankInside", "QOR-SYNC-ABCDEF0123456789 BCDEF0123456789", false},
                      DeviceIdCase{"OtherPrefix", "QOR-SYNC-PC-ABCDEF0123456789ABCDEF012345", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, NewDeviceIdIsTheRandomBytesInUpperHex) {
    // Sixteen bytes give the 32 digits. Small values such as 05 and 00 are included because
    // dropping their leading zero would shorten the ID and make it invalid on the next read.
    platform.system->randomBytes = QByteArray::fromHex("ab05ff0010203040506070809000a0b0");
    EXPECT_EQ(runTask(client.deviceId()), QStringLiteral("QOR-SYNC-AB05FF0010203040506070809000A0B0"));
}

// Logging out must leave the device ID alone, so that the same computer keeps its identity at the
// next login.
TEST_F(ApiTest, DeviceIdOutlivesLogin) {
    const QString id = runTask(client.deviceId());
    runTask(SyncStorage().clearLogin());
    // Asks a second client with default settings, so the answer cannot come from something the
    // first client object remembers.
    EXPECT_EQ(runTask(SyncApiClient(SyncSettings{}).deviceId()), id);
}

struct LegacyIdCase {
    const char* name;
    const char* host;
    // No value means that the environment variable is not set at all. The two are separate fields
    // so that a case can set both and show which one wins.
    std::optional<const char*> username;
    std::optional<const char*> user;
    const char* legacyId;
};

class LegacyId : public ApiTest, public ::testing::WithParamInterface<LegacyIdCase> {};

// This ID is computed from the computer and its user instead of random bytes, so the same
// surroundings give the same text without anything being saved.
TEST_P(LegacyId, JoinsHostAndUserWithSafeCharacters) {
    const auto& c = GetParam();
    platform.system->host = QString::fromUtf8(c.host);
    // Starts from an empty environment; otherwise a variable left over from the fixture could
    // decide the NoUser and UserWhenNoUsername cases.
    platform.system->env.clear();
    if (c.username) {
        platform.system->env.insert(QStringLiteral("USERNAME"), QString::fromUtf8(*c.username));
    }
    if (c.user) {
        platform.system->env.insert(QStringLiteral("USER"), QString::fromUtf8(*c.user));
    }
    EXPECT_EQ(runTask(client.legacyDeviceId()), QString::fromUtf8(c.legacyId));
    // Computing this ID must not save it as the persistent one, which has its own form and is
    // handled by deviceId.
    EXPECT_FALSE(platform.store->get(prefkeys::persistentDeviceId).has_value());
}

// Here a whole run of unsuitable characters becomes one underscore, unlike in draft names: "a  &
// b" gives "a_b". Dots stay, as in "pc.local". The hyphen before the user is written even when
// there is no user, so NoUser ends in "pc-". An empty host is replaced by the default device name,
// which then goes through the same replacement.
INSTANTIATE_TEST_SUITE_P(Cases, LegacyId,
                         ::testing::Values(LegacyIdCase{.name = "Diacritics",
                                                        .host = "PC Računovodstvo",
                                                        .username = "kasa1",
                                                        .user = std::nullopt,
                                                        .legacyId = "QOR-SYNC-PC_Ra_unovodstvo-kasa1"},
                                           LegacyIdCase{.name = "UserWhenNoUsername",
                                                        .host = "pc.local",
                                                        .username = std::nullopt,
                                                        .user = "ana",
                                                        .legacyId = "QOR-SYNC-pc.local-ana"},
                                           LegacyIdCase{.name = "UsernameFirst",
                                                        .host = "pc",
                                                        .username = "kasa1",
                                                        .user = "ana",
                                                        .legacyId = "QOR-SYNC-pc-kasa1"},
                                           LegacyIdCase{.name = "NoUser",
                                                        .host = "pc",
                                                        .username = std::nullopt,
                                                        .user = std::nullopt,
                                                        .legacyId = "QOR-SYNC-pc-"},
                                           LegacyIdCase{.name = "RunsBecomeOne",
                                                        .host = "a  &  b",
                                                        .username = "x y",
                                                        .user = std::nullopt,
                                                        .legacyId = "QOR-SYNC-a_b-x_y"},
                                           LegacyIdCase{.name = "NoHostName",
                                                        .host = "",
                                                        .username = "kasa1",
                                                        .user = std::nullopt,
                                                        .legacyId = "QOR-SYNC-Windows_ra_unar-kasa1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, DeviceNameFallsBackWhenTheHostIsUnknown) {
    EXPECT_EQ(runTask(client.deviceName()), QStringLiteral("TEST-PC"));
    // An empty host stands for an unknown one. The fallback keeps its space and its č here, since
    // this name is meant for people; the legacy ID turns the same text into "Windows_ra_unar".
    platform.system->host.clear();
    EXPECT_EQ(runTask(client.deviceName()), QStringLiteral("Windows računar"));
}

// ---- Time limits -------------------------------------------------------------

TEST(TimeLimit, ScaleShortensEveryLimit) {
    EXPECT_EQ(SyncApiClient::scaledLimit(std::chrono::seconds(30)), std::chrono::milliseconds(30000));
    {
        // Lives until the closing brace. Within it 120 seconds times 0.001 gives 120 milliseconds,
        // so tests can wait out a long limit quickly.
        ScopedTimeScale fast(0.001);
        EXPECT_EQ(SyncApiClient::scaledLimit(std::chrono::seconds(120)), std::chrono::milliseconds(120));
    }
    // The old scale must be back once the scope ends; otherwise later tests in the same process
    // would run with shortened limits.
    EXPECT_EQ(SyncApiClient::timeLimitScale(), 1.0);
}

} // namespace

namespace {

// ---- Redirects ---------------------------------------------------------------

TEST_F(ApiTest, RedirectIsFollowedOnTheSameServer) {
    CannedResponse moved = CannedResponse::raw("", "", 307);
    // A Location without a host is resolved against the address of the request, so the redirect
    // stays on this server.
    moved.headers = {{"Location", "/v2/sync/firms"}};
    // Both answers are tied to their paths, so the second one can be reached just by asking for
    // the new address.
    server.queue("/sync/firms", moved);
    server.queue("/v2/sync/firms", CannedResponse::json(R"({"ok": true, "user_name": "Pera"})"));
    EXPECT_EQ(runTask(client.fetchAllowedFirms(QStringLiteral("tok"))).userName, QStringLiteral("Pera"));
    // The last request is the redirected one. It must still carry the token, because the new
    // address needs the login as much as the old one did.
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer tok");
}

// Following such a redirect would hand the login token to a server the user did not choose, so the
// call fails before anything is sent there.
TEST_F(ApiTest, RedirectToAnotherServerIsRefusedAndSendsItNothing) {
    // Runs beside the fixture's server on the same loopback host, so it is the port that makes it
    // another server. Comparing host names alone would not be enough.
    qortest::TestHttpServer other;
    other.route("/sync/login/renew", CannedResponse::json(R"({"ok": true})"));
    // Covers two endpoints that carry login data, to show that the refusal is not special to the
    // firms call.
    for (const char* path : {"/sync/firms", "/sync/login/renew"}) {
        CannedResponse moved = CannedResponse::raw("", "", 308);
        // An absolute address is needed here; a bare path would lead back to the fixture's server.
        moved.headers = {{"Location", other.baseUrl().toStdString() + path}};
        server.queue(path, moved);
    }
    const auto firms = platformError(client.fetchAllowedFirms(QStringLiteral("tok")));
    const auto renew = platformError(client.renewLoginToken(
        SyncLoginData{.pib = QStringLiteral("1"), .userToken = QStringLiteral("device-key")}));
    for (const auto& error : {firms, renew}) {
        // Stops before the dereferences below when a call has succeeded or failed with another
        // type of error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), PlatformError::Kind::Network);
        // The user reads it in the log: Serbian, naming the other server.
        EXPECT_EQ(error->textForm(), QStringLiteral("Preusmerenje na drugi server je odbijeno (127.0.0.1)."));
    }
    // The error alone does not show when the client gave up. A count of zero does: no request
    // reached the other server, not even one without the token.
    EXPECT_EQ(other.requestCount(), 0u);
}

} // namespace

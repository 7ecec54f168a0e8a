// Sign-in of a workstation for operator 00: a one-time code by e-mail, the
// device registration with its persistent key, token renewal and logout.
// A user has one registered workstation at a time; a new confirmation takes
// the registration over, and the earlier device is refused from then on.
#include "crypto.h"
#include "server.h"
#include "store.h"

namespace qorsrv {

namespace {

// Renewal and logout give this one answer for an unknown PIB, a wrong key and an unmatched device
// id, so it does not reveal which of them failed.
const char* const kNotRegistered =
    "Ovaj računar nije registrovan za QOR Sync Manager (operater 00). Potrebna je nova prijava email kodom.";
// An unknown PIB and a wrong address for a known PIB share this text, so the answer does not
// confirm that a PIB exists.
const char* const kUnknownUser = "PIB i email ne odgovaraju operateru 00 nijednog korisnika.";

// 429 with the wait, in seconds also for programs (Retry-After).
[[noreturn]] void refuseFor(std::chrono::milliseconds wait, const std::string& what) {
    ApiError error(429, what + " " + waitText(wait));
    // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1000 ms gives 1.
    // Rounding down would invite a retry while the limit still holds.
    error.retryAfterSeconds = (wait.count() + 999) / 1000;
    throw error;
}

// The user of a PIB and e-mail pair. Wrong pairs are counted like wrong
// codes, per PIB and per address, so that the pairs cannot be probed
// without end; while a limit holds, even the right pair is refused.
Store::User requireUser(Store& store, const std::string& pib, const std::string& email,
                        const std::string& address, Throttle& byPib, Throttle& byAddress) {
    if (const auto wait = byPib.wait(pib, nowMs())) {
        refuseFor(*wait, "Previše pogrešnih pokušaja prijave za ovaj PIB.");
    }
    if (const auto wait = byAddress.wait(address, nowMs())) {
        refuseFor(*wait, "Previše pogrešnih pokušaja prijave sa ove adrese.");
    }
    auto user = store.userByPib(pib);
    // Case is ignored on both sides, and the stored address is trimmed as well. The test for a
    // missing user must come first, because the second part reads through it.
    if (!user || lower(trim(user->email)) != lower(email)) {
        // The failures go to the throttles and not through the store, since the caller's
        // transaction is left uncommitted by the throw below.
        byPib.record(pib, nowMs());
        byAddress.record(address, nowMs());
        throw ApiError(400, kUnknownUser);
    }
    return *user;
}

// Device ids are texts the client makes itself; they are kept as given.
std::string deviceText(const Json& body, const std::string& key) {
    // An absent field is not refused here; a caller that needs the value tests for an empty text
    // itself, as confirmCode does for device_id.
    std::string value = http::optionalText(body, key);
    if (value.size() > 200 || hasControlCharacter(value)) {
        throw ApiError(400, "Neispravno polje " + key + ".");
    }
    return value;
}

// The registration of this workstation: the user's device whose key matches,
// when the request names it by its persistent or its legacy id.
std::optional<Store::Device> findDevice(Store& store, std::int64_t userRef, const std::string& deviceKey,
                                        const std::string& deviceId, const std::string& legacyId) {
    // Without a key there is nothing to prove the device, so an empty one is turned away before it
    // is hashed and looked up.
    if (deviceKey.empty()) {
        return std::nullopt;
    }
    // The store holds only the hash of a device key, so the key from the request is hashed for the
    // comparison.
    for (const auto& device : store.devicesWithKey(userRef, sha256Hex(deviceKey))) {
        // Either id in the request may match either stored id, so a device stored under "A1" is
        // still found when the client sends a new device_id and "A1" as its legacy id. Empty ids
        // never match; otherwise a request without a legacy id would fit any device lacking one.
        const auto named = [&](const std::string& id) {
            return !id.empty() && (id == device.deviceId || id == device.legacyId);
        };
        if (named(deviceId) || named(legacyId)) {
            return device;
        }
    }
    return std::nullopt;
}

} // namespace

// The plain token goes back to the caller, and the store gets only its hash, so it cannot be read
// out again later. Nothing is committed here: the token becomes valid with the caller's commit.
std::string SyncServer::issueToken(Connection& db, std::int64_t deviceRef, std::int64_t& expiresMs) const {
    std::string token = randomHex(32);
    // The time to live is added as a bare count to a time in milliseconds, so the option must be a
    // duration in milliseconds.
    expiresMs = nowMs() + _options.tokenTtl.count();
    Store(db).addToken(deviceRef, sha256Hex(token), expiresMs, nowMs());
    return token;
}

// Two secrets go out together: token is the one that expires at expires_at, while user_token is
// the lasting device key with which renewLogin gets the next token. The expiry is cut to whole
// seconds for isoUtc.
Json SyncServer::loginAnswer(Connection& db, std::int64_t userRef, const std::string& token,
                             const std::string& deviceKey, std::int64_t expiresMs) const {
    const Store::Profile user = Store(db).profile(userRef);
    return Json{{"ok", true},
                {"oper_id", "00"},
                {"token", token},
                {"user_token", deviceKey},
                {"user_pib", user.pib},
                {"user_id", user.userId},
                {"apl", user.apl},
                {"user_name", user.name},
                {"expires_at", isoUtc(expiresMs / 1000)}};
}

void SyncServer::requestCode(const Request& req, Response& res) {
    const Json body = http::objectBody(req);
    const std::string pib = http::requiredText(body, "pib");
    const std::string email = http::requiredText(body, "email");
    if (pib.empty() || email.empty()) {
        throw ApiError(400, "PIB i email su obavezni.");
    }
    const std::string code = randomDigits(6);
    const std::string salt = randomHex(16);
    const std::int64_t expires = nowMs() + _options.codeTtl.count();
    {
        // This inner block ends the transaction and gives the connection back before the e-mail is
        // sent, so slow mail delivery does not hold up other writers.
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Write);
        Store store(*db);
        const Store::User user =
            requireUser(store, pib, email, req.remote_addr, _pibFailures, _addressPibFailures);
        // Requests are counted per user, apart from the wrong-pair limits in requireUser, so
        // asking for codes with the right pair is limited too.
        const std::string key = std::to_string(user.ref);
        if (const auto wait = _codeRequests.wait(key, nowMs())) {
            refuseFor(*wait, "Previše zahteva za kod za prijavu.");
        }
        _codeRequests.record(key, nowMs());
        // Only a salted hash of the code is stored. The salt goes in front and the address in
        // lower case; checkCode must build both in the same way or no code would ever match.
        store.replaceCodes(user.ref, lower(email), salt, sha256Hex(salt + code), nowMs(), expires);
        tx.commit();
    }
    // Sent after the commit, so a code that reaches the user is one the database already holds.
    _outbox.send(email, pib, code, expires);
    http::sendJson(res, Json{{"ok", true}, {"message", "Kod za prijavu je poslat na email " + email + "."}});
}

void SyncServer::confirmCode(const Request& req, Response& res) {
    const Json body = http::objectBody(req);
    const std::string pib = http::requiredText(body, "pib");
    const std::string email = http::requiredText(body, "email");
    const std::string code = http::requiredText(body, "code");
    const std::string deviceId = deviceText(body, "device_id");
    const std::string legacyId = deviceText(body, "legacy_device_id");
    // A new registration needs the persistent id; a legacy id alone is enough only for renewal and
    // logout.
    if (deviceId.empty()) {
        throw ApiError(400, "Nedostaje polje device_id.");
    }
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Write);
    Store store(*db);
    const Store::User user =
        requireUser(store, pib, email, req.remote_addr, _pibFailures, _addressPibFailures);
    // Returns only for the right code; every other outcome throws. The code is then spent but not
    // yet committed, so it shares one commit with the device and the token below.
    checkCode(store, tx, user.ref, email, code, req.remote_addr);
    // Each confirmation makes a fresh key. Its hash is stored and the key itself goes out in the
    // answer, so a client that loses it has to sign in by code again.
    const std::string deviceKey = randomHex(32);
    // A refused device name, platform or app id throws from here, before the commit, so the code
    // spent above is not used up by it.
    const std::int64_t deviceRef =
        store.replaceDevice(user.ref,
                            Store::NewDevice{deviceId, legacyId, deviceText(body, "device_name"),
                                             deviceText(body, "device_platform"), deviceText(body, "app_id"),
                                             sha256Hex(deviceKey)},
                            nowMs());
    std::int64_t tokenExpires = 0;
    const std::string token = issueToken(*db, deviceRef, tokenExpires);
    Json answer = loginAnswer(*db, user.ref, token, deviceKey, tokenExpires);
    tx.commit();
    answer["message"] = "Uređaj je registrovan.";
    http::sendJson(res, answer);
}

// Spends the user's latest code when it is right; a wrong or expired code
// is counted (and committed) before its refusal.
void SyncServer::checkCode(Store& store, Transaction& tx, std::int64_t userRef, const std::string& email,
                           const std::string& code, const std::string& address) {
    const std::string userKey = std::to_string(userRef);
    // The limits are tested before the stored code is read, so while one holds even the right code
    // is refused.
    if (const auto wait = _userFailures.wait(userKey, nowMs())) {
        refuseFor(*wait, "Previše pogrešnih kodova za ovaj PIB.");
    }
    if (const auto wait = _addressFailures.wait(address, nowMs())) {
        refuseFor(*wait, "Previše pogrešnih kodova sa ove adrese.");
    }
    const auto stored = store.latestCode(userRef, lower(email));
    if (!stored) {
        throw ApiError(400, "Nema važećeg koda za ovaj PIB i email. Zatražite novi kod.");
    }
    // A code whose expiry equals the present moment has already expired. It is spent, but adds
    // neither a wrong try nor a failure to the throttles.
    if (stored->expiresMs <= nowMs()) {
        store.spendCode(stored->ref);
        // The commit must come before the throw, because the exception ends the request and the
        // caller's own commit is never reached.
        tx.commit();
        throw ApiError(400, "Kod je istekao. Zatražite novi kod.");
    }
    // The comparison takes the same time wherever the hashes differ, so the response time does not
    // show how much of a guess was right.
    if (!constantTimeEquals(sha256Hex(stored->salt + code), stored->hash)) {
        // With codeTries at 5, for example, a second wrong code leaves 5 - 2 = 3 tries, and the
        // fifth makes the code exhausted, after which a new one must be requested.
        const int tries = stored->wrongTries + 1;
        const bool exhausted = tries >= _options.codeTries;
        store.countWrongTry(stored->ref, tries, exhausted);
        tx.commit();
        _userFailures.record(userKey, nowMs());
        _addressFailures.record(address, nowMs());
        if (exhausted) {
            throw ApiError(400, "Kod nije ispravan. Kod je poništen posle " + std::to_string(tries) +
                                    " pogrešnih pokušaja; zatražite novi kod.");
        }
        throw ApiError(400, "Kod nije ispravan. Preostalo pokušaja: " +
                                std::to_string(_options.codeTries - tries) + ".");
    }
    // Left uncommitted on purpose: confirmCode commits it together with the new registration, so a
    // failure in between does not cost the user the code.
    store.spendCode(stored->ref);
}

void SyncServer::renewLogin(const Request& req, Response& res) {
    const Json body = http::objectBody(req);
    const std::string pib = http::requiredText(body, "pib");
    const std::string deviceKey = http::optionalText(body, "user_token");
    const std::string deviceId = deviceText(body, "device_id");
    const std::string legacyId = deviceText(body, "legacy_device_id");
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Write);
    Store store(*db);
    const auto user = store.userByPib(pib);
    // An unknown PIB skips the device search and ends in the same 401 as an unknown device.
    const auto device = user ? findDevice(store, user->ref, deviceKey, deviceId, legacyId) : std::nullopt;
    if (!device) {
        throw ApiError(401, kNotRegistered);
    }
    // A registration made before the persistent id existed is known by its
    // legacy id; from now on it is known by the persistent one.
    const std::string storedId = deviceId.empty() ? device->deviceId : deviceId;
    // When the request has no device_id, the stored one is written back, so a renewal by legacy id
    // does not blank it.
    store.renewDevice(device->ref, storedId, legacyId, deviceText(body, "device_name"), nowMs());
    std::int64_t expires = 0;
    const std::string token = issueToken(*db, device->ref, expires);
    // The device key is returned as the client sent it. A renewal changes only the token, and the
    // server holds just the hash of the key.
    const Json answer = loginAnswer(*db, user->ref, token, deviceKey, expires);
    tx.commit();
    http::sendJson(res, answer);
}

// The device proves itself by its lasting key and not by its token, so a workstation can sign out
// even after the token has expired.
void SyncServer::logout(const Request& req, Response& res) {
    const Json body = http::objectBody(req);
    const std::string pib = http::requiredText(body, "pib");
    const std::string deviceKey = http::optionalText(body, "user_token");
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Write);
    Store store(*db);
    const auto user = store.userByPib(pib);
    const auto device = user ? findDevice(store, user->ref, deviceKey, deviceText(body, "device_id"),
                                          deviceText(body, "legacy_device_id"))
                             : std::nullopt;
    if (!device) {
        throw ApiError(401, kNotRegistered);
    }
    // Once the registration is gone, its key finds no device, so renewLogin refuses this
    // workstation until it signs in by e-mail code again.
    store.removeDevice(device->ref);
    tx.commit();
    http::sendJson(res, Json{{"ok", true}, {"message", "Uređaj je odjavljen sa servera."}});
}

} // namespace qorsrv

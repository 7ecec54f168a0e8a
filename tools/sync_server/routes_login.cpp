// Sign-in of a workstation for operator 00: a one-time code by e-mail, the
// device registration with its persistent key, token renewal and logout.
// A user has one registered workstation at a time; a new confirmation takes
// the registration over, and the earlier device is refused from then on.
#include "crypto.h"
#include "server.h"

namespace qorsrv {

namespace {

const char* const kNotRegistered =
    "Ovaj računar nije registrovan za QOR Sync Manager (operater 00). Potrebna je nova prijava email kodom.";
const char* const kUnknownUser = "PIB i email ne odgovaraju operateru 00 nijednog korisnika.";

struct UserRow {
    std::int64_t ref = 0;
    std::string email;
};

std::optional<UserRow> findUser(Connection& db, const std::string& pib) {
    auto st = db.prepare("SELECT id, email FROM users WHERE pib = ?");
    st.bindAll(pib);
    if (!st.step()) {
        return std::nullopt;
    }
    return UserRow{st.integer(0), st.text(1)};
}

// 429 with the wait, in seconds also for programs (Retry-After).
[[noreturn]] void refuseFor(std::chrono::milliseconds wait, const std::string& what) {
    ApiError error(429, what + " " + waitText(wait));
    error.retryAfterSeconds = (wait.count() + 999) / 1000;
    throw error;
}

// The user of a PIB and e-mail pair. Wrong pairs are counted like wrong
// codes, per PIB and per address, so that the pairs cannot be probed
// without end; while a limit holds, even the right pair is refused.
UserRow requireUser(Connection& db, const std::string& pib, const std::string& email,
                    const std::string& address, Throttle& byPib, Throttle& byAddress) {
    if (const auto wait = byPib.wait(pib, nowMs())) {
        refuseFor(*wait, "Previše pogrešnih pokušaja prijave za ovaj PIB.");
    }
    if (const auto wait = byAddress.wait(address, nowMs())) {
        refuseFor(*wait, "Previše pogrešnih pokušaja prijave sa ove adrese.");
    }
    auto user = findUser(db, pib);
    if (!user || lower(trim(user->email)) != lower(email)) {
        byPib.record(pib, nowMs());
        byAddress.record(address, nowMs());
        throw ApiError(400, kUnknownUser);
    }
    return *user;
}

// Device ids are texts the client makes itself; they are kept as given.
std::string deviceText(const Json& body, const std::string& key) {
    std::string value = http::optionalText(body, key);
    if (value.size() > 200 || hasControlCharacter(value)) {
        throw ApiError(400, "Neispravno polje " + key + ".");
    }
    return value;
}

struct DeviceMatch {
    std::int64_t ref = 0;
    std::string deviceId;
};

// The registration of this workstation: the user's device whose key matches,
// when the request names it by its persistent or its legacy id.
std::optional<DeviceMatch> findDevice(Connection& db, std::int64_t userRef, const std::string& deviceKey,
                                      const std::string& deviceId, const std::string& legacyId) {
    if (deviceKey.empty()) {
        return std::nullopt;
    }
    auto st =
        db.prepare("SELECT id, device_id, legacy_device_id FROM devices WHERE user_ref = ? AND key_hash = ?");
    st.bindAll(userRef, sha256Hex(deviceKey));
    while (st.step()) {
        const std::string storedId = st.text(1);
        const std::string storedLegacy = st.text(2);
        const auto named = [&](const std::string& id) {
            return !id.empty() && (id == storedId || id == storedLegacy);
        };
        if (named(deviceId) || named(legacyId)) {
            return DeviceMatch{st.integer(0), storedId};
        }
    }
    return std::nullopt;
}

} // namespace

std::string SyncServer::issueToken(Connection& db, std::int64_t deviceRef, std::int64_t& expiresMs) const {
    std::string token = randomHex(32);
    expiresMs = nowMs() + _options.tokenTtl.count();
    db.prepare("DELETE FROM tokens WHERE device_ref = ? AND expires_ms <= ?")
        .bindAll(deviceRef, nowMs())
        .run();
    db.prepare("INSERT INTO tokens (token_hash, device_ref, expires_ms) VALUES (?, ?, ?)")
        .bindAll(sha256Hex(token), deviceRef, expiresMs)
        .run();
    return token;
}

Json SyncServer::loginAnswer(Connection& db, std::int64_t userRef, const std::string& token,
                             const std::string& deviceKey, std::int64_t expiresMs) const {
    auto st = db.prepare("SELECT pib, user_id, apl, name FROM users WHERE id = ?");
    st.bindAll(userRef);
    st.step();
    return Json{{"ok", true},
                {"oper_id", "00"},
                {"token", token},
                {"user_token", deviceKey},
                {"user_pib", st.text(0)},
                {"user_id", st.text(1)},
                {"apl", st.text(2)},
                {"user_name", st.text(3)},
                {"expires_at", isoUtc(expiresMs / 1000)}};
}

void SyncServer::addLoginRoutes() {
    route(Method::Post, "/sync/login/request", [this](const Request& req, Response& res) {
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
            auto db = _db.acquire();
            Transaction tx(*db, Transaction::Kind::Write);
            const UserRow user =
                requireUser(*db, pib, email, req.remote_addr, _pibFailures, _addressPibFailures);
            const std::string key = std::to_string(user.ref);
            if (const auto wait = _codeRequests.wait(key, nowMs())) {
                refuseFor(*wait, "Previše zahteva za kod za prijavu.");
            }
            _codeRequests.record(key, nowMs());
            // A new code replaces every earlier one of the user.
            db->prepare("UPDATE login_codes SET spent = 1 WHERE user_ref = ? AND spent = 0")
                .bindAll(user.ref)
                .run();
            db->prepare("INSERT INTO login_codes (user_ref, email, salt, code_hash, created_ms, expires_ms) "
                        "VALUES (?, ?, ?, ?, ?, ?)")
                .bindAll(user.ref, lower(email), salt, sha256Hex(salt + code), nowMs(), expires)
                .run();
            tx.commit();
        }
        _outbox.send(email, pib, code, expires);
        http::sendJson(res,
                       Json{{"ok", true}, {"message", "Kod za prijavu je poslat na email " + email + "."}});
    });

    route(Method::Post, "/sync/login/confirm", [this](const Request& req, Response& res) {
        const Json body = http::objectBody(req);
        const std::string pib = http::requiredText(body, "pib");
        const std::string email = http::requiredText(body, "email");
        const std::string code = http::requiredText(body, "code");
        const std::string deviceId = deviceText(body, "device_id");
        const std::string legacyId = deviceText(body, "legacy_device_id");
        if (deviceId.empty()) {
            throw ApiError(400, "Nedostaje polje device_id.");
        }
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Write);
        const UserRow user = requireUser(*db, pib, email, req.remote_addr, _pibFailures, _addressPibFailures);
        const std::string userKey = std::to_string(user.ref);
        if (const auto wait = _userFailures.wait(userKey, nowMs())) {
            refuseFor(*wait, "Previše pogrešnih kodova za ovaj PIB.");
        }
        if (const auto wait = _addressFailures.wait(req.remote_addr, nowMs())) {
            refuseFor(*wait, "Previše pogrešnih kodova sa ove adrese.");
        }
        auto st = db->prepare("SELECT id, salt, code_hash, expires_ms, wrong_tries FROM login_codes "
                              "WHERE user_ref = ? AND email = ? AND spent = 0 ORDER BY id DESC LIMIT 1");
        st.bindAll(user.ref, lower(email));
        if (!st.step()) {
            throw ApiError(400, "Nema važećeg koda za ovaj PIB i email. Zatražite novi kod.");
        }
        const std::int64_t codeRef = st.integer(0);
        const std::string salt = st.text(1);
        const std::string hash = st.text(2);
        const std::int64_t expires = st.integer(3);
        const int wrongTries = static_cast<int>(st.integer(4));
        if (expires <= nowMs()) {
            db->prepare("UPDATE login_codes SET spent = 1 WHERE id = ?").bindAll(codeRef).run();
            tx.commit();
            throw ApiError(400, "Kod je istekao. Zatražite novi kod.");
        }
        if (!constantTimeEquals(sha256Hex(salt + code), hash)) {
            const int tries = wrongTries + 1;
            const bool exhausted = tries >= _options.codeTries;
            db->prepare("UPDATE login_codes SET wrong_tries = ?, spent = ? WHERE id = ?")
                .bindAll(tries, exhausted ? 1 : 0, codeRef)
                .run();
            tx.commit();
            _userFailures.record(userKey, nowMs());
            _addressFailures.record(req.remote_addr, nowMs());
            if (exhausted) {
                throw ApiError(400, "Kod nije ispravan. Kod je poništen posle " + std::to_string(tries) +
                                        " pogrešnih pokušaja; zatražite novi kod.");
            }
            throw ApiError(400, "Kod nije ispravan. Preostalo pokušaja: " +
                                    std::to_string(_options.codeTries - tries) + ".");
        }
        db->prepare("UPDATE login_codes SET spent = 1 WHERE id = ?").bindAll(codeRef).run();
        db->prepare("DELETE FROM devices WHERE user_ref = ?").bindAll(user.ref).run();
        const std::string deviceKey = randomHex(32);
        db->prepare(
              "INSERT INTO devices (user_ref, device_id, legacy_device_id, device_name, device_platform, "
              "app_id, key_hash, registered_ms, last_seen_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bindAll(user.ref, deviceId, legacyId, deviceText(body, "device_name"),
                     deviceText(body, "device_platform"), deviceText(body, "app_id"), sha256Hex(deviceKey),
                     nowMs(), nowMs())
            .run();
        const std::int64_t deviceRef = db->lastInsertId();
        std::int64_t tokenExpires = 0;
        const std::string token = issueToken(*db, deviceRef, tokenExpires);
        Json answer = loginAnswer(*db, user.ref, token, deviceKey, tokenExpires);
        tx.commit();
        answer["message"] = "Uređaj je registrovan.";
        http::sendJson(res, answer);
    });

    route(Method::Post, "/sync/login/renew", [this](const Request& req, Response& res) {
        const Json body = http::objectBody(req);
        const std::string pib = http::requiredText(body, "pib");
        const std::string deviceKey = http::optionalText(body, "user_token");
        const std::string deviceId = deviceText(body, "device_id");
        const std::string legacyId = deviceText(body, "legacy_device_id");
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Write);
        const auto user = findUser(*db, pib);
        const auto device = user ? findDevice(*db, user->ref, deviceKey, deviceId, legacyId) : std::nullopt;
        if (!device) {
            throw ApiError(401, kNotRegistered);
        }
        // A registration made before the persistent id existed is known by
        // its legacy id; from now on it is known by the persistent one.
        const std::string storedId = deviceId.empty() ? device->deviceId : deviceId;
        db->prepare(
              "UPDATE devices SET device_id = ?, legacy_device_id = CASE WHEN ? = '' THEN legacy_device_id "
              "ELSE ? END, device_name = CASE WHEN ? = '' THEN device_name ELSE ? END, last_seen_ms = ? "
              "WHERE id = ?")
            .bindAll(storedId, legacyId, legacyId, deviceText(body, "device_name"),
                     deviceText(body, "device_name"), nowMs(), device->ref)
            .run();
        std::int64_t expires = 0;
        const std::string token = issueToken(*db, device->ref, expires);
        const Json answer = loginAnswer(*db, user->ref, token, deviceKey, expires);
        tx.commit();
        http::sendJson(res, answer);
    });

    route(Method::Post, "/sync/login/logout", [this](const Request& req, Response& res) {
        const Json body = http::objectBody(req);
        const std::string pib = http::requiredText(body, "pib");
        const std::string deviceKey = http::optionalText(body, "user_token");
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Write);
        const auto user = findUser(*db, pib);
        const auto device = user ? findDevice(*db, user->ref, deviceKey, deviceText(body, "device_id"),
                                              deviceText(body, "legacy_device_id"))
                                 : std::nullopt;
        if (!device) {
            throw ApiError(401, kNotRegistered);
        }
        // Its tokens go with it (foreign key cascade).
        db->prepare("DELETE FROM devices WHERE id = ?").bindAll(device->ref).run();
        tx.commit();
        http::sendJson(res, Json{{"ok", true}, {"message", "Uređaj je odjavljen sa servera."}});
    });
}

} // namespace qorsrv

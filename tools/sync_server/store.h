#pragma once

#include "database.h"
#include "json_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorsrv {

// The statements the endpoints run, by what they mean. A store works on a
// connection inside the caller's transaction; the caller decides when to
// commit. Values reach SQL only as bound parameters.
class Store {
public:
    explicit Store(Connection& db) : _db(db) {}

    // Users and sign-in codes.
    struct User {
        std::int64_t ref = 0;
        std::string email;
    };
    std::optional<User> userByPib(const std::string& pib);
    struct Profile {
        std::string pib;
        std::string userId;
        std::string apl;
        std::string name;
    };
    Profile profile(std::int64_t userRef);

    struct Code {
        std::int64_t ref = 0;
        std::string salt;
        std::string hash;
        std::int64_t expiresMs = 0;
        int wrongTries = 0;
    };
    // A new code replaces every earlier one of the user.
    void replaceCodes(std::int64_t userRef, const std::string& email, const std::string& salt,
                      const std::string& hash, std::int64_t createdMs, std::int64_t expiresMs);
    std::optional<Code> latestCode(std::int64_t userRef, const std::string& email);
    void spendCode(std::int64_t codeRef);
    void countWrongTry(std::int64_t codeRef, int tries, bool spent);

    // Registered workstations and their tokens.
    struct Device {
        std::int64_t ref = 0;
        std::string deviceId;
        std::string legacyId;
    };
    std::vector<Device> devicesWithKey(std::int64_t userRef, const std::string& keyHash);
    struct NewDevice {
        std::string deviceId;
        std::string legacyId;
        std::string name;
        std::string platform;
        std::string appId;
        std::string keyHash;
    };
    // The user's earlier registration goes, its tokens with it.
    std::int64_t replaceDevice(std::int64_t userRef, const NewDevice& device, std::int64_t nowMs);
    // A blank legacy id or name keeps the stored one.
    void renewDevice(std::int64_t deviceRef, const std::string& deviceId, const std::string& legacyId,
                     const std::string& name, std::int64_t nowMs);
    void removeDevice(std::int64_t deviceRef);
    // Drops the device's expired tokens first.
    void addToken(std::int64_t deviceRef, const std::string& tokenHash, std::int64_t expiresMs,
                  std::int64_t nowMs);
    struct TokenOwner {
        std::int64_t expiresMs = 0;
        std::int64_t deviceRef = 0;
        std::int64_t userRef = 0;
    };
    std::optional<TokenOwner> tokenOwner(const std::string& tokenHash);

    // Firms.
    bool ownsFirm(std::int64_t userRef, const std::string& firmId);
    // The user's firms as the firm list answers them, in their order.
    Json firmsOf(std::int64_t userRef);
    void setLocalFirm(const std::string& firmId, const std::optional<std::string>& localId);

    // Fiscal receipts, as the lists answer them.
    // The newest `limit` current receipts, oldest first.
    Json receipts(const std::string& firmId, const std::string& year, int limit);
    struct Receipt {
        std::string xml;
        bool deleted = false;
    };
    std::optional<Receipt> receipt(const std::string& firmId, const std::string& pfr);
    Json unacknowledgedDeletions(const std::string& firmId, const std::string& year);
    // How many of the receipts were deleted and not yet acknowledged.
    int acknowledgeDeletions(const std::string& firmId, const std::string& year,
                             const std::vector<std::string>& pfrs);

    // Server documents and drafts.
    struct Document {
        std::string relativePath;
        std::string source;
    };
    // Those of the year and those of no year, by path.
    std::vector<Document> documents(const std::string& firmId, const std::string& module,
                                    const std::string& year);
    bool hasDocument(const std::string& firmId, const std::string& module, const std::string& source,
                     const std::string& relativePath);
    std::optional<std::int64_t> draftWithHash(const std::string& firmId, const std::string& type,
                                              const std::string& sha256);
    struct NewDraft {
        std::string firmId;
        std::string type;
        std::string sha256;
        std::string fileName;
        std::int64_t sizeBytes = 0;
        std::int64_t userRef = 0;
    };
    std::int64_t addDraft(const NewDraft& draft, std::int64_t nowMs);
    void setDraftPath(std::int64_t draftRef, const std::string& storedPath);

    // Seed data, merged over what is there.
    bool hasFirm(const std::string& firmId);
    void putUser(const std::string& pib, const std::string& name, const std::string& email,
                 const std::string& userId, const std::string& apl);
    struct SeedFirm {
        std::string firmId;
        std::string name;
        std::string pib;
        std::optional<std::string> apl;
        bool hasApiEotp = false;
        bool hasApiErac = false;
        std::optional<std::string> localId;
    };
    void putFirm(const SeedFirm& firm);
    void addFirmOwner(const std::string& firmId, std::int64_t userRef);
    // A token given by the seed, replacing one of the same hash.
    void putToken(std::int64_t deviceRef, const std::string& tokenHash, std::int64_t expiresMs);
    struct SeedReceipt {
        std::string firmId;
        std::string pfr;
        std::string year;
        std::string tip;
        std::string fpib;
        std::string fnaziv;
        std::string datum;
        std::string dtLast;
        std::string xml;
        bool deleted = false;
    };
    // A receipt deleted anew must be acknowledged anew.
    void putReceipt(const SeedReceipt& receipt);
    void putDocument(const std::string& firmId, const std::string& module, const std::string& source,
                     const std::string& relativePath, const std::optional<std::string>& year,
                     const std::string& sha256);

    // Everything the database holds, for tests and the demo.
    Json dump();

private:
    Json dumpUsers();
    Json dumpDevices();
    Json dumpFirms();
    Json dumpTables();
    Json dumpFiscal();
    Json dumpDocuments();
    Json dumpDrafts();

    Connection& _db;
};

} // namespace qorsrv

/*
 * Loads a JSON seed into the database and the document store. applySeed rejects unknown top-level
 * names, then hands each section to its loader on one connection, inside one write transaction
 * that is committed after the last section. The order of the loaders matters: firms and devices
 * look up users, and the sections after them look up firms. Each loader wraps its items in Entry,
 * whose errors are SeedErrors naming the section and index. Rows of tables and e-documents go
 * through checkKeyFields and upsertRows, while documents also write files to disk.
 */
#include "seed.h"

#include "api_error.h"
#include "clock.h"
#include "crypto.h"
#include "document_files.h"
#include "file_io.h"
#include "rows.h"
#include "store.h"
#include "text.h"

#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;

namespace qorsrv {

namespace {

// applySeed accepts these names and those beginning with "_". A new section needs its name here as
// well as a loader call there.
const std::vector<std::string> kSections = {"users", "firms", "devices", "tables",
                                            "eotp",  "erac",  "fiscal",  "documents"};

// Reads the members of one seed entry, naming the entry in every error.
class Entry {
public:
    // fail() may be called from the body because _where is already set by then.
    Entry(const Json& value, std::string where) : _value(value), _where(std::move(where)) {
        if (!value.is_object()) {
            fail("must be a JSON object");
        }
    }

    // Being noreturn, it lets callers go on after a failed check without a return of their own, as
    // userRef does before it reads user->ref.
    [[noreturn]] void fail(const std::string& reason) const { throw SeedError(_where + ": " + reason); }

    // A null member counts as absent. contains() has to come first: operator[] on a const Json
    // must not be given a missing key.
    bool has(const std::string& key) const { return _value.contains(key) && !_value[key].is_null(); }

    // Numbers are taken too, so a PIB may stand without quotes. The fallback replaces only an
    // absent or null member: "source": "" gives an empty text, not the fallback.
    std::string text(const std::string& key, const std::string& fallback = {}) const {
        if (!has(key)) {
            return fallback;
        }
        if (!_value[key].is_string() && !_value[key].is_number()) {
            fail("\"" + key + "\" must be a text");
        }
        return trim(textForm(_value[key]));
    }

    // The check follows the trimming in text(), so a value of blanks alone fails like a missing
    // one.
    std::string required(const std::string& key) const {
        std::string value = text(key);
        if (value.empty()) {
            fail("\"" + key + "\" is required");
        }
        return value;
    }

    bool flag(const std::string& key) const {
        if (!has(key)) {
            return false;
        }
        if (!_value[key].is_boolean()) {
            fail("\"" + key + "\" must be true or false");
        }
        return _value[key].get<bool>();
    }

    // Unlike text() and flag(), a missing or null member is an error here; callers with an
    // optional array ask has() first. The result refers into the seed and is not a copy.
    const Json& array(const std::string& key) const {
        if (!_value.contains(key) || !_value[key].is_array()) {
            fail("\"" + key + "\" must be an array");
        }
        return _value[key];
    }

    // A business year; "current" stands for the server's current year.
    std::string year(const std::string& key) const {
        std::string value = text(key);
        if (value == "current") {
            // tm_year counts from 1900: 124 becomes "2024".
            value = std::to_string(localTime(std::time(nullptr)).tm_year + 1900);
        }
        if (value.size() != 4 || !isDigits(value)) {
            fail("\"" + key + "\" must be a year of 4 digits or \"current\"");
        }
        return value;
    }

    // Asks the database, not the seed's JSON, so seedFirms must have run before a firm the seed
    // brings can be found.
    std::string firm(Connection& db) const {
        std::string id = required("firm_id");
        if (!Store(db).hasFirm(id)) {
            fail("firm " + id + " is not in the seed's firms");
        }
        return id;
    }

    const Json& value() const { return _value; }
    const std::string& where() const { return _where; }

private:
    // Refers into the caller's seed, which must outlive the Entry.
    const Json& _value;
    std::string _where;
};

std::int64_t userRef(Connection& db, const Entry& entry, const std::string& pib) {
    const auto user = Store(db).userByPib(pib);
    if (!user) {
        entry.fail("user " + pib + " is not in the seed's users");
    }
    return user->ref;
}

// Relative paths start at the context's baseDir, not at the process's working directory.
std::string resolve(const SeedContext& context, const std::string& path) {
    const fs::path p(path);
    return p.is_absolute() ? p.string() : (fs::path(context.baseDir) / p).string();
}

// Collects 6 bits per character and gives out a byte whenever 8 are there. "TWE=" has the values
// 19, 22 and 4: after two characters 12 bits hold 1238, and 1238 >> 4 is 77, "M"; the third makes
// 10 bits, which give 97, "a", and the 2 bits left over are dropped.
std::string decodeBase64(const Entry& entry, const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=' || std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        const size_t at = alphabet.find(c);
        if (at == std::string::npos) {
            entry.fail("\"content_base64\" is not base64");
        }
        // Bits already given out stay above the valid ones: the mask 0xff hides them, and the
        // unsigned shift lets them fall off the top. At most 12 bits are valid at a time.
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

// Works character by character, so the "&" of an inserted entity is not escaped again, as it could
// be with one replacement after another.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A receipt XML for seeds that give only the receipt's data.
std::string receiptXml(const Entry& entry, const std::string& pfr) {
    const std::string tip = upper(entry.text("tip"));
    const std::string amount = entry.text("iznos", "0,00");
    // Built from the raw values and escaped as a whole when it is put into the XML; escaping the
    // parts here would do it twice. A tip other than "AP", an empty one included, is printed as
    // "Promet prodaja".
    const std::string journal =
        std::string("============ FISKALNI RAČUN ============\n") + entry.text("fpib") + "\n" +
        entry.text("fnaziv") + "\n" + "----------------------------------------\n" +
        (tip == "AP" ? "Avans prodaja\n" : "Promet prodaja\n") + "Ukupan iznos: " + amount + "\n" +
        "PFR vreme: " + entry.text("datum") + "\n" + "PFR broj računa: " + pfr + "\n" +
        "Brojač računa: " + entry.text("brojac") + "\n" + "======== KRAJ FISKALNOG RAČUNA ========";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fiskalni_racun>\n";
    // An empty value leaves its element out instead of writing an empty tag.
    const auto element = [&](const std::string& tag, const std::string& value) {
        if (!value.empty()) {
            xml += "  <" + tag + ">" + xmlEscape(value) + "</" + tag + ">\n";
        }
    };
    element("pfr", pfr);
    element("tip", tip);
    element("pib_prodavca", entry.text("fpib"));
    element("naziv_prodavca", entry.text("fnaziv"));
    element("pfr_vreme", entry.text("datum"));
    element("brojac", entry.text("brojac"));
    element("za_uplatu", amount);
    element("source_url", entry.text("url"));
    xml += "  <journal>" + xmlEscape(journal) + "</journal>\n</fiskalni_racun>\n";
    return xml;
}

// Every row must be an object with all key fields, so that a typing error in
// a seed does not pass unnoticed.
void requireKeys(const Entry& e, const Json& rows, const std::vector<std::string>& keys) {
    // upsertRows would only count such rows as skipped, and the loaders do not look at its counts.
    for (const auto& row : rows) {
        if (!row.is_object()) {
            e.fail("every row must be a JSON object");
        }
        for (const auto& key : keys) {
            bool found = false;
            for (const auto& [name, value] : row.items()) {
                // Only the row's name is lowered, so the given keys must be in lower case already,
                // as seedTables and edocKeyFields provide them.
                found = found || (lower(name) == key && !value.is_null());
            }
            if (!found) {
                e.fail("every row needs the key fields " + join(keys, ","));
            }
        }
    }
}

void seedUsers(Connection& db, const Json& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        const Entry e(items[i], "users[" + std::to_string(i) + "]");
        const std::string pib = e.required("pib");
        // Without a user_id the PIB serves as one.
        Store(db).putUser(pib, e.text("name"), e.required("email"), e.text("user_id", pib), e.text("apl"));
    }
}

void seedFirms(Connection& db, const Json& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        const Entry e(items[i], "firms[" + std::to_string(i) + "]");
        const std::string id = e.required("firm_id");
        // The id goes to documentFile as part of a document's place, like module and source, which
        // are held to the same rule.
        if (!isSafeName(id)) {
            e.fail("\"firm_id\" may hold only letters, digits, \"_\", \"-\" and \".\"");
        }
        // Chosen by presence: an empty "naziv" still wins over a filled "name".
        const std::string name = e.has("naziv") ? e.text("naziv") : e.text("name");
        // An absent apl is passed on as nothing and an empty one as an empty text. For ruvfirm_id
        // below, both mean nothing.
        const std::optional<std::string> apl = e.has("apl") ? std::optional(e.text("apl")) : std::nullopt;
        const std::optional<std::string> local =
            e.text("ruvfirm_id").empty() ? std::nullopt : std::optional(e.text("ruvfirm_id"));
        Store(db).putFirm(Store::SeedFirm{id, name, e.text("pib"), apl, e.flag("has_api_eotp"),
                                          e.flag("has_api_erac"), local});
        // The two members add up: a firm may give one owner in user_pib and further ones in
        // user_pibs.
        std::vector<std::string> owners;
        if (e.has("user_pib")) {
            owners.push_back(e.required("user_pib"));
        }
        if (e.has("user_pibs")) {
            for (const auto& pib : e.array("user_pibs")) {
                if (!pib.is_string() && !pib.is_number()) {
                    e.fail("\"user_pibs\" must list PIB texts");
                }
                owners.push_back(trim(textForm(pib)));
            }
        }
        // An empty user_pibs array ends here too. The firm has been put by now, but the error
        // keeps applySeed from reaching its commit.
        if (owners.empty()) {
            e.fail("\"user_pib\" or \"user_pibs\" is required");
        }
        for (const auto& pib : owners) {
            Store(db).addFirmOwner(id, userRef(db, e, pib));
        }
    }
}

void seedDevices(Connection& db, const Json& items, const SeedContext& context) {
    for (size_t i = 0; i < items.size(); ++i) {
        const Entry e(items[i], "devices[" + std::to_string(i) + "]");
        const std::int64_t user = userRef(db, e, e.required("pib"));
        const std::string deviceId = e.text("device_id");
        const std::string legacyId = e.text("legacy_device_id");
        if (deviceId.empty() && legacyId.empty()) {
            e.fail("\"device_id\" or \"legacy_device_id\" is required");
        }
        // One registered workstation per user, as a confirmed login leaves it.
        Store store(db);
        // The store gets only the hash of the user token, as it does of the access token below.
        // The returned reference ties that token to this device.
        const std::int64_t deviceRef = store.replaceDevice(
            user,
            Store::NewDevice{deviceId, legacyId, e.text("device_name"), e.text("device_platform", "windows"),
                             "sync", sha256Hex(e.required("user_token"))},
            nowMs());
        // The token is optional, but one that is present and blank is an error. Its expiry is a
        // point in time: now plus the context's lifetime.
        if (e.has("token")) {
            store.putToken(deviceRef, sha256Hex(e.required("token")), nowMs() + context.tokenTtl.count());
        }
    }
}

// Entries are taken in order, which matters for xdel_sif: its rows delete from what is stored at
// that moment, so its entry belongs after the tables it names.
void seedTables(Connection& db, const Json& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        const Entry e(items[i], "tables[" + std::to_string(i) + "]");
        // The name is lowered because prepareRow compares it with "xdel_sif" and applyDeletions
        // looks tables up by their lowered TNAME.
        const TableRef ref{"table", e.firm(db), e.year("pos_god"), lower(e.required("table"))};
        std::vector<std::string> keys;
        for (const auto& key : e.array("key_fields")) {
            if (!key.is_string() || trim(key.get<std::string>()).empty()) {
                e.fail("\"key_fields\" must list field names");
            }
            // Lower case is what findMember expects. The order counts as well: checkKeyFields
            // compares the joined list, so "a,b" and "b,a" are different keys.
            keys.push_back(lower(trim(key.get<std::string>())));
        }
        if (keys.empty()) {
            e.fail("\"key_fields\" must not be empty");
        }
        requireKeys(e, e.array("rows"), keys);
        // Two entries may give one table different keys. The ApiError is turned into a SeedError
        // so that the message names the entry.
        try {
            checkKeyFields(db, ref, keys);
        } catch (const ApiError& error) {
            e.fail(error.what());
        }
        // A row without a usable dt_last gets the present stamp, which becomes part of its stored
        // text, so seeding it again later updates it. An unchanged row with its own dt_last is
        // skipped.
        upsertRows(db, ref, keys, e.array("rows"), stampNow());
    }
}

void seedEdocs(Connection& db, const Json& items, const std::string& space) {
    for (size_t i = 0; i < items.size(); ++i) {
        const Entry e(items[i], space + "[" + std::to_string(i) + "]");
        // The section's name serves both as space and as table name.
        const TableRef ref{space, e.firm(db), e.year("pos_god"), space};
        const auto keys = edocKeyFields(space);
        requireKeys(e, e.array("rows"), keys);
        // Must precede upsertRows: it creates the table_meta row whose id the writer reads once,
        // when it is constructed.
        checkKeyFields(db, ref, keys);
        upsertRows(db, ref, keys, e.array("rows"), stampNow());
    }
}

void seedFiscal(Connection& db, const Json& items, const SeedContext& context) {
    for (size_t i = 0; i < items.size(); ++i) {
        const Entry e(items[i], "fiscal[" + std::to_string(i) + "]");
        const std::string firm = e.firm(db);
        const std::string pfr = upper(e.required("pfr"));
        std::string year;
        if (e.has("pos_god")) {
            year = e.year("pos_god");
        } else {
            // The datum has to begin with the year: "2024-03-15" becomes "20240315" and then
            // "2024".
            year = digitsOnly(e.text("datum")).substr(0, 4);
            if (year.size() != 4) {
                e.fail("\"pos_god\" is required when \"datum\" holds no year");
            }
        }
        std::string xml;
        // The first source present wins: xml, then xml_file, then a receipt built from the entry's
        // data. Text given in xml is trimmed, while a file's content is taken as read.
        if (e.has("xml")) {
            xml = e.text("xml");
        } else if (e.has("xml_file")) {
            try {
                xml = readFile(resolve(context, e.required("xml_file")));
            } catch (const std::runtime_error& error) {
                e.fail(error.what());
            }
        } else {
            xml = receiptXml(e, pfr);
        }
        const bool deleted = e.flag("deleted");
        // A receipt deleted anew must be acknowledged anew.
        Store(db).putReceipt(Store::SeedReceipt{firm, pfr, year, upper(e.text("tip")), e.text("fpib"),
                                                e.text("fnaziv"), e.text("datum"),
                                                e.text("dt_last", stampNow()), xml, deleted});
    }
}

// utime sets access and modification time together, so both get the same value. It takes seconds,
// hence the division of nowMs() by 1000 in seedDocuments.
void setModificationTime(const std::string& file, std::int64_t seconds) {
    utimbuf times{static_cast<std::time_t>(seconds), static_cast<std::time_t>(seconds)};
    utime(file.c_str(), &times);
}

void seedDocuments(Connection& db, const Json& items, const SeedContext& context) {
    for (size_t i = 0; i < items.size(); ++i) {
        const Entry e(items[i], "documents[" + std::to_string(i) + "]");
        const std::string firm = e.firm(db);
        const std::string module = upper(e.required("module"));
        const std::string source = upper(e.text("source", "WEB"));
        if (!isSafeName(module) || !isSafeName(source)) {
            e.fail("\"module\" and \"source\" may hold only letters, digits, \"_\", \"-\" and \".\"");
        }
        const auto parts = safePathParts(e.required("relative_path"));
        if (!parts) {
            e.fail("\"relative_path\" must stay inside the firm's store (no \"..\", \".\", empty parts or "
                   "drive)");
        }
        std::optional<std::string> year;
        if (e.has("year")) {
            year = e.year("year");
        }
        std::string bytes;
        std::optional<std::int64_t> modified;
        if (e.has("content")) {
            // A string is taken directly because text() trims: "a\n" would lose its line end and
            // get another hash.
            bytes = e.value()["content"].is_string() ? e.value()["content"].get<std::string>()
                                                     : e.text("content");
        } else if (e.has("content_base64")) {
            bytes = decodeBase64(e, e.text("content_base64"));
        } else if (e.has("file")) {
            const std::string origin = resolve(context, e.required("file"));
            try {
                bytes = readFile(origin);
            } catch (const std::runtime_error& error) {
                e.fail(error.what());
            }
            // The document takes over the time of the file it comes from. If stat fails, modified
            // stays empty and a newly written file gets the present time.
            struct stat info {};
            if (::stat(origin.c_str(), &info) == 0) {
                modified = info.st_mtime;
            }
        } else {
            e.fail("\"content\", \"content_base64\" or \"file\" is required");
        }
        // Comes after the sources so that a given time overrides the one taken from the file.
        if (e.has("modified_at")) {
            modified = parseIsoTime(e.text("modified_at"));
            if (!modified) {
                e.fail("\"modified_at\" must be an ISO 8601 date and time");
            }
        }
        const std::string file = documentFile(context.storeDir, firm, module, source, *parts);
        // safePathParts judged the relative path alone; this looks at the complete path before
        // anything is read or written there.
        if (!insideFirmStore(context.storeDir, firm, file)) {
            e.fail("\"relative_path\" leaves the firm's store");
        }
        const std::string hash = sha256Hex(bytes);
        // Stays empty when there is no readable file yet. No hash equals that, so the file is then
        // written.
        std::string current;
        try {
            current = sha256Hex(readFile(file));
        } catch (const std::runtime_error&) {
        }
        // The same content keeps its file and time, so that seeding again
        // does not make every client download it again.
        if (current != hash) {
            writeFileAtomically(file, bytes);
            // Has to follow the write, which gives the file a new time.
            setModificationTime(file, modified.value_or(nowMs() / 1000));
        } else if (e.has("modified_at")) {
            // For unchanged content only an explicit modified_at sets the time; one taken over
            // from a source file is ignored.
            setModificationTime(file, *modified);
        }
        // Done for unchanged content too, so a changed year still reaches the database.
        Store(db).putDocument(firm, module, source, normalRelativePath(*parts), year, hash);
    }
}

const Json& section(const Json& seed, const std::string& name) {
    // Static because a reference is returned. For an absent or null section the loaders then
    // simply loop over nothing.
    static const Json empty = Json::array();
    if (!seed.contains(name) || seed[name].is_null()) {
        return empty;
    }
    if (!seed[name].is_array()) {
        throw SeedError("\"" + name + "\" must be an array");
    }
    return seed[name];
}

} // namespace

void applySeed(Database& database, const Json& seed, const SeedContext& context) {
    if (!seed.is_object()) {
        throw SeedError("the seed must be a JSON object");
    }
    for (const auto& [key, value] : seed.items()) {
        // rfind from position 0 tests only the start of the name: "_note" is ignored, while a
        // mistyped "firm" is an error.
        if (std::find(kSections.begin(), kSections.end(), key) == kSections.end() && key.rfind('_', 0) != 0) {
            throw SeedError("unknown section \"" + key + "\"");
        }
    }
    auto db = database.acquire();
    // One transaction covers all sections: an error in any of them leaves before commit(), so no
    // section is committed without the others.
    Transaction tx(*db, Transaction::Kind::Write);
    seedUsers(*db, section(seed, "users"));
    seedFirms(*db, section(seed, "firms"));
    seedDevices(*db, section(seed, "devices"), context);
    seedTables(*db, section(seed, "tables"));
    seedEdocs(*db, section(seed, "eotp"), "eotp");
    seedEdocs(*db, section(seed, "erac"), "erac");
    seedFiscal(*db, section(seed, "fiscal"), context);
    // Last, because it writes files, which are not part of the transaction: an error in an earlier
    // section comes before any file is touched.
    seedDocuments(*db, section(seed, "documents"), context);
    tx.commit();
}

} // namespace qorsrv

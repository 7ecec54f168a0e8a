// Server documents (manifest and download) and the upload of locally
// prepared XML drafts.
#include "crypto.h"
#include "document_files.h"
#include "server.h"
#include "store.h"

#include <filesystem>
#include <iostream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace qorsrv {

namespace {

// The value is trimmed and upper-cased before the check, so " erac" and "ERAC" name the same
// module. The checked form is the one returned, and it then serves both the database lookup and
// the file path.
std::string moduleName(const std::string& value) {
    std::string module = upper(trim(value));
    if (!isSafeName(module)) {
        throw ApiError(400, "Neispravan modul dokumenata: " + trim(value));
    }
    return module;
}

// A blank source is the server's own store.
std::string sourceName(const std::string& value) {
    std::string source = upper(trim(value));
    if (source.empty()) {
        return "WEB";
    }
    if (!isSafeName(source)) {
        throw ApiError(400, "Neispravan izvor dokumenta: " + trim(value));
    }
    return source;
}

// Turns a client's file name into a single path component: each byte outside ASCII letters,
// digits, dot, underscore and hyphen becomes an underscore, separators included. It works on
// bytes, so a two-byte UTF-8 letter gives two underscores: "račun 1.xml" becomes "ra__un_1.xml".
std::string safeDraftName(const std::string& name) {
    std::string out;
    for (char c : trim(name)) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        out += allowed ? c : '_';
    }
    // The end of the name is kept rather than the start, so the extension survives: of 130
    // characters the first 10 are dropped.
    if (out.size() > 120) {
        out = out.substr(out.size() - 120);
    }
    // The search finds nothing both for an empty name and for one made of dots alone, so "", "."
    // and ".." all get the default name.
    if (out.find_first_not_of('.') == std::string::npos) {
        return "draft.xml";
    }
    return out;
}

// After an optional byte order mark and white space, an XML document begins
// with "<".
bool looksLikeXml(const std::string& bytes) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test; the mark is three bytes long.
    size_t at = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    // The cast is needed because std::isspace is undefined for negative values, which bytes above
    // 127 can be in a plain char.
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) {
        ++at;
    }
    // Content of nothing but white space runs to the end and is refused. Only the first
    // significant character is looked at; the document is not parsed.
    return at < bytes.size() && bytes[at] == '<';
}

// A missing part gives 400, but a part that is present and blank comes back as an empty text.
// Callers must therefore check the value too, as uploadDraft does by comparing the document type
// with the two it accepts.
std::string field(const httplib::Request& req, const std::string& name) {
    if (!req.has_file(name)) {
        throw ApiError(400, "Nedostaje polje " + name + ".");
    }
    return trim(req.get_file_value(name).content);
}

// The uploaded XML file of a draft: present, not empty, within the size,
// and XML.
httplib::MultipartFormData draftFile(const httplib::Request& req, size_t maxBytes) {
    if (!req.has_file("xml_file")) {
        throw ApiError(400, "Nedostaje fajl xml_file.");
    }
    httplib::MultipartFormData file = req.get_file_value("xml_file");
    if (file.content.empty()) {
        throw ApiError(400, "Fajl xml_file je prazan.");
    }
    if (file.content.size() > maxBytes) {
        throw ApiError(413, "Fajl xml_file je prevelik.");
    }
    if (!looksLikeXml(file.content)) {
        // The client's file name passes through safeDraftName before it is repeated in the
        // message.
        throw ApiError(422, "Fajl " + safeDraftName(file.filename) + " nije XML dokument.");
    }
    return file;
}

// A listed document as the manifest offers it. Size and time come from the
// stored file itself, so a file replaced in the store is offered again;
// nothing for a path that is not safe or a file that is missing.
std::optional<Json> manifestEntry(const std::string& storeDir, const std::string& firmId,
                                  const std::string& module, const Store::Document& document) {
    // An unsafe path is skipped without a word, while a missing file further down is also logged.
    // Either way one bad entry does not fail the whole manifest.
    const auto parts = safePathParts(document.relativePath);
    if (!parts) {
        return std::nullopt;
    }
    struct stat info {};
    const std::string file = documentFile(storeDir, firmId, module, document.source, *parts);
    // A directory or other non-regular entry under that name counts as missing, just as a failed
    // stat does.
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::cerr << "warning: document file missing: " << file << std::endl;
        return std::nullopt;
    }
    return Json{{"relative_path", document.relativePath},
                {"source", document.source},
                {"size_bytes", static_cast<std::int64_t>(info.st_size)},
                {"modified_at", isoUtc(info.st_mtime)}};
}

} // namespace

// Sign-in, the firm check and the document list share one read transaction. It is declared after
// the connection lease, so it is destroyed first and ends before the lease is given up. Sizes and
// times come from the disk and are outside that snapshot.
void SyncServer::documentManifest(const Request& req, Response& res) {
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Read);
    const Caller caller = authenticate(*db, req);
    const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
    const std::string year = http::year(http::requiredParam(req, "pos_god"));
    const std::string module = moduleName(http::requiredParam(req, "module"));
    requireFirm(*db, caller, firmId);
    Json files = Json::array();
    for (const auto& document : Store(*db).documents(firmId, module, year)) {
        if (auto entry = manifestEntry(_paths.store, firmId, module, document)) {
            files.push_back(std::move(*entry));
        }
    }
    http::sendJson(res, Json{{"ok", true}, {"module", module}, {"storage_type", "disk"}, {"files", files}});
}

// A file is sent only when its path splits into safe parts, the database lists it for this firm,
// module and source, and the assembled path lies inside the firm's store. The checks run in that
// order, before the file is opened.
void SyncServer::downloadDocument(const Request& req, Response& res) {
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Read);
    const Caller caller = authenticate(*db, req);
    const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
    const std::string module = moduleName(http::requiredParam(req, "module"));
    const std::string source = sourceName(http::optionalParam(req, "source"));
    const std::string relative = http::requiredParam(req, "relative_path");
    requireFirm(*db, caller, firmId);
    const auto parts = safePathParts(relative);
    if (!parts) {
        throw ApiError(400, "Neispravna putanja dokumenta: " + relative);
    }
    // One text serves both an unlisted document and a listed one whose file cannot be read, so the
    // client sees the same 404 for either.
    const std::string notFound = "Dokument nije pronađen: " + module + "/" + normalRelativePath(*parts);
    if (!Store(*db).hasDocument(firmId, module, source, normalRelativePath(*parts))) {
        throw ApiError(404, notFound);
    }
    const std::string file = documentFile(_paths.store, firmId, module, source, *parts);
    // This tests the finished path, after the parts have been joined to the store directory,
    // whereas safePathParts saw only the text of the request.
    if (!insideFirmStore(_paths.store, firmId, file)) {
        throw ApiError(403, "Putanja dokumenta izlazi iz skladišta firme.");
    }
    std::string bytes;
    try {
        // The whole file is read into memory before the answer is set, so a failed read can still
        // become a 404 instead of a broken download.
        bytes = readFile(file);
    } catch (const std::runtime_error&) {
        throw ApiError(404, notFound);
    }
    res.status = 200;
    res.set_content(bytes, "application/octet-stream");
}

// Checks and hashing come before the write transaction, so a malformed upload never takes the
// write lock. The database row and the file are then written so that the commit comes last.
void SyncServer::uploadDraft(const Request& req, Response& res) {
    auto db = _db.acquire();
    const Caller caller = authenticate(*db, req);
    if (!req.is_multipart_form_data()) {
        throw ApiError(400, "Zahtev mora biti multipart/form-data.");
    }
    const std::string firmId = http::firmId(field(req, "firm_id"));
    const std::string type = upper(field(req, "document_type"));
    // The type also becomes a directory name below, so nothing but these two values may pass.
    if (type != "EOTP" && type != "ERAC") {
        throw ApiError(400, "Polje document_type mora biti EOTP ili ERAC.");
    }
    const httplib::MultipartFormData file = draftFile(req, _options.maxDraftBytes);
    // The hash covers the raw bytes, so only an identical file counts as a repeat; one extra space
    // makes a new draft.
    const std::string hash = sha256Hex(file.content);
    Transaction tx(*db, Transaction::Kind::Write);
    requireFirm(*db, caller, firmId);
    Store store(*db);
    // The lookup runs inside the write transaction, so no parallel upload of the same file can
    // slip in between it and addDraft. A repeat is answered as a success with the earlier id, and
    // returning without a commit is fine because nothing was written.
    if (const auto existing = store.draftWithHash(firmId, type, hash)) {
        http::sendJson(res, Json{{"ok", true},
                                 {"already_exists", true},
                                 {"draft_id", *existing},
                                 {"message", "Dokument je već primljen."}});
        return;
    }
    const std::string name = safeDraftName(file.filename.empty() ? "draft.xml" : file.filename);
    // The row is added before its path is known, because the path contains the id that the insert
    // returns.
    const std::int64_t id =
        store.addDraft(Store::NewDraft{firmId, type, hash, name,
                                       static_cast<std::int64_t>(file.content.size()), caller.userRef},
                       nowMs());
    // The id in front keeps equal names apart: two different files called a.xml become, for
    // example, 17-a.xml and 18-a.xml.
    const std::string stored =
        (fs::path(_paths.drafts) / firmId / type / (std::to_string(id) + "-" + name)).string();
    store.setDraftPath(id, stored);
    // The file is written before the commit. If writing throws, the row stays uncommitted;
    // committing first could leave a draft whose file does not exist.
    writeFileAtomically(stored, file.content);
    tx.commit();
    http::sendJson(res, Json{{"ok", true},
                             {"already_exists", false},
                             {"draft_id", id},
                             {"message", "Dokument je primljen."}});
}

} // namespace qorsrv

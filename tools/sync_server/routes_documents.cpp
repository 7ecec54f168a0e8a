// Server documents (manifest and download) and the upload of locally
// prepared XML drafts.
#include "crypto.h"
#include "server.h"
#include "store.h"

#include <filesystem>
#include <iostream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace qorsrv {

namespace {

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

std::string safeDraftName(const std::string& name) {
    std::string out;
    for (char c : trim(name)) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        out += allowed ? c : '_';
    }
    if (out.size() > 120) {
        out = out.substr(out.size() - 120);
    }
    if (out.find_first_not_of('.') == std::string::npos) {
        return "draft.xml";
    }
    return out;
}

// After an optional byte order mark and white space, an XML document begins
// with "<".
bool looksLikeXml(const std::string& bytes) {
    size_t at = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) {
        ++at;
    }
    return at < bytes.size() && bytes[at] == '<';
}

std::string field(const httplib::Request& req, const std::string& name) {
    if (!req.has_file(name)) {
        throw ApiError(400, "Nedostaje polje " + name + ".");
    }
    return trim(req.get_file_value(name).content);
}

} // namespace

void SyncServer::addDocumentRoutes() {
    route(Method::Get, "/sync/documents/manifest", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Read);
        const Caller caller = authenticate(*db, req);
        const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
        const std::string year = http::year(http::requiredParam(req, "pos_god"));
        const std::string module = moduleName(http::requiredParam(req, "module"));
        requireFirm(*db, caller, firmId);
        auto st =
            db->prepare("SELECT relative_path, source FROM documents WHERE firm_id = ? AND module = ? AND "
                        "(year IS NULL OR year = ?) ORDER BY relative_path, source");
        st.bindAll(firmId, module, year);
        Json files = Json::array();
        while (st.step()) {
            const std::string relative = st.text(0);
            const std::string source = st.text(1);
            const auto parts = safePathParts(relative);
            if (!parts) {
                continue;
            }
            // Size and time come from the stored file itself, so a file
            // replaced in the store is offered again.
            struct stat info {};
            const std::string file = documentFile(_paths.store, firmId, module, source, *parts);
            if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                std::cerr << "warning: document file missing: " << file << std::endl;
                continue;
            }
            files.push_back(Json{{"relative_path", relative},
                                 {"source", source},
                                 {"size_bytes", static_cast<std::int64_t>(info.st_size)},
                                 {"modified_at", isoUtc(info.st_mtime)}});
        }
        http::sendJson(res,
                       Json{{"ok", true}, {"module", module}, {"storage_type", "disk"}, {"files", files}});
    });

    route(Method::Get, "/sync/documents/file", [this](const Request& req, Response& res) {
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
        auto st = db->prepare("SELECT 1 FROM documents WHERE firm_id = ? AND module = ? AND source = ? AND "
                              "relative_path = ?");
        st.bindAll(firmId, module, source, normalRelativePath(*parts));
        if (!st.step()) {
            throw ApiError(404, "Dokument nije pronađen: " + module + "/" + normalRelativePath(*parts));
        }
        const std::string file = documentFile(_paths.store, firmId, module, source, *parts);
        if (!insideFirmStore(_paths.store, firmId, file)) {
            throw ApiError(403, "Putanja dokumenta izlazi iz skladišta firme.");
        }
        std::string bytes;
        try {
            bytes = readFile(file);
        } catch (const std::runtime_error&) {
            throw ApiError(404, "Dokument nije pronađen: " + module + "/" + normalRelativePath(*parts));
        }
        res.status = 200;
        res.set_content(bytes, "application/octet-stream");
    });

    route(Method::Post, "/sync/drafts/upload", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        const Caller caller = authenticate(*db, req);
        if (!req.is_multipart_form_data()) {
            throw ApiError(400, "Zahtev mora biti multipart/form-data.");
        }
        const std::string firmId = http::firmId(field(req, "firm_id"));
        const std::string type = upper(field(req, "document_type"));
        if (type != "EOTP" && type != "ERAC") {
            throw ApiError(400, "Polje document_type mora biti EOTP ili ERAC.");
        }
        if (!req.has_file("xml_file")) {
            throw ApiError(400, "Nedostaje fajl xml_file.");
        }
        const httplib::MultipartFormData file = req.get_file_value("xml_file");
        if (file.content.empty()) {
            throw ApiError(400, "Fajl xml_file je prazan.");
        }
        if (file.content.size() > _options.maxDraftBytes) {
            throw ApiError(413, "Fajl xml_file je prevelik.");
        }
        if (!looksLikeXml(file.content)) {
            throw ApiError(422, "Fajl " + safeDraftName(file.filename) + " nije XML dokument.");
        }
        const std::string hash = sha256Hex(file.content);
        Transaction tx(*db, Transaction::Kind::Write);
        requireFirm(*db, caller, firmId);
        auto existing =
            db->prepare("SELECT id FROM drafts WHERE firm_id = ? AND document_type = ? AND sha256 = ?");
        existing.bindAll(firmId, type, hash);
        if (existing.step()) {
            http::sendJson(res, Json{{"ok", true},
                                     {"already_exists", true},
                                     {"draft_id", existing.integer(0)},
                                     {"message", "Dokument je već primljen."}});
            return;
        }
        const std::string name = safeDraftName(file.filename.empty() ? "draft.xml" : file.filename);
        db->prepare("INSERT INTO drafts (firm_id, document_type, sha256, file_name, size_bytes, stored_path, "
                    "user_ref, uploaded_ms) VALUES (?, ?, ?, ?, ?, '', ?, ?)")
            .bindAll(firmId, type, hash, name, static_cast<std::int64_t>(file.content.size()), caller.userRef,
                     nowMs())
            .run();
        const std::int64_t id = db->lastInsertId();
        const std::string stored =
            (fs::path(_paths.drafts) / firmId / type / (std::to_string(id) + "-" + name)).string();
        db->prepare("UPDATE drafts SET stored_path = ? WHERE id = ?").bindAll(stored, id).run();
        writeFileAtomically(stored, file.content);
        tx.commit();
        http::sendJson(res, Json{{"ok", true},
                                 {"already_exists", false},
                                 {"draft_id", id},
                                 {"message", "Dokument je primljen."}});
    });
}

} // namespace qorsrv

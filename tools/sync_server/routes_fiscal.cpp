// Fiscal receipts: the current list, the receipt XML, and the deletions the
// workstation still has to apply and acknowledge.
#include "server.h"

namespace qorsrv {

namespace {

// Upper bound for the limit parameter; the error text is built from it too, so the two stay in
// step.
constexpr int kMaxListLimit = 10000;

// Reads columns by position: a query passed here must select pfr, tip, fpib, fnaziv, datum and
// dt_last in that order, as the list and the deletions do.
Json receiptRow(Statement& st) {
    return Json{{"pfr", st.text(0)},    {"tip", st.text(1)},   {"fpib", st.text(2)},
                {"fnaziv", st.text(3)}, {"datum", st.text(4)}, {"dt_last", st.text(5)}};
}

} // namespace

void SyncServer::addFiscalRoutes() {
    route(Method::Get, "/fisk/list", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Read);
        const Caller caller = authenticate(*db, req);
        const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
        const std::string year = http::year(http::requiredParam(req, "pos_god"));
        // Used when the request gives no limit.
        int limit = 5000;
        if (const std::string text = http::optionalParam(req, "limit"); !text.empty()) {
            // The order of the tests matters: digits only and at most 6 of them, so std::stoi can
            // neither fail nor overflow. "0" and "10001" pass those two tests and are refused by
            // the range.
            if (!isDigits(text) || text.size() > 6 || std::stoi(text) < 1 ||
                std::stoi(text) > kMaxListLimit) {
                throw ApiError(400, "Parametar limit mora biti ceo broj od 1 do " +
                                        std::to_string(kMaxListLimit) + ".");
            }
            limit = std::stoi(text);
        }
        requireFirm(*db, caller, firmId);
        // The newest receipts when there are more than the limit, listed
        // oldest first.
        auto st = db->prepare(
            "SELECT pfr, tip, fpib, fnaziv, datum, dt_last FROM (SELECT * FROM fiscal WHERE "
            "firm_id = ? AND pos_god = ? AND deleted = 0 ORDER BY dt_last DESC, pfr DESC LIMIT ?) "
            "ORDER BY dt_last, pfr");
        st.bindAll(firmId, year, limit);
        Json rows = Json::array();
        while (st.step()) {
            rows.push_back(receiptRow(st));
        }
        // The count is that of the rows sent, so it never exceeds the limit, however many receipts
        // are stored.
        http::sendJson(res, Json{{"ok", true}, {"count", rows.size()}, {"rows", rows}});
    });

    route(Method::Get, "/fisk/file", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Read);
        const Caller caller = authenticate(*db, req);
        const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
        // The year is passed through http::year but its result is not kept: the receipt is found
        // by firm and pfr alone.
        http::year(http::requiredParam(req, "pos_god"));
        // Upper case as in the acknowledgement route, so both look a number up in the same form.
        const std::string pfr = upper(http::requiredParam(req, "pfr"));
        if (pfr.empty()) {
            throw ApiError(400, "Nedostaje parametar pfr.");
        }
        requireFirm(*db, caller, firmId);
        auto st = db->prepare("SELECT xml, deleted FROM fiscal WHERE firm_id = ? AND pfr = ?");
        st.bindAll(firmId, pfr);
        if (!st.step()) {
            throw ApiError(404, "Fiskalni račun " + pfr + " nije pronađen.");
        }
        // A deleted receipt keeps its row, so it gets a message of its own, though the status is
        // 404 as for an unknown one.
        if (st.integer(1) != 0) {
            throw ApiError(404, "Fiskalni račun " + pfr + " je obrisan.");
        }
        res.status = 200;
        res.set_content(st.text(0), "application/xml; charset=utf-8");
    });

    route(Method::Get, "/fisk/deleted", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        Transaction tx(*db, Transaction::Kind::Read);
        const Caller caller = authenticate(*db, req);
        const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
        const std::string year = http::year(http::requiredParam(req, "pos_god"));
        requireFirm(*db, caller, firmId);
        // A deletion is listed on every call until the workstation acknowledges it, and there is
        // no limit on the rows.
        auto st =
            db->prepare("SELECT pfr, tip, fpib, fnaziv, datum, dt_last FROM fiscal WHERE firm_id = ? AND "
                        "pos_god = ? AND deleted = 1 AND acknowledged = 0 ORDER BY dt_last, pfr");
        st.bindAll(firmId, year);
        Json rows = Json::array();
        while (st.step()) {
            rows.push_back(receiptRow(st));
        }
        http::sendJson(res, Json{{"ok", true}, {"count", rows.size()}, {"rows", rows}});
    });

    route(Method::Post, "/fisk/deleted/ack", [this](const Request& req, Response& res) {
        auto db = _db.acquire();
        const Caller caller = authenticate(*db, req);
        const Json body = http::objectBody(req);
        const std::string firmId = http::firmId(http::requiredText(body, "firm_id"));
        const std::string year = http::year(http::requiredText(body, "pos_god"));
        const auto pfrs = body.find("pfrs");
        if (pfrs == body.end() || !pfrs->is_array()) {
            throw ApiError(400, "Polje pfrs mora biti lista PFR brojeva.");
        }
        // The whole list is checked before the write transaction begins, so one bad element
        // refuses the request with nothing marked.
        for (const auto& pfr : *pfrs) {
            // Numbers are accepted beside strings because textForm turns either into the text that
            // is looked up.
            if (!pfr.is_string() && !pfr.is_number()) {
                throw ApiError(400, "Polje pfrs mora biti lista PFR brojeva.");
            }
        }
        Transaction tx(*db, Transaction::Kind::Write);
        requireFirm(*db, caller, firmId);
        auto ack = db->prepare(
            "UPDATE fiscal SET acknowledged = 1 WHERE firm_id = ? AND pos_god = ? AND pfr = ? AND "
            "deleted = 1 AND acknowledged = 0");
        int acknowledged = 0;
        for (const auto& pfr : *pfrs) {
            // One prepared statement serves the whole list and has to be reset before it takes the
            // next values.
            ack.reset();
            ack.bindAll(firmId, year, upper(trim(textForm(pfr)))).run();
            // Only rows that change state count. If "a1" and "A1" both come, the second finds the
            // row already acknowledged and adds 0, so a repeated request does no harm and reports
            // fewer rows.
            acknowledged += db->changes();
        }
        tx.commit();
        http::sendJson(res, Json{{"ok", true}, {"acknowledged", acknowledged}});
    });
}

} // namespace qorsrv

// Fiscal receipts: the current list, the receipt XML, and the deletions the
// workstation still has to apply and acknowledge.
#include "server.h"
#include "store.h"

namespace qorsrv {

namespace {

// The highest limit a client may ask for; the refusal text quotes it, so the two stay in step.
constexpr int kMaxListLimit = 10000;

// The limit parameter of the list: 5000 when not given.
int listLimit(const httplib::Request& req) {
    const std::string text = http::optionalParam(req, "limit");
    if (text.empty()) {
        return 5000;
    }
    // The order matters: the digit and length tests come first, so std::stoi sees at most six
    // digits and cannot throw. "-5" fails the digit test, "0" is below 1, "10000" passes and
    // "10001" is refused.
    if (!isDigits(text) || text.size() > 6 || std::stoi(text) < 1 || std::stoi(text) > kMaxListLimit) {
        throw ApiError(400,
                       "Parametar limit mora biti ceo broj od 1 do " + std::to_string(kMaxListLimit) + ".");
    }
    return std::stoi(text);
}

// The PFR numbers of an acknowledgement, upper case.
std::vector<std::string> acknowledgedPfrs(const Json& body) {
    const auto pfrs = body.find("pfrs");
    // An empty list is accepted and gives an empty result; only a missing or non-list value is
    // refused.
    if (pfrs == body.end() || !pfrs->is_array()) {
        throw ApiError(400, "Polje pfrs mora biti lista PFR brojeva.");
    }
    std::vector<std::string> out;
    for (const auto& pfr : *pfrs) {
        // Numbers are let through as well, since a client may send a PFR number without quotes;
        // textForm turns both kinds into text. One element of another kind refuses the whole list.
        if (!pfr.is_string() && !pfr.is_number()) {
            throw ApiError(400, "Polje pfrs mora biti lista PFR brojeva.");
        }
        // Upper case matches the form in which receiptFile looks receipts up. Repeated numbers are
        // kept as they come.
        out.push_back(upper(trim(textForm(pfr))));
    }
    return out;
}

} // namespace

void SyncServer::listReceipts(const Request& req, Response& res) {
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Read);
    const Caller caller = authenticate(*db, req);
    const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
    const std::string year = http::year(http::requiredParam(req, "pos_god"));
    const int limit = listLimit(req);
    requireFirm(*db, caller, firmId);
    const Json rows = Store(*db).receipts(firmId, year, limit);
    // The count is the number of rows in this answer, not of all receipts the firm has, so a count
    // equal to the limit may mean that there are more.
    http::sendJson(res, Json{{"ok", true}, {"count", rows.size()}, {"rows", rows}});
}

void SyncServer::receiptFile(const Request& req, Response& res) {
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Read);
    const Caller caller = authenticate(*db, req);
    const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
    // The result is dropped on purpose: the lookup goes by firm and PFR number alone, and the year
    // is only checked, like in the other receipt routes.
    http::year(http::requiredParam(req, "pos_god"));
    const std::string pfr = upper(http::requiredParam(req, "pfr"));
    if (pfr.empty()) {
        throw ApiError(400, "Nedostaje parametar pfr.");
    }
    requireFirm(*db, caller, firmId);
    const auto receipt = Store(*db).receipt(firmId, pfr);
    if (!receipt) {
        throw ApiError(404, "Fiskalni račun " + pfr + " nije pronađen.");
    }
    // A deleted receipt is still found in the store and carries a mark. It gets the same status as
    // an unknown one but its own text, so the client can tell the two cases apart.
    if (receipt->deleted) {
        throw ApiError(404, "Fiskalni račun " + pfr + " je obrisan.");
    }
    res.status = 200;
    res.set_content(receipt->xml, "application/xml; charset=utf-8");
}

// Reading the list marks nothing. A workstation that fails halfway gets the same deletions again
// on its next call, until acknowledgeDeletions has recorded them.
void SyncServer::listDeletedReceipts(const Request& req, Response& res) {
    auto db = _db.acquire();
    Transaction tx(*db, Transaction::Kind::Read);
    const Caller caller = authenticate(*db, req);
    const std::string firmId = http::firmId(http::requiredParam(req, "firm_id"));
    const std::string year = http::year(http::requiredParam(req, "pos_god"));
    requireFirm(*db, caller, firmId);
    const Json rows = Store(*db).unacknowledgedDeletions(firmId, year);
    http::sendJson(res, Json{{"ok", true}, {"count", rows.size()}, {"rows", rows}});
}

void SyncServer::acknowledgeDeletions(const Request& req, Response& res) {
    auto db = _db.acquire();
    const Caller caller = authenticate(*db, req);
    const Json body = http::objectBody(req);
    const std::string firmId = http::firmId(http::requiredText(body, "firm_id"));
    const std::string year = http::year(http::requiredText(body, "pos_god"));
    const std::vector<std::string> pfrs = acknowledgedPfrs(body);
    // The body has been parsed and checked before the write lock is taken; the firm check then
    // runs in the same transaction as the change.
    Transaction tx(*db, Transaction::Kind::Write);
    requireFirm(*db, caller, firmId);
    const int acknowledged = Store(*db).acknowledgeDeletions(firmId, year, pfrs);
    // The commit comes before the answer, so the client is told of success only once the
    // acknowledgement is stored.
    tx.commit();
    http::sendJson(res, Json{{"ok", true}, {"acknowledged", acknowledged}});
}

} // namespace qorsrv

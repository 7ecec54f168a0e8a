// The change feeds of BOTH tables and e-document tables, read while they
// arrive: the answer object is taken apart member by member, and every row
// of "rows" goes to a sink as soon as its last byte is in. A feed of a
// million rows never exists as one text or one tree.
#include "api/sync_api_client.h"
#include "api/sync_api_http.h"
#include "core/json_read.h"
#include "dbf/dbf_json_row.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace qor {

using namespace api_detail;
using namespace std::chrono_literals;

namespace {

// Failed answers up to this size are judged from their whole body, exactly
// as an answer read at once; larger ones from their members and their head.
constexpr std::size_t kKeptHead = 64 * 1024;
// The most one row or member may take while it arrives; a value that never
// ends fails the answer here instead of filling the memory.
constexpr std::size_t kValueLimit = std::size_t(SyncApiClient::kAnswerLimitBytes);
// Members other than "rows" serve only an error text; past these sizes they
// are checked and dropped.
constexpr std::size_t kKeptMemberBytes = 64 * 1024;
constexpr std::size_t kKeptMembersBytes = 1024 * 1024;

// Exactly the four characters JSON allows between tokens. std::isspace would also accept vertical
// tab and form feed, which are not valid there.
bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The answer object, read piece by piece.
class ChangeFeed {
public:
    // Keeps only a reference, so the sink must outlive the feed.
    explicit ChangeFeed(SyncRowSink& sink) : _sink(sink) {}

    // Never raises: it runs inside the network reply's signal. False when
    // the rest of the answer cannot change the outcome: a value over the
    // limit, or an answer that is already not valid JSON and whose head is
    // kept.
    bool feed(QByteArrayView bytes) noexcept {
        try {
            take(bytes);
        } catch (...) {
            // An allocation that failed, or a value the parser refused.
            if (_state != State::TooLarge) {
                _state = State::Invalid;
            }
        }
        if (_state == State::TooLarge) {
            return false;
        }
        return !(_state == State::Invalid && _total > kKeptHead);
    }

    // After the whole 2xx answer has arrived: returns when it succeeded,
    // raises as an answer read at once would otherwise.
    void finish(SyncHttpResponse response) {
        if (_badRow) {
            throw SyncFeedRowError(_badRow->first, _badRow->second);
        }
        if (_state == State::TooLarge) {
            _buffer = std::string();
            throw SyncApiException(QStringLiteral("Server je vratio prevelik red (HTTP %1): jedna vrednost "
                                                  "ima više od %2 MB.")
                                       .arg(response.status)
                                       .arg(SyncApiClient::kAnswerLimitBytes >> 20));
        }
        if (_state == State::Done) {
            auto ok = _members.find("ok");
            if (ok != _members.end() && ok->is_boolean() && ok->get<bool>()) {
                if (_sinkError) {
                    std::rethrow_exception(_sinkError);
                }
                return;
            }
        }
        const bool whole = _total <= kKeptHead;
        response.body = QByteArray(_head.data(), qsizetype(_head.size()));
        if (whole) {
            requireSuccess(response);
        } else if (_state == State::Done) {
            // The members and the first rows give the text the whole answer
            // would: what is cut from its text form is past the rows kept.
            throw SyncApiException(SyncApiClient::_objectErrorText(_members));
        } else {
            cutToWholeCharacters(response.body);
        }
        // Not valid JSON, or nested deeper than the client reads: the head
        // holds far more than the readable text takes.
        throw SyncApiException(
            SyncApiClient::_answerErrorText(response, jstr(SyncApiClient::_bodyText(response))));
    }

private:
    enum class State { Start, Key, Colon, Value, CommaOrEnd, Item, ItemCommaOrEnd, Done, Invalid, TooLarge };

    // Steps back over trailing continuation bytes (10xxxxxx), then drops everything from the lead
    // byte they belong to. For 'a' C5 the result is 'a'. The function does not work out whether
    // the last character was complete, so 'a' C5 A1 becomes 'a' too. A text that ends in an ASCII
    // character is left as it is.
    static void cutToWholeCharacters(QByteArray& bytes) {
        qsizetype end = bytes.size();
        qsizetype back = 0;
        while (end > 0 && back < 4 && (static_cast<unsigned char>(bytes[end - 1]) & 0xC0) == 0x80) {
            --end;
            ++back;
        }
        if (end > 0 && static_cast<unsigned char>(bytes[end - 1]) >= 0xC0) {
            bytes.truncate(end - 1);
        }
    }

    void take(QByteArrayView bytes) {
        _total += std::size_t(bytes.size());
        if (_head.size() < kKeptHead) {
            _head.append(bytes.data(), std::min(std::size_t(bytes.size()), kKeptHead - _head.size()));
        }
        if (_state == State::Invalid || _state == State::TooLarge) {
            return;
        }
        // Drop what is read before the buffer grows again.
        if (_pos > 0 && _pos >= _buffer.size() / 2) {
            _buffer.erase(0, _pos);
            if (_scanning) {
                _valueStart -= _pos;
                _scan -= _pos;
            }
            _pos = 0;
        }
        _buffer.append(bytes.data(), std::size_t(bytes.size()));
        step();
        if (_state != State::Invalid && _buffer.size() - _pos > kValueLimit) {
            _state = State::TooLarge;
            _buffer = std::string();
            _pos = 0;
            _scanning = false;
        }
    }

    void invalid() { _state = State::Invalid; }

    // The answer fails at the row at _rowPosition; nothing after it is read.
    void badRow(SyncRowFault fault) {
        _badRow = {_rowPosition, fault};
        invalid();
    }

    // Skips white space; false when the buffer ends first.
    bool skipWhite() {
        if (_state == State::Start && _buffer.compare(_pos, 3, "\xEF\xBB\xBF") == 0) {
            _pos += 3;
        }
        while (_pos < _buffer.size() && isWhite(_buffer[_pos])) {
            ++_pos;
        }
        return _pos < _buffer.size();
    }

    // The end of the value that starts at _pos, once its last byte is in;
    // resumes where the previous call stopped. depth: the nesting the value
    // starts at.
    std::optional<std::size_t> valueEnd(int depth) {
        if (!_scanning) {
            _scanning = true;
            _valueStart = _pos;
            _scan = _pos;
            _depth = 0;
            _inString = false;
        }
        const char first = _buffer[_valueStart];
        const bool composite = first == '{' || first == '[';
        while (_scan < _buffer.size()) {
            const char c = _buffer[_scan];
            if (_inString) {
                if (c == '\\') {
                    if (_scan + 1 >= _buffer.size()) {
                        return std::nullopt;
                    }
                    ++_scan;
                } else if (c == '"') {
                    _inString = false;
                    if (!composite) {
                        return finishScan(_scan + 1);
                    }
                }
            } else if (c == '"') {
                if (!composite && _scan != _valueStart) {
                    return finishScan(_scan);
                }
                _inString = true;
            } else if (c == '{' || c == '[') {
                if (!composite) {
                    return finishScan(_scan);
                }
                if (depth + ++_depth > kJsonNestingLimit) {
                    invalid();
                    return std::nullopt;
                }
            } else if (c == '}' || c == ']' || c == ',' || isWhite(c)) {
                if (!composite) {
                    return finishScan(_scan);
                }
                if ((c == '}' || c == ']') && --_depth == 0) {
                    return finishScan(_scan + 1);
                }
            }
            ++_scan;
        }
        return std::nullopt;
    }

    // Clears only the flag. _valueStart keeps its value, since valueText() is called next to cut
    // the text out.
    std::size_t finishScan(std::size_t end) {
        _scanning = false;
        return end;
    }

    // The view points into _buffer, so it is valid only until the next piece is appended or the
    // front is erased. A sink that wants to keep a row's text must copy it.
    std::string_view valueText(std::size_t end) const {
        return std::string_view(_buffer).substr(_valueStart, end - _valueStart);
    }

    // Reads on while the buffer holds what the state takes.
    void step() {
        while (_state != State::Invalid && _state != State::TooLarge && skipWhite() &&
               advance(_buffer[_pos])) {
        }
    }

    // One step from the state at `c`, the next byte that is not white space;
    // false when more bytes are needed or the answer has failed.
    bool advance(char c) {
        switch (_state) {
        case State::Start:
            return openAnswer(c);
        case State::Key:
            return readKey(c);
        case State::Colon:
            return readColon(c);
        case State::Value:
            return readValue(c);
        case State::CommaOrEnd:
            return afterMember(c);
        case State::Item:
            return readRow(c);
        case State::ItemCommaOrEnd:
            return afterRow(c);
        case State::Done:
            return refuse();
        case State::Invalid:
        case State::TooLarge:
            return false;
        }
        return false;
    }

    bool refuse() {
        invalid();
        return false;
    }

    bool openAnswer(char c) {
        if (c != '{') {
            return refuse();
        }
        ++_pos;
        _state = State::Key;
        _firstMember = true;
        return true;
    }

    bool readKey(char c) {
        if (c == '}' && _firstMember) {
            ++_pos;
            _state = State::Done;
            return true;
        }
        if (c != '"') {
            return refuse();
        }
        const auto end = valueEnd(1);
        if (!end) {
            return false;
        }
        const Json key = Json::parse(valueText(*end));
        _key = key.get<std::string>();
        _pos = *end;
        _state = State::Colon;
        return true;
    }

    bool readColon(char c) {
        if (c != ':') {
            return refuse();
        }
        ++_pos;
        _state = State::Value;
        return true;
    }

    bool readValue(char c) {
        if (_key == "rows") {
            _sink.restart();
            _rowPosition = 0;
            if (c == '[') {
                return openRows();
            }
            _members.erase("rows");
        }
        const auto end = valueEnd(1);
        if (!end) {
            return false;
        }
        // Rows that are not a list give no rows; like the other members they
        // only ever serve an error text.
        if (!keepMember(valueText(*end))) {
            return refuse();
        }
        _pos = *end;
        _state = State::CommaOrEnd;
        return true;
    }

    bool openRows() {
        // In the members at its place, with the first rows only.
        _members["rows"] = Json::array();
        _keptRowsChars = 0;
        _keepingRows = true;
        ++_pos;
        _state = State::Item;
        _firstItem = true;
        return true;
    }

    // Keeps a member for the error text while the members are small; past
    // that it is only checked. False when it is not JSON.
    bool keepMember(std::string_view text) {
        const bool keep =
            _key == "ok" || (text.size() <= kKeptMemberBytes && _memberBytes < kKeptMembersBytes);
        if (!keep) {
            return Json::accept(text);
        }
        _members[_key] = Json::parse(text);
        _memberBytes += text.size() + _key.size();
        return true;
    }

    bool afterMember(char c) {
        if (c == ',') {
            _firstMember = false;
            _state = State::Key;
        } else if (c == '}') {
            _state = State::Done;
        } else {
            return refuse();
        }
        ++_pos;
        return true;
    }

    bool readRow(char c) {
        if (c == ']' && _firstItem) {
            ++_pos;
            _state = State::CommaOrEnd;
            return true;
        }
        const auto end = valueEnd(2);
        if (!end) {
            // Cut here, or nested deeper than the client reads: an answer
            // too deep is not JSON, as for every endpoint.
            return false;
        }
        ++_rowPosition;
        const std::string_view item = valueText(*end);
        if (const SyncRowFault fault = takeItem(item); fault != SyncRowFault::None) {
            badRow(fault);
            return false;
        }
        keepForTheErrorText(item);
        _pos = *end;
        _state = State::ItemCommaOrEnd;
        return true;
    }

    // Objects go to the sink; elements that are not objects are no rows,
    // they are only checked.
    SyncRowFault takeItem(std::string_view item) {
        if (item.empty()) {
            return SyncRowFault::NotJson;
        }
        if (item.front() == '{') {
            return giveRow(item);
        }
        return Json::accept(item) ? SyncRowFault::None : SyncRowFault::NotJson;
    }

    bool afterRow(char c) {
        if (c == ',') {
            _firstItem = false;
            _state = State::Item;
        } else if (c == ']') {
            _state = State::CommaOrEnd;
        } else {
            return refuse();
        }
        ++_pos;
        return true;
    }

    // The first rows, until their text form is surely longer than an error
    // text made from the answer can be, blanks folded or not.
    void keepForTheErrorText(std::string_view item) {
        if (!_keepingRows) {
            return;
        }
        Json row = Json::parse(item, nullptr, false);
        if (row.is_discarded()) {
            return;
        }
        _keptRowsChars += 2 + SyncApiClient::_readableText(textForm(row)).size();
        _members["rows"].push_back(std::move(row));
        _keepingRows = _keptRowsChars <= 2 * SyncApiClient::kReadableTextChars;
    }

    // Once the sink has failed it sees no more rows; they are only checked.
    SyncRowFault giveRow(std::string_view item) {
        if (!_sinkError) {
            try {
                return _sink.row(item);
            } catch (...) {
                _sinkError = std::current_exception();
            }
        }
        return Json::accept(item) ? SyncRowFault::None : SyncRowFault::NotJson;
    }

    SyncRowSink& _sink;
    State _state = State::Start;
    // Received bytes that are not yet consumed, preceded by up to _pos consumed ones that take()
    // has not erased yet.
    std::string _buffer;
    std::size_t _pos = 0;
    // The value being scanned.
    bool _scanning = false;
    std::size_t _valueStart = 0;
    std::size_t _scan = 0;
    int _depth = 0;
    bool _inString = false;

    bool _firstMember = true;
    bool _firstItem = true;
    // The element of "rows" read last, from 1; and the one that failed.
    qint64 _rowPosition = 0;
    std::optional<std::pair<qint64, SyncRowFault>> _badRow;
    std::string _key;
    // Every member, "rows" with its first rows only, for the error text.
    Json _members = Json::object();
    bool _keepingRows = false;
    qsizetype _keptRowsChars = 0;
    std::size_t _memberBytes = 0;
    std::exception_ptr _sinkError;
    std::string _head;
    std::size_t _total = 0;
};

// The rows of a feed as a list.
class RowList final : public SyncRowSink {
public:
    void restart() override { rows.clear(); }
    SyncRowFault row(std::string_view json) override {
        Json parsed;
        const SyncRowFault fault = parseRow(json, parsed);
        if (fault == SyncRowFault::None) {
            rows.append(std::move(parsed));
        }
        return fault;
    }

    SyncRows rows;
};

QCoro::Task<> streamChanges(std::shared_ptr<QNetworkAccessManager> network, HttpRequest request,
                            SyncRowSink& sink) {
    ChangeFeed feed(sink);
    request.bodyChunks = [&feed](QByteArrayView bytes) {
        return feed.feed(bytes);
    };
    const SyncHttpResponse response = co_await send(std::move(network), std::move(request));
    if (response.status < 200 || response.status > 299) {
        requireSuccess(response);
    }
    feed.finish(response);
}

QByteArray eDocumentQuery(const QString& firmId, const QString& fromStamp, qint64 fromCount,
                          const QString& year) {
    return SyncApiClient::_formQuery({{QStringLiteral("firm_id"), firmId},
                                      {QStringLiteral("pos_god"), year},
                                      {QStringLiteral("from_dt_last"), fromStamp},
                                      {QStringLiteral("from_count"), QString::number(fromCount)}});
}

// For " Sifra " and "NAZIV" the result is "sifra,naziv"; an empty list gives an empty text. The
// commas are percent-encoded later by _formQuery.
QString lowerNames(const QStringList& names) {
    QStringList out;
    out.reserve(names.size());
    for (const QString& name : names) {
        out.append(name.trimmed().toLower());
    }
    return out.join(QLatin1Char(','));
}

} // namespace

SyncFeedRowError::SyncFeedRowError(qint64 position, SyncRowFault fault)
    : SyncApiException(QStringLiteral("Server je poslao neispravan red %1 (%2).")
                           .arg(position)
                           .arg(fault == SyncRowFault::NulCharacter ? QStringLiteral("sadrži znak NUL")
                                                                    : QStringLiteral("nije ispravan JSON"))),
      _position(position), _fault(fault) {}

SyncRowFault SyncRowSink::parseRow(std::string_view json, Json& row) {
    row = Json::parse(json, nullptr, false);
    if (row.is_discarded()) {
        return SyncRowFault::NotJson;
    }
    return jsonHasNul(row) ? SyncRowFault::NulCharacter : SyncRowFault::None;
}

QCoro::Task<> SyncApiClient::streamBothTableChanges(FirmCall call, QString fromStamp, qint64 fromCount,
                                                    QStringList keyFields, QString table, SyncRowSink& sink) {
    const QByteArray query = _formQuery({{QStringLiteral("firm_id"), call.firmId},
                                         {QStringLiteral("pos_god"), call.year},
                                         {QStringLiteral("table"), table.trimmed().toLower()},
                                         {QStringLiteral("key_fields"), lowerNames(keyFields)},
                                         {QStringLiteral("from_dt_last"), fromStamp},
                                         {QStringLiteral("from_count"), QString::number(fromCount)}});
    // The query holds only ASCII after form encoding, so fromLatin1 converts it without loss. Of
    // the three feeds only this one sets a limit of its own.
    HttpRequest request =
        HttpRequest{.url = _baseUrl() + QStringLiteral("/sync/tables/changes?") + QString::fromLatin1(query),
                    .headers = _authHeaders(call.token),
                    .limit = 90s};
    // The shared pointer is passed by value, so the network manager stays alive for the request.
    co_await streamChanges(_network, std::move(request), sink);
}

QCoro::Task<> SyncApiClient::streamEotpChanges(FirmCall call, QString fromStamp, qint64 fromCount,
                                               SyncRowSink& sink) {
    HttpRequest request =
        HttpRequest{.url = _baseUrl() + QStringLiteral("/sync/eotp/changes?") +
                           QString::fromLatin1(eDocumentQuery(call.firmId, fromStamp, fromCount, call.year)),
                    .headers = _authHeaders(call.token)};
    co_await streamChanges(_network, std::move(request), sink);
}

QCoro::Task<> SyncApiClient::streamEracChanges(FirmCall call, QString fromStamp, qint64 fromCount,
                                               SyncRowSink& sink) {
    HttpRequest request =
        HttpRequest{.url = _baseUrl() + QStringLiteral("/sync/erac/changes?") +
                           QString::fromLatin1(eDocumentQuery(call.firmId, fromStamp, fromCount, call.year)),
                    .headers = _authHeaders(call.token)};
    co_await streamChanges(_network, std::move(request), sink);
}

QCoro::Task<SyncRows> SyncApiClient::fetchBothTableChanges(FirmCall call, QString fromStamp, qint64 fromCount,
                                                           QStringList keyFields, QString table) {
    // The list stays in this coroutine's frame while the stream writes to it. If the stream fails,
    // the rows collected so far are destroyed with the frame and the caller sees only the
    // exception.
    RowList list;
    co_await streamBothTableChanges(std::move(call), std::move(fromStamp), fromCount, std::move(keyFields),
                                    std::move(table), list);
    // The explicit move is needed: a member of a local object is not moved implicitly on return,
    // and the list would be copied.
    co_return std::move(list.rows);
}

QCoro::Task<SyncRows> SyncApiClient::fetchEotpChanges(FirmCall call, QString fromStamp, qint64 fromCount) {
    RowList list;
    co_await streamEotpChanges(std::move(call), std::move(fromStamp), fromCount, list);
    co_return std::move(list.rows);
}

QCoro::Task<SyncRows> SyncApiClient::fetchEracChanges(FirmCall call, QString fromStamp, qint64 fromCount) {
    RowList list;
    co_await streamEracChanges(std::move(call), std::move(fromStamp), fromCount, list);
    co_return std::move(list.rows);
}

} // namespace qor

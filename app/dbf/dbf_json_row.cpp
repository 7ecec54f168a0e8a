#include "dbf/dbf_json_row.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qor {

namespace {

bool isWhite(char c) {
    return c <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the well-formed UTF-8 sequence at p (the rules nlohmann's
// lexer applies), or 0.
int utf8Length(const unsigned char* p, const unsigned char* end) {
    const unsigned char b = p[0];
    // Tests that byte k exists before reading it; the default range is that of any continuation
    // byte.
    auto cont = [&](int k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return end - p > k && p[k] >= lo && p[k] <= hi;
    };
    // C0 and C1 are left out, as they could only open overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    // After E0 the second byte starts at A0, since lower ones would encode something that fits in
    // two bytes.
    if (b == 0xE0) {
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    }
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        return cont(1) && cont(2) ? 3 : 0;
    }
    // After ED the second byte ends at 9F, which keeps out the surrogates D800 to DFFF.
    if (b == 0xED) {
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    }
    // F0 needs at least 90 next, or the value would fit in three bytes; F4 below allows at most
    // 8F, which ends the range at 10FFFF.
    if (b == 0xF0) {
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    }
    if (b >= 0xF1 && b <= 0xF3) {
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    if (b == 0xF4) {
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Whether eight bytes are all ASCII and none is a control character, a
// quote or a backslash.
bool plainAscii(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    // Subtracting 1 from a zero byte borrows and sets its top bit, while ~x drops bytes whose top
    // bit was set already. XOR with a repeated quote (0x22) turns just the quotes into zero bytes.
    auto hasZero = [](std::uint64_t x) {
        return ((x - ones) & ~x & highs) != 0;
    };
    // The same test with 0x20 finds bytes below a blank. A borrow can spread only from a byte that
    // is itself below 0x20, so the answer for the whole word stays right.
    const bool control = ((w - ones * 0x20) & ~w & highs) != 0;
    return (w & highs) == 0 && !control && !hasZero(w ^ (ones * '"')) && !hasZero(w ^ (ones * '\\'));
}

// Keys are short: compared here rather than through a library call.
bool sameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    std::size_t i = 0;
    // Eight bytes at a time, then the rest singly: an 11-byte key takes one word and three bytes.
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) {
            return false;
        }
    }
    for (; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// The first byte from p on that is not plain ASCII (see above), or end.
const char* skipPlain(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bytes of 0x80 and up count as negative, so they are "below" too.
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, below));
        const int mask = _mm_movemask_epi8(special);
        // The lowest set bit belongs to the earliest special byte in the block.
        if (mask != 0) {
            return p + __builtin_ctz(unsigned(mask));
        }
        p += 16;
    }
#endif
    std::uint64_t w;
    // A word that holds a special byte ends this loop, and the byte loop below finds which one it
    // is.
    while (end - p >= 8 && (std::memcpy(&w, p, 8), plainAscii(w))) {
        p += 8;
    }
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            break;
        }
        ++p;
    }
    return p;
}

// A position in a line that it does not own. take, takeString and takeWord move only when they
// succeed, so another form can be tried after them. string and number may stop halfway when they
// return false, and the caller must then give up the line.
class Cursor {
public:
    explicit Cursor(std::string_view s) : _p(s.data()), _end(s.data() + s.size()) {}

    void skipWhite() {
        // Most often there is none, or a single blank.
        if (_p<_end&& * _p> ' ') {
            return;
        }
        while (_p < _end && isWhite(*_p)) {
            ++_p;
        }
    }
    bool atEnd() const { return _p == _end; }
    bool take(char c) {
        if (_p < _end && *_p == c) {
            ++_p;
            return true;
        }
        return false;
    }
    // At the end this gives '\0', which is no digit, so the digit loops in number need no bounds
    // check of their own.
    char peek() const { return _p < _end ? *_p : '\0'; }
    // The bytes of a plain string and its closing quote, skipped; the
    // view is into the line.
    bool takeString(std::string_view known, std::string_view& out) {
        // The size must be strictly greater to leave room for the closing quote. Testing that
        // quote first keeps "id" from matching the start of "idx". The bytes are compared raw, so
        // known must be a key that was written without escapes.
        if (std::size_t(_end - _p) > known.size() && _p[known.size()] == '"' &&
            sameBytes({_p, known.size()}, known)) {
            out = std::string_view(_p, known.size());
            _p += known.size() + 1;
            return true;
        }
        return false;
    }
    bool takeWord(std::string_view w) {
        // What follows the word is not looked at: "truex" passes here and fails in read, which
        // then wants a comma or a brace.
        if (std::size_t(_end - _p) >= w.size() && std::memcmp(_p, w.data(), w.size()) == 0) {
            _p += w.size();
            return true;
        }
        return false;
    }

    // After the opening quote. Plain strings are a view into the line;
    // simple escapes are resolved into `unescaped`, which has room for
    // the whole line, so earlier views stay valid.
    bool string(std::string_view& out, std::string& unescaped, bool asciiOnly) {
        // start marks the stretch not yet copied. For a\"b the escape appends a and the quote and
        // moves start to b; the closing quote then appends b.
        const char* start = _p;
        bool escaped = false;
        std::size_t from = unescaped.size();
        while (_p < _end) {
            _p = skipPlain(_p, _end);
            if (_p == _end) {
                break;
            }
            const auto c = static_cast<unsigned char>(*_p);
            if (c == '"') {
                if (escaped) {
                    unescaped.append(start, std::size_t(_p - start));
                    // The buffer may hold earlier strings of the same line, so the result begins
                    // at from.
                    out = std::string_view(unescaped).substr(from);
                } else {
                    out = std::string_view(start, std::size_t(_p - start));
                }
                ++_p;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c >= 0x80) {
                // Keys are read with asciiOnly, which suits lowerEquals: it folds only A to Z.
                const int n = asciiOnly ? 0
                                        : utf8Length(reinterpret_cast<const unsigned char*>(_p),
                                                     reinterpret_cast<const unsigned char*>(_end));
                if (n == 0) {
                    return false;
                }
                // Steps over the whole sequence; stopping inside it would make a continuation byte
                // look like the start of a character.
                _p += n;
                continue;
            }
            if (c == '\\') {
                if (_end - _p < 2) {
                    return false;
                }
                char resolved;
                switch (_p[1]) {
                case '"':
                case '\\':
                case '/':
                    resolved = _p[1];
                    break;
                case 'b':
                    resolved = '\b';
                    break;
                case 'f':
                    resolved = '\f';
                    break;
                case 'n':
                    resolved = '\n';
                    break;
                case 'r':
                    resolved = '\r';
                    break;
                case 't':
                    resolved = '\t';
                    break;
                default:
                    return false; // \u and anything else: the full parser
                }
                if (!escaped) {
                    escaped = true;
                    from = unescaped.size();
                }
                unescaped.append(start, std::size_t(_p - start));
                unescaped.push_back(resolved);
                _p += 2;
                start = _p;
                continue;
            }
            ++_p;
        }
        // The line ended before a closing quote.
        return false;
    }

    // A JSON number: integers of up to 18 digits and finite doubles.
    bool number(DbfValueIn& v) {
        const char* start = _p;
        take('-');
        const char* digits = _p;
        // JSON allows no leading zeros: "0" and "0.5" pass, "07" does not.
        if (take('0')) {
            if (isDigit(peek())) {
                return false;
            }
        } else {
            if (!isDigit(peek())) {
                return false;
            }
            while (isDigit(peek())) {
                ++_p;
            }
        }
        const std::size_t wholeDigits = std::size_t(_p - digits);
        bool integer = true;
        bool exponent = false;
        if (take('.')) {
            integer = false;
            if (!isDigit(peek())) {
                return false;
            }
            while (isDigit(peek())) {
                ++_p;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            exponent = true;
            ++_p;
            if (!take('+')) {
                take('-');
            }
            if (!isDigit(peek())) {
                return false;
            }
            while (isDigit(peek())) {
                ++_p;
            }
        }
        if (integer) {
            // Eighteen digits always fit a signed 64-bit integer; nineteen may not, as its largest
            // value is 9223372036854775807.
            if (wholeDigits > 18) {
                return false; // nlohmann may keep it unsigned or make it a double
            }
            v.kind = DbfValueIn::Kind::Integer;
            return std::from_chars(start, _p, v.integer).ec == std::errc();
        }
        v.kind = DbfValueIn::Kind::Float;
        const auto r = std::from_chars(start, _p, v.number);
        // A value outside the range of a double, such as 1e999, is refused here.
        if (r.ec != std::errc() || r.ptr != _p) {
            return false;
        }
        // Counts significant digits from the first one that is not zero, less the point if it
        // comes later: 120.50 has 5, 0.0125 has 3. Up to 15 digits survive a trip through a
        // double, so the written form, sign included, can stand for the number. Forms with an
        // exponent get no literal.
        if (!exponent) {
            const char* first = digits;
            while (first < _p && (*first == '0' || *first == '.')) {
                ++first;
            }
            const std::size_t significant =
                std::size_t(_p - first) - (std::find(first, _p, '.') != _p ? 1 : 0);
            if (significant <= 15) {
                v.literal = std::string_view(start, std::size_t(_p - start));
            }
        }
        return true;
    }

private:
    const char* _p;
    const char* _end;
};

} // namespace

// Measures depth in one pass without recursion, so deep input costs no call stack. Brackets inside
// strings do not count. With a limit of 1, [1] passes and [[1]] stops at the second bracket.
bool jsonNestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string. After a
                // backslash at the very end i passes the size, and the loop stops.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Names are kept in the order of the fields, so an index here is also the index into the values
// that read fills.
DbfJsonRowReader::DbfJsonRowReader(const QList<DbfField>& fields) {
    for (const DbfField& f : fields) {
        _lowerNames.push_back(f.name.toLower().toStdString());
    }
}

int DbfJsonRowReader::fieldOf(std::string_view key, std::size_t position, bool plain) {
    int field = -1;
    for (std::size_t i = 0; i < _lowerNames.size(); ++i) {
        if (fieldKeyMatches(key, _lowerNames[i])) {
            field = int(i);
            break;
        }
    }
    if (position >= _keyCache.size()) {
        _keyCache.resize(position + 1);
    }
    _keyCache[position] = KnownKey{std::string(key), field, plain};
    return field;
}

// True only when the whole line is one object in the supported forms. On false the values may be
// partly filled and must not be used.
bool DbfJsonRowReader::read(std::string_view line, std::vector<DbfValueIn>& values) {
    // Fields that the line does not mention keep this default.
    values.assign(_lowerNames.size(), DbfValueIn{});
    _givenBy.assign(_lowerNames.size(), std::string_view());
    _unescaped.clear();
    // Resolved strings are never longer than their source, so this capacity holds them all.
    // Without it an append could move the buffer and leave earlier views dangling.
    _unescaped.reserve(line.size());
    Cursor in(line);
    in.skipWhite();
    if (!in.take('{')) {
        return false;
    }
    in.skipWhite();
    // An empty object is accepted and leaves each field at its default.
    if (!in.take('}')) {
        for (std::size_t position = 0;; ++position) {
            // Rows repeat their keys in the same order, so the key seen at
            // this position before is tried first.
            std::string_view key;
            int field;
            if (!in.take('"')) {
                return false;
            }
            // A miss leaves the cursor where it was, so string can read the same key from its
            // start. Keys written with escapes are cached with plain false and are never compared
            // raw.
            if (position < _keyCache.size() && _keyCache[position].plain &&
                in.takeString(_keyCache[position].key, key)) {
                field = _keyCache[position].field;
            } else {
                if (!in.string(key, _unescaped, true)) {
                    return false;
                }
                // A key without escapes is a view into the line, one with escapes a view into
                // _unescaped; where it points tells the two apart.
                const bool plain = key.data() >= line.data() && key.data() < line.data() + line.size();
                field = fieldOf(key, position, plain);
            }
            in.skipWhite();
            if (!in.take(':')) {
                return false;
            }
            in.skipWhite();
            // The value goes straight to its field when it is the first for
            // that field; a value that counts for nothing is still checked.
            bool first = false;
            if (field >= 0) {
                std::string_view& givenBy = _givenBy[std::size_t(field)];
                // A null pointer means not given yet. Even an empty key has a real address, so it
                // is not mistaken for that.
                if (givenBy.data() == nullptr) {
                    givenBy = key;
                    first = true;
                } else if (givenBy == key) {
                    // The same key twice: the parser keeps the later value in
                    // the first place.
                    return false;
                }
            }
            // _ignored is reset each time, so nothing carries over from an earlier value that was
            // dropped.
            DbfValueIn& v = first ? values[std::size_t(field)] : (_ignored = DbfValueIn{});
            const char c = in.peek();
            if (in.take('"')) {
                v.kind = DbfValueIn::Kind::Text;
                if (!in.string(v.text, _unescaped, false)) {
                    return false;
                }
            } else if (c == '-' || isDigit(c)) {
                if (!in.number(v)) {
                    return false;
                }
            } else if (in.takeWord("true")) {
                v.kind = DbfValueIn::Kind::Boolean;
                v.boolean = true;
            } else if (in.takeWord("false")) {
                v.kind = DbfValueIn::Kind::Boolean;
            } else if (!in.takeWord("null")) {
                return false; // arrays, objects, bad syntax
            }
            in.skipWhite();
            if (in.take('}')) {
                break;
            }
            if (!in.take(',')) {
                return false;
            }
            // The loop now demands a quote, so a comma before the closing brace is refused.
            in.skipWhite();
        }
    }
    // Only white space may follow the object; {} x gives false.
    in.skipWhite();
    return in.atEnd();
}

} // namespace qor

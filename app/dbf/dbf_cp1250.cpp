/*
 * Converts between Unicode text and the one-byte code page, in UTF-16 and UTF-8 variants. One
 * letter list feeds lookup tables for both directions, built at compile time, and the conversions
 * read those tables. The UTF-8 variants copy runs of ASCII in bulk, found by asciiRun, and look up
 * only the characters in between.
 */
#include "dbf/dbf_cp1250.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qor {

namespace {

struct Letter {
    char16_t character;
    unsigned char byte;
};

// The letters the exchange files carry, at their Windows-1250 positions.
constexpr Letter kLetters[] = {
    {u'Š', 138}, {u'Ś', 140}, {u'Ž', 142}, {u'š', 154}, {u'ś', 156}, {u'ž', 158}, {u'Ł', 163}, {u'Ą', 165},
    {u'Ş', 170}, {u'Ż', 175}, {u'ą', 185}, {u'ş', 186}, {u'ľ', 190}, {u'ż', 191}, {u'Á', 193}, {u'Â', 194},
    {u'Ă', 195}, {u'Ä', 196}, {u'á', 225}, {u'â', 226}, {u'ă', 227}, {u'ä', 228}, {u'Ć', 198}, {u'Ç', 199},
    {u'Č', 200}, {u'É', 201}, {u'ć', 230}, {u'ç', 231}, {u'č', 232}, {u'é', 233}, {u'Ę', 202}, {u'Ë', 203},
    {u'Í', 205}, {u'Î', 206}, {u'ę', 234}, {u'ë', 235}, {u'í', 237}, {u'î', 238}, {u'Đ', 208}, {u'Ń', 209},
    {u'Ó', 211}, {u'Ô', 212}, {u'đ', 240}, {u'ń', 241}, {u'ó', 243}, {u'ô', 244}, {u'Ö', 214}, {u'Ú', 218},
    {u'Ü', 220}, {u'Ý', 221}, {u'ö', 246}, {u'ú', 250}, {u'ü', 252}, {u'ý', 253}, {u'ß', 223},
};
static_assert(std::size(kLetters) == 55);

// Every letter of the table lies below this code point.
constexpr char32_t kEncodeLimit = 0x180;

// encode is indexed by code point, the others by byte. Entries of 128 and up that no letter claims
// hold '?'.
struct Tables {
    std::array<char, kEncodeLimit> encode{};
    std::array<char16_t, 256> decode{};
    // The UTF-8 form of each byte's character: up to two bytes and a length.
    std::array<std::array<char, 2>, 256> utf8{};
    std::array<unsigned char, 256> utf8Length{};
};

// The order matters: defaults first, then the letters over them, and the UTF-8 forms last because
// they are derived from the finished decode table.
constexpr Tables makeTables() {
    Tables t;
    for (char32_t c = 0; c < kEncodeLimit; ++c) {
        t.encode[c] = c < 128 ? char(c) : '?';
    }
    for (int b = 0; b < 256; ++b) {
        t.decode[b] = b < 128 ? char16_t(b) : u'?';
    }
    // A letter at or above kEncodeLimit would index outside encode, which stops the compile-time
    // evaluation and so the build.
    for (const Letter& l : kLetters) {
        t.encode[l.character] = char(l.byte);
        t.decode[l.byte] = l.character;
    }
    for (int b = 0; b < 256; ++b) {
        const char16_t c = t.decode[b];
        if (c < 0x80) {
            t.utf8[b] = {char(c), 0};
            t.utf8Length[b] = 1;
        } else {
            // Two bytes reach up to 0x7FF, enough for each letter. U+0160 at byte 138 gives 0xC0 |
            // 5 = 0xC5 and 0x80 | 0x20 = 0xA0.
            t.utf8[b] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
            t.utf8Length[b] = 2;
        }
    }
    return t;
}

constexpr Tables kTables = makeTables();

// How many bytes from p on are below 128.
std::size_t asciiRun(const unsigned char* p, const unsigned char* end) {
    const unsigned char* start = p;
#ifdef __SSE2__
    while (end - p >= 16) {
        // Bit k of the mask is the top bit of byte k, so the count of trailing zeros is the offset
        // of the first byte that is not ASCII.
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (high != 0) {
            return std::size_t(p - start) + std::size_t(__builtin_ctz(unsigned(high)));
        }
        p += 16;
    }
#endif
    std::uint64_t word;
    // The length test must come before the memcpy. A word with a high bit set is left to the byte
    // loop, which finds the exact place.
    while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080u) == 0)) {
        p += 8;
    }
    while (p < end && *p < 0x80) {
        ++p;
    }
    return std::size_t(p - start);
}

} // namespace

char dbfCp1250Byte(char32_t codePoint) {
    return codePoint < kEncodeLimit ? kTables.encode[codePoint] : '?';
}

char16_t dbfCp1250Char(unsigned char byte) {
    return kTables.decode[byte];
}

QByteArray dbfCp1250Encode(const QString& text) {
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        // A pair counts as one character and gives one '?'. A lone surrogate falls through and
        // also gives '?', being far above kEncodeLimit.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
            out.append('?');
            continue;
        }
        out.append(dbfCp1250Byte(c));
    }
    return out;
}

std::size_t dbfCp1250EncodeUtf8(std::string_view utf8, char* out, std::size_t limit) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = p + utf8.size();
    std::size_t n = 0;
    while (p < end && n < limit) {
        // A run of ASCII bytes goes over as it is.
        const std::size_t run = std::min(asciiRun(p, end), limit - n);
        // Input and room are both left at this point, so a run of zero means that p stands on a
        // byte of 0x80 or more.
        if (run > 0) {
            std::memcpy(out + n, p, run);
            n += run;
            p += run;
            continue;
        }
        const unsigned char b = *p;
        if (b < 0x80) {
            out[n++] = char(b);
            ++p;
            continue;
        }
        // Length and smallest code point of the sequence that b opens.
        int length = 0;
        char32_t c = 0;
        char32_t least = 0;
        // The leading bits give the length. A stray continuation byte or one from 0xF8 up matches
        // no case and leaves length at 0, which counts as malformed.
        if ((b & 0xE0) == 0xC0) {
            length = 2, c = b & 0x1F, least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, c = b & 0x0F, least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, c = b & 0x07, least = 0x10000;
        }
        bool valid = length > 0 && end - p >= length;
        for (int k = 1; valid && k < length; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                valid = false;
            } else {
                c = (c << 6) | (p[k] & 0x3F);
            }
        }
        // Refuses overlong forms, surrogates and values past Unicode's end. The bytes C1 81 would
        // decode to 0x41, below the least 0x80 for two bytes.
        if (valid && (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) {
            valid = false;
        }
        if (!valid) {
            out[n++] = '?';
            // Only one byte is passed over, and the next is judged afresh: E2 82 at the end of the
            // text gives two '?'.
            ++p;
            continue;
        }
        out[n++] = dbfCp1250Byte(c);
        p += length;
    }
    return n;
}

void dbfCp1250EncodeUtf8(std::string_view utf8, std::string& out) {
    // One byte per code point, so never more bytes than the UTF-8 text has.
    const std::size_t start = out.size();
    // The encoder writes straight into the string's storage, so the room must exist first; the
    // second resize cuts off what was not used. The input must not be a view of out, since growing
    // may move it.
    out.resize(start + utf8.size());
    out.resize(start + dbfCp1250EncodeUtf8(utf8, out.data() + start, utf8.size()));
}

// Each byte gives exactly one UTF-16 unit, so the length is known beforehand.
QString dbfCp1250Decode(std::string_view bytes) {
    QString out(qsizetype(bytes.size()), Qt::Uninitialized);
    char16_t* d = reinterpret_cast<char16_t*>(out.data());
    for (unsigned char b : bytes) {
        *d++ = kTables.decode[b];
    }
    return out;
}

void dbfCp1250DecodeUtf8(std::string_view bytes, std::string& out) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII bytes go over as they are.
        const std::size_t run =
            asciiRun(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
        out.append(p, run);
        p += run;
        if (p < end) {
            // The run ended before the end, so this byte is 128 or more: a table letter adds two
            // bytes, an unlisted byte a single '?'.
            const auto b = static_cast<unsigned char>(*p++);
            out.append(kTables.utf8[b].data(), kTables.utf8Length[b]);
        }
    }
}

} // namespace qor

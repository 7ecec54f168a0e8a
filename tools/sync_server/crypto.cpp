/*
 * Produces SHA-256 digests and random strings as text, and compares strings without stopping at
 * the first difference. Both random functions draw their bytes through fillRandom, whose source is
 * chosen at compile time, and hex turns digests and random bytes alike into lower-case text. A
 * Sha256 object serves one message: add may be called repeatedly, then finish once, because the
 * padding changes its state.
 */
#include "crypto.h"

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
// bcrypt.h needs the types of windows.h first.
#include <windows.h>

#include <bcrypt.h>
#else
#include <cerrno>
#include <sys/random.h>
#endif

namespace qorsrv {

namespace {

// The one place that reads the system's secure random source.
void fillRandom(unsigned char* out, size_t size) {
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        // std::random_device is the system source on Windows too.
        std::random_device device;
        for (size_t i = 0; i < size; ++i) {
            out[i] = static_cast<unsigned char>(device());
        }
    }
#else
    size_t done = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on until the buffer is
    // full.
    while (done < size) {
        const ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            // A call interrupted by a signal delivered nothing and is repeated. Any other error
            // throws, so callers never get a partly filled buffer.
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("secure random source failed");
        }
        done += static_cast<size_t>(got);
    }
#endif
}

std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The high half goes first: byte 0xA7 becomes "a7".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

// SHA-256 as FIPS 180-4 describes it.
class Sha256 {
public:
    // A full block is compressed at once, so _used is between 0 and 63 after each call and the
    // message may be split at any point.
    void add(std::string_view bytes) {
        for (const char c : bytes) {
            _block[_used++] = static_cast<unsigned char>(c);
            if (_used == 64) {
                compress();
                _used = 0;
            }
        }
        _length += bytes.size();
    }

    std::array<unsigned char, 32> finish() {
        // Taken from the message length alone; the padding written below is not counted.
        const std::uint64_t bits = _length * 8;
        _block[_used++] = 0x80;
        // The last 8 bytes of the final block hold the length. A 55-byte message plus the marker
        // fills 56 and still fits in one block; with 56 bytes the marker makes 57, so a second
        // block is needed.
        if (_used > 56) {
            while (_used < 64) {
                _block[_used++] = 0;
            }
            compress();
            _used = 0;
        }
        while (_used < 56) {
            _block[_used++] = 0;
        }
        for (int i = 7; i >= 0; --i) {
            // Highest byte first: a 3-byte message has 24 bits, so the block ends in 0x18.
            _block[_used++] = static_cast<unsigned char>(bits >> (i * 8));
        }
        compress();
        std::array<unsigned char, 32> digest{};
        for (int i = 0; i < 8; ++i) {
            for (int b = 0; b < 4; ++b) {
                digest[i * 4 + b] = static_cast<unsigned char>(_state[i] >> (24 - b * 8));
            }
        }
        return digest;
    }

private:
    // n must be from 1 to 31, because shifting a 32-bit value by 32 is undefined.
    static std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress() {
        static const std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = std::uint32_t(_block[i * 4]) << 24 | std::uint32_t(_block[i * 4 + 1]) << 16 |
                   std::uint32_t(_block[i * 4 + 2]) << 8 | std::uint32_t(_block[i * 4 + 3]);
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // Sums here and below are meant to wrap at 32 bits, which unsigned arithmetic
            // guarantees.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = _state[0], b = _state[1], c = _state[2], d = _state[3];
        std::uint32_t e = _state[4], f = _state[5], g = _state[6], h = _state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + k[i] + w[i];
            const std::uint32_t s0 = rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            // The values move from h down to a; in the opposite order each would be overwritten
            // before it was passed on.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the old state, instead of replacing it, chains each block to those before it.
        _state[0] += a;
        _state[1] += b;
        _state[2] += c;
        _state[3] += d;
        _state[4] += e;
        _state[5] += f;
        _state[6] += g;
        _state[7] += h;
    }

    std::uint32_t _state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char _block[64] = {};
    size_t _used = 0;
    std::uint64_t _length = 0;
};

} // namespace

std::string sha256Hex(std::string_view bytes) {
    Sha256 hash;
    hash.add(bytes);
    const auto digest = hash.finish();
    return hex(digest.data(), digest.size());
}

// The text is twice as long as byteCount: 16 bytes give 32 characters.
std::string randomHex(size_t byteCount) {
    std::vector<unsigned char> bytes(byteCount);
    fillRandom(bytes.data(), bytes.size());
    return hex(bytes.data(), bytes.size());
}

std::string randomDigits(size_t length) {
    std::string out;
    while (out.size() < length) {
        unsigned char byte = 0;
        fillRandom(&byte, 1);
        // 250 is the largest multiple of 10 below 256: drawing again above it
        // keeps every digit equally likely.
        if (byte < 250) {
            // Byte 137 gives the digit 7; bytes 250 to 255 add nothing and the loop draws again.
            out += static_cast<char>('0' + byte % 10);
        }
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Strings of different length are unequal at once; the even timing below applies to strings of
    // equal length.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Differences are gathered with OR and judged only after the loop, so the number of steps
        // does not depend on where the strings differ.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

} // namespace qorsrv

/*
 * Produces repeatable pseudo-random bytes and SHA-256 digests to compare them with. One generator,
 * whose whole state is a 64-bit number starting at the seed, feeds both the in-memory and the file
 * variant, so equal size and seed give equal content. Digests start in a fresh context, take data
 * in pieces and end as hexadecimal text; OpenSSL failures while starting or finishing throw.
 */
#include "support/test_bytes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kesto::test {

namespace {

std::uint64_t splitMix(std::uint64_t& state) {
    // The state advances by a fixed step, and the mixing below works on a copy, so the sequence
    // depends on the seed alone.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext newSha256() {
    DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    return ctx;
}

std::string finishHex(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xAF becomes "af".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

// Fills `out` from the generator; only the last call of a sequence may have a size that
// is not a multiple of 8, so that pieces join up to the same bytes as one call.
void fill(std::string& out, std::size_t size, std::uint64_t& state) {
    out.resize(size);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = splitMix(state);
        std::memcpy(out.data() + i, &word, 8);
    }
    // A tail uses part of one more word and discards the rest: size 13 takes 8 bytes from the
    // first word and 5 from the second.
    if (i < size) {
        std::uint64_t word = splitMix(state);
        std::memcpy(out.data() + i, &word, size - i);
    }
}

}  // namespace

std::string randomBytes(std::size_t size, std::uint64_t seed) {
    std::string out;
    std::uint64_t state = seed;
    fill(out, size, state);
    return out;
}

std::string writeRandomFile(const std::filesystem::path& path, std::uint64_t size,
                            std::uint64_t seed) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw std::runtime_error("cannot create " + path.string());
    }
    DigestContext ctx = newSha256();
    std::uint64_t state = seed;
    std::string piece;
    // A multiple of 8, as fill requires of every piece but the last; another size would make the
    // file differ from randomBytes.
    constexpr std::uint64_t kPiece = 8 << 20;
    for (std::uint64_t done = 0; done < size; done += piece.size()) {
        fill(piece, static_cast<std::size_t>(std::min(kPiece, size - done)), state);
        file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
    }
    // Closing flushes buffered data, so a late write error shows in the stream state before the
    // digest is returned.
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return finishHex(ctx.get());
}

std::string sha256Hex(std::string_view data) {
    DigestContext ctx = newSha256();
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    return finishHex(ctx.get());
}

std::string sha256OfFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    DigestContext ctx = newSha256();
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes still belong
        // in the digest.
        if (in.gcount() > 0) {
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
    }
    // Reaching the end sets only the eof and fail bits; bad marks a real read error.
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return finishHex(ctx.get());
}

}  // namespace kesto::test

/*
 * Compresses a string held in memory with brotli, zstd or zlib, and makes repeatable text to feed
 * it. The three paths share one shape: allocate the library's worst-case size, compress in a
 * single call, then shrink the string to the bytes written. A library failure throws instead of
 * returning a partial body.
 */
#include "support/codings.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <vector>

namespace kesto::test {

const char* codingName(Coding coding) {
    switch (coding) {
        case Coding::gzip:
            return "gzip";
        // Both forms share one token, so the name alone does not tell a client whether the zlib
        // wrapper is there.
        case Coding::deflate:
        case Coding::rawDeflate:
            return "deflate";
        case Coding::br:
            return "br";
        case Coding::zstd:
            return "zstd";
    }
    return "";
}

std::string encoded(Coding coding, std::string_view plain) {
    if (coding == Coding::br) {
        // In and out value: the buffer's capacity on entry, the compressed length after the call.
        size_t size = BrotliEncoderMaxCompressedSize(plain.size());
        std::string out(size, '\0');
        if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                   reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data()))) {
            throw std::runtime_error("brotli encoding failed");
        }
        out.resize(size);
        return out;
    }
    if (coding == Coding::zstd) {
        std::string out(ZSTD_compressBound(plain.size()), '\0');
        const size_t size = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
        if (ZSTD_isError(size)) {
            throw std::runtime_error("zstd encoding failed");
        }
        out.resize(size);
        return out;
    }
    // zlib reads the format from this number: 15 is a 32 KiB window with a zlib wrapper, 16 more
    // asks for a gzip wrapper, and a negative value means no wrapper.
    const int windowBits = coding == Coding::gzip ? 15 + 16 : coding == Coding::deflate ? 15 : -15;
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Checked after deflateEnd so that the failing path frees the stream state too.
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

std::string compressibleText(std::size_t size) {
    std::string text;
    text.reserve(size + 64);
    for (std::size_t line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line) + " of a body the server compressed\n";
    }
    text.resize(size);
    return text;
}

}  // namespace kesto::test

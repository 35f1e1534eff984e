// Content codings undone piece by piece, and whether each body reached the
// end its coding marks.
#include "core/engine/content_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/codings.h"

namespace kesto {

namespace {

using test::Coding;

struct Decoded {
    bool ok = true;
    bool finished = false;
    std::string bytes;
};

// Fed in small pieces, as a slow connection delivers them.
Decoded decode(std::string_view contentEncoding, std::string_view body, size_t piece = 997) {
    bool known = true;
    auto decoder = ContentDecoder::forCodings(contentEncoding, &known);
    Decoded out;
    if (!decoder) {
        ADD_FAILURE() << "no decoder for " << contentEncoding;
        return out;
    }
    for (size_t at = 0; at < body.size() && out.ok; at += piece) {
        const auto part = body.substr(at, piece);
        out.ok = decoder->feed(
            std::span<const char>(part.data(), part.size()),
            [&](std::span<const char> bytes) { out.bytes.append(bytes.data(), bytes.size()); });
    }
    out.finished = decoder->finished();
    return out;
}

}  // namespace

TEST(ContentDecoder, EndsOnlyWhereTheCodingSaysSo) {
    const std::string plain = test::compressibleText(300'000);
    const std::string gz = test::encoded(Coding::gzip, plain);
    const std::string zlibbed = test::encoded(Coding::deflate, plain);
    const std::string raw = test::encoded(Coding::rawDeflate, plain);
    const std::string br = test::encoded(Coding::br, plain);
    const std::string half = plain.substr(0, 150'000);
    struct Case {
        std::string what;
        std::string coding;
        std::string body;
        bool ok;
        bool finished;
        std::string decoded;  // compared in full when `finished`, as a prefix otherwise
    };
    const std::vector<Case> cases = {
        {"gzip whole", "gzip", gz, true, true, plain},
        {"gzip cut in the middle", "gzip", gz.substr(0, gz.size() / 2), true, false, plain},
        {"gzip without its trailer", "gzip", gz.substr(0, gz.size() - 8), true, false, plain},
        {"two gzip members are one file", "x-gzip", gz + test::encoded(Coding::gzip, half), true,
         true, plain + half},
        {"padding after the last gzip member", "gzip", gz + std::string(4, '\0'), true, true,
         plain},
        {"zlib-wrapped deflate whole", "deflate", zlibbed, true, true, plain},
        {"zlib-wrapped deflate cut", "deflate", zlibbed.substr(0, zlibbed.size() - 3), true, false,
         plain},
        {"raw deflate whole", "Deflate", raw, true, true, plain},
        {"br whole", "br", br, true, true, plain},
        {"br cut in the middle", "br", br.substr(0, br.size() / 2), true, false, plain},
        {"br cut by one byte", "br", br.substr(0, br.size() - 1), true, false, plain},
        {"codings applied in turn", "deflate, br", test::encoded(Coding::br, zlibbed), true, true,
         plain},
        {"bytes that are not gzip", "gzip", std::string(5000, 'x'), false, false, ""},
        {"bytes that are not br", "br", std::string(5000, '\xff'), false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded out = decode(c.coding, c.body);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.finished, c.finished);
        if (c.finished) {
            EXPECT_TRUE(out.bytes == c.decoded) << out.bytes.size() << " bytes";
        } else {
            EXPECT_TRUE(c.decoded.starts_with(out.bytes)) << out.bytes.size() << " bytes";
        }
    }
}

TEST(ContentDecoder, NamesWithNothingToUndoOrUnknownCodings) {
    for (const std::string_view none : {"", "identity", " Identity "}) {
        bool known = false;
        EXPECT_EQ(ContentDecoder::forCodings(none, &known), nullptr) << none;
        EXPECT_TRUE(known) << none;
    }
    for (const std::string_view unknown : {"compress", "zstd", "gzip, zstd"}) {
        bool known = true;
        EXPECT_EQ(ContentDecoder::forCodings(unknown, &known), nullptr) << unknown;
        EXPECT_FALSE(known) << unknown;
    }
}

}  // namespace kesto

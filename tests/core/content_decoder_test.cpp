// Content codings undone piece by piece, and whether each body reached the
// end its coding marks.
#include "core/engine/content_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/codings.h"

namespace kesto {

namespace {

using test::Coding;

struct Decoded {
    // Separate from `finished`: a body cut short decodes without an error, so it is ok but not
    // finished. Bytes that do not fit the coding make it false.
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
        // Not a fatal assertion, since those cannot be used in a function that returns a value.
        // The caller gets the defaults, with `finished` false.
        ADD_FAILURE() << "no decoder for " << contentEncoding;
        return out;
    }
    // Stops at the first refusal. substr shortens the last piece to what is left, and an empty
    // body feeds nothing at all.
    for (size_t at = 0; at < body.size() && out.ok; at += piece) {
        const auto part = body.substr(at, piece);
        out.ok = decoder->feed(std::span<const char>(part.data(), part.size()),
                               [&](std::span<const char> bytes) {
                                   out.bytes.append(bytes.data(), bytes.size());
                                   // True asks for more, so each feed decodes all it can. The
                                   // held-back test below returns false here instead.
                                   return true;
                               });
    }
    // Asked after the last piece, when no more input can come; this is what tells a cut body from
    // a whole one.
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
    const std::string zst = test::encoded(Coding::zstd, plain);
    // Body of the second member or frame. It differs in length from the first, so the expected
    // 450'000 bytes can come only from decoding both.
    const std::string half = plain.substr(0, 150'000);
    const std::string padding(16, '\0');
    struct Case {
        std::string what;
        std::string coding;
        std::string body;
        bool ok;
        bool finished;
        std::string decoded;  // compared in full when `finished`, as a prefix otherwise
    };
    // A gzip member ends with 8 bytes of checksum and length, so without them all the text may
    // come out and the body still is not finished. "deflate" has to accept both the zlib-wrapped
    // and the raw form. Codings are listed in the order they were applied: for "gzip, zstd" the
    // body is zstd around gzip, and zstd is undone first. The skippable frame is given its length
    // of 11 because the literal contains zero bytes, which would otherwise end it.
    const std::vector<Case> cases = {
        {"gzip whole", "gzip", gz, true, true, plain},
        {"gzip cut in the middle", "gzip", gz.substr(0, gz.size() / 2), true, false, plain},
        {"gzip without its trailer", "gzip", gz.substr(0, gz.size() - 8), true, false, plain},
        {"two gzip members are one file", "x-gzip", gz + test::encoded(Coding::gzip, half), true,
         true, plain + half},
        {"padding after the last gzip member", "gzip", gz + padding, true, true, plain},
        {"a lone byte after the last gzip member", "gzip", gz + "\x1f", true, true, plain},
        {"zlib-wrapped deflate whole", "deflate", zlibbed, true, true, plain},
        {"zlib-wrapped deflate cut", "deflate", zlibbed.substr(0, zlibbed.size() - 3), true, false,
         plain},
        {"raw deflate whole", "Deflate", raw, true, true, plain},
        {"padding after a deflate stream", "deflate", zlibbed + padding, true, true, plain},
        {"padding after a raw deflate stream", "deflate", raw + padding, true, true, plain},
        {"br whole", "br", br, true, true, plain},
        {"br cut in the middle", "br", br.substr(0, br.size() / 2), true, false, plain},
        {"br cut by one byte", "br", br.substr(0, br.size() - 1), true, false, plain},
        {"padding after a br stream", "br", br + padding, true, true, plain},
        {"zstd whole", "zstd", zst, true, true, plain},
        {"zstd cut in the middle", "zstd", zst.substr(0, zst.size() / 2), true, false, plain},
        {"zstd cut by one byte", "zstd", zst.substr(0, zst.size() - 1), true, false, plain},
        {"two zstd frames are one file", "zstd", zst + test::encoded(Coding::zstd, half), true,
         true, plain + half},
        {"a second zstd frame cut short", "zstd",
         zst + test::encoded(Coding::zstd, half).substr(0, 100), true, false, plain},
        {"a skippable frame between zstd frames", "zstd",
         zst +
             std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00"
                         "abc",
                         11) +
             test::encoded(Coding::zstd, half),
         true, true, plain + half},
        {"padding after the last zstd frame", "zstd", zst + padding, true, true, plain},
        {"gzip under zstd", "gzip, zstd", test::encoded(Coding::zstd, gz), true, true, plain},
        {"codings applied in turn", "deflate, br", test::encoded(Coding::br, zlibbed), true, true,
         plain},
        {"bytes that are not gzip", "gzip", std::string(5000, 'x'), false, false, ""},
        {"bytes that are not br", "br", std::string(5000, '\xff'), false, false, ""},
        {"bytes that are not zstd", "zstd", std::string(5000, 'x'), false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded out = decode(c.coding, c.body);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.finished, c.finished);
        if (c.finished) {
            // Compared inside EXPECT_TRUE so that a failure prints the size and not hundreds of
            // kilobytes of text.
            EXPECT_TRUE(out.bytes == c.decoded) << out.bytes.size() << " bytes";
        } else {
            // For the refused bodies the expected text is empty, and an empty string starts only
            // with an empty one, so this also demands that they gave out nothing.
            EXPECT_TRUE(c.decoded.starts_with(out.bytes)) << out.bytes.size() << " bytes";
        }
    }
}

// A few coded bytes can stand for gigabytes. A sink that holds the decoding
// back after every piece gets no more than that piece from each call, and the
// whole file over the calls, however the codings are stacked.
TEST(ContentDecoder, HeldBackAfterAnyPieceGoesOnWhereItStopped) {
    // 6 MiB of zeros shrink to very little, so one small piece of input can stand for megabytes of
    // output. The text after them shows that decoding gets past the long run intact.
    const std::string plain = std::string(6 * 1024 * 1024, '\0') + test::compressibleText(50'000);
    const std::string gz = test::encoded(Coding::gzip, plain);
    struct Case {
        std::string coding;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"gzip", gz + test::encoded(Coding::gzip, plain)},
        {"deflate", test::encoded(Coding::deflate, plain)},
        {"br", test::encoded(Coding::br, plain)},
        {"zstd", test::encoded(Coding::zstd, plain)},
        {"gzip, br", test::encoded(Coding::br, gz)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        // The gzip body is two members, each holding the whole text, so a hold must also survive
        // the step from one member to the next.
        const std::string whole = c.coding == "gzip" ? plain + plain : plain;
        bool known = false;
        auto decoder = ContentDecoder::forCodings(c.coding, &known);
        ASSERT_NE(decoder, nullptr);
        std::string out;
        size_t mostInOneCall = 0;
        size_t calls = 0;
        size_t inCall = 0;
        // Takes the bytes and returns false, which holds the decoder back. The bytes handed over
        // count as delivered and must not come again on resume, or the final comparison fails.
        const ContentDecoder::Sink holdEachTime = [&](std::span<const char> bytes) {
            out.append(bytes.data(), bytes.size());
            inCall += bytes.size();
            return false;
        };
        const auto call = [&](const std::function<bool()>& step) {
            // Reset before each feed or resume, so that the maximum is per call and not a running
            // total.
            inCall = 0;
            ASSERT_TRUE(step());
            mostInOneCall = std::max(mostInOneCall, inCall);
            ++calls;
        };
        // Pieces as a connection delivers them, each only once the last is
        // decoded, as a suspended transfer receives nothing.
        constexpr size_t kPiece = 16 * 1024;
        // The cap on calls ends the test if the decoder keeps holding without getting on. At 64
        // KiB a call, the 12'682'912 bytes of the gzip case need about 194 calls, far below it.
        for (size_t at = 0; at < c.body.size() && calls < 100'000; at += kPiece) {
            const std::string_view part = std::string_view(c.body).substr(at, kPiece);
            call([&] { return decoder->feed(part, holdEachTime); });
            // Drained completely before the next feed: output still held back belongs to input
            // already taken.
            while (decoder->holding() && calls < 100'000) {
                call([&] { return decoder->resume(holdEachTime); });
            }
        }
        EXPECT_LE(mostInOneCall, 64u * 1024);
        EXPECT_TRUE(decoder->finished());
        EXPECT_EQ(out.size(), whole.size());
        EXPECT_TRUE(out == whole);
    }
}

TEST(ContentDecoder, NamesWithNothingToUndoOrUnknownCodings) {
    for (const std::string_view none : {"", "identity", " Identity ", "none", "None, identity"}) {
        // Starts as the opposite of what is expected, so the check passes only if the call sets
        // it. A null decoder alone is ambiguous: `known` separates nothing to undo from a coding
        // that cannot be undone.
        bool known = false;
        EXPECT_EQ(ContentDecoder::forCodings(none, &known), nullptr) << none;
        EXPECT_TRUE(known) << none;
    }
    // One unknown name spoils the whole list, even beside gzip. Five codings are refused although
    // each is known by itself, so the length of the list is limited too.
    for (const std::string_view unknown :
         {"compress", "gzip, compress", "x-unknown", "gzip, gzip, gzip, gzip, gzip"}) {
        bool known = true;
        EXPECT_EQ(ContentDecoder::forCodings(unknown, &known), nullptr) << unknown;
        EXPECT_FALSE(known) << unknown;
    }
}

}  // namespace kesto

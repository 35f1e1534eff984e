/*
 * Checks that the link is taken from the top-level "URL" string of XML and binary property lists,
 * and that anything else yields nullopt. Webloc::parse is tested on bytes in memory, with helpers
 * that build both formats. Webloc::read is then tested on real paths, where the kind and size of
 * the file decide before its content does.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/intake/webloc.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Turns two digits at a time into one byte; an odd last digit is ignored, and stoi throws if a
// pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The body is inserted as it stands, so a test can pass an unclosed fragment and get a malformed
// list.
std::string xml(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist SYSTEM \"PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           std::string(body) + "\n</plist>\n";
}

// Binary lists as the platform's own writer makes them.
// {"URL": "https://127.0.0.1/a b.zip"}, ASCII strings:
const std::string binaryAscii = fromHex(
    "62706c6973743030d101025355524c5f101968747470733a2f2f3132372e302e302e312f6120622e7a6970080b"
    "0f000000000000010100000000000000030000000000000000000000000000002b");
// {"Other": {"URL": "x"}, "URL": "https://127.0.0.1/Tiếng.zip"}, the link in UTF-16:
const std::string binaryNested = fromHex(
    "62706c6973743030d201020305554f746865725355524cd1020451786f101b00680074007400700073003a002f"
    "002f003100320037002e0030002e0030002e0031002f005400691ebf006e0067002e007a00690070080d13171a"
    "1c0000000000000101000000000000000600000000000000000000000000000055");

TEST(Webloc, ReadsTheTopLevelLinkOfXmlAndBinaryLists) {
    struct Case {
        std::string bytes;
        std::optional<std::string> link;
    };
    // Text and CDATA inside one string are joined, and &#7871; becomes the single letter ế. Among
    // the refused inputs, the binary list short of one byte matters because its trailer is found
    // by counting back from the end, and the 0xff filling makes the sizes and offsets there far
    // larger than the data.
    const std::vector<Case> cases = {
        {xml("<dict>\n\t<key>URL</key>\n\t<string>https://127.0.0.1/?a=1&amp;b=2</string>\n</"
             "dict>"),
         "https://127.0.0.1/?a=1&b=2"},
        // Other keys first, nested dictionaries with their own "URL", comments,
        // character references and CDATA.
        {xml("<dict><key>Other</key><dict><key>URL</key><string>x</string></dict>"
             "<key>n</key><array><integer>1</integer><true/></array><!-- c -->"
             "<key>URL</key><string><![CDATA[https://127.0.0.1/]]>Ti&#7871;ng&#x2e;zip</string>"
             "</dict>"),
         "https://127.0.0.1/Tiếng.zip"},
        {binaryAscii, "https://127.0.0.1/a b.zip"},
        {binaryNested, "https://127.0.0.1/Tiếng.zip"},
        // Not a location file.
        {xml("<array><string>https://127.0.0.1/</string></array>"), std::nullopt},
        {xml("<dict><key>URL</key><integer>4</integer></dict>"), std::nullopt},
        {xml("<dict><key>url</key><string>https://127.0.0.1/</string></dict>"), std::nullopt},
        {xml("<dict><key>URL</key><string>https://127.0.0.1/"), std::nullopt},
        {xml("<dict><key>URL</key><string>a &bogus; b</string></dict>"), std::nullopt},
        {binaryAscii.substr(0, binaryAscii.size() - 1), std::nullopt},
        {"bplist00" + std::string(40, '\xff'), std::nullopt},
        {"", std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Webloc::parse(cases[i].bytes), cases[i].link) << "case " << i;
}

// A parser that calls itself for each level could run out of stack on 10,000 open arrays. They are
// never closed either, so the main point is that parse returns at all.
TEST(Webloc, DeeplyNestedListsAreRefused) {
    std::string deep;
    for (int i = 0; i < 10000; ++i)
        deep += "<array>";
    EXPECT_EQ(Webloc::parse(xml("<dict><key>a</key>" + deep)), std::nullopt);
}

// A FIFO would block a plain read forever, and a huge file would be read whole.
TEST(Webloc, ReadsOnlySmallRegularFiles) {
    test::TempDir dir;
    const fs::path good = dir.path() / "good.webloc";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // read() opens it.
    std::ofstream(good, std::ios::binary) << binaryAscii;
    EXPECT_EQ(Webloc::read(good), "https://127.0.0.1/a b.zip");

    const fs::path fifo = dir.path() / "fifo.webloc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Webloc::read(fifo), std::nullopt);

    const fs::path big = dir.path() / "big.webloc";
    {
        std::ofstream out(big, std::ios::binary);
        // Starts with a valid link and pads with blanks, which XML allows after the root element,
        // so the size is the reason for refusal. The padding alone equals maxBytes, and the list
        // puts the file over it.
        out << xml("<dict><key>URL</key><string>https://127.0.0.1/</string></dict>");
        out << std::string(Webloc::maxBytes, ' ');
    }
    EXPECT_EQ(Webloc::read(big), std::nullopt);
    EXPECT_EQ(Webloc::read(dir.path() / "missing.webloc"), std::nullopt);
    EXPECT_EQ(Webloc::read(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace kesto

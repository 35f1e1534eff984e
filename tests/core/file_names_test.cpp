/*
 * Checks the rules that turn an outside name into one that can be stored: cleaning it, reading a
 * stored one back, finding an extension for a MIME type and picking a free name in a folder. The
 * length rules tie these together, because a cleaned name must still fit in 255 bytes after a copy
 * number, a leading dot and the .kesto suffix are added. The cleaning and MIME tests work on
 * strings alone, while the copy name tests build real entries in a temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/model/file_names.h"
#include "core/support/unicode.h"
#include "core/support/uuid.h"
#include "support/temp_dir.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// Counts pieces, not bytes: 150 copies of a three-byte letter make 450 bytes, which matters for
// the limits tested below.
std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The temporary stream closes at the end of the statement, so the file is on disk before the next
// call looks for it.
void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

}  // namespace

TEST(FileNames, SanitizeMakesSafeNonEmptyNames) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Replacing comes before trimming: ../../etc/passwd first becomes ..-..-etc-passwd and then
    // loses its leading dots. The fallback name is used when nothing is left after trimming. For
    // length, 236 letters plus .pdf make exactly 240 bytes and pass untouched, while 237 make 241,
    // so the base is cut to 200 characters and .pdf is put back. The NUL row gives its length,
    // since the literal would otherwise end at the NUL.
    const Case cases[] = {
        {"a/b:c", "a-b-c"},
        {"  . report.pdf .\u2003", "report.pdf"},
        // Control characters become "-" before the ends are trimmed.
        {"\treport.pdf\r\n", "-report.pdf--"},
        {"...", "tep-tai-ve"},
        {"", "tep-tai-ve"},
        {"\u3000\u00A0", "tep-tai-ve"},
        {"in. side", "in. side"},
        {std::string("evil\0.pdf", 9), "evil-.pdf"},
        {"tab\there\x7f\x1b", "tab-here--"},
        {"bell\x07.txt", "bell-.txt"},
        {"../../etc/passwd", "-..-etc-passwd"},
        {repeat("a", 240), repeat("a", 240)},
        {repeat("a", 236) + ".pdf", repeat("a", 236) + ".pdf"},
        {repeat("a", 237) + ".pdf", repeat("a", 200) + ".pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNames::sanitize(c.in), c.out) << c.in;
    }
}

TEST(FileNames, SanitizeKeepsLongNamesWithinLinuxLimitsWithoutSplittingCharacters) {
    // Under 200 characters yet far beyond 240 bytes: cut by whole characters.
    const std::string vietnamese = repeat("ệ", 150);  // 3 bytes each
    // The extension takes 4 of the 240 bytes, leaving 236. That holds 78 whole letters of 3 bytes,
    // 234 in all, so the result is 238 bytes rather than one ending in a broken letter.
    const std::string cut = FileNames::sanitize(vietnamese + ".mp4");
    EXPECT_LE(cut.size(), 240u);
    EXPECT_EQ(cut, repeat("ệ", 78) + ".mp4");

    // Decomposed letters: a cluster is never split between its code points.
    const std::string decomposed = repeat("e\xCC\x82\xCC\xA3", 100);  // e + two marks, 5 bytes
    const std::string kept = FileNames::sanitize(decomposed);
    // 240 bytes divided by 5 is 48 whole clusters. The flags below work the same way, 30 pairs of
    // 8 bytes, so a pair is not cut into a lone half.
    EXPECT_EQ(kept, repeat("e\xCC\x82\xCC\xA3", 48));

    const std::string flags = repeat("\U0001F1FB\U0001F1F3", 70);  // 8 bytes per flag
    EXPECT_EQ(FileNames::sanitize(flags), repeat("\U0001F1FB\U0001F1F3", 30));

    // A cut that lands on dots or blanks trims them too: no name ends that way.
    EXPECT_EQ(FileNames::sanitize(repeat("ệ", 79) + " ... " + repeat("x", 100)), repeat("ệ", 79));
    // Here the character limit bites first: 200 characters end in five dots and blanks, which are
    // trimmed back to the 195 letters.
    EXPECT_EQ(FileNames::sanitize(repeat("a", 195) + ". . . . . . . . . . ." + repeat("b", 30)),
              repeat("a", 195));

    // Every result fits in a file name together with the partial file's dot
    // and ".kesto", and sanitising again changes nothing.
    for (const auto& name :
         {vietnamese, decomposed, flags, repeat("中", 300), repeat("ệ", 79) + " ... " + "x",
          repeat("a", 238) + "  \u3000 b", repeat(". a", 200)}) {
        const std::string safe = FileNames::sanitize(name);
        // Cleaning must be stable, or a name cleaned twice on its way to disk would no longer
        // match the file saved under the first result.
        EXPECT_EQ(FileNames::sanitize(safe), safe) << safe;
        EXPECT_FALSE(safe.ends_with('.') || safe.ends_with(' ')) << safe;
        EXPECT_LE(("." + safe + ".kesto").size(), 255u);
        EXPECT_EQ(unicode::toUtf8(unicode::toUtf32(safe)), safe) << "still valid UTF-8";
    }
}

// Names as links, servers and pages hand them over: whatever comes in, what
// comes out names one file in its folder, shows as what it is, and fits.
TEST(FileNames, SanitizeLeavesNoControlOrDirectionCharactersAndKeepsAPlainExtension) {
    const std::string sixteen = "abcdefghijklmnop";
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // An extension survives a cut when it is at most 16 ASCII letters or digits. Otherwise it
    // counts as part of the name: report. plus 300 letters is cut to 200 characters, 7 of them for
    // the word and its dot. Direction marks become a dash like control characters, because they
    // could make the end of a name show in another order. A lone dash is a valid result, so it
    // does not bring in the fallback.
    const Case cases[] = {
        {"a line break", "evil.\nevil", "evil.-evil"},
        {"a terminal escape", "report.\x1b[31mred", "report.-[31mred"},
        {"CR, DEL and 0x01", "a\rb\x7f\x01.txt", "a-b--.txt"},
        {"C1 controls (NEL, CSI)", "a\u0085b\u009B31m.txt", "a-b-31m.txt"},
        {"line and paragraph separators", "a\u2028b\u2029.txt", "a-b-.txt"},
        {"a right-to-left override", "invoice\u202Efdp.exe", "invoice-fdp.exe"},
        {"embeddings, isolates and marks",
         "\u202Aa\u202Bb\u202Cc\u2066d\u2067e\u2068f\u2069"
         "g\u200Eh\u200Fi\u061Cj",
         "-a-b-c-d-e-f-g-h-i-j"},
        {"Arabic and Hebrew letters stay", "\u05E9\u05DC\u05D5\u05DD \u0645.pdf",
         "\u05E9\u05DC\u05D5\u05DD \u0645.pdf"},
        {"only an extension", ".pdf", "pdf"},
        {"only dots", "..", "tep-tai-ve"},
        {"dots inside stay", "a..b...c", "a..b...c"},
        {"dots and an escape only", ".\x1b.", "-"},
        {"an overlong extension is cut with the name", "report." + repeat("e", 300),
         "report." + repeat("e", 193)},
        {"a plain extension of 16 characters stays", repeat("n", 300) + "." + sixteen,
         repeat("n", 200) + "." + sixteen},
        {"one of 17 does not", repeat("n", 300) + "." + sixteen + "q", repeat("n", 200)},
        {"nor one of other letters", repeat("n", 300) + ".t\u00E0i", repeat("n", 200)},
        {"a long name of wide letters keeps its extension", repeat("\u4E2D", 100) + ".mkv",
         repeat("\u4E2D", 78) + ".mkv"},
        {"a cut base loses its trailing dots",
         repeat("a", 195) + ". . . ." + repeat("b", 40) + ".zip", repeat("a", 195) + ".zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string safe = FileNames::sanitize(c.in);
        EXPECT_EQ(safe, c.out);
        EXPECT_EQ(FileNames::sanitize(safe), safe);
        EXPECT_TRUE(FileNames::isPlain(safe));
        // The worst case is 1 byte for the dot, 240 for the name, 7 for the copy number and 6 for
        // the suffix: 254 of 255.
        EXPECT_LE(("." + safe + " (9999).kesto").size(), 255u);
    }
}

// What a stored list may hold: a plain name is read back as it is, even one
// this build would clean (its file is on disk under it); any other is cleaned.
TEST(FileNames, ANameReadBackIsKeptWhenPlainAndCleanedOtherwise) {
    struct Case {
        std::string stored;
        bool plain;
        std::string readBack;
    };
    // The plain test is looser than cleaning: it allows direction marks and up to 255 bytes. At
    // 256 the name is no longer plain, and full cleaning then cuts it to 200, not to 255.
    const Case cases[] = {
        {"report.pdf", true, "report.pdf"},
        {"invoice\u202Efdp.exe", true, "invoice\u202Efdp.exe"},
        {repeat("a", 255), true, repeat("a", 255)},
        {repeat("a", 256), false, repeat("a", 200)},
        {"evil.\nevil", false, "evil.-evil"},
        {"a\x7f", false, "a-"},
        {"../../x", false, "-..-x"},
        {"a/b.bin", false, "a-b.bin"},
        {"..", false, "tep-tai-ve"},
        {".", false, "tep-tai-ve"},
        {"", false, "tep-tai-ve"},
        {std::string("a\0b.bin", 7), false, "a-b.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(FileNames::isPlain(c.stored), c.plain);
        std::string name = c.stored;
        // Edits its argument in place and returns true when it had to change it, hence the copy of
        // the const row.
        EXPECT_EQ(FileNames::readBack(name), !c.plain);
        EXPECT_EQ(name, c.readBack);
    }
}

TEST(FileNames, ExtensionForMimeTypes) {
    struct Case {
        std::optional<std::string> mime;
        std::optional<std::string> ext;
    };
    // Blanks, case and parameters are ignored. An empty piece before a semicolon is skipped, so
    // ;text/plain still gives txt, while a lone semicolon gives nothing.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {";", std::nullopt},
        {" \t ", std::nullopt},
        {"application/octet-stream; charset=binary", "bin"},
        {"binary/octet-stream", "bin"},
        {" \tTEXT/PLAIN ", "txt"},
        {";text/plain", "txt"},
        {"audio/mpeg", "mp3"},
        {"video/quicktime", "mov"},
        {"video/x-matroska", "mkv"},
        {"Application/PDF", "pdf"},
        {"image/jpeg", "jpeg"},
        {"application/x-definitely-unknown", std::nullopt},
        // Not in the built-in table: from the system's MIME data.
        {"application/vnd.oasis.opendocument.text", "odt"},
        {"application/x-bittorrent", "torrent"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNames::extensionFor(c.mime), c.ext) << c.mime.value_or("(none)");
    }
}

TEST(FileNames, MimeTableReadsSystemFormatsAndRefusesUnsafeExtensions) {
    FileNames::MimeTable table;
    // Each line holds a weight, a type and a pattern. A type keeps its first usable extension, so
    // README* is passed over and *.pat is taken. Extensions holding a slash or made of a dot are
    // refused, since they would end up in file names.
    table.addGlobs2(
        "# comment\n"
        "80:text/x-first:*.first\n"
        "50:text/x-first:*.second\n"
        "50:text/x-pattern:README*\n"
        "50:text/x-pattern:*.pat\n"
        "50:text/x-slash:*.a/b\n"
        "50:text/x-dots:*..\n"
        "50:Text/X-Case:*.cs:cs\n"
        "garbage line\n"
        "50:text/x-short\n");
    // The type comes first and its extensions follow after tabs or blanks; the first one, lst, is
    // used. A type without a slash is ignored.
    table.addMimeTypes(
        "application/x-listed\t\tlst other\nno-slash ext\napplication/x-first first\n");
    // The alias stands before the real type, whose extension it then shares.
    table.addAliases("text/x-alias text/x-first\n");
    EXPECT_EQ(table.extensionFor("text/x-first"), "first");
    EXPECT_EQ(table.extensionFor("text/x-pattern"), "pat");
    EXPECT_EQ(table.extensionFor("text/x-alias"), "first");
    EXPECT_EQ(table.extensionFor("text/x-case"), "cs");
    EXPECT_EQ(table.extensionFor("application/x-listed"), "lst");
    EXPECT_FALSE(table.extensionFor("text/x-slash"));
    EXPECT_FALSE(table.extensionFor("text/x-dots"));
    EXPECT_FALSE(table.extensionFor("no-slash"));
    EXPECT_FALSE(table.extensionFor("text/x-short"));
}

TEST(FileNames, UniquePicksTheFirstFreeCopyNumber) {
    struct Case {
        std::vector<std::string> existing;
        std::set<std::string> extraTaken;
        std::string wanted;
        std::string result;
    };
    // A number at the end counts as a copy number only if the name without it is taken too. With
    // a.pdf present, a (2).pdf moves on to a (3).pdf; alone, it becomes a (2) (2).pdf. Since
    // copies start at 2, a (1).pdf is treated as an ordinary name. The search restarts at 2, so a
    // taken a (7).pdf gets the free 2, not 8.
    const Case cases[] = {
        {{}, {}, "a.pdf", "a.pdf"},
        {{"a.pdf"}, {}, "a.pdf", "a (2).pdf"},
        {{"a.pdf", "a (2).pdf"}, {}, "a.pdf", "a (3).pdf"},
        {{"a.pdf", "a (2).pdf"}, {}, "a (2).pdf", "a (3).pdf"},
        {{"a (2).pdf"}, {}, "a (2).pdf", "a (2) (2).pdf"},
        {{"a.pdf", "a (1).pdf"}, {}, "a (1).pdf", "a (1) (2).pdf"},
        {{"README"}, {}, "README", "README (2)"},
        {{}, {"a.pdf"}, "a.pdf", "a (2).pdf"},
        {{"a.pdf"}, {"a (2).pdf", "a (3).pdf"}, "a.pdf", "a (4).pdf"},
        {{}, {"a.pdf", "a (7).pdf"}, "a (7).pdf", "a (2).pdf"},
        {{"a (12345).pdf"}, {}, "a (12345).pdf", "a (12345) (2).pdf"},
        {{"(2).pdf"}, {}, "(2).pdf", "(2) (2).pdf"},
        {{".bashrc"}, {}, ".bashrc", ".bashrc (2)"},
        {{"archive.tar.gz"}, {}, "archive.tar.gz", "archive.tar (2).gz"},
        {{"folder"}, {}, "folder", "folder (2)"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        for (const auto& name : c.existing) {
            // A directory occupies a name just as a file does.
            if (name == "folder") {
                fs::create_directory(dir.path() / name);
            } else {
                touch(dir.path() / name);
            }
        }
        EXPECT_EQ(FileNames::unique(c.wanted, dir.path(), c.extraTaken), c.result) << c.wanted;
    }
}

TEST(FileNames, UniqueCountsDanglingLinksAndFallsBackToAUuidWhenEveryNumberIsTaken) {
    test::TempDir dir;
    // The target does not exist, so a check that follows links would wrongly call the name free.
    fs::create_symlink(dir.path() / "gone", dir.path() / "link.txt");
    EXPECT_EQ(FileNames::unique("link.txt", dir.path()), "link (2).txt");

    std::set<std::string> taken{"full.iso"};
    // Takes each number the search may try, 2 to 9999, which leaves the UUID as the way out: 36
    // characters plus the 4 of .iso.
    for (int i = 2; i <= 9999; ++i)
        taken.insert("full (" + std::to_string(i) + ").iso");
    const std::string name = FileNames::unique("full.iso", dir.path(), taken);
    ASSERT_EQ(name.size(), 36u + 4u);
    EXPECT_TRUE(name.ends_with(".iso"));
    EXPECT_TRUE(Uuid::parse(name.substr(0, 36)));

    // A folder that does not exist has no taken names, so the wanted name comes back unchanged.
    EXPECT_EQ(FileNames::unique("x", dir.path() / "missing-folder"), "x");
}

}  // namespace kesto

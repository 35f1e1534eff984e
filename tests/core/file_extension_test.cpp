#include <gtest/gtest.h>

#include <fstream>

#include "core/model/file_category.h"
#include "core/model/file_names.h"
#include "core/support/file_extension.h"
#include "core/support/url.h"
#include "support/temp_dir.h"

namespace kesto {

namespace {

struct Case {
    const char* name;
    const char* extension;
    const char* without;
};

// Names whose extension places used to read in different ways.
const Case kCases[] = {
    {"report.pdf", "pdf", "report"},
    {"archive.tar.gz", "gz", "archive.tar"},
    {"Movie.MKV", "MKV", "Movie"},
    {"tên tệp 🎬.Mp4", "Mp4", "tên tệp 🎬"},
    {"a (2).pdf", "pdf", "a (2)"},
    {".config.json", "json", ".config"},
    // Hidden files: the dot that opens the name starts no extension.
    {".bashrc", "", ".bashrc"},
    {".mp4", "", ".mp4"},
    // A dot at the end starts nothing.
    {"notes.", "", "notes."},
    {"..", "", ".."},
    {".", "", "."},
    {"README", "", "README"},
    {"", "", ""},
    // Only the last path component counts.
    {"/srv/a.b/file", "", "/srv/a.b/file"},
    {"dir/.hidden", "", "dir/.hidden"},
    {"/srv/dir/clip.webm", "webm", "/srv/dir/clip"},
};

}  // namespace

TEST(FileExtension, TheLastDotOfTheLastComponentUnlessItOpensOrClosesIt) {
    for (const Case& c : kCases) {
        EXPECT_EQ(fileExtension(c.name), c.extension) << c.name;
        EXPECT_EQ(withoutFileExtension(c.name), c.without) << c.name;
    }
}

// The places that read extensions agree with the rule: a link's last
// segment, the category of a name and the copy name made beside a taken one.
TEST(FileExtension, LinksCategoriesAndCopyNamesFollowTheOneRule) {
    test::TempDir dir;
    for (const Case& c : kCases) {
        const std::string name = c.name;
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            continue;
        EXPECT_EQ(Url::parse("http://127.0.0.1/f/" + name)->pathExtension(), c.extension) << name;
        const std::string extension = c.extension;
        const FileCategory category = extension.empty()
                                          ? FileCategory(FileCategory::other)
                                          : FileCategory::from("x." + extension, std::nullopt);
        EXPECT_EQ(FileCategory::from(name, std::nullopt), category) << name;
        std::ofstream(dir.path() / name) << "x";
        const std::string copy =
            extension.empty() ? name + " (2)" : std::string(c.without) + " (2)." + extension;
        EXPECT_EQ(FileNames::unique(name, dir.path()), copy) << name;
    }
}

}  // namespace kesto

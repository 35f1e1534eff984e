#include "core/engine/quarantine.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstdio>
#include <fstream>

#include "support/temp_dir.h"

namespace kesto {
namespace {

std::optional<std::string> attribute(const std::filesystem::path& file, const char* name) {
    char buffer[4096];
    const ssize_t size = ::getxattr(file.c_str(), name, buffer, sizeof buffer);
    if (size < 0)
        return std::nullopt;
    return std::string(buffer, size_t(size));
}

// What the getfattr tool shows for one attribute, as a user would check it.
std::string getfattrValue(const std::filesystem::path& file, const char* name) {
    const std::string command = std::string("getfattr --only-values --absolute-names -n ") + name +
                                " '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[512];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

TEST(Quarantine, WritesLinkAndPageWithoutCredentials) {
    test::TempDir dir;
    const auto file = dir.path() / "report.pdf";
    std::ofstream(file) << "x";
    KestoNet::quarantine(file, *Url::parse("https://alice:s3cret@files.example.com/r.pdf?x=1"),
                         Url::parse("https://bob:hunter2@example.com/list"));

    EXPECT_EQ(getfattrValue(file, KestoNet::originAttribute),
              "https://files.example.com/r.pdf?x=1");
    EXPECT_EQ(getfattrValue(file, KestoNet::referrerAttribute), "https://example.com/list");
    for (const char* name : {KestoNet::originAttribute, KestoNet::referrerAttribute}) {
        const auto value = attribute(file, name).value_or("");
        EXPECT_EQ(value.find("s3cret"), std::string::npos);
        EXPECT_EQ(value.find("hunter2"), std::string::npos);
        EXPECT_EQ(value.find('@'), std::string::npos);
    }
}

TEST(Quarantine, ALinkWhoseLoginCannotBeTakenOutIsNeverWritten) {
    test::TempDir dir;
    const auto file = dir.path() / "odd.bin";
    std::ofstream(file) << "x";
    const auto link = Url::parse("https://alice:s3cret@h%7Fst.test/odd.bin");
    ASSERT_TRUE(link);
    KestoNet::quarantine(file, *link, Url::parse("https://bob:hunter2@p%7Fge.test/list"));
    for (const char* name : {KestoNet::originAttribute, KestoNet::referrerAttribute}) {
        const auto value = attribute(file, name).value_or("");
        EXPECT_EQ(value.find("s3cret"), std::string::npos) << value;
        EXPECT_EQ(value.find("hunter2"), std::string::npos) << value;
    }
}

TEST(Quarantine, WithoutPageOnlyTheLinkAndFailuresAreQuiet) {
    test::TempDir dir;
    const auto file = dir.path() / "clip.mp4";
    std::ofstream(file) << "x";
    KestoNet::quarantine(file, *Url::parse("http://127.0.0.1:8080/clip.mp4"), std::nullopt);
    EXPECT_EQ(attribute(file, KestoNet::originAttribute), "http://127.0.0.1:8080/clip.mp4");
    EXPECT_FALSE(attribute(file, KestoNet::referrerAttribute).has_value());

    // A missing file is not an error the caller hears about.
    KestoNet::quarantine(dir.path() / "gone.bin", *Url::parse("http://127.0.0.1/gone.bin"),
                         Url::parse("http://127.0.0.1/"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.bin"));
}

}  // namespace
}  // namespace kesto

/*
 * Checks the last step of a download, where the hidden partial file takes its final name. The link
 * fallback gives the file its new name and then unlinks the old one. Neither path may overwrite an
 * existing file.
 */
#include "core/engine/final_move.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/temp_dir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;

// Stands in for unlink and fails, so the step after linking can be tested.
int refuseUnlink(const char*) {
    errno = EBUSY;
    return -1;
}

TEST(FinalMove, TheLinkFallbackNeverLeavesOneFileUnderTwoNames) {
    test::TempDir dir;
    const fs::path part = dir.path() / ".a.bin.kesto";
    std::ofstream(part) << "bytes";

    // The error is returned and the new name is gone again, leaving the partial file for another
    // try.
    EXPECT_EQ(detail::moveByLink(part, dir.path() / "a.bin", refuseUnlink), EBUSY);
    EXPECT_TRUE(fs::exists(part));
    EXPECT_FALSE(fs::exists(dir.path() / "a.bin"));

    EXPECT_EQ(detail::moveByLink(part, dir.path() / "a.bin", ::unlink), 0);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(fs::exists(dir.path() / "a.bin"));

    std::ofstream(part) << "other";
    EXPECT_EQ(detail::moveByLink(part, dir.path() / "a.bin", ::unlink), EEXIST);
    EXPECT_TRUE(fs::exists(part));
}

TEST(FinalMove, TakesTheNextFreeNameAndNeverReplaces) {
    test::TempDir dir;
    const fs::path part = dir.path() / ".a.bin.kesto";
    std::ofstream(part) << "new";
    std::ofstream(dir.path() / "a.bin") << "mine";
    const auto moved = moveIntoPlace(part, dir.path(), "a.bin");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, "a (2).bin");
    std::ifstream mine(dir.path() / "a.bin");
    std::string text;
    mine >> text;
    EXPECT_EQ(text, "mine");
    // A missing source gives an empty result.
    EXPECT_FALSE(moveIntoPlace(dir.path() / "gone", dir.path(), "b.bin"));
}

}  // namespace
}  // namespace kesto

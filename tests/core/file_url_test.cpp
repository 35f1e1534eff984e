#include "core/support/file_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kesto {
namespace {

// Stored folders come from this program, other tools and older lists, each
// spelling the URL its own way; only a local absolute path may come out.
TEST(FileUrl, OnlyALocalAbsolutePathReadsBack) {
    const std::pair<std::string_view, std::string_view> local[] = {
        {"file:///home/u/Downloads/", "/home/u/Downloads"},
        {"FILE:///home/u/a.bin", "/home/u/a.bin"},
        {"File://localhost/home/u/", "/home/u"},
        {"file:///home/u/T%E1%BA%A3i%20v%E1%BB%81/", "/home/u/Tải về"},
        {"file:///", "/"}};
    for (const auto& [text, path] : local) {
        EXPECT_EQ(pathFromFileUrl(text), std::filesystem::path(path)) << text;
    }
    for (const std::string_view other :
         {"file://host/home/u/", "file:/home/u/", "fil:///home/u/", "files:///home/u/",
          "http:///home/u/", "file://", "file:///home/u/a.bin?x=1", "file:///home/u/a.bin#top",
          "file:///home/u/a%00.bin", ""}) {
        EXPECT_EQ(pathFromFileUrl(other), std::nullopt) << other;
    }
    for (const std::string path : {"/home/u/Tải về", "/a b/#1?/100%", "/"}) {
        EXPECT_EQ(pathFromFileUrl(fileUrlString(path, true)), std::filesystem::path(path)) << path;
    }
}

}  // namespace
}  // namespace kesto

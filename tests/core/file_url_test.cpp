#include "core/support/file_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kesto {
namespace {

using namespace std::string_view_literals;

// Stored folders come from this program, other tools and older lists, each
// spelling the URL its own way; only a local absolute path may come out.
TEST(FileUrl, OnlyALocalAbsolutePathReadsBack) {
    struct Case {
        std::string_view text;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///home/u/Downloads/", "/home/u/Downloads"},
        {"FILE:///home/u/a.bin", "/home/u/a.bin"},
        {"File://localhost/home/u/", "/home/u"},
        {"file:///home/u/T%E1%BA%A3i%20v%E1%BB%81/", "/home/u/Tải về"},
        {"file:///", "/"},
        {"file://host/home/u/", std::nullopt},
        {"file:/home/u/", std::nullopt},
        {"fil:///home/u/", std::nullopt},
        {"files:///home/u/", std::nullopt},
        {"http:///home/u/", std::nullopt},
        {"file://", std::nullopt},
        {"file:///home/u/a.bin?x=1", std::nullopt},
        {"file:///home/u/a.bin#top", std::nullopt},
        {"file:///home/u/a%00.bin", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto path = pathFromFileUrl(c.text);
        ASSERT_EQ(path.has_value(), c.path.has_value());
        if (path) {
            EXPECT_EQ(path->string(), *c.path);
        }
    }
    for (const std::string path : {"/home/u/Tải về", "/a b/#1?/100%", "/"}) {
        EXPECT_EQ(pathFromFileUrl(fileUrlString(path, true)), std::filesystem::path(path)) << path;
    }
}

}  // namespace
}  // namespace kesto

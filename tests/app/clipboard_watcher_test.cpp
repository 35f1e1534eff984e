#include "app/model/clipboard_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/support/manual_loop.h"
#include "support/fake_desktop.h"

namespace kesto {
namespace {

// A copied link is offered when its path names a file people download,
// however the extension is cased; pages and other links are left alone, as
// is anything copied while the watcher is off or before it started.
TEST(ClipboardWatcher, OffersTheFirstLinkWhenItNamesADownload) {
    struct Case {
        const char* copied;
        bool enabled;
        std::optional<std::string> offered;
    };
    const Case cases[] = {
        {"https://a.org/setup.zip", true, "https://a.org/setup.zip"},
        {"https://a.org/SETUP.ZIP", true, "https://a.org/SETUP.ZIP"},
        {"look: http://a.org/d/Film.Mkv now", true, "http://a.org/d/Film.Mkv"},
        {"https://a.org/x.tar.gz", true, "https://a.org/x.tar.gz"},
        {"https://a.org/index.html", true, std::nullopt},
        {"https://a.org/zip", true, std::nullopt},
        {"https://a.org/page.html https://a.org/later.zip", true, std::nullopt},
        {"no link at all", true, std::nullopt},
        {"https://a.org/setup.zip", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copied);
        ManualLoop loop;
        test::FakeDesktop desktop;
        desktop.copy("https://a.org/there-before.zip");
        std::vector<std::string> offered;
        ClipboardWatcher watcher(loop, desktop,
                                 [&](const Url& url) { offered.push_back(url.string()); });
        watcher.setEnabled(c.enabled);
        loop.advance(std::chrono::seconds(2));
        desktop.copy(c.copied);
        loop.advance(std::chrono::seconds(2));
        EXPECT_EQ(offered,
                  c.offered ? std::vector<std::string>{*c.offered} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kesto

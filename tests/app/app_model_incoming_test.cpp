#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fstream>

#include "app/model/intake.h"
#include "app_model_steps.h"
#include "core/intake/safari_request.h"
#include "core/intake/webloc.h"
#include "core/support/file_url.h"

namespace kesto {
namespace {

using test::answerProbes;
using test::counted;
using test::ModelHarness;
using test::ScopedSpool;

std::string webloc(const std::string& url) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>URL</key>\n\t<string>" +
           url + "</string>\n</dict>\n</plist>\n";
}

Bridge::Request addRequest(const std::string& url) {
    Bridge::Request request;
    request.kind = "add";
    request.items = std::vector<Bridge::Link>{Bridge::Link{url, {}, {}, {}, {}}};
    return request;
}

// Every URL form handed to the application, with the links it leads to
// probe and whether it drained the browser inbox (which holds one link).
TEST(AppModelIncoming, RoutingRules) {
    struct Case {
        std::string url;
        std::vector<std::string> probed;
        bool drained = false;
        const char* usage = nullptr;
    };
    const std::string inboxLink = "http://127.0.0.1/from-inbox.bin";
    const std::string safari =
        *SafariRequest::url(addRequest("http://127.0.0.1/from-safari.bin").toJson());
    const std::vector<Case> cases = {
        {"kesto://inbox", {inboxLink}, true},
        // The inbox wins over a "url" item.
        {"kesto://inbox?url=http://127.0.0.1/no.bin", {inboxLink}, true},
        {safari, {"http://127.0.0.1/from-safari.bin"}, false, "add.ext"},
        {"kesto://add?url=http%3A%2F%2F127.0.0.1%2Fa%20b.bin",
         {"http://127.0.0.1/a%20b.bin"},
         false,
         "add.scheme"},
        {"kesto://anything?x=1&url=http://127.0.0.1/c.bin&url=http://127.0.0.1/no.bin",
         {"http://127.0.0.1/c.bin"},
         false,
         "add.scheme"},
        {"https://127.0.0.1/d.bin", {"https://127.0.0.1/d.bin"}, false, "add.drop"},
        // Letter case differs: no rule matches.
        {"KESTO://inbox", {}},
        {"kesto://INBOX", {}},
        {"HTTP://127.0.0.1/d.bin", {}},
        {"kesto://add?URL=http://127.0.0.1/e.bin", {}},
        // Nothing usable.
        {"kesto://add", {}},
        {"kesto://add?url=", {}},
        {"kesto://add?url=not%20a%20link", {}},
        // An escape cut short or not hexadecimal: the URL is malformed, not
        // a link with a literal "%".
        {"kesto://add?url=http://127.0.0.1%3", {}},
        {"kesto://add?url=http://127.0.0.1/a.bin%", {}},
        {"kesto://add?x=%zz&url=http://127.0.0.1/a.bin", {}},
        {"ftp://127.0.0.1/f.bin", {}},
        {"not a url", {}},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        ScopedSpool spool(h.dir.path() / "spool");
        ASSERT_TRUE(Bridge::post(addRequest(inboxLink)));
        AppModel& model = h.build();
        const std::string days(UsageCounter::daysKey);
        ASSERT_FALSE(h.defaults.value(days));
        model.intake().handleIncoming(std::string_view(c.url));
        EXPECT_EQ(answerProbes(h), c.probed) << c.url;
        // An inbox request goes once the list holding its links is saved.
        h.loop.advance(std::chrono::seconds(1));
        h.store->flush();
        EXPECT_EQ(Bridge::pendingRequests().empty(), c.drained) << c.url;
        if (c.usage) {
            EXPECT_EQ(counted(h, c.usage), 1) << c.url;
        }
        // Every handed-over URL marks the day as one of use.
        EXPECT_TRUE(h.defaults.value(days)) << c.url;
    }
}

// Location files: regular files of at most 1 MiB, the extension exactly
// "webloc"; anything else is passed over silently and at once.
TEST(AppModelIncoming, LocationFiles) {
    ModelHarness h;
    AppModel& model = h.build();
    const auto dir = h.dir.path();
    std::ofstream(dir / "good.webloc") << webloc("http://127.0.0.1/w.bin?a=1&amp;b=2");
    std::ofstream(dir / "upper.WEBLOC") << webloc("http://127.0.0.1/upper.bin");
    std::ofstream(dir / "broken.webloc") << "<plist><dict><key>URL</key>";
    {
        std::ofstream big(dir / "big.webloc");
        big << webloc("http://127.0.0.1/big.bin") << std::string(Webloc::maxBytes, ' ');
    }
    ASSERT_EQ(::mkfifo((dir / "fifo.webloc").c_str(), 0600), 0);

    for (const char* name : {"upper.WEBLOC", "broken.webloc", "big.webloc", "fifo.webloc",
                             "missing.webloc", "good.webloc"}) {
        model.intake().handleIncoming(std::string_view(fileUrlString(dir / name, false)));
    }
    EXPECT_EQ(answerProbes(h), std::vector<std::string>{"http://127.0.0.1/w.bin?a=1&b=2"});
    EXPECT_EQ(counted(h, "add.drop"), 1);
}

// A file that is not read for links (a text file listing links, a picture)
// is said, to the window and to the program that handed it over, rather than
// passed over; a location file that cannot be read stays silent.
TEST(AppModelIncoming, FilesNotReadForLinksAreSaid) {
    struct Case {
        std::string name;
        std::string contents;
        bool said;
    };
    const Case cases[] = {
        {"links.txt", "http://127.0.0.1/a.bin\nhttp://127.0.0.1/b.bin\n", true},
        {"photo.png", "\x89PNG", true},
        {"no extension", "http://127.0.0.1/c.bin", true},
        {"broken.webloc", "<plist>", false},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        AppModel& model = h.build();
        std::ofstream(h.dir.path() / c.name) << c.contents;
        std::vector<std::optional<std::string>> heard;
        model.intake().handleIncoming(
            std::string_view(fileUrlString(h.dir.path() / c.name, false)),
            [&heard](std::optional<std::string> unread) { heard.push_back(unread); });
        h.loop.runPending();
        EXPECT_TRUE(answerProbes(h).empty()) << c.name;
        ASSERT_EQ(heard.size(), 1u) << c.name;
        const std::string expected =
            L("“%@” không phải tệp link (.webloc) nên không được mở. Danh sách link trong tệp "
              "văn bản thì nhập bằng Tệp ▸ Nhập danh sách link…",
              c.name);
        EXPECT_EQ(heard[0], c.said ? std::optional(expected) : std::nullopt) << c.name;
        EXPECT_EQ(test::toastText(model), c.said ? expected : "<none>") << c.name;
    }
}

// A copied link is offered once it is not listed, and the offer shown on the
// desktop never carries a login that the link holds.
TEST(AppModelIncoming, CopiedLinkNotification) {
    ModelHarness h;
    AppModel& model = h.build({h.item("old.bin")});
    model.intake().clipboardFound(*Url::parse("http://127.0.0.1:1/old.bin"));
    EXPECT_TRUE(h.desktop.notifications.empty());
    const std::string secret = "https://user:pa55@127.0.0.1/s.bin";
    model.intake().clipboardFound(*Url::parse(secret));
    ASSERT_EQ(h.desktop.notifications.size(), 1u);
    const auto& note = h.desktop.notifications[0];
    EXPECT_EQ(note.title, "Tải link vừa chép?");
    EXPECT_EQ(note.body, "https://127.0.0.1/s.bin");
    EXPECT_EQ(note.category, "kesto.clip");
    EXPECT_EQ(note.userInfo.at("url"), secret);
    EXPECT_EQ(note.userInfo.at("id"), note.key);
    EXPECT_TRUE(Uuid::parse(note.key));
    // Its "Tải" button adds the whole link, login included.
    model.handleNotification({"kesto.download", note.category, note.userInfo});
    EXPECT_EQ(answerProbes(h), std::vector<std::string>{secret});
}

}  // namespace
}  // namespace kesto

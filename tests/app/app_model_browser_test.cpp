#include <gtest/gtest.h>

#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app/model/toasts.h"
#include "app_model_steps.h"
#include "core/intake/safari_request.h"
#include "core/support/base64.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

using test::answerProbes;
using test::counted;
using test::ModelHarness;
using test::named;
using test::probed;
using test::ScopedSpool;
using test::toastText;

Bridge::Link browserLink(std::string url, std::optional<std::string> fileName = std::nullopt,
                         std::optional<std::string> kind = std::nullopt) {
    return Bridge::Link{std::move(url), std::nullopt, std::move(fileName), std::nullopt,
                        std::move(kind)};
}

Bridge::Request addRequest(std::vector<Bridge::Link> links) {
    Bridge::Request request;
    request.kind = "add";
    request.items = std::move(links);
    return request;
}

// A browser request's links: each outcome told in turn, the summary last,
// and in the background a notification naming the link really added.
TEST(AppModelBrowser, AddRequestOutcomes) {
    struct Case {
        const char* name;
        std::vector<Bridge::Link> links;
        bool active;
        std::vector<std::string> toasts;
        std::vector<std::pair<std::string, std::string>> notifications;  // title, body
        std::optional<std::string> selected;
    };
    const std::string notHttp = "Chỉ tải được link http/https.";
    const std::vector<Case> cases = {
        {"duplicate, failure, one added",
         {browserLink("http://127.0.0.1:1/old.bin", "first-sent.bin"),
          browserLink("ftp://127.0.0.1/x.iso", "a/b.iso"),
          browserLink("http://u:secret@127.0.0.1/new.bin")},
         false,
         {"Link này đang có trong danh sách: old.bin", "Không tải được a/b.iso: " + notHttp,
          "Đã nhận link từ trình duyệt — đang tải."},
         {{"Không tải được a/b.iso",
           notHttp + " Hãy tải lại trong trình duyệt (tạm tắt bắt tải của Mirelund)."},
          {"Đang tải", "http://127.0.0.1/new.bin"}},
         "new.bin"},
        {"three added in the foreground",
         {browserLink("http://127.0.0.1/1.bin"), browserLink("http://127.0.0.1/2.bin"),
          browserLink("http://127.0.0.1/3.bin", "three.bin")},
         true,
         {"Đã nhận 3 link từ trình duyệt."},
         {},
         "three.bin"},
        {"three added in the background",
         {browserLink("http://127.0.0.1/1.bin"), browserLink("http://127.0.0.1/2.bin"),
          browserLink("http://127.0.0.1/3.bin")},
         false,
         {"Đã nhận 3 link từ trình duyệt."},
         {{"Đang tải", "3 tệp"}},
         "three.bin"},
        {"only duplicates",
         {browserLink("http://127.0.0.1:1/old.bin"), browserLink("http://127.0.0.1:1/old.bin")},
         false,
         // The same text twice is one change of the toast.
         {"Link này đang có trong danh sách: old.bin"},
         {},
         std::nullopt},
        {"a known file is downloaded again",
         {browserLink("http://127.0.0.1:1/old.bin", "again.bin", "file"), browserLink("no link")},
         false,
         {"Đã nhận link từ trình duyệt — đang tải."},
         {{"Đang tải", "again.bin"}},
         "again.bin"},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        AppModel& model = h.build({h.item("old.bin")});
        h.desktop.active = c.active;
        std::vector<std::string> toasts;
        QObject::connect(&model.toasts(), &Toasts::toastChanged, [&] {
            if (model.toasts().toast()) {
                toasts.push_back(model.toasts().toast()->text);
            }
        });
        model.intake().handle(addRequest(c.links));
        test::answerProbes(h, [](const Url& url) -> std::optional<std::string> {
            const std::string last = url.lastPathComponent();
            return last == "old.bin" ? "again.bin" : last == "3.bin" ? "three.bin" : last;
        });
        EXPECT_EQ(toasts, c.toasts) << c.name;
        std::vector<std::pair<std::string, std::string>> notes;
        for (const auto& note : h.desktop.notifications) {
            notes.emplace_back(note.title, note.body);
            EXPECT_EQ(note.key, note.userInfo.at("id"));
            EXPECT_EQ(note.category, "");
        }
        EXPECT_EQ(notes, c.notifications) << c.name;
        std::optional<std::string> selected;
        if (model.ui().selection()) {
            selected = model.item(*model.ui().selection())->fileName;
        }
        EXPECT_EQ(selected, c.selected) << c.name;
        EXPECT_EQ(counted(h, "add.ext"), 1) << c.name;
    }
}

// A request's links are probed several at once; whatever order the answers
// come in, its toasts and notifications follow the order the links were sent.
TEST(AppModelBrowser, LinksProbedTogetherAreToldInTheOrderSent) {
    ModelHarness h;
    AppModel& model = h.build();
    h.desktop.active = true;
    std::vector<Bridge::Link> links;
    for (int n = 0; n < 12; ++n) {
        links.push_back(browserLink("http://127.0.0.1/" + std::to_string(n) + ".bin"));
    }
    std::vector<std::string> toasts;
    QObject::connect(&model.toasts(), &Toasts::toastChanged, [&] {
        if (model.toasts().toast()) {
            toasts.push_back(model.toasts().toast()->text);
        }
    });
    model.intake().handle(addRequest(links));
    h.loop.runPending();
    EXPECT_EQ(h.prober->calls.size(), 8u);
    // Answered newest first; the odd ones fail.
    for (int round = 0; round < 30; ++round) {
        bool any = false;
        for (size_t i = h.prober->calls.size(); i-- > 0;) {
            if (!h.prober->calls[i].done) {
                continue;
            }
            const std::string name = h.prober->calls[i].url.lastPathComponent();
            if (std::stoi(name) % 2 == 1) {
                h.prober->answer(i, std::unexpected(ProbeError::http(404).asTransferError()));
            } else {
                h.prober->succeed(i, probed(1000, name));
            }
            h.prober->calls[i].done = nullptr;
            any = true;
            break;
        }
        h.loop.runPending();
        if (!any) {
            break;
        }
    }
    std::vector<std::string> expected;
    for (int n = 1; n < 12; n += 2) {
        expected.push_back("Không tải được " + std::to_string(n) +
                           ".bin: Không tìm thấy tệp (link hỏng hoặc hết hạn)");
    }
    expected.push_back("Đã nhận 6 link từ trình duyệt.");
    EXPECT_EQ(toasts, expected);
    ASSERT_TRUE(model.ui().selection());
    EXPECT_EQ(model.item(*model.ui().selection())->fileName, "10.bin");
}

TEST(AppModelBrowser, EmptyRequestsAndOtherKindsDoNothing) {
    ModelHarness h;
    AppModel& model = h.build();
    Bridge::Request empty;
    empty.kind = "add";
    model.intake().handle(empty);
    model.intake().handle(addRequest({}));
    Bridge::Request other = addRequest({browserLink("http://127.0.0.1/a.bin")});
    other.kind = "Add";
    model.intake().handle(other);
    EXPECT_TRUE(answerProbes(h).empty());
    EXPECT_EQ(counted(h, "add.ext"), 0);
    EXPECT_FALSE(model.toasts().toast());
}

TEST(AppModelBrowser, RefreshedRequests) {
    struct Case {
        const char* name;
        std::optional<std::string> id;  // "item" for the listed item's
        std::optional<std::string> url;
        int64_t probedSize;
        std::optional<std::string> toast;
    };
    const std::vector<Case> cases = {
        {"accepted", "item", "http://127.0.0.1/fresh.bin", 1000,
         "Đã tự lấy link mới — tải tiếp từ chỗ dở."},
        {"another file", "item", "http://127.0.0.1/fresh.bin", 7, "Link mới không khớp: "},
        {"not a UUID", "1234", "http://127.0.0.1/fresh.bin", 1000, std::nullopt},
        {"no id", std::nullopt, "http://127.0.0.1/fresh.bin", 1000, std::nullopt},
        {"no link", "item", std::nullopt, 1000, std::nullopt},
        {"no usable link", "item", "fresh.bin", 1000, std::nullopt},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        DownloadItem item = h.item("f.bin", DownloadState::needsNewLink);
        item.totalBytes = 1000;
        AppModel& model = h.build({item});
        Bridge::Request request;
        request.kind = "refreshed";
        if (c.id) {
            request.id = *c.id == "item" ? item.id.string() : *c.id;
        }
        if (c.url) {
            request.link = browserLink(*c.url);
        }
        model.intake().handle(request);
        h.loop.runPending();
        if (!h.prober->calls.empty()) {
            h.prober->succeed(0, probed(c.probedSize, "fresh.bin"));
            h.loop.runPending();
        }
        if (c.toast) {
            const std::string refusal =
                c.probedSize == 1000
                    ? ""
                    : L("Link mới là tệp khác (dung lượng %@ thay vì %@)", "7 byte", "1 KB");
            EXPECT_EQ(toastText(model), *c.toast + refusal) << c.name;
        } else {
            EXPECT_TRUE(h.prober->calls.empty()) << c.name;
            EXPECT_FALSE(model.toasts().toast()) << c.name;
        }
    }
}

TEST(AppModelBrowser, SafariUrlsDecodeWithOrWithoutPadding) {
    // Texts whose base64 needs two "=" of padding, and the same padded.
    Bridge::Request request = addRequest({browserLink("http://127.0.0.1/s.bin")});
    const std::string json = dumpJson(request.toJson());
    std::string encoded;
    for (size_t extra = 0; extra < 3; ++extra) {
        encoded = base64UrlEncode(json + std::string(extra, ' '));
        if (encoded.size() % 4 == 2) {
            break;
        }
    }
    ASSERT_EQ(encoded.size() % 4, 2u);
    Bridge::Request refreshed;
    refreshed.kind = "refreshed";
    refreshed.id = Uuid::make().string();
    refreshed.link = browserLink("http://127.0.0.1/r.bin");
    struct Case {
        std::string url;
        bool adds;
    };
    const std::vector<Case> cases = {
        {"kesto://add?req=" + encoded, true},
        {"kesto://add?req=" + encoded + "==", true},
        {"kesto://add?req=" + encoded.substr(0, 5) + " " + encoded.substr(5), false},
        {*SafariRequest::url(refreshed.toJson()), false},
        {"kesto://add?req=%%%", false},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        AppModel& model = h.build();
        model.intake().handleSafari(*Url::parse("kesto://add?x=1"));  // no "req": nothing
        model.intake().handleIncoming(std::string_view(c.url));
        const auto probed = answerProbes(h);
        EXPECT_EQ(probed.size(), c.adds ? 1u : 0u) << c.url;
    }
}

// Inbox files go only once their request has been acted on: quitting while
// links are still being probed loses none of them.
// Thousands of one-link requests drained together (downloads caught one
// after another while the app was busy) are added a few at a time: probing
// them all at once took gigabytes the process then kept.
TEST(AppModelBrowser, ManyRequestsAreAddedAFewAtATime) {
    test::TempDir spoolDir;
    ScopedSpool spool(spoolDir.path());
    for (int n = 0; n < 40; ++n) {
        ASSERT_TRUE(Bridge::post(
            addRequest({browserLink("http://127.0.0.1/" + std::to_string(n) + ".bin")})));
    }
    ModelHarness h;
    AppModel& model = h.build();
    model.intake().processInbox();
    h.loop.runPending();
    EXPECT_EQ(h.prober->calls.size(), 8u);
    std::vector<std::string> expected;
    for (int n = 0; n < 40; ++n) {
        expected.push_back("http://127.0.0.1/" + std::to_string(n) + ".bin");
    }
    EXPECT_EQ(answerProbes(h), expected);
    h.loop.advance(1s);
    h.store->flush();
    EXPECT_TRUE(Bridge::pendingRequests().empty());
    EXPECT_EQ(h.manager().items().size(), 40u);
}

TEST(AppModelBrowser, InboxRequestsSurviveAQuitInTheMiddle) {
    test::TempDir spoolDir;
    ScopedSpool spool(spoolDir.path());
    ASSERT_TRUE(Bridge::post(addRequest({browserLink("http://127.0.0.1/1.bin")})));
    ASSERT_TRUE(Bridge::post(addRequest(
        {browserLink("http://127.0.0.1/2.bin"), browserLink("http://127.0.0.1/3.bin")})));
    {
        ModelHarness h;
        AppModel& model = h.build();
        model.intake().processInbox();
        // A second wake-up while the first drain is at work takes nothing twice.
        model.intake().processInbox();
        h.loop.runPending();
        ASSERT_EQ(h.prober->calls.size(), 3u);
        EXPECT_EQ(h.prober->calls[0].url.string(), "http://127.0.0.1/1.bin");
        EXPECT_EQ(h.prober->calls[1].url.string(), "http://127.0.0.1/2.bin");
        EXPECT_EQ(h.prober->calls[2].url.string(), "http://127.0.0.1/3.bin");
        h.prober->succeed(0, probed(1000, "1.bin"));
        h.loop.runPending();
        // The first request's file goes once the list holding 1.bin is saved.
        h.loop.advance(1s);
        h.store->flush();
        h.loop.runPending();
        EXPECT_EQ(Bridge::pendingRequests().size(), 1u);
        // Quit here: 2.bin is still being probed.
    }
    ModelHarness h;
    AppModel& model = h.build();
    model.intake().processInbox();
    EXPECT_EQ(answerProbes(h),
              (std::vector<std::string>{"http://127.0.0.1/2.bin", "http://127.0.0.1/3.bin"}));
    h.loop.advance(1s);
    h.store->flush();
    h.loop.runPending();
    EXPECT_TRUE(Bridge::pendingRequests().empty());
    EXPECT_TRUE(model.intake().inboxInFlight().empty());
    EXPECT_TRUE(named(h, "3.bin"));
}

// A browser link is downloaded once however a crash falls: before the list
// holding its item is saved the request still has it, after that it does
// not, even when the item has since finished and been cleared or removed.
TEST(AppModelBrowser, ACrashNeitherLosesNorRepeatsABrowserLink) {
    enum class CrashAt {
        beforeTheSave,
        afterTheSave,
        afterClearingItsFinishedItem,
        afterRemovingIt
    };
    struct Case {
        const char* what;
        CrashAt at;
        bool replayed;  // 1.bin is asked for again after the restart
    };
    const Case cases[] = {
        {"before the list holding it is saved", CrashAt::beforeTheSave, true},
        {"after that save", CrashAt::afterTheSave, false},
        {"after its finished item was cleared", CrashAt::afterClearingItsFinishedItem, false},
        {"after its item was removed", CrashAt::afterRemovingIt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir spoolDir;
        ScopedSpool spool(spoolDir.path());
        // 2.bin is still being probed when the program dies.
        ASSERT_TRUE(Bridge::post(addRequest(
            {browserLink("http://127.0.0.1/1.bin"), browserLink("http://127.0.0.1/2.bin")})));
        ModelHarness h;
        h.build().intake().processInbox();
        h.loop.runPending();
        ASSERT_EQ(h.prober->calls.size(), 2u);
        h.prober->succeed(0, probed(1000, "1.bin"));
        h.loop.runPending();
        const DownloadItem* first = named(h, "1.bin");
        ASSERT_NE(first, nullptr);
        const Uuid id = first->id;
        const auto save = [&] {
            h.loop.advance(1s);
            h.store->flush();
            h.loop.runPending();
        };
        if (c.at != CrashAt::beforeTheSave) {
            save();
        }
        if (c.at == CrashAt::afterClearingItsFinishedItem) {
            auto run = h.factory->of(id);
            ASSERT_TRUE(run);
            run->report(run->with(DownloadState::completed, 1000));
            h.loop.runPending();
            h.manager().clearCompleted();
            save();
        }
        if (c.at == CrashAt::afterRemovingIt) {
            h.manager().remove(id, false);
            save();
        }
        // Killed: nothing more is saved.
        h.model.reset();

        h.prober->calls.clear();
        h.build().intake().processInbox();
        // A saved list holds 2.bin as it was being probed: it comes back
        // queued, and its link in the request finds it listed.
        const std::vector<std::string> expected =
            c.replayed
                ? std::vector<std::string>{"http://127.0.0.1/1.bin", "http://127.0.0.1/2.bin"}
                : std::vector<std::string>{};
        EXPECT_EQ(answerProbes(h), expected);
        const auto listed = [&](const char* link) {
            const auto& items = h.manager().items();
            return std::count_if(items.begin(), items.end(), [&](const DownloadItem& item) {
                return item.url.string() == link;
            });
        };
        EXPECT_EQ(listed("http://127.0.0.1/1.bin"),
                  c.at == CrashAt::beforeTheSave || c.at == CrashAt::afterTheSave ? 1 : 0);
        EXPECT_EQ(listed("http://127.0.0.1/2.bin"), 1);
        save();
        EXPECT_TRUE(Bridge::pendingRequests().empty());
    }
}

TEST(AppModelBrowser, RefreshTasksNeedASourcePage) {
    ModelHarness h;
    ScopedSpool spool(h.dir.path() / "spool");
    h.build();
    DownloadItem item = h.item("f.bin", DownloadState::needsNewLink);
    Intake::requestRefresh(item);
    EXPECT_TRUE(Bridge::takeTasks().empty());
    item.sourcePage = Url::parse("http://127.0.0.1/page");
    Intake::requestRefresh(item);
    const Bridge::Task expected{"refresh", item.id.string(), "http://127.0.0.1/page", "f.bin",
                                std::nullopt};
    EXPECT_EQ(Bridge::takeTasks(), std::vector<Bridge::Task>{expected});
}

}  // namespace
}  // namespace kesto

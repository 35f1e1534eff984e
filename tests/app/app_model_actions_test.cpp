#include <gtest/gtest.h>

#include <fstream>

#include "app/model/intake.h"
#include "app/model/interface_state.h"
#include "app/model/short_name.h"
#include "app/model/toasts.h"
#include "app/model/undo.h"
#include "app_model_steps.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using test::answerProbes;
using test::counted;
using test::ModelHarness;
using test::toastText;

namespace fs = std::filesystem;

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

TEST(AppModelActions, ShortNames) {
    struct Case {
        std::string name;
        size_t max;
        std::string expected;
    };
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789.mp4";  // 40 characters
    const std::vector<Case> cases = {
        {"short.pdf", 32, "short.pdf"},
        {forty, 32, "abcdefghijklmnopqrstuvw…6789.mp4"},
        // No extension, or one of nine characters or more: a tail of eight.
        {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", 32, "abcdefghijklmnopqrstuvw…6789ABCD"},
        {"abcdefghijklmnopqrstuvwxyz01.extension9", 32, "abcdefghijklmnopqrstuvw…tension9"},
        {std::string(32, 'a'), 32, std::string(32, 'a')},
        {std::string(33, 'a'), 32, std::string(23, 'a') + "…" + std::string(8, 'a')},
        // Counted in characters as the user sees them.
        {"Tiếng Việt có dấu rất là dài dòng.txt", 14, "Tiếng…dòng.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortName(c.name, c.max), c.expected) << c.name;
    }
}

TEST(AppModelActions, OpenAndRevealFallBackAsTheFilesystemAllows) {
    ModelHarness h;
    DownloadItem present = h.item("here.bin", DownloadState::completed);
    DownloadItem missing = h.item("gone.bin", DownloadState::completed);
    DownloadItem queued = h.item("q.bin", DownloadState::queued);
    DownloadItem orphan = h.item("o.bin", DownloadState::paused);
    orphan.directory = h.downloads() / "deleted" / "inner";
    touch(present.destinationURL());
    AppModel& model = h.build({present, missing, queued, orphan});

    model.open(present);
    EXPECT_EQ(h.desktop.openedFiles, std::vector<fs::path>{present.destinationURL()});
    EXPECT_EQ(counted(h, "file.open"), 1);

    model.reveal(present);
    model.reveal(queued);
    model.reveal(orphan);
    EXPECT_EQ(h.desktop.revealed, (std::vector<fs::path>{present.destinationURL(), h.downloads(),
                                                         h.downloads() / "deleted"}));
    EXPECT_EQ(counted(h, "file.reveal"), 3);

    // A missing finished file: a toast that offers to download it again,
    // into the same folder, as a new item beside the old one.
    for (auto act : {&AppModel::open, &AppModel::reveal}) {
        (model.*act)(missing);
        ASSERT_TRUE(model.toasts().toast());
        EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::error);
        EXPECT_EQ(model.toasts().toast()->text,
                  "Không thấy tệp gone.bin — có thể đã bị xoá hoặc chuyển chỗ.");
        EXPECT_EQ(model.toasts().toast()->actionTitle, "Tải lại");
    }
    EXPECT_EQ(h.desktop.openedFiles.size(), 1u);
    h.loop.advance(1h);
    model.toasts().toastAction();
    EXPECT_EQ(answerProbes(h), std::vector<std::string>{missing.url.string()});
    EXPECT_EQ(h.manager().items().size(), 5u);
}

// Undo puts the item back where it was and selects it; without undo it is
// discarded (its partial file deleted) 11 seconds after its removal.
TEST(AppModelActions, RemoveWithUndo) {
    for (const bool undo : {true, false}) {
        ModelHarness h;
        DownloadItem a = h.item("a.bin", DownloadState::paused);
        DownloadItem b = h.item("b.bin", DownloadState::paused);
        DownloadItem c = h.item("c.bin", DownloadState::completed);
        touch(b.partPath());
        AppModel& model = h.build({a, b, c});
        model.ui().setSelection(b.id);
        model.undo().removeFromList(b.id);
        EXPECT_FALSE(model.item(b.id));
        EXPECT_FALSE(model.ui().selection());
        EXPECT_EQ(toastText(model), "Đã bỏ b.bin khỏi danh sách.");
        EXPECT_EQ(model.toasts().toast()->actionTitle, "Hoàn tác");
        h.loop.advance(5s);
        if (undo) {
            model.toasts().toastAction();
            EXPECT_EQ(h.manager().indexOf(b.id), 1u);
            EXPECT_EQ(model.ui().selection(), b.id);
        }
        h.loop.advance(10s);
        EXPECT_EQ(fs::exists(b.partPath()), undo);
        EXPECT_EQ(model.item(b.id) != nullptr, undo);

        model.undo().removeFromList(c.id);
        EXPECT_EQ(toastText(model), "Đã bỏ c.bin khỏi danh sách — tệp vẫn còn trên đĩa.");
        h.loop.advance(10s);
        EXPECT_FALSE(model.toasts().toast());
    }
}

// Remove, undo and remove again within 11 seconds: the first removal's
// discard must not take the item out from under the second undo.
TEST(AppModelActions, EachRemovalKeepsItsOwnDiscard) {
    ModelHarness h;
    DownloadItem a = h.item("a.bin", DownloadState::paused);
    touch(a.partPath());
    AppModel& model = h.build({a});
    model.undo().removeFromList(a.id);
    h.loop.advance(2s);
    model.toasts().toastAction();
    ASSERT_TRUE(model.item(a.id));
    h.loop.advance(3s);
    model.undo().removeFromList(a.id);
    // The first removal's 11 seconds pass; the second's undo is still shown.
    h.loop.advance(7s);
    ASSERT_TRUE(model.toasts().toast());
    EXPECT_TRUE(fs::exists(a.partPath()));
    model.toasts().toastAction();
    EXPECT_TRUE(model.item(a.id));
    h.loop.advance(30s);
    EXPECT_TRUE(model.item(a.id));
    EXPECT_TRUE(fs::exists(a.partPath()));
}

TEST(AppModelActions, QuitDiscardsRemovedItemsAtOnce) {
    ModelHarness h;
    DownloadItem a = h.item("a.bin", DownloadState::paused);
    touch(a.partPath());
    AppModel& model = h.build({a});
    model.undo().removeFromList(a.id);
    h.loop.advance(5s);
    model.undo().discardDetachedNow();
    EXPECT_FALSE(fs::exists(a.partPath()));
    // The undo now finds nothing to restore.
    model.toasts().toastAction();
    EXPECT_FALSE(model.item(a.id));
    h.loop.advance(20s);
    EXPECT_FALSE(model.item(a.id));
}

TEST(AppModelActions, RemoveWithTheFileReportsWhatHappened) {
    struct Case {
        DownloadState state;
        bool trashWorks;
        Toast::Kind kind;
        std::string toast;
    };
    const std::vector<Case> cases = {
        {DownloadState::completed, true, Toast::Kind::ok, "Đã chuyển f.bin vào Thùng rác."},
        // The trash refused: said as it is, never as a success.
        {DownloadState::completed, false, Toast::Kind::error,
         "Không chuyển được f.bin vào Thùng rác."},
        {DownloadState::paused, true, Toast::Kind::ok, "Đã bỏ f.bin khỏi danh sách."},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        h.trashWorks = c.trashWorks;
        DownloadItem item = h.item("f.bin", c.state);
        AppModel& model = h.build({item});
        model.ui().setSelection(item.id);
        model.removeAndTrash(item.id);
        EXPECT_FALSE(model.item(item.id));
        EXPECT_FALSE(model.ui().selection());
        ASSERT_TRUE(model.toasts().toast());
        EXPECT_EQ(model.toasts().toast()->kind, c.kind);
        EXPECT_EQ(model.toasts().toast()->text, c.toast);
        EXPECT_FALSE(model.toasts().toast()->actionTitle);
        model.removeAndTrash(Uuid::make());
        EXPECT_EQ(model.toasts().toast()->text, c.toast);
    }
}

TEST(AppModelActions, RestartSelectsANewCopyOnly) {
    ModelHarness h;
    DownloadItem done = h.item("d.bin", DownloadState::completed);
    DownloadItem failed = h.item("f.bin", DownloadState::failed);
    touch(done.destinationURL());
    AppModel& model = h.build({done, failed});
    model.restart(failed.id);
    EXPECT_FALSE(model.toasts().toast());
    EXPECT_FALSE(model.ui().selection());
    model.restart(done.id);
    ASSERT_TRUE(model.ui().selection());
    EXPECT_NE(*model.ui().selection(), done.id);
    const DownloadItem* copy = model.item(*model.ui().selection());
    ASSERT_TRUE(copy);
    EXPECT_EQ(toastText(model),
              "Đang tải lại thành bản mới " + copy->fileName + " — tệp cũ vẫn giữ nguyên.");
    EXPECT_EQ(model.toasts().toast()->kind, Toast::Kind::info);
}

TEST(AppModelActions, ReplaceLinkChecksTheSchemeInAnyCase) {
    struct Case {
        std::string text;
        bool probed;
        std::optional<std::string> result;
    };
    const std::string refused = "Đây không phải link http/https.";
    const std::vector<Case> cases = {
        {"  https://127.0.0.1/new.bin \n", true, std::nullopt},
        {"HTTPS://127.0.0.1/new.bin", true, std::nullopt},
        {"Http://127.0.0.1/new.bin", true, std::nullopt},
        {"ftp://127.0.0.1/new.bin", false, refused},
        {"new.bin", false, refused},
        {"", false, refused},
    };
    for (const Case& c : cases) {
        ModelHarness h;
        DownloadItem item = h.item("f.bin", DownloadState::needsNewLink);
        item.totalBytes = 1000;
        AppModel& model = h.build({item});
        std::optional<std::optional<std::string>> answered;
        model.intake().replaceLink(item.id, c.text,
                                   [&](std::optional<std::string> r) { answered = r; });
        const auto probed = answerProbes(h);
        EXPECT_EQ(probed.size(), c.probed ? 1u : 0u) << c.text;
        ASSERT_TRUE(answered) << c.text;
        EXPECT_EQ(*answered, c.result) << c.text;
        if (!c.result) {
            EXPECT_EQ(toastText(model), "Đã nhận link mới — đang tải tiếp từ chỗ dở.");
        } else {
            EXPECT_FALSE(model.toasts().toast());
        }
    }
    // A refusal of the manager comes back as its text, without a toast.
    ModelHarness h;
    DownloadItem item = h.item("f.bin", DownloadState::needsNewLink);
    item.totalBytes = 5;
    AppModel& model = h.build({item});
    model.setViewHooks({nullptr, nullptr, [](int64_t n) { return std::to_string(n) + " b"; }});
    std::optional<std::optional<std::string>> answered;
    model.intake().replaceLink(item.id, "http://127.0.0.1/other.bin",
                               [&](std::optional<std::string> r) { answered = r; });
    answerProbes(h);
    ASSERT_TRUE(answered && *answered);
    // The sizes come in the interface's format.
    EXPECT_EQ(**answered, L("Link mới là tệp khác (dung lượng %@ thay vì %@)", "1000 b", "5 b"));
    EXPECT_FALSE(model.toasts().toast());
}

}  // namespace
}  // namespace kesto

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/kit/fmt.h"
#include "app/model/toasts.h"
#include "app/sheets/new_link_sheet.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

DownloadItem expired(const ModelHarness& h, std::optional<std::string> page) {
    DownloadItem item = h.item("film.mp4", DownloadState::needsNewLink);
    item.totalBytes = 1000;
    item.acceptsRanges = true;
    item.segments = {Segment{0, 999, 400}};
    if (page) {
        item.sourcePage = Url::parse(*page);
    }
    return item;
}

TEST(NewLinkSheetView, SourcePageNoteAndButton) {
    ModelHarness h;
    const auto web = expired(h, "https://127.0.0.1:9/watch?v=1");
    const auto local = expired(h, "ftp://127.0.0.1:9/page");
    const auto none = expired(h, std::nullopt);
    AppModel& model = h.build({web, local, none});
    struct Case {
        Uuid id;
        bool note;
        bool button;
    };
    for (const Case& c : std::vector<Case>{
             {web.id, true, true}, {local.id, true, false}, {none.id, false, false}}) {
        NewLinkSheet sheet(model.parts(), c.id, nullptr);
        EXPECT_EQ(!sheet.findChild<QWidget*>("extensionNote")->isHidden(), c.note);
        EXPECT_EQ(!sheet.findChild<QPushButton*>("openPageButton")->isHidden(), c.button);
        sheet.openSourcePage();
    }
    // Only the web page was handed to the browser.
    EXPECT_EQ(h.desktop.openedUrls, (std::vector<std::string>{"https://127.0.0.1:9/watch?v=1"}));
}

TEST(NewLinkSheetView, FieldStartsFromTheClipboardAndBlanksAreSent) {
    ModelHarness h;
    const auto item = expired(h, std::nullopt);
    h.desktop.copy("old http://127.0.0.1:9/a.mp4 new http://127.0.0.1:9/b.mp4");
    AppModel& model = h.build({item});
    NewLinkSheet filled(model.parts(), item.id, nullptr);
    EXPECT_EQ(filled.text(), "http://127.0.0.1:9/a.mp4");

    h.desktop.copy("nothing here");
    NewLinkSheet sheet(model.parts(), item.id, nullptr);
    auto* submit = sheet.findChild<QPushButton*>("submitButton");
    EXPECT_EQ(sheet.text(), "");
    EXPECT_FALSE(submit->isEnabled());
    sheet.setText("   ");
    EXPECT_TRUE(submit->isEnabled());
    sheet.submit();
    h.loop.runPending();
    EXPECT_EQ(sheet.error(), L("Đây không phải link http/https."));
    EXPECT_FALSE(sheet.busy());
    EXPECT_EQ(sheet.text(), "   ");
}

TEST(NewLinkSheetWithCore, AnotherFileIsRefusedAndTheRightOneContinues) {
    ModelHarness h;
    const auto item = expired(h, std::nullopt);
    AppModel& model = h.build({item});
    // As the application wires it: sizes in the interface's format.
    model.setViewHooks({nullptr, nullptr, [](int64_t n) { return Fmt::bytes(n); }});
    NewLinkSheet sheet(model.parts(), item.id, nullptr);

    sheet.setText("http://127.0.0.1:9/other.mp4");
    sheet.submit();
    EXPECT_TRUE(sheet.busy());
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 1u);
    h.prober->succeed(0, test::probed(2000, "other.mp4"));
    h.loop.runPending();
    ASSERT_TRUE(sheet.error().has_value());
    EXPECT_EQ(*sheet.error(), L("Link mới là tệp khác (dung lượng %@ thay vì %@)", Fmt::bytes(2000),
                                Fmt::bytes(1000)));
    EXPECT_EQ(sheet.error()->find("2000"), std::string::npos) << *sheet.error();
    EXPECT_FALSE(sheet.busy());
    EXPECT_TRUE(sheet.isVisible() || sheet.result() == 0);
    EXPECT_EQ(h.manager().find(item.id)->state, DownloadState::needsNewLink);

    sheet.setText(" http://127.0.0.1:9/fresh.mp4 ");
    sheet.submit();
    EXPECT_FALSE(sheet.error().has_value());
    h.loop.runPending();
    ASSERT_EQ(h.prober->calls.size(), 2u);
    h.prober->succeed(1, test::probed(1000, "film.mp4"));
    h.loop.runPending();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    const DownloadItem* replaced = h.manager().find(item.id);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->url.string(), "http://127.0.0.1:9/fresh.mp4");
    EXPECT_NE(replaced->state, DownloadState::needsNewLink);
    EXPECT_EQ(replaced->downloadedBytes(), 400);
    ASSERT_TRUE(model.toasts().toast().has_value());
    EXPECT_EQ(model.toasts().toast()->text, L("Đã nhận link mới — đang tải tiếp từ chỗ dở."));
}

}  // namespace
}  // namespace kesto

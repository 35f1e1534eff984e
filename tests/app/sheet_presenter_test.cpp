/*
 * Checks that the sheets and the fields of the interface state follow each other: setting a field
 * opens its sheet, clearing it closes the sheet, and rejecting the sheet clears the field. The
 * presenter is the link between them, and the test reaches the open dialog through it. Each step
 * is checked straight away, with no event loop turn.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QWidget>

#include "app/model/interface_state.h"
#include "app/sheets/add_links_sheet.h"
#include "app/sheets/sheet_presenter.h"
#include "support/fake_sheet_services.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;
using Sheet = SheetPresenter::Sheet;

TEST(SheetPresenter, OpensSheetsFromTheModelAndResetsThemOnClose) {
    ModelHarness h;
    const auto item = h.item("a.bin", DownloadState::needsNewLink);
    AppModel& model = h.build({item});
    QWidget window;
    test::FakeSheetServices services;
    // Declared last, so it goes before the window, services and model it was given.
    SheetPresenter presenter(model.parts(), services.services(), &window);

    model.ui().setAddSheet(InterfaceState::AddRequest{Uuid::make(), "https://a.org/x", false});
    auto* add = qobject_cast<AddLinksSheet*>(presenter.dialog(Sheet::add));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->windowModality(), Qt::WindowModal);
    EXPECT_EQ(add->parentWidget(), &window);
    EXPECT_EQ(add->text(), "https://a.org/x");
    // A new request opens a fresh sheet in place of the old one.
    model.ui().setAddSheet(InterfaceState::AddRequest{Uuid::make(), "https://a.org/y", false});
    auto* fresh = qobject_cast<AddLinksSheet*>(presenter.dialog(Sheet::add));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->text(), "https://a.org/y");
    // Closing a sheet clears its field, but replacing the old sheet must not wipe the request that
    // has just taken its place.
    EXPECT_TRUE(model.ui().addSheet().has_value());
    fresh->reject();
    EXPECT_EQ(presenter.dialog(Sheet::add), nullptr);
    EXPECT_FALSE(model.ui().addSheet().has_value());

    model.ui().setNewLinkFor(item.id);
    ASSERT_NE(presenter.dialog(Sheet::newLink), nullptr);
    presenter.dialog(Sheet::newLink)->reject();
    EXPECT_FALSE(model.ui().newLinkFor().has_value());

    model.ui().setShowGrabber(true);
    ASSERT_NE(presenter.dialog(Sheet::grabber), nullptr);
    // Clearing the field closes the sheet.
    model.ui().setShowGrabber(false);
    EXPECT_EQ(presenter.dialog(Sheet::grabber), nullptr);
    model.ui().setShowGrabber(true);
    presenter.dialog(Sheet::grabber)->reject();
    EXPECT_FALSE(model.ui().showGrabber());
}

}  // namespace
}  // namespace kesto

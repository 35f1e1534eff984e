#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <string>
#include <vector>

#include "app/base/app_identity.h"
#include "app/model/interface_state.h"
#include "app/window/detail_panel.h"
#include "app/window/download_list.h"
#include "app/window/sidebar.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

std::string nameOf(QObject* object) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name).toStdString() : "<no element>";
}

// The names of an element's children as assistive technology walks them.
std::vector<std::string> childNames(QObject* object) {
    std::vector<std::string> names;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    for (int i = 0; iface && i < iface->childCount(); ++i) {
        if (QAccessibleInterface* child = iface->child(i)) {
            names.push_back(child->text(QAccessible::Name).toStdString());
        }
    }
    return names;
}

struct Spoken {
    Language language;
    std::string sidebar;
    std::vector<std::string> filters;  // after two paused downloads and a failed one
    std::vector<std::string> afterRemoval;
    std::string count;  // the list header's figure, with the same three
    std::string fewer;
    std::string details;
};

const std::vector<Spoken> spoken = {
    {Language::vietnamese,
     "Thanh bên",
     {"Tất cả, 3 tệp", "Đang tải, 2 tệp", "Đã xong", "Cần xử lý, 1 tệp"},
     {"Tất cả, 2 tệp", "Đang tải, 2 tệp", "Đã xong", "Cần xử lý"},
     "3 tệp",
     "2 tệp",
     "Chi tiết"},
    {Language::english,
     "Sidebar",
     {"All, 3 files", "Downloading, 2 files", "Finished", "Needs Attention, 1 file"},
     {"All, 2 files", "Downloading, 2 files", "Finished", "Needs Attention"},
     "3 files",
     "2 files",
     "Details"},
};

// A screen reader hears each filter with the count its badge shows, in a
// named list, and the header's figure as a text saying what it counts; both
// follow the downloads.
TEST(ScreenReaderNames, FiltersAndTheHeaderSayTheirCounts) {
    for (const Spoken& c : spoken) {
        ModelHarness h;
        ScopedLanguage scoped{c.language};
        const DownloadItem failed = h.item("c.zip", DownloadState::failed);
        AppModel& model = h.build({h.item("a.zip", DownloadState::paused),
                                   h.item("b.zip", DownloadState::paused), failed});
        Sidebar sidebar(model.parts());
        DownloadList list(model.parts());
        sidebar.resize(220, 600);
        list.resize(700, 500);
        sidebar.show();
        list.show();
        QApplication::processEvents();

        EXPECT_EQ(nameOf(&sidebar.list()), c.sidebar);
        // The four rows under the heading of the lists.
        auto heard = [&] {
            const std::vector<std::string> all = childNames(&sidebar.list());
            return all.size() < 5 ? all
                                  : std::vector<std::string>(all.begin() + 1, all.begin() + 5);
        };
        EXPECT_EQ(heard(), c.filters);
        auto* count = list.findChild<QWidget*>(QStringLiteral("listCount"));
        ASSERT_NE(count, nullptr);
        QAccessibleInterface* figure = QAccessible::queryAccessibleInterface(count);
        ASSERT_NE(figure, nullptr);
        EXPECT_EQ(figure->role(), QAccessible::StaticText);
        EXPECT_EQ(figure->text(QAccessible::Name).toStdString(), c.count);
        // Reachable from the header's row, beside the title.
        EXPECT_THAT(childNames(count->parentWidget()), testing::Contains(c.count));

        h.manager().remove(failed.id, false);
        h.loop.runPending();
        QApplication::processEvents();
        EXPECT_EQ(heard(), c.afterRemoval);
        EXPECT_EQ(figure->text(QAccessible::Name).toStdString(), c.fewer);
    }
}

// Whatever takes focus in the detail panel, itself included, is named: the
// selectable facts by their labels, the file's name by itself.
TEST(ScreenReaderNames, TheDetailPanelFocusesNothingUnnamed) {
    for (const Spoken& c : spoken) {
        ModelHarness h;
        ScopedLanguage scoped{c.language};
        const DownloadItem failed = h.item("c.zip", DownloadState::failed);
        AppModel& model = h.build({failed});
        DetailPanel panel(model.parts());
        panel.resize(300, 700);
        panel.show();
        model.ui().setSelection(failed.id);
        QApplication::processEvents();
        EXPECT_EQ(nameOf(&panel), c.details);
        std::vector<std::string> nameless;
        int focusable = 0;
        for (QWidget* widget : panel.findChildren<QWidget*>()) {
            if (widget->isVisibleTo(&panel) && widget->focusPolicy() != Qt::NoFocus) {
                ++focusable;
                if (nameOf(widget).empty()) {
                    nameless.push_back(widget->metaObject()->className());
                }
            }
        }
        EXPECT_GT(focusable, 3);
        EXPECT_EQ(nameless, std::vector<std::string>{});
    }
}

// The application is announced by the name users read, while Qt's own
// application name, which names folders and the window class, stays.
TEST(ScreenReaderNames, TheApplicationIsMirelund) {
    AppIdentity::apply();
    EXPECT_EQ(nameOf(QCoreApplication::instance()), "Mirelund");
    EXPECT_EQ(QCoreApplication::applicationName().toStdString(), "Kesto");
}

}  // namespace
}  // namespace kesto

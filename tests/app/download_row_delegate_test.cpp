#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QListView>
#include <QTableView>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "app/model/visible_list.h"
#include "app/window/download_list_model.h"
#include "app/window/download_list_view.h"
#include "app/window/download_row_delegate.h"
#include "app/window/row_layout.h"
#include "support/model_harness.h"

namespace kesto {
namespace {

using test::ModelHarness;

// The delegate reads nothing but the index and the option: in Qt's own views
// over the list model it paints the rows, as tall as the download list makes
// them, and shows the selection that view holds.
TEST(DownloadRowDelegateTest, PaintsRowsInPlainViewsFromTheIndexAlone) {
    ModelHarness h;
    ScopedLanguage language{Language::english};
    // A paused row with its bar and a finished one without: two heights.
    std::vector<DownloadItem> items;
    for (const auto& [name, state, received] :
         {std::tuple{"report.pdf", DownloadState::paused, 400},
          std::tuple{"clip.mp4", DownloadState::completed, 1000}}) {
        items.push_back(h.item(name, state));
        items.back().totalBytes = 1000;
        items.back().segments = {Segment{0, 999, received}};
    }
    AppModel& model = h.build(items);
    // The download list itself, for the heights of its rows.
    DownloadListView list(model.parts());
    list.resize(640, 400);
    list.show();
    QApplication::processEvents();
    const int width = list.viewport()->width();

    DownloadListModel rows(model.list(), model.manager());
    DownloadRowDelegate delegate;
    QListView listView;
    QTableView tableView;
    tableView.horizontalHeader()->hide();
    tableView.verticalHeader()->hide();
    tableView.horizontalHeader()->setStretchLastSection(true);
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(&listView),
                                    static_cast<QAbstractItemView*>(&tableView)}) {
        SCOPED_TRACE(view->metaObject()->className());
        view->setFrameShape(QFrame::NoFrame);
        view->setModel(&rows);
        view->setItemDelegate(&delegate);
        view->resize(width, 400);
        view->show();
        tableView.resizeRowsToContents();
        QApplication::processEvents();

        for (int r = 0; r < rows.rowCount(); ++r) {
            const QModelIndex index = rows.index(r);
            const QSize listed = list.visualRect(list.listModel().index(r)).size();
            QStyleOptionViewItem option;
            option.rect = QRect(0, 0, width, 0);
            EXPECT_EQ(delegate.sizeHint(option, index), listed) << r;
            EXPECT_EQ(view->visualRect(index).height(), listed.height()) << r;
        }

        // A point on the first row's card where nothing else is drawn.
        const QModelIndex first = rows.index(0);
        const DownloadListModel::RowData data =
            first.data(DownloadListModel::RowRole).value<DownloadListModel::RowData>();
        ASSERT_TRUE(data.item);
        const RowLayout layout(view->visualRect(first), *data.item, data.speed, false);
        const QPoint onCard = view->viewport()->mapTo(
            view, QPointF(layout.card.center().x(), layout.card.top() + 4).toPoint());
        const QColor backdrop =
            view->viewport()->palette().color(view->viewport()->backgroundRole());
        const QColor plain = view->grab().toImage().pixelColor(onCard);
        EXPECT_NE(plain, backdrop);
        // Grey when not selected, violet when the view selects the row.
        EXPECT_LE(std::abs(plain.blue() - plain.green()), 4) << plain.name().toStdString();
        view->selectionModel()->select(first, QItemSelectionModel::ClearAndSelect);
        const QColor selected = view->grab().toImage().pixelColor(onCard);
        EXPECT_GT(selected.blue() - selected.green(), 20) << selected.name().toStdString();
        view->selectionModel()->clear();
    }
}

}  // namespace
}  // namespace kesto

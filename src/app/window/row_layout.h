#pragma once

#include <QFont>
#include <QRectF>
#include <QString>
#include <optional>
#include <vector>

#include "app/window/download_row.h"
#include "core/model/download_item.h"

namespace kesto {

// The geometry of one download row, computed once from the row's rectangle
// and its item: painting, size hints, clicks and tooltips all read it, so
// what is drawn is what is hit.
class RowLayout {
  public:
    // The rectangle the list gives a row (the card plus the gaps around it).
    // A rectangle taller than the row needs gives the room to the status
    // place, which is how a row keeps the height of its tallest status.
    RowLayout(const QRect& itemRect, const DownloadItem& item, std::optional<double> speed,
              bool canPreview);

    // The height a row takes around a status place of `statusHeight`.
    static int itemHeight(bool withBar, double statusHeight);
    // The height of `lines` lines of status text.
    static double statusHeightOf(int lines);
    // A row's likely height at a width without laying its texts out: a bar
    // and one line of status where the list is wide, two where it is narrow.
    // Rows away from the screen count at this height until they are shown.
    static int estimateHeight(int itemWidth);
    // The height this row needs at its width with nothing kept from before.
    int naturalHeight() const;

    // Fonts of the row's texts.
    static QFont nameFont();
    static QFont hostFont();
    static QFont statusFont();
    static QFont percentFont();
    static QFont buttonFont();

    enum class Part { none, card, action, tool, name, status };
    struct Hit {
        Part part = Part::none;
        std::optional<DownloadRow::Tool> tool;
    };
    // The tools answer only while they are shown (hovered or selected row).
    Hit hit(const QPointF& point, bool toolsShown) const;
    // The tooltip at a point: the file name, the whole status line, a tool's
    // or the button's help; empty elsewhere.
    QString toolTip(const QPointF& point, bool toolsShown) const;

    struct ToolPlace {
        DownloadRow::Tool tool;
        QRectF rect;
    };

    QRectF card;
    QRectF badge;
    QRectF name;
    QRectF hostIcon;
    QRectF hostText;
    std::optional<QRectF> bar;  // none when the row shows no bar
    QRectF status;
    std::vector<ToolPlace> tools;
    std::optional<QRectF> percent;
    QRectF action;

    DownloadRow::Action actionKind;
    QString fileName;
    QString host;
    QString statusText;   // the candidate chosen for the width
    QString statusLine;   // the full line (tooltip)
    int statusLines = 1;  // lines the chosen text takes
    bool statusWraps = false;
    std::optional<QString> percentText;

  private:
    void chooseStatus(const DownloadRow& row, double width);
};

}  // namespace kesto

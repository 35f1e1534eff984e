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
    RowLayout(const QRect& itemRect, const DownloadItem& item, std::optional<double> speed,
              bool canPreview);

    // Every row has one height, chosen by the list's width: the status place
    // holds one line where the list is wide and two where it is narrow.
    static int itemHeight(int itemWidth);
    static int statusLinesFor(int itemWidth);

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
    QString statusText;  // the candidate chosen for the width
    QString statusLine;  // the full line (tooltip)
    int statusLines = 1;
    bool statusWraps = false;
    std::optional<QString> percentText;

  private:
    void chooseStatus(const DownloadRow& row);
};

}  // namespace kesto

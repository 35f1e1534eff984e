#include "app/window/row_layout.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "app/window/file_badge.h"
#include "app/window/mini_tool.h"
#include "app/window/round_icon.h"
#include "app/window/theme.h"

namespace kesto {
namespace {

// Spacing of the list and the card.
constexpr double kListInset = 12;  // list edge to card
constexpr double kGap = 3;         // above and below each card: 6 between cards
constexpr double kPadX = 14;
constexpr double kPadY = 11;
constexpr double kBadge = 46;
constexpr double kSpacing = 14;
constexpr double kTrailingMin = 44;
constexpr double kToolGap = 4;
constexpr double kBarHeight = 6;
// Below this status width the status place gets a second line.
constexpr double kOneLineWidth = 330;

struct Metrics {
    double name;
    double host;
    double status;
    double percent;
    double button;
};

const Metrics& metrics() {
    static const Metrics m{QFontMetricsF(RowLayout::nameFont()).height(),
                           QFontMetricsF(RowLayout::hostFont()).height(),
                           QFontMetricsF(RowLayout::statusFont()).lineSpacing(),
                           QFontMetricsF(RowLayout::percentFont()).height(),
                           QFontMetricsF(RowLayout::buttonFont()).height() + 8};
    return m;
}

// The room a row's tools take; kept while they are hidden so nothing moves.
double toolsWidth(size_t count) {
    return count == 0 ? 0 : count * MiniTool::kSide + (count - 1) * kToolGap;
}
// The width classes are decided for a row with three tools, the usual case.
constexpr size_t kTypicalTools = 3;

// The width of the text column for a card width.
double textColumn(double cardWidth, double trailing) {
    return cardWidth - 2 * kPadX - kBadge - kSpacing - 8 - trailing;
}

double statusWidthFor(double cardWidth) {
    return textColumn(cardWidth, kTrailingMin) - 8 - toolsWidth(kTypicalTools);
}

double innerHeight(int lines, bool withBar) {
    const Metrics& m = metrics();
    double h = m.host + 5 + lines * m.status;
    if (withBar) {
        h += kBarHeight + 5;
    }
    return h;
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The width of a status text, measured once: a row is laid out whenever it
// is painted or pointed at, mostly with the texts it had before.
double statusAdvance(const QString& text) {
    static std::unordered_map<QString, double> widths;
    static const QFontMetricsF metrics(RowLayout::statusFont());
    if (const auto found = widths.find(text); found != widths.end()) {
        return found->second;
    }
    // Far more texts than rows on screen means they keep changing.
    if (widths.size() >= 4096) {
        widths.clear();
    }
    return widths.emplace(text, metrics.horizontalAdvance(text)).first->second;
}

}  // namespace

QFont RowLayout::nameFont() {
    return Theme::font(13.5, QFont::DemiBold);
}
QFont RowLayout::hostFont() {
    return Theme::caption2();
}
QFont RowLayout::statusFont() {
    return Theme::caption();
}
QFont RowLayout::percentFont() {
    return Theme::font(15, QFont::Bold);
}
QFont RowLayout::buttonFont() {
    return Theme::font(11.5, QFont::DemiBold);
}

int RowLayout::statusLinesFor(int itemWidth) {
    const double card = itemWidth - 2 * kListInset;
    return statusWidthFor(card) >= kOneLineWidth ? 1 : 2;
}

int RowLayout::itemHeight(int itemWidth) {
    const Metrics& m = metrics();
    const double text = m.name + 5 + innerHeight(statusLinesFor(itemWidth), true);
    const double trailing = m.percent + 6 + RoundIcon::kSide;
    const double content = std::max({kBadge, text, trailing});
    return static_cast<int>(std::ceil(content + 2 * kPadY + 2 * kGap));
}

RowLayout::RowLayout(const QRect& itemRect, const DownloadItem& item, std::optional<double> speed,
                     bool canPreview) {
    const Metrics& m = metrics();
    const DownloadRow row(item, speed);
    card = QRectF(itemRect).adjusted(kListInset, kGap, -kListInset, -kGap);
    const QRectF inner = card.adjusted(kPadX, kPadY, -kPadX, -kPadY);
    const double midY = inner.center().y();

    fileName = q(item.fileName);
    host = q(row.host());
    statusLine = q(row.statusLine());
    actionKind = row.action();
    if (auto p = row.percentage()) {
        percentText = q(*p);
    }

    // Trailing column: the percentage above the button, right-aligned.
    double buttonWidth = RoundIcon::kSide;
    double buttonHeight = RoundIcon::kSide;
    if (actionKind == DownloadRow::Action::newLink) {
        buttonWidth =
            QFontMetricsF(buttonFont()).horizontalAdvance(q(DownloadRow::actionHelp(actionKind))) +
            20;
        buttonHeight = m.button;
    }
    double percentWidth = 0;
    if (percentText) {
        percentWidth = QFontMetricsF(percentFont()).horizontalAdvance(*percentText);
    }
    const double trailing = std::max({kTrailingMin, buttonWidth, percentWidth});
    const double trailingHeight = (percentText ? m.percent + 6 : 0) + buttonHeight;
    double y = midY - trailingHeight / 2;
    if (percentText) {
        percent = QRectF(inner.right() - trailing, y, trailing, m.percent);
        y += m.percent + 6;
    }
    action = QRectF(inner.right() - buttonWidth, y, buttonWidth, buttonHeight);

    badge = QRectF(inner.left(), midY - kBadge / 2, kBadge, kBadge);

    // The text column, centred as a whole.
    const double left = badge.right() + kSpacing;
    const double width = std::max(40.0, textColumn(card.width(), trailing));
    statusLines = statusLinesFor(itemRect.width());
    const bool withBar = row.bar() != DownloadRow::Bar::none;
    const double innerH = innerHeight(statusLines, withBar);
    const double columnH = m.name + 5 + innerH;
    double top = midY - columnH / 2;
    name = QRectF(left, top, width, m.name);
    top += m.name + 5;

    const std::vector<DownloadRow::Tool> shown = row.tools(canPreview);
    const double stackWidth = std::max(20.0, width - 8 - toolsWidth(shown.size()));
    hostIcon = QRectF(left, top + (m.host - 9) / 2, 9, 9);
    hostText = QRectF(hostIcon.right() + 5, top, stackWidth - 14, m.host);
    top += m.host + 5;
    if (withBar) {
        bar = QRectF(left, top, stackWidth, kBarHeight);
        top += kBarHeight + 5;
    }
    status = QRectF(left, top, stackWidth, statusLines * m.status);

    // Tools sit at the end of the stack, centred on it.
    const double toolsY = name.bottom() + 5 + innerH / 2 - MiniTool::kSide / 2.0;
    double x =
        left + width -
        (shown.size() * MiniTool::kSide + (shown.empty() ? 0 : (shown.size() - 1) * kToolGap));
    for (DownloadRow::Tool tool : shown) {
        tools.push_back({tool, QRectF(x, toolsY, MiniTool::kSide, MiniTool::kSide)});
        x += MiniTool::kSide + kToolGap;
    }
    chooseStatus(row);
}

void RowLayout::chooseStatus(const DownloadRow& row) {
    const QFontMetricsF fm(statusFont());
    const double w = status.width();
    // The longest form that fits on one line; the shorter ones are made
    // only when needed (every painted row comes here).
    if (statusAdvance(statusLine) <= w) {
        statusText = statusLine;
        return;
    }
    for (const QString& text : {q(row.statusShort()), q(row.statusTiny())}) {
        if (statusAdvance(text) <= w) {
            statusText = text;
            return;
        }
    }
    const bool message = row.isMessage();
    QString text = q(message ? row.statusTiny() : DownloadRow::keepUnits(row.statusTiny()));
    const int allowed = std::min(statusLines, message ? 4 : 2);
    if (allowed <= 1) {
        statusText = fm.elidedText(text, Qt::ElideMiddle, w);
        return;
    }
    // Lines the text takes when wrapped (a part wider than the place counts
    // as too many); shortened in the middle until it fits the place.
    auto linesOf = [&](const QString& t) {
        QTextLayout layout(t, statusFont());
        layout.beginLayout();
        int n = 0;
        bool overflows = false;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) {
                break;
            }
            line.setLineWidth(w);
            overflows = overflows || line.naturalTextWidth() > w + 0.5;
            ++n;
        }
        layout.endLayout();
        return overflows ? allowed + 1 : n;
    };
    statusWraps = true;
    double budget = w * allowed;
    while (linesOf(text) > allowed && budget > w / 2) {
        budget *= 0.9;
        text = fm.elidedText(text, Qt::ElideMiddle, budget);
    }
    if (linesOf(text) > allowed) {
        text = fm.elidedText(text, Qt::ElideMiddle, w);
    }
    statusText = text;
}

RowLayout::Hit RowLayout::hit(const QPointF& point, bool toolsShown) const {
    if (!card.contains(point)) {
        return {};
    }
    if (action.contains(point)) {
        return {Part::action, std::nullopt};
    }
    for (const ToolPlace& place : tools) {
        if (toolsShown && place.rect.contains(point)) {
            return {Part::tool, place.tool};
        }
    }
    if (name.contains(point)) {
        return {Part::name, std::nullopt};
    }
    if (status.contains(point)) {
        return {Part::status, std::nullopt};
    }
    return {Part::card, std::nullopt};
}

QString RowLayout::toolTip(const QPointF& point, bool toolsShown) const {
    const Hit at = hit(point, toolsShown);
    switch (at.part) {
        case Part::action:
            return actionKind == DownloadRow::Action::newLink
                       ? QString()
                       : q(DownloadRow::actionHelp(actionKind));
        case Part::tool:
            return q(DownloadRow::toolHelp(*at.tool));
        case Part::name:
            return fileName;
        case Part::status:
            return statusLine;
        default:
            return {};
    }
}

}  // namespace kesto

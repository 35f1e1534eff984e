#include "app/window/row_layout.h"

#include <QFontMetricsF>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "app/kit/file_badge.h"
#include "app/kit/mini_tool.h"
#include "app/kit/round_icon.h"
#include "app/kit/theme.h"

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

// The host line and the bar with their gaps: the text column below the name,
// less the status place.
double innerHeight(bool withBar) {
    const Metrics& m = metrics();
    return m.host + 5 + (withBar ? kBarHeight + 5 : 0);
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Widths of texts in one font, each measured once: a row is laid out
// whenever it is painted or pointed at, mostly with the texts it had before.
class Advances {
  public:
    explicit Advances(const QFont& font) : m_metrics(font) {}
    double of(const QString& text) {
        if (const auto found = m_widths.find(text); found != m_widths.end()) {
            return found->second;
        }
        // Far more texts than rows on screen means they keep changing.
        if (m_widths.size() >= 4096) {
            m_widths.clear();
        }
        return m_widths.emplace(text, m_metrics.horizontalAdvance(text)).first->second;
    }

  private:
    QFontMetricsF m_metrics;
    std::unordered_map<QString, double> m_widths;
};

double statusAdvance(const QString& text) {
    static Advances widths(RowLayout::statusFont());
    return widths.of(text);
}

// A percentage is one of a hundred and one texts.
double percentAdvance(const QString& text) {
    static Advances widths(RowLayout::percentFont());
    return widths.of(text);
}

// A text wrapped in a place: the text as shown and its lines.
struct Wrapped {
    QString text;
    int lines = 1;
};

// The lines a text takes wrapped at `width`; a part wider than the place
// counts as one line too many.
int linesOf(const QString& text, double width, int allowed) {
    QTextLayout layout(text, RowLayout::statusFont());
    layout.beginLayout();
    int lines = 0;
    bool overflows = false;
    // Each line takes at least one character, so this ends; one past the
    // allowed lines already answers.
    while (lines <= allowed) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        overflows = overflows || line.naturalTextWidth() > width + 0.5;
        ++lines;
    }
    layout.endLayout();
    return overflows ? allowed + 1 : std::max(lines, 1);
}

// Wraps a text over at most `allowed` lines, shortened in the middle as
// little as needed. Rows are laid out at every paint, so each text and width
// is worked out once.
const Wrapped& wrap(const QString& text, double width, int allowed) {
    static std::unordered_map<QString, Wrapped> known;
    static const QFontMetricsF metrics(RowLayout::statusFont());
    const QString key =
        text + QChar(0) + QString::number(width, 'f', 1) + QChar(0) + QString::number(allowed);
    if (const auto found = known.find(key); found != known.end()) {
        return found->second;
    }
    if (known.size() >= 1024) {
        known.clear();
    }
    Wrapped result{text, linesOf(text, width, allowed)};
    if (result.lines > allowed) {
        // The longest middle-shortened text that still fits: its width
        // lies between one line and all the lines.
        result = {metrics.elidedText(text, Qt::ElideMiddle, width), 1};
        double fits = width;
        double tooLong = width * allowed;
        for (int step = 0; step < 12 && tooLong - fits > 1; ++step) {
            const double budget = (fits + tooLong) / 2;
            const QString shorter = metrics.elidedText(text, Qt::ElideMiddle, budget);
            const int lines = linesOf(shorter, width, allowed);
            if (lines <= allowed) {
                result = {shorter, lines};
                fits = budget;
            } else {
                tooLong = budget;
            }
        }
    }
    return known.emplace(key, std::move(result)).first->second;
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

namespace {

// The status lines a row is estimated at before its texts are laid out.
int estimatedLines(int itemWidth) {
    const double card = itemWidth - 2 * kListInset;
    return statusWidthFor(card) >= kOneLineWidth ? 1 : 2;
}

}  // namespace

double RowLayout::statusHeightOf(int lines) {
    return lines * metrics().status;
}

int RowLayout::itemHeight(bool withBar, double statusHeight) {
    const Metrics& m = metrics();
    const double text = m.name + 5 + innerHeight(withBar) + statusHeight;
    const double trailing = m.percent + 6 + RoundIcon::kSide;
    const double content = std::max({kBadge, text, trailing});
    return static_cast<int>(std::ceil(content + 2 * kPadY + 2 * kGap));
}

int RowLayout::estimateHeight(int itemWidth) {
    return itemHeight(true, statusHeightOf(estimatedLines(itemWidth)));
}

int RowLayout::naturalHeight() const {
    return itemHeight(bar.has_value(), statusHeightOf(statusLines));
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
        static const QFontMetricsF button(buttonFont());
        buttonWidth = button.horizontalAdvance(q(DownloadRow::actionHelp(actionKind))) + 20;
        buttonHeight = m.button;
    }
    double percentWidth = 0;
    if (percentText) {
        percentWidth = percentAdvance(*percentText);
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

    // The text column. Its width decides the status text, and the text's
    // lines the column's height; the column is centred as a whole.
    const double left = badge.right() + kSpacing;
    const double width = std::max(40.0, textColumn(card.width(), trailing));
    const std::vector<DownloadRow::Tool> shown = row.tools(canPreview);
    const double stackWidth = std::max(20.0, width - 8 - toolsWidth(shown.size()));
    const bool withBar = row.bar() != DownloadRow::Bar::none;
    chooseStatus(row, stackWidth);
    // A taller row than the text needs keeps the room in the status place.
    const double statusHeight =
        std::max(statusHeightOf(statusLines), inner.height() - m.name - 5 - innerHeight(withBar));
    const double innerH = innerHeight(withBar) + statusHeight;
    const double columnH = m.name + 5 + innerH;
    double top = midY - columnH / 2;
    name = QRectF(left, top, width, m.name);
    top += m.name + 5;

    hostIcon = QRectF(left, top + (m.host - 9) / 2, 9, 9);
    hostText = QRectF(hostIcon.right() + 5, top, stackWidth - 14, m.host);
    top += m.host + 5;
    if (withBar) {
        bar = QRectF(left, top, stackWidth, kBarHeight);
        top += kBarHeight + 5;
    }
    status = QRectF(left, top, stackWidth, statusHeight);

    // Tools sit at the end of the stack, centred on it.
    const double toolsY = name.bottom() + 5 + innerH / 2 - MiniTool::kSide / 2.0;
    double x =
        left + width -
        (shown.size() * MiniTool::kSide + (shown.empty() ? 0 : (shown.size() - 1) * kToolGap));
    for (DownloadRow::Tool tool : shown) {
        tools.push_back({tool, QRectF(x, toolsY, MiniTool::kSide, MiniTool::kSide)});
        x += MiniTool::kSide + kToolGap;
    }
}

void RowLayout::chooseStatus(const DownloadRow& row, double w) {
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
    const QString text = q(message ? row.statusTiny() : DownloadRow::keepUnits(row.statusTiny()));
    const Wrapped& wrapped = wrap(text, w, message ? 4 : 2);
    statusWraps = true;
    statusText = wrapped.text;
    statusLines = wrapped.lines;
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

#pragma once

#include <QColor>
#include <QPalette>
#include <optional>
#include <string>
#include <vector>

#include "core/model/download_item.h"

namespace kesto {

// What one row of the download list says about an item: its status texts in
// three lengths, their colour, the bar, the percentage, the main button and
// the tools shown while the pointer is over it. Pure functions of the item
// and its current speed, so the painter, the tooltips and the tests agree.
class DownloadRow {
  public:
    DownloadRow(const DownloadItem& item, std::optional<double> speed)
        : m_item(item), m_speed(speed) {}

    std::string statusLine() const;
    std::string statusShort() const;
    std::string statusTiny() const;
    // The status is a message (an error, an expired link) rather than figures.
    bool isMessage() const;
    QColor statusColor(bool selected, const QPalette& palette) const;
    // Makes a text break only between its " · " parts: no-break spaces inside
    // a part and word joiners around "/".
    static std::string keepUnits(const std::string& text);

    enum class Bar { none, segments, progress };
    Bar bar() const;
    // Progress bar: the value (none draws the moving stripe) and its tint.
    std::optional<double> barValue() const;
    QColor barTint(const QPalette& palette) const;
    // Segment bar tint.
    QColor segmentTint() const;

    // Whole percent with "%", or none.
    std::optional<std::string> percentage() const;
    QColor percentageColor(bool selected, const QPalette& palette) const;

    enum class Action { resume, open, retry, newLink, pause };
    Action action() const;
    static std::string actionSymbol(Action action);
    static std::string actionHelp(Action action);
    // None for the plain button.
    static std::optional<QColor> actionTint(Action action);

    enum class Tool { prioritize, reveal, preview, copyLink, remove };
    // `canPreview` comes from the preview's own rule.
    std::vector<Tool> tools(bool canPreview) const;
    static std::string toolSymbol(Tool tool);
    static std::string toolHelp(Tool tool);

    // The host of the source page, else of the link.
    std::string host() const;
    // What a screen reader hears after the row's name, as the row shows it:
    // the state where the status line does not say it, the status line, the
    // percentage and the host, parted by commas.
    std::string spokenDescription() const;
    // The file name's extension in upper case, empty when it has none.
    std::string badgeText() const;

  private:
    std::string done() const;
    std::string total() const;
    double speedValue() const { return m_speed.value_or(0); }
    double remaining() const;
    bool timeShown() const;
    int openConnections() const;
    bool downloadingWithMessage() const;
    bool downloadingPlain() const;

    const DownloadItem& m_item;
    std::optional<double> m_speed;
};

}  // namespace kesto

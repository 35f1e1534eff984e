/*
 * Paints a small card with the free space of the volume that holds the download folder and the
 * number of browsers ready to connect. While the card is shown, a timer calls readNow(), which
 * runs measure() as a background job and passes the result to setSpace(). That stores it in
 * m_space and asks for a repaint only when it differs. paintEvent() reads no disk: it draws from
 * m_space and from the browser list, whose changes also trigger a repaint.
 */
#include "app/window/disk_card.h"

#include <QPainter>
#include <QPainterPath>
#include <QStorageInfo>
#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/kit/fmt.h"
#include "app/kit/q_text.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/model/interface_state.h"
#include "app/model/model_parts.h"
#include "core/engine/download_manager.h"
#include "core/intake/host_installer.h"
#include "core/model/localization.h"
#include "core/support/background_work.h"

namespace kesto {

namespace fs = std::filesystem;

namespace {

// Geometry of the card, in device-independent pixels.
constexpr double outerX = 10, outerY = 6, innerX = 11, innerY = 9;
// sizeHint() adds these up and paintEvent() walks down through them, so a new row has to be
// entered in both.
constexpr double topRow = 16, barHeight = 4, browserRow = 14, spacing = 5;

// The font made smaller, down to `minScale` of its size, until the text fits.
QFont shrunk(QFont font, const QString& text, double width, double minScale) {
    // A text 100 wide in a space of 80 gets 0.8 of its size. In a space of 60 a minScale of 0.75
    // wins over 0.6 and the text is still too wide, so callers elide it as well. The font must be
    // sized in points, as pointSizeF() is -1 for one sized in pixels.
    const double natural = QFontMetricsF(font).horizontalAdvance(text);
    if (natural > width && natural > 0) {
        font.setPointSizeF(font.pointSizeF() * std::max(minScale, width / natural));
    }
    return font;
}

}  // namespace

DiskCard::DiskCard(const ModelParts& parts, QWidget* parent)
    : QWidget(parent), m_manager(parts.manager), m_background(parts.background), m_ui(parts.ui) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Only the interval is set here; showEvent() starts the timer, so a card that is never shown
    // reads nothing.
    m_timer.setInterval(readingSeconds * 1000);
    connect(&m_timer, &QTimer::timeout, this, &DiskCard::readNow);
    connect(&parts.ui, &InterfaceState::connectedBrowsersChanged, this, [this] { update(); });
    setToolTip({});
}

DiskCard::~DiskCard() = default;

// Finds the volume even when the folder has not been made yet, by climbing to the nearest
// directory that exists: for /data/a/b with only /data present, /data is measured. It uses no
// member, so it can run as a background job.
std::optional<DiskCard::Space> DiskCard::measure(const fs::path& folder) {
    if (folder.empty()) {
        return std::nullopt;
    }
    // An absolute path makes sure the climb below ends at a root and not at an empty path.
    fs::path at = folder.is_absolute() ? folder : fs::absolute(folder);
    for (;;) {
        std::error_code error;
        // With an error code instead of an exception, a folder that cannot be examined counts as
        // absent and the climb goes on.
        if (fs::is_directory(at, error)) {
            break;
        }
        // The parent of a root is the root itself, so without this stop the loop would never end.
        if (!at.has_relative_path()) {
            return std::nullopt;
        }
        at = at.parent_path();
    }
    QStorageInfo info(QString::fromStdString(at.string()));
    if (!info.isValid() || !info.isReady() || info.bytesTotal() <= 0) {
        return std::nullopt;
    }
    // The bytes available to this user, which can be fewer than the volume's free bytes. A
    // negative answer is taken as 0.
    return Space{std::max<int64_t>(0, info.bytesAvailable()), info.bytesTotal()};
}

void DiskCard::setSpace(std::optional<Space> space) {
    // Readings repeat on a timer and are often equal; those cost no repaint.
    if (space == m_space) {
        return;
    }
    m_space = space;
    setToolTip(m_space ? QString() : qtext(L("Không đọc được dung lượng ổ đĩa")));
    update();
}

QString DiskCard::freeText() const {
    return qtext(L("còn %@", m_space ? Fmt::bytes(m_space->free) : std::string("—")));
}

// Counted anew on each call, so a name in the list that canConnect() turns down is left out of
// both the text and the dot's colour.
size_t DiskCard::readyBrowsers() const {
    const auto& names = m_ui.connectedBrowsers();
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
        return HostInstaller::canConnect(n);
    }));
}

QString DiskCard::browserText() const {
    const size_t browsers = readyBrowsers();
    return qtext(browsers == 0 ? L("Chưa nối trình duyệt")
                               : L("Sẵn sàng cho %@ trình duyệt", browsers));
}

void DiskCard::readNow() {
    // One reading at a time: on a slow disk the timer's ticks are dropped rather than queued up.
    if (m_reading.pending()) {
        return;
    }
    // The folder is copied before the job starts, so the job never reaches into the manager's
    // settings. The signal is sent after setSpace(), for unchanged readings too, and its listeners
    // find the new value in place.
    m_reading = m_background.run([folder = m_manager.settings().downloadFolder](
                                     BackgroundWork::Job&) { return measure(folder); },
                                 [this](std::optional<Space> space) {
                                     setSpace(space);
                                     Q_EMIT spaceRead();
                                 });
}

void DiskCard::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Reads at once, as the timer's first tick comes only after a full interval.
    readNow();
    m_timer.start();
}

void DiskCard::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stops further readings only; one already under way is not cancelled here.
    m_timer.stop();
}

QSize DiskCard::sizeHint() const {
    // With the values above: 12 + 18 + 16 + 4 + 14 + 10 = 74.
    const double height = 2 * outerY + 2 * innerY + topRow + barHeight + browserRow + 2 * spacing;
    return {220, static_cast<int>(std::ceil(height))};
}

QSize DiskCard::minimumSizeHint() const {
    // At this width 150 - 20 - 22 = 108 is left inside the card, which is where the shrinking and
    // eliding in paintEvent() matter.
    return {150, sizeHint().height()};
}

void DiskCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF card = QRectF(rect()).adjusted(outerX, outerY, -outerX, -outerY);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::material(pal, 0.6));
    painter.drawRoundedRect(card, 11, 11);
    painter.setPen(Theme::ink(pal, 0.08));
    painter.setBrush(Qt::NoBrush);
    // Moved in by half a pixel so that the one-pixel outline falls on whole pixels instead of
    // blurring over two.
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 11, 11);

    const QRectF inner = card.adjusted(innerX, innerY, -innerX, -innerY);
    const bool isLow = low();
    const QColor figure = isLow ? Theme::bad() : Theme::secondary(pal);

    // Top row: symbol, title (shrinks before it is cut), free space (never cut).
    double y = inner.top();
    Symbols::paint(painter, QRectF(inner.left(), y, 13, topRow), "internaldrive.fill", 13,
                   Theme::violet());
    const QFont figureFont = Theme::caption();
    const QString free = freeText();
    // Measured before the title is placed, because the title gets only what the figure leaves
    // over.
    const double freeWidth = QFontMetricsF(figureFont).horizontalAdvance(free);
    painter.setFont(figureFont);
    painter.setPen(figure);
    painter.drawText(QRectF(inner.right() - freeWidth - 1, y, freeWidth + 1, topRow),
                     Qt::AlignRight | Qt::AlignVCenter, free);
    const double titleLeft = inner.left() + 13 + 6;
    // With 108 inside and a figure 60 wide, the title has 108 - 60 - 4 - 19 = 25. A figure that
    // takes the whole row gives 0, never a negative width.
    const double titleSpace = std::max(0.0, inner.right() - freeWidth - 4 - titleLeft);
    const QString title = qtext(L("Ổ lưu tệp"));
    const QFont titleFont = shrunk(Theme::font(11, QFont::Bold), title, titleSpace, 0.75);
    painter.setFont(titleFont);
    painter.setPen(Theme::primary(pal));
    painter.drawText(QRectF(titleLeft, y, titleSpace, topRow), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(titleFont).elidedText(title, Qt::ElideRight, titleSpace));

    // The used share of the volume.
    y += topRow + spacing;
    const QRectF bar(inner.left(), y, inner.width(), barHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::ink(pal, 0.1));
    painter.drawRoundedRect(bar, barHeight / 2, barHeight / 2);
    if (m_space) {
        // With 125 free of 500 the bar is filled to 0.75. The total is raised to at least 1
        // against a division by zero, and the clamp keeps the bar inside its track. Without a
        // reading only the track is drawn.
        const double used =
            std::clamp(1.0 - static_cast<double>(m_space->free) /
                                 static_cast<double>(std::max<int64_t>(m_space->total, 1)),
                       0.0, 1.0);
        painter.setBrush(isLow ? Theme::bad() : Theme::indigo());
        painter.drawRoundedRect(QRectF(bar.left(), bar.top(), bar.width() * used, barHeight),
                                barHeight / 2, barHeight / 2);
    }

    // Browsers.
    y += barHeight + spacing;
    const bool connected = readyBrowsers() > 0;
    painter.setBrush(connected ? Theme::good() : Theme::bad());
    // The pen was switched off for the bar and still is, so the dot has no outline; setting a pen
    // in between would give it one.
    painter.drawEllipse(QRectF(inner.left(), y + (browserRow - 7) / 2, 7, 7));
    const QString browsers = browserText();
    const double textLeft = inner.left() + 7 + 5;
    const double textSpace = inner.right() - textLeft;
    const QFont small = shrunk(Theme::caption2(), browsers, textSpace, 0.8);
    painter.setFont(small);
    painter.setPen(Theme::secondary(pal));
    painter.drawText(QRectF(textLeft, y, textSpace, browserRow), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(small).elidedText(browsers, Qt::ElideRight, textSpace));
}

}  // namespace kesto

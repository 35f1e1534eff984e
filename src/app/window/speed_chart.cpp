/*
 * Draws a list of speed samples as a filled curve whose highest point is labelled at the right
 * edge. setValues() stores the samples and asks for a repaint; paintEvent() then works everything
 * out anew from the stored list. One function, top(), gives the peak for the scale, the label and
 * the choice between placeholder and curve, so the three agree. The placeholder branch returns
 * early, and the code after it relies on that to have at least one sample.
 */
#include "app/window/speed_chart.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/kit/fmt.h"
#include "app/kit/q_text.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "core/model/localization.h"

namespace kesto {

SpeedChart::SpeedChart(QWidget* parent) : QWidget(parent) {
    setAccessibleName(qtext(L("Biểu đồ tốc độ 90 giây gần nhất")));
    setMinimumWidth(120);
}

void SpeedChart::setValues(std::vector<double> values) {
    // An equal list costs no repaint.
    if (values == m_values) {
        return;
    }
    m_values = std::move(values);
    update();
}

double SpeedChart::top(const std::vector<double>& values) {
    // The maximum of an empty range is its end, which must not be read, so an empty list counts as
    // 0 and top() returns 1.
    const double peak = values.empty() ? 0.0 : *std::ranges::max_element(values);
    return std::max(peak, 1.0);
}

QString SpeedChart::peakText(const std::vector<double>& values) {
    return qtext(L("đỉnh %@", Fmt::speed(top(values))));
}

void SpeedChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    // An empty list has a top of 1, below 1024, so it ends here; point(0) and point(n - 1) below
    // need this.
    if (showsPlaceholder(m_values)) {
        const QFont font = Theme::caption();
        const QString text = qtext(L("Biểu đồ tốc độ sẽ hiện khi đang tải"));
        const double lineHeight = QFontMetricsF(font).height();
        const double icon = 20;
        const double block = icon + 6 + lineHeight;
        const double y = bounds.center().y() - block / 2;
        Symbols::paint(painter, QRectF(bounds.left(), y, bounds.width(), icon), "waveform.path.ecg",
                       icon, QColor::fromRgbF(1, 1, 1, 0.35f));
        painter.setFont(font);
        painter.setPen(QColor::fromRgbF(1, 1, 1, 0.5f));
        painter.drawText(QRectF(bounds.left(), y + icon + 6, bounds.width(), lineHeight),
                         Qt::AlignHCenter | Qt::AlignVCenter,
                         QFontMetricsF(font).elidedText(text, Qt::ElideRight, bounds.width()));
        return;
    }

    const double peak = top(m_values);
    const QFont labelFont = Theme::font(9);
    const QString label = peakText(m_values);
    const double labelWidth = QFontMetricsF(labelFont).horizontalAdvance(label);
    // The plot leaves the trailing edge to the peak's label, as an axis would.
    const QRectF plot(bounds.left(), bounds.top(), std::max(1.0, bounds.width() - labelWidth - 6),
                      bounds.height());
    // The headroom puts the peak at 1 / 1.15, about 87% of the plot's height. As peak is at least
    // 1, the divisions by domain are sound.
    const double domain = peak * 1.15;
    const size_t n = m_values.size();
    auto point = [&](size_t i) {
        // A single sample sits at the left edge, since n - 1 would divide by zero. With 5 samples,
        // sample 1 lies a quarter of the way across.
        const double x =
            n > 1 ? plot.left() + plot.width() * static_cast<double>(i) / (n - 1) : plot.left();
        const double v = std::max(0.0, m_values[i]);
        return QPointF(x, plot.bottom() - plot.height() * v / domain);
    };
    // Straight segments between samples: the curve never overshoots them.
    QPainterPath line;
    line.moveTo(point(0));
    for (size_t i = 1; i < n; ++i) {
        line.lineTo(point(i));
    }
    QPainterPath area = line;
    // Drops to the baseline under the last sample and runs back under the first, so the fill
    // closes without altering the line drawn on top.
    area.lineTo(point(n - 1).x(), plot.bottom());
    area.lineTo(point(0).x(), plot.bottom());
    area.closeSubpath();
    // The gradient starts at the height of the peak, not at the top of the plot, so the strongest
    // amber is at the highest sample.
    QLinearGradient fill(0, plot.top() + plot.height() * (1 - peak / domain), 0, plot.bottom());
    fill.setColorAt(0, Theme::withAlpha(Theme::amber(), 0.55));
    fill.setColorAt(1, Theme::withAlpha(Theme::amber(), 0.02));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(area);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Theme::amber(), 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.drawPath(line);

    const double peakY = plot.bottom() - plot.height() * peak / domain;
    const double labelHeight = QFontMetricsF(labelFont).height();
    painter.setFont(labelFont);
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.55f));
    // Centred on the peak but kept inside the widget: at a height of 40 the peak is near 5, so a
    // label 12 high would start at -1 and is moved to 0.
    const double labelTop =
        std::clamp(peakY - labelHeight / 2, bounds.top(), bounds.bottom() - labelHeight);
    painter.drawText(QRectF(plot.right() + 6, labelTop, labelWidth + 1, labelHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, label);
}

}  // namespace kesto

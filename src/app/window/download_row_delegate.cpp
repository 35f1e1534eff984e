/*
 * Draws download rows, gives their size and answers tooltip requests. Each of the three takes the
 * item and speed from the index and builds a RowLayout from them, so drawing, row height and
 * pointer hits agree as long as they pass it the same inputs. DownloadRow adds the colours and the
 * kind of bar at paint time. When motion is set, painting reads hover and bar values from the
 * shared RowAnimations and reports back whether the row shows a stripe, so a paint call has
 * effects beyond the painter.
 */
#include "app/window/download_row_delegate.h"

#include "app/window/preview_window.h"
#include "app/window/segment_bar.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "app/kit/file_badge.h"
#include "app/kit/mini_tool.h"
#include "app/kit/paint_cache.h"
#include "app/kit/progress_bar.h"
#include "app/kit/round_icon.h"
#include "app/kit/symbols.h"
#include "app/kit/theme.h"
#include "app/window/download_list_model.h"
#include "app/window/row_animations.h"
#include "app/window/row_layout.h"

namespace kesto {

namespace {

// The row's fonts in the text cache.
enum FontId { nameFont, hostFont, statusFont, percentFont, buttonFont };

// What the row shows; no item for an index of another model.
DownloadListModel::RowData rowOf(const QModelIndex& index) {
    // QVariant::value() gives a default-built RowData when the variant holds another type, so
    // callers test the item before they use the rest.
    return index.data(DownloadListModel::RowRole).value<DownloadListModel::RowData>();
}

// The view's viewport, where the rows lie; null outside an item view.
const QWidget* viewportOf(const QStyleOptionViewItem& option) {
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    return view ? view->viewport() : nullptr;
}

}  // namespace

// The fonts are filled by position and must follow the field order of Fonts: name, host, status,
// percent, button. All are QFont, so a swapped pair would still compile and draw texts in the
// wrong font.
DownloadRowDelegate::DownloadRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      m_fonts{RowLayout::nameFont(), RowLayout::hostFont(), RowLayout::statusFont(),
              RowLayout::percentFont(), RowLayout::buttonFont()} {}

// Either pointer may be null, and painting checks each on its own: without a clock the time stays
// at 0 and the stripe stands still. Neither is owned.
void DownloadRowDelegate::setMotion(RowAnimations* animations, const QElapsedTimer* clock) {
    m_animations = animations;
    m_clock = clock;
}

QSize DownloadRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    const DownloadListModel::RowData row = rowOf(index);
    if (!row.item) {
        // An invalid size, since there is no row to measure.
        return {};
    }
    // The width has to be settled before the height, because a narrow row may wrap its status onto
    // more lines. An option without a width falls back to the viewport's.
    int width = option.rect.width();
    if (const QWidget* under = viewportOf(option); width <= 0 && under) {
        width = under->width();
    }
    const RowLayout layout(QRect(0, 0, width, 0), *row.item, row.speed, canPreview(*row.item));
    return {width, layout.naturalHeight()};
}

void DownloadRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const DownloadListModel::RowData data = rowOf(index);
    if (!data.item) {
        return;
    }
    const DownloadItem& item = *data.item;
    const std::optional<double> speed = data.speed;
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // Seconds, the time that both the hover and the bar lookups below are given, so one paint
    // shows a single moment.
    const double now = m_clock ? static_cast<double>(m_clock->nsecsElapsed()) / 1e9 : 0;
    // From 0 to 1. Without animations it jumps between the two with the mouse-over state. On an
    // unselected card it deepens the fill: 0.5 gives an ink alpha of 0.035 + 0.0175 = 0.0525.
    const double hover = m_animations ? m_animations->hover(item.id, now)
                         : option.state.testFlag(QStyle::State_MouseOver) ? 1.0
                                                                          : 0.0;
    const RowLayout layout(option.rect, item, speed, canPreview(item));
    const DownloadRow row(item, speed);
    const QPalette& palette = option.palette;
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // The card.
    const QColor fill = selected ? Theme::withAlpha(Theme::violet(), 0.22)
                                 : Theme::ink(palette, 0.035 + 0.035 * hover);
    const QColor edge =
        selected ? Theme::withAlpha(Theme::violet(), 0.7) : Theme::ink(palette, 0.06);
    // The key names what the drawing below depends on: both colours, the size and the backdrop.
    // Anything new that changes the card's look belongs in it too, or two different cards would
    // share one key.
    PaintCache::Key card;
    card.kind = PaintCache::rowCard;
    card.first = fill.rgba();
    card.second = edge.rgba();
    card.width = layout.card.width();
    card.height = layout.card.height();
    // The card's corners are blended onto what lies under the row.
    const QWidget* under = viewportOf(option);
    card.backdrop = under ? under->palette().color(under->backgroundRole()).rgba()
                          : palette.color(QPalette::Base).rgba();
    PaintCache::draw(p, layout.card, 1, std::move(card), [&](QPainter& into, const QRectF& place) {
        into.setRenderHint(QPainter::Antialiasing);
        into.setPen(Qt::NoPen);
        into.setBrush(fill);
        into.drawRoundedRect(place, 12, 12);
        into.setPen(QPen(edge, 1));
        into.setBrush(Qt::NoBrush);
        // A 1-pixel pen is centred on its path, so the outline is moved in by half a pixel to lie
        // wholly inside the card. The radius shrinks by the same half, from 12 to 11.5.
        into.drawRoundedRect(place.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
    });

    FileBadge::paint(p, layout.badge, item.category, QString::fromStdString(row.badgeText()));

    // Name and host.
    const QColor primary = Theme::primary(palette);
    const QColor secondary = Theme::secondary(palette);
    p.setPen(primary);
    m_texts.draw(p, layout.name, nameFont, m_fonts.name, layout.fileName,
                 Qt::AlignLeft | Qt::AlignVCenter, Qt::ElideMiddle);
    const QColor hostColor = selected ? primary : secondary;
    Symbols::paint(p, layout.hostIcon, "globe", 9, hostColor);
    p.setPen(hostColor);
    m_texts.draw(p, layout.hostText, hostFont, m_fonts.host, layout.host,
                 Qt::AlignLeft | Qt::AlignVCenter, Qt::ElideRight);

    // The bar.
    bool stripe = false;
    if (layout.bar) {
        if (row.bar() == DownloadRow::Bar::segments) {
            SegmentBar::paint(p, QRectF(*layout.bar), item, row.segmentTint(), palette);
        } else {
            std::optional<double> value = row.barValue();
            // No value means progress cannot be measured. It must stay empty on its way to
            // ProgressBar, so easing is applied just to a real value.
            stripe = !value;
            if (value && m_animations) {
                value = m_animations->bar(item.id, *value, now);
            }
            ProgressBar::paint(p, *layout.bar, value, row.barTint(palette), palette,
                               m_clock ? ProgressBar::stripePhase(m_clock->elapsed()) : 0);
        }
    }
    // Reported on each paint, also when there is no bar or the bar is measured, so that a row
    // whose stripe has ended is marked as such.
    if (m_animations) {
        m_animations->setStripe(item.id, stripe);
    }

    // Status: chosen to fit on one line, wrapped only where the list is narrow.
    p.setPen(row.statusColor(selected, palette));
    // Wrapped text is drawn directly instead of through the text cache. Both ways align to the
    // top, so the first line starts at the same edge.
    if (layout.statusWraps) {
        p.setFont(m_fonts.status);
        p.drawText(layout.status, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                   layout.statusText);
    } else {
        m_texts.draw(p, layout.status, statusFont, m_fonts.status, layout.statusText,
                     Qt::AlignLeft | Qt::AlignTop);
    }

    // Tools keep their place; they are drawn only on the hovered or selected
    // row, fading with the hover.
    if (selected || hover > 0) {
        // The fade multiplies the opacity the painter already had, and that value is put back
        // afterwards so the percentage and the main button do not fade with the tools.
        const double opacity = p.opacity();
        p.setOpacity(opacity * (selected ? 1.0 : hover));
        for (const RowLayout::ToolPlace& place : layout.tools) {
            MiniTool::paint(p, place.rect, DownloadRow::toolSymbol(place.tool), primary, palette,
                            false);
        }
        p.setOpacity(opacity);
    }

    if (layout.percent && layout.percentText) {
        p.setPen(row.percentageColor(selected, palette));
        m_texts.draw(p, *layout.percent, percentFont, m_fonts.percent, *layout.percentText,
                     Qt::AlignRight | Qt::AlignVCenter);
    }

    // This action is a labelled button with a slight top-to-bottom gradient; it has no symbol for
    // the round icon used by the others.
    if (layout.actionKind == DownloadRow::Action::newLink) {
        QLinearGradient gradient(layout.action.topLeft(), layout.action.bottomLeft());
        gradient.setColorAt(0, Theme::amber().lighter(110));
        gradient.setColorAt(1, Theme::amber());
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawRoundedRect(layout.action, 6, 6);
        p.setPen(Qt::white);
        m_texts.draw(p, layout.action, buttonFont, m_fonts.button,
                     QString::fromStdString(DownloadRow::actionHelp(layout.actionKind)),
                     Qt::AlignCenter);
    } else {
        RoundIcon::paint(p, layout.action, DownloadRow::actionSymbol(layout.actionKind),
                         DownloadRow::actionTint(layout.actionKind), palette, false);
    }
    // Pairs with save() above, so pens, fonts and hints set for this row do not leak into the next
    // one the view paints.
    p.restore();
}

bool DownloadRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
    const DownloadListModel::RowData row = rowOf(index);
    // Other help events, such as "What's This", are reported as not handled.
    if (!row.item || !view || event->type() != QEvent::ToolTip) {
        return false;
    }
    // Rebuilt from the same rectangle and data as in paint(), so the pointer is tested against the
    // places where things were drawn.
    const RowLayout layout(option.rect, *row.item, row.speed, canPreview(*row.item));
    // A tooltip is asked for where the pointer rests, and the row under the
    // pointer is the hovered one: its tools are shown.
    const QString tip = layout.toolTip(event->pos(), true);
    // Over a spot without a tip, the tooltip of the previous spot has to be taken down, or it
    // would linger.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(event->globalPos(), tip, view->viewport());
    return true;
}

}  // namespace kesto

/*
 * Turns SVG resources into tinted pixmaps, keeping two things: a parsed renderer per file, and a
 * finished pixmap per file, side, colour and ratio. paint rounds the side, reads the ratio from
 * the painter's device and places what pixmap returns. path resolves aliases before the keys are
 * built, so names sharing a drawing share entries. The caches are statics without a lock, so calls
 * belong on the GUI thread, as QPixmap's do.
 */
#include "app/kit/symbols.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>
#include <memory>
#include <utility>

namespace kesto {
namespace {

// Names that are drawn like another symbol.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"arrow.down.circle.fill", "arrow.down.circle"},
};

using Renderers = QHash<QString, std::shared_ptr<QSvgRenderer>>;

// The renderers are objects of the application: they go with it rather than
// with the process's exit handlers.
Renderers& renderers() {
    static Renderers kept;
    return kept;
}

void dropRenderers() {
    renderers().clear();
}

}  // namespace

QString Symbols::path(std::string_view name) {
    // Resolved in one step: the name an alias leads to is not looked up again.
    for (const auto& [alias, drawn] : kAliases) {
        if (alias == name) {
            name = drawn;
            break;
        }
    }
    return QStringLiteral(":/icons/") +
           QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
           QStringLiteral(".svg");
}

bool Symbols::exists(std::string_view name) {
    return QFile::exists(path(name));
}

QPixmap Symbols::pixmap(std::string_view name, int side, const QColor& color, qreal ratio) {
    static QHash<QString, QPixmap> cache;
    const QString file = path(name);
    // White "pause.fill" at side 16 and ratio 2 gives ":/icons/pause.fill.svg|16|ffffffff|2".
    const QString key = file + QLatin1Char('|') + QString::number(side) + QLatin1Char('|') +
                        QString::number(color.rgba(), 16) + QLatin1Char('|') +
                        QString::number(ratio);
    if (auto found = cache.constFind(key); found != cache.constEnd()) {
        return *found;
    }
    // Side 13 at ratio 1.5 is 19.5, rounded to 20 pixels; at least 1, so the image is not null.
    const int pixels = std::max(1, static_cast<int>(std::lround(side * ratio)));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Each drawing is read once: the same symbol comes in several colours
    // and sizes.
    if (renderers().isEmpty()) {
        qAddPostRoutine(dropRenderers);
    }
    auto& kept = renderers()[file];
    if (!kept) {
        kept = std::make_shared<QSvgRenderer>(file);
    }
    QSvgRenderer& renderer = *kept;
    // A file that cannot be read leaves the image transparent, and that result is cached too.
    if (renderer.isValid()) {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Keep the drawing's proportions inside the square.
        QSizeF drawn = renderer.defaultSize();
        // A drawing of 24 by 12 in 20 pixels becomes 20 by 10, placed 5 from the top.
        drawn.scale(pixels, pixels, Qt::KeepAspectRatio);
        renderer.render(&p, QRectF((pixels - drawn.width()) / 2, (pixels - drawn.height()) / 2,
                                   drawn.width(), drawn.height()));
        // SourceIn keeps the drawing's alpha and replaces its colours, so only the shape of the
        // SVG counts.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    QPixmap out = QPixmap::fromImage(std::move(image));
    out.setDevicePixelRatio(ratio);
    // Starts over instead of evicting single entries; pixmaps already handed out stay valid, being
    // implicitly shared.
    if (cache.size() > 2000) {
        cache.clear();
    }
    cache.insert(key, out);
    return out;
}

void Symbols::paint(QPainter& painter, const QRectF& rect, std::string_view name, double side,
                    const QColor& color) {
    const int whole = std::max(1, static_cast<int>(std::lround(side)));
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap drawn = pixmap(name, whole, color, ratio);
    // Centres the rounded side, not the requested one: around a centre of 15, a side of 13 starts
    // at 8.5.
    const QPointF at(rect.center().x() - whole / 2.0, rect.center().y() - whole / 2.0);
    painter.drawPixmap(at, drawn);
}

}  // namespace kesto

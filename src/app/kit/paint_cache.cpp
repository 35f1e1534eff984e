#include "app/kit/paint_cache.h"

#include <QHashFunctions>
#include <QPaintDevice>
#include <QTransform>
#include <cmath>

namespace kesto {
namespace {

// Positions within a device pixel are told apart in quarters.
constexpr int kSteps = 4;
// A list shows a few kinds of drawings in a few colours and sizes; more than
// this means sizes or colours keep changing, and the old ones are dropped.
constexpr size_t kLimit = 512;

}  // namespace

size_t PaintCache::Hash::operator()(const FullKey& k) const {
    return qHashMulti(0, k.key.kind, k.key.first, k.key.second, k.key.number, k.key.text,
                      k.key.width, k.key.height, k.key.backdrop, k.ratio, k.fx, k.fy);
}

std::unordered_map<PaintCache::FullKey, QPixmap, PaintCache::Hash>& PaintCache::cache() {
    static std::unordered_map<FullKey, QPixmap, Hash> pixmaps;
    return pixmaps;
}

size_t PaintCache::size() {
    return cache().size();
}

void PaintCache::clear() {
    cache().clear();
}

PaintCache::Placed PaintCache::place(QPainter& painter, const QRectF& bounds, double margin,
                                     Key key) {
    Placed placed;
    const QTransform transform = painter.deviceTransform();
    QPaintDevice* device = painter.device();
    // Only a plain move (and the screen's scale) keeps a copied pixmap sharp.
    if (device == nullptr || transform.type() > QTransform::TxScale ||
        transform.m11() != transform.m22() || transform.m11() <= 0 || bounds.isEmpty()) {
        return placed;
    }
    const double ratio = transform.m11();
    const QPointF origin = bounds.topLeft() - QPointF(margin, margin);
    const QPointF onDevice = transform.map(origin);
    QPointF whole(std::floor(onDevice.x()), std::floor(onDevice.y()));
    int fx = static_cast<int>(std::lround((onDevice.x() - whole.x()) * kSteps));
    int fy = static_cast<int>(std::lround((onDevice.y() - whole.y()) * kSteps));
    if (fx == kSteps) {
        fx = 0;
        whole.rx() += 1;
    }
    if (fy == kSteps) {
        fy = 0;
        whole.ry() += 1;
    }
    placed.cacheable = true;
    placed.key = FullKey{std::move(key), ratio, fx, fy};
    placed.at = transform.inverted().map(whole);
    if (const auto found = cache().find(placed.key); found != cache().end()) {
        placed.pixmap = &found->second;
        return placed;
    }
    // One device pixel more each way for the part within a pixel.
    const int width = static_cast<int>(std::ceil((bounds.width() + 2 * margin) * ratio)) + 1;
    const int height = static_cast<int>(std::ceil((bounds.height() + 2 * margin) * ratio)) + 1;
    const bool opaque = qAlpha(placed.key.key.backdrop) == 255;
    QImage image(width, height,
                 opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    if (opaque) {
        image.fill(QColor::fromRgba(placed.key.key.backdrop));
    } else {
        image.fill(Qt::transparent);
    }
    image.setDevicePixelRatio(ratio);
    // Fonts given in points come out as large as on the device.
    image.setDotsPerMeterX(static_cast<int>(std::lround(device->logicalDpiX() / 0.0254)));
    image.setDotsPerMeterY(static_cast<int>(std::lround(device->logicalDpiY() / 0.0254)));
    placed.blank = std::move(image);
    placed.shift =
        QPointF(static_cast<double>(fx) / kSteps / ratio, static_cast<double>(fy) / kSteps / ratio);
    return placed;
}

const QPixmap& PaintCache::store(const Placed& placed, const QImage& image) {
    auto& pixmaps = cache();
    if (pixmaps.size() >= kLimit) {
        pixmaps.clear();
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(placed.key.ratio);
    return pixmaps.insert_or_assign(placed.key, std::move(pixmap)).first->second;
}

}  // namespace kesto

/*
 * Works out the colours and fonts that views paint with. Functions that take a palette read its
 * window or text colour, then apply an opacity or pick between two fixed triples where needed, so
 * one call can differ between light and dark widgets. The only lasting state is the font family,
 * chosen once from the installed fonts and reused by each font built here.
 */
#include "app/kit/theme.h"

#include <QFontDatabase>
#include <QImageReader>

namespace kesto {

QColor Theme::fromRgb(Rgb c) {
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                            static_cast<float>(c.blue));
}

bool Theme::isDark(const QPalette& palette) {
    // Strictly below half, so a window of exactly 0.5 counts as light.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor Theme::onSelection(Rgb light, Rgb dark, const QPalette& palette) {
    return fromRgb(isDark(palette) ? dark : light);
}

QColor Theme::badSel(const QPalette& palette) {
    return onSelection({0.70, 0.10, 0.10}, {1.0, 0.58, 0.58}, palette);
}
QColor Theme::amberSel(const QPalette& palette) {
    return onSelection({0.50, 0.30, 0.0}, {1.0, 0.74, 0.30}, palette);
}
QColor Theme::goodSel(const QPalette& palette) {
    return onSelection({0.05, 0.42, 0.20}, {0.45, 0.85, 0.60}, palette);
}

QLinearGradient Theme::brand(const QRectF& rect) {
    QLinearGradient gradient(QPointF(rect.left(), rect.center().y()),
                             QPointF(rect.right(), rect.center().y()));
    gradient.setColorAt(0, indigo());
    gradient.setColorAt(1, violet());
    return gradient;
}

QColor Theme::gray() {
    return QColor(142, 142, 147);
}

QColor Theme::color(FileCategory category) {
    switch (category) {
        case FileCategory::video:
            return fromRgb({0.93, 0.35, 0.45});
        case FileCategory::audio:
            return fromRgb({0.95, 0.55, 0.20});
        case FileCategory::document:
            return fromRgb({0.25, 0.55, 0.95});
        case FileCategory::archive:
            return fromRgb({0.60, 0.45, 0.30});
        case FileCategory::app:
            return fromRgb({0.45, 0.35, 0.90});
        case FileCategory::image:
            return fromRgb({0.20, 0.70, 0.60});
        // Leaves the switch for the gray below, as does a value outside the enumeration.
        case FileCategory::other:
            break;
    }
    return gray();
}

QColor Theme::withAlpha(QColor color, double opacity) {
    // Scales the alpha the colour already has instead of replacing it: 0.5 at opacity 0.6 gives
    // 0.3.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

QColor Theme::primary(const QPalette& palette) {
    return palette.color(QPalette::WindowText);
}
QColor Theme::secondary(const QPalette& palette) {
    return withAlpha(primary(palette), isDark(palette) ? 0.6 : 0.58);
}
QColor Theme::tertiary(const QPalette& palette) {
    return withAlpha(primary(palette), 0.3);
}
QColor Theme::ink(const QPalette& palette, double opacity) {
    return withAlpha(primary(palette), opacity);
}
QColor Theme::material(const QPalette& palette, double opacity) {
    return withAlpha(palette.color(QPalette::Window), opacity);
}

QString Theme::family() {
    // The initialiser of a local static runs once, and a thread that arrives meanwhile waits for
    // it, so warmUp() on a worker and font() elsewhere get the same choice.
    static const QString chosen = [] {
        const QStringList families = QFontDatabase::families();
        for (const char* wanted : {"Noto Sans", "DejaVu Sans"}) {
            if (families.contains(QString::fromLatin1(wanted))) {
                return QString::fromLatin1(wanted);
            }
        }
        // Neither family is installed: font() sees the empty name and keeps the application's
        // default family.
        return QString();
    }();
    return chosen;
}

void Theme::warmUp() {
    (void)family();
    (void)QImageReader::supportedImageFormats();
}

// 13 pixels become 9.75 points, which at 96 dpi are 13 pixels again.
QFont Theme::font(double pixels, QFont::Weight weight) {
    QFont f;
    if (!family().isEmpty()) {
        f.setFamily(family());
    }
    // Sizes are given as on-screen pixels at scale 1; Qt's points assume 96 dpi.
    f.setPointSizeF(pixels * 0.75);
    f.setWeight(weight);
    return f;
}

}  // namespace kesto

#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPalette>
#include <QRectF>

#include "core/model/file_category.h"

namespace kesto {

// One sRGB triple, each channel from 0 to 1.
struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;
};

// The colours and fonts every view shares. Colours that depend on light or
// dark are resolved from the palette of the widget being painted, so a view
// given a dark palette paints dark whatever the desktop's setting.
class Theme {
  public:
    // The brand and status colours, the same on light and dark.
    static QColor indigo() { return fromRgb({0.24, 0.22, 0.62}); }
    static QColor violet() { return fromRgb({0.45, 0.30, 0.85}); }
    static QColor amber() { return fromRgb({1.0, 0.70, 0.20}); }
    static QColor good() { return fromRgb({0.20, 0.70, 0.45}); }
    static QColor bad() { return fromRgb({0.90, 0.30, 0.30}); }
    static QColor fromRgb(Rgb c);

    // Status colours on a selected (violet-tinted) row.
    static QColor badSel(const QPalette& palette);
    static QColor amberSel(const QPalette& palette);
    static QColor goodSel(const QPalette& palette);
    static QColor onSelection(Rgb light, Rgb dark, const QPalette& palette);
    // A palette counts as dark when its window colour is.
    static bool isDark(const QPalette& palette);

    // From the middle of the left side to the middle of the right side.
    static QLinearGradient brand(const QRectF& rect);
    static QColor color(FileCategory category);
    // The desktop's neutral gray (the colour of the category "other").
    static QColor gray();

    // Text colours: primary, secondary (dimmer) and tertiary.
    static QColor primary(const QPalette& palette);
    static QColor secondary(const QPalette& palette);
    static QColor tertiary(const QPalette& palette);
    // The primary colour at an opacity (fills and hairlines).
    static QColor ink(const QPalette& palette, double opacity);
    // A translucent material: the window colour at an opacity (no blur).
    static QColor material(const QPalette& palette, double opacity = 0.86);
    static QColor withAlpha(QColor color, double opacity);

    // The interface font at a size in device-independent pixels, with digits
    // of equal width (the bundled families draw tabular figures).
    static QFont font(double pixels, QFont::Weight weight = QFont::Normal);
    // The platform text styles the views name.
    static QFont body() { return font(13); }
    static QFont callout() { return font(12); }
    static QFont caption() { return font(11); }
    static QFont caption2() { return font(10.5); }
    static QFont headline() { return font(13, QFont::Bold); }
    static QFont title2() { return font(17, QFont::Bold); }
    // The family every view uses.
    static QString family();
    // The system work the first window waits for and no list changes:
    // reading the font database to choose the family, loading the image
    // readers. Start-up runs it on a worker while the list loads, so that
    // both go on at once; family() waits for the choice if it must. Safe on
    // any thread.
    static void warmUp();
};

}  // namespace kesto

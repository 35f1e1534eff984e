/*
 * Checks two promises of the sheet styling: tinted text keeps a contrast of at least 4.5 to 1 with
 * its window, and the prominent button is as tall as a plain one. The contrast is worked out here
 * from the colours alone, by the WCAG formula.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "app/kit/theme.h"
#include "app/sheets/sheet_style.h"

namespace kesto {
namespace {

double luminance(const QColor& color) {
    auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
}

// The order of the colours does not matter. Black and white give 1.05 / 0.05, or 21.
double contrast(const QColor& a, const QColor& b) {
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The dark window has a luminance near 0.018, so text on it needs about 0.255 or more; the light
// one, near 0.84, allows up to about 0.148. No colour fits both, so violet, kept on light, must
// change on dark.
TEST(SheetStyleTint, AccentTextStaysReadableOnDarkWindows) {
    struct Case {
        const char* name;
        QColor window;
        QColor tint;
        bool kept;  // the tint is used as given
    };
    const Case cases[] = {
        {"violet on light", QColor(0xec, 0xec, 0xec), Theme::violet(), true},
        {"violet on dark", QColor(0x24, 0x24, 0x27), Theme::violet(), false},
        {"indigo on dark", QColor(0x24, 0x24, 0x27), Theme::indigo(), false},
        {"amber on dark", QColor(0x24, 0x24, 0x27), Theme::amber(), true},
    };
    for (const Case& c : cases) {
        QLabel label;
        QPalette palette = label.palette();
        // Set before tint(), which has to learn the background from the label's own palette.
        palette.setColor(QPalette::Window, c.window);
        label.setPalette(palette);
        SheetStyle::tint(&label, c.tint);
        const QColor shown = label.palette().color(QPalette::WindowText);
        EXPECT_EQ(shown == c.tint, c.kept) << c.name;
        EXPECT_GE(contrast(shown, c.window), 4.5) << c.name;
    }
}

TEST(SheetStyleProminent, KeepsThePlainButtonsHeight) {
    QPushButton plain(QStringLiteral("Huỷ"));
    QPushButton main(QStringLiteral("Tải 2 tệp"));
    SheetStyle::prominent(&main, Theme::violet());
    main.ensurePolished();
    // A layout gives a fixed-height button at least its minimum.
    EXPECT_EQ(std::max(main.minimumHeight(), main.sizeHint().height()), plain.sizeHint().height());
}

}  // namespace
}  // namespace kesto

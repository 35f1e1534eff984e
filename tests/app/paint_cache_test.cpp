/*
 * Checks that drawings and texts taken from a cache match the same ones painted straight onto a
 * canvas. A comparison paints one image directly and one through the cache, then bounds the
 * largest channel difference; the blank check keeps two empty canvases from passing as equal. The
 * cached image is made twice, so both the first drawing and its reuse are compared, and the entry
 * count afterwards shows that nothing was stored twice. PaintCache is reached through static calls
 * and keeps its entries between tests, so its tests clear it first, while TextCache is a local
 * object.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdlib>

#include "app/kit/file_badge.h"
#include "app/kit/paint_cache.h"
#include "app/kit/text_cache.h"
#include "app/kit/theme.h"

namespace kesto {
namespace {

QImage canvas(double ratio) {
    QImage image(static_cast<int>(160 * ratio), static_cast<int>(90 * ratio),
                 QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, painters work in logical units, so the same 160 by 90 coordinates fit at
    // every scale. At 1.5 the image has 240 by 135 real pixels.
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    return image;
}

// The largest difference of one channel between two images of one size.
int difference(const QImage& a, const QImage& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        // Reading pixels as QRgb needs 32 bits per pixel, which the format chosen in canvas()
        // gives. The loops take their limits from the first image, so both must have one size.
        const auto* x = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* z = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int i = 0; i < a.width(); ++i) {
            worst = std::max(
                {worst, std::abs(qRed(x[i]) - qRed(z[i])), std::abs(qGreen(x[i]) - qGreen(z[i])),
                 std::abs(qBlue(x[i]) - qBlue(z[i])), std::abs(qAlpha(x[i]) - qAlpha(z[i]))});
        }
    }
    return worst;
}

bool blank(const QImage& image) {
    QImage white(image.size(), image.format());
    white.fill(Qt::white);
    return image == white;
}

// A card like a row's: an antialiased fill and a hairline edge.
void card(QPainter& p, const QRectF& r) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 40, 200, 60));
    p.drawRoundedRect(r, 12, 12);
    p.setPen(QPen(QColor(0, 0, 0, 90), 1));
    p.setBrush(Qt::NoBrush);
    // A pen of width 1 is centred on its path, so moving the path in by 0.5 and taking 0.5 off the
    // radius makes the stroke's outer edge coincide with the fill's.
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
}

TEST(PaintCache, CopiesLookLikeTheDrawingAtAnyPlaceAndScale) {
    PaintCache::clear();
    struct Case {
        QPointF at;
        double ratio;
    };
    // Whole pixels, quarters of a pixel, and a doubled screen.
    const Case cases[] = {{{10, 8}, 1}, {{10.5, 8.25}, 1}, {{10.75, 8.5}, 1},
                          {{10, 8}, 2}, {{10.25, 8.5}, 2}, {{3.5, 2}, 1.5}};
    for (const Case& c : cases) {
        const QRectF bounds(c.at, QSizeF(120, 60));
        QImage direct = canvas(c.ratio);
        {
            // The inner block ends the painter before the image is read.
            QPainter p(&direct);
            card(p, bounds);
        }
        // Drawn over what is there, or copied whole where it lies on the
        // canvas's own opaque colour.
        for (const QRgb backdrop : {QRgb(0), qRgb(255, 255, 255)}) {
            // The key says nothing of place or scale: it is the same for all the cases but for the
            // backdrop. The cache has to tell those apart from the bounds and the painter, or the
            // count at the end would fall short.
            PaintCache::Key key;
            key.kind = PaintCache::rowCard;
            key.width = bounds.width();
            key.height = bounds.height();
            key.backdrop = backdrop;
            // Twice: the second is a copy of the first's pixmap.
            for (int round = 0; round < 2; ++round) {
                QImage cached = canvas(c.ratio);
                {
                    QPainter p(&cached);
                    PaintCache::draw(p, bounds, 1, key, card);
                }
                EXPECT_FALSE(blank(cached));
                EXPECT_LE(difference(direct, cached), 2)
                    << c.at.x() << "," << c.at.y() << " x" << c.ratio << " round " << round
                    << " backdrop " << backdrop;
            }
        }
    }
    // One pixmap per place within a pixel, scale and backdrop, made once.
    EXPECT_EQ(PaintCache::size(), 2 * std::size(cases));
}

TEST(PaintCache, DifferentKeysAreDifferentDrawingsAndTurnedPaintersDrawDirectly) {
    PaintCache::clear();
    const QRectF bounds(4, 4, 46, 46);
    auto badge = [&](FileCategory category, const QString& ext) {
        QImage image = canvas(1);
        QPainter p(&image);
        FileBadge::paint(p, bounds, category, ext);
        return image;
    };
    const QImage video = badge(FileCategory::video, QStringLiteral("MP4"));
    const QImage archive = badge(FileCategory::archive, QStringLiteral("ZIP"));
    EXPECT_NE(video, archive);
    // A third call with the first category and extension gives the same picture, and the count
    // stays at two.
    EXPECT_EQ(badge(FileCategory::video, QStringLiteral("MP4")), video);
    EXPECT_EQ(PaintCache::size(), 2u);

    // A rotated painter cannot take a copied pixmap: the drawing is made
    // as asked, and nothing is kept.
    QImage turned = canvas(1);
    {
        QPainter p(&turned);
        // The origin moves to the middle of the canvas, so the card, centred on it, stays inside
        // after turning: its corners lie about 33.5 from the centre, and the nearest edge is 45
        // away.
        p.translate(80, 45);
        p.rotate(30);
        PaintCache::Key key;
        key.kind = PaintCache::rowCard;
        key.width = 60;
        PaintCache::draw(p, QRectF(-30, -15, 60, 30), 1, key, card);
    }
    EXPECT_FALSE(blank(turned));
    EXPECT_EQ(PaintCache::size(), 2u);
}

TEST(TextCache, DrawsWhatThePainterDrawsAndShortensTheSameWay) {
    const QFont font = Theme::font(13, QFont::DemiBold);
    const QString longName = QStringLiteral("Một tệp có tên rất dài để cắt ở giữa - final.mp4");
    struct Case {
        QRectF rect;
        int flags;
        QString text;
        Qt::TextElideMode elide;
    };
    const Case cases[] = {
        {{6, 10, 140, 20},
         Qt::AlignLeft | Qt::AlignVCenter,
         QStringLiteral("Xong · 12 MB"),
         Qt::ElideNone},
        {{6.5, 30.5, 140, 24},
         Qt::AlignRight | Qt::AlignVCenter,
         QStringLiteral("42%"),
         Qt::ElideNone},
        {{0, 0, 160, 40}, Qt::AlignCenter, QStringLiteral("Dán link mới"), Qt::ElideNone},
        {{6, 50, 140, 30},
         Qt::AlignLeft | Qt::AlignTop,
         QStringLiteral("Tạm dừng · 1 / 5 MB"),
         Qt::ElideNone},
        {{6, 10, 120, 20}, Qt::AlignLeft | Qt::AlignVCenter, longName, Qt::ElideMiddle},
        {{6, 10, 90, 20},
         Qt::AlignLeft | Qt::AlignVCenter,
         QStringLiteral("files.example.org"),
         Qt::ElideRight},
    };
    TextCache cache;
    for (const Case& c : cases) {
        // The expected text comes from Qt's own shortening, to the rectangle's width in whole
        // units. The direct drawing then uses this text, while the cache is given the full one and
        // must shorten it itself.
        const QString shown =
            c.elide == Qt::ElideNone
                ? c.text
                : QFontMetrics(font).elidedText(c.text, c.elide, static_cast<int>(c.rect.width()));
        EXPECT_EQ(cache.shown(c.rect, 1, font, c.text, c.elide), shown);
        QImage direct = canvas(1);
        {
            QPainter p(&direct);
            p.setFont(font);
            p.setPen(Qt::black);
            p.drawText(c.rect, c.flags | Qt::TextSingleLine, shown);
        }
        for (int round = 0; round < 2; ++round) {
            QImage cached = canvas(1);
            {
                QPainter p(&cached);
                p.setPen(Qt::black);
                // The font goes in as an argument and is not set on this painter; only the pen is.
                cache.draw(p, c.rect, 1, font, c.text, c.flags, c.elide);
            }
            EXPECT_FALSE(blank(cached));
            EXPECT_LE(difference(direct, cached), 8) << c.text.toStdString();
        }
    }
    // Asking for the shown text and drawing it twice must share one entry per case, even where two
    // cases start at the same point.
    EXPECT_EQ(cache.size(), std::size(cases));
}

}  // namespace
}  // namespace kesto

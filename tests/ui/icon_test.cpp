// The window's icon: the project's SVG (the file installed into the icon
// theme), compiled into the window's library and drawn by Qt's SVG icon
// engine. A missing resource or a missing SVG plugin leaves the icon empty.

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "ui/quor.h"

namespace {

// Where a pixel of the 128 x 128 drawing lands in an image `side` wide.
QColor at(const QImage& drawn, double x, double y) {
    const double scale = drawn.width() / 128.0;
    return drawn.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
}

void expect_colour(const QColor& got, const QColor& want, const char* where) {
    EXPECT_NEAR(got.red(), want.red(), 2) << where;
    EXPECT_NEAR(got.green(), want.green(), 2) << where;
    EXPECT_NEAR(got.blue(), want.blue(), 2) << where;
    EXPECT_NEAR(got.alpha(), want.alpha(), 2) << where;
}

TEST(WindowIcon, IsTheProjectDrawingAtEverySize) {
    QUOR w;
    const QIcon icon = w.windowIcon();
    ASSERT_FALSE(icon.isNull()) << "the icon resource or Qt's SVG icon engine is missing";
    for (const int side : {16, 48, 256}) {
        SCOPED_TRACE(side);
        const QImage drawn = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
        // Scalable: drawn at the size asked for, not scaled from one bitmap.
        ASSERT_EQ(drawn.size(), QSize(side, side));
        if (side < 48) continue;
        expect_colour(at(drawn, 1, 1), QColor(0, 0, 0, 0), "the corner outside the rounded square");
        expect_colour(at(drawn, 92, 60), QColor("#2ec4c7"), "the ring, in the window's accent colour");
        expect_colour(at(drawn, 58, 60), QColor("#ffffff"), "the star at the ring's centre");
    }
}

}  // namespace

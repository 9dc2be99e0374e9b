#pragma once

// Looking at the window the way a user does: a slider row found by the
// caption beside it, what a picture panel shows, and which control changes
// ended with a refresh of the panels.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/adjustment_values.h"
#include "ui/quor.h"

namespace quor::test {

// A slider row as laid out: the caption, then the slider, then its value
// label, side by side in one layout.
struct SliderRow {
    QSlider* slider = nullptr;
    QLabel* value = nullptr;
    QLayout* layout = nullptr;  // the layout holding the row
    int line = -1;              // its row in a grid; -1 in a box layout
};

namespace detail {

inline QWidget* widget_at(QLayoutItem* item) { return item ? item->widget() : nullptr; }

// Searches `layout` and the layouts inside it for `caption`.
inline bool find_row(QLayout* layout, const QLabel* caption, SliderRow& row) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->layout() && find_row(item->layout(), caption, row)) return true;
        if (item->widget() != caption) continue;
        row.layout = layout;
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            int column = 0, rows = 0, columns = 0;
            grid->getItemPosition(i, &row.line, &column, &rows, &columns);
            if (column == 0) {
                row.slider = qobject_cast<QSlider*>(widget_at(grid->itemAtPosition(row.line, 1)));
                row.value = qobject_cast<QLabel*>(widget_at(grid->itemAtPosition(row.line, 2)));
            }
        } else {
            row.slider = qobject_cast<QSlider*>(widget_at(layout->itemAt(i + 1)));
            row.value = qobject_cast<QLabel*>(widget_at(layout->itemAt(i + 2)));
        }
        return true;
    }
    return false;
}

}  // namespace detail

// The row whose caption reads `caption`. Fails the test (and returns an
// empty row) unless exactly one label has that text and a slider and a value
// label follow it in its layout.
inline SliderRow slider_row(QWidget& window, std::string_view caption) {
    const QString text = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
    std::vector<QLabel*> labels;
    for (QLabel* l : window.findChildren<QLabel*>())
        if (l->text() == text) labels.push_back(l);
    if (labels.size() != 1) {
        ADD_FAILURE() << labels.size() << " labels read \"" << text.toStdString() << "\"";
        return {};
    }
    SliderRow row;
    QWidget* holder = labels[0]->parentWidget();
    if (!holder || !holder->layout() || !detail::find_row(holder->layout(), labels[0], row) || !row.slider ||
        !row.value) {
        ADD_FAILURE() << "no slider and value label after \"" << text.toStdString() << "\"";
        return {};
    }
    return row;
}

inline SliderRow slider_row(QWidget& window, const SliderControl& control) {
    return slider_row(window, control.caption);
}

// Gives both panels exactly 500 x 500 pixels. A fitted preview whose long
// side is 500 then fills its panel unscaled, and shows() compares it sample
// by sample. Without this the panels keep the size they were made with
// (Qt's 640 x 480 for a widget without parent, raised to their 500 x 500
// minimum), since the window is never shown and laid out in these tests.
inline void unscaled_panels(QUOR& w) {
    w.original_label->resize(500, 500);
    w.processed_label->resize(500, 500);
}

// Whether `panel` shows `bgr` as the window shows pictures: in RGB, scaled
// into the panel keeping its proportions. When that scaling leaves the
// picture's size as it is (see unscaled_panels), the pixmap is compared
// sample by sample with the picture; otherwise with the picture scaled by
// Qt in the same way, which may hide a difference of one in a sample.
inline ::testing::AssertionResult shows(const QLabel* panel, const cv::Mat& bgr) {
    const QPixmap pixmap = panel->pixmap();
    if (pixmap.isNull()) return ::testing::AssertionFailure() << "the panel shows nothing";
    CV_Assert(bgr.type() == CV_8UC3);
    QImage expected(bgr.cols, bgr.rows, QImage::Format_RGB888);
    for (int y = 0; y < bgr.rows; ++y) {
        uchar* line = expected.scanLine(y);
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b& px = bgr.at<cv::Vec3b>(y, x);
            line[3 * x] = px[2];
            line[3 * x + 1] = px[1];
            line[3 * x + 2] = px[0];
        }
    }
    const bool scaled = expected.size().scaled(panel->size(), Qt::KeepAspectRatio) != expected.size();
    if (scaled)
        expected = QPixmap::fromImage(expected)
                       .scaled(panel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                       .toImage()
                       .convertToFormat(QImage::Format_RGB888);
    const QImage shown = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
    if (shown.size() != expected.size())
        return ::testing::AssertionFailure() << "the panel shows " << shown.width() << " x " << shown.height()
                                             << ", expected " << expected.width() << " x " << expected.height();
    long long differing = 0;
    for (int y = 0; y < shown.height(); ++y) {
        const uchar* a = shown.constScanLine(y);
        const uchar* b = expected.constScanLine(y);
        for (int i = 0; i < 3 * shown.width(); ++i) differing += a[i] != b[i];
    }
    if (differing != 0)
        return ::testing::AssertionFailure() << differing << " samples differ" << (scaled ? " after scaling" : "");
    return ::testing::AssertionSuccess();
}

// Notes, from outside, which handling of a control ended with a refresh.
// Every refresh of a loaded window puts a new pixmap in the right panel; the
// watch looks at the panel after the window's own handlers of each slider,
// the check box, "Default Values" and the load button, since Qt calls a
// signal's handlers in the order they were connected and the window
// connected its own while it was built.
class RefreshWatch {
public:
    explicit RefreshWatch(QUOR& w) : panel_(w.processed_label), last_(panel_->pixmap().cacheKey()) {
        const auto look = [this](std::string what) { return [this, what]() { note(what); }; };
        for (const SliderControl& control : slider_controls)
            if (QSlider* slider = slider_row(w, control).slider)
                QObject::connect(slider, &QSlider::valueChanged, &context_, look(std::string(control.name)));
        QObject::connect(w.blur_checkbox, &QCheckBox::stateChanged, &context_, look(std::string(blur_enabled_name)));
        QObject::connect(w.reset_btn, &QPushButton::clicked, &context_, look("Default Values"));
        QObject::connect(w.load_btn, &QPushButton::clicked, &context_, look("load"));
    }

    // The refreshes seen since the last call, each named after the handling
    // it ended: a control's name, "Default Values" or "load".
    std::vector<std::string> take() { return std::exchange(seen_, {}); }

private:
    void note(const std::string& what) {
        const qint64 key = panel_->pixmap().cacheKey();
        if (key == last_) return;
        last_ = key;
        seen_.push_back(what);
    }

    QObject context_;  // its end disconnects the watch
    QLabel* panel_;
    qint64 last_;
    std::vector<std::string> seen_;
};

}  // namespace quor::test

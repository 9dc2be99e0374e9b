#pragma once

// Looking at the window the way a user does: a slider row found by the
// caption beside it, a button or the check box by its text, the picture
// panels above the file buttons, the caption under them, what a panel
// shows, and which control changes ended with a refresh of the panels.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/adjustment_values.h"
#include "processing/chain.h"
#include "processing/preview.h"
#include "support/qt_dialogs.h"
#include "ui/buttons.h"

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

inline QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The layout, `layout` or one inside it, that holds `widget` itself; its
// index there goes to `index`.
inline QLayout* layout_holding(QLayout* layout, const QWidget* widget, int& index) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() == widget) {
            index = i;
            return layout;
        }
        if (item->layout())
            if (QLayout* inner = layout_holding(item->layout(), widget, index)) return inner;
    }
    return nullptr;
}

// The one widget of class W in `window` whose text reads `text`; fails the
// test (and returns null) unless there is exactly one.
template <class W>
W* widget_reading(QWidget& window, std::string_view text) {
    std::vector<W*> found;
    for (W* w : window.findChildren<W*>())
        if (w->text() == text_of(text)) found.push_back(w);
    if (found.size() != 1) {
        ADD_FAILURE() << found.size() << " " << W::staticMetaObject.className() << " read \"" << text << "\"";
        return nullptr;
    }
    return found.front();
}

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

// The button that shows `button`'s caption.
inline QPushButton* button(QWidget& window, const ButtonControl& button) {
    return detail::widget_reading<QPushButton>(window, button.caption);
}

// The "Enable Blur" check box.
inline QCheckBox* blur_check_box(QWidget& window) {
    return detail::widget_reading<QCheckBox>(window, "Enable Blur");
}

// A picture panel: the label right above its file button, the original
// above "Load Original Image", the finished preview above "Save Processed
// Image".
inline QLabel* panel_above(QWidget& window, const ButtonControl& under) {
    QPushButton* btn = button(window, under);
    QWidget* holder = btn ? btn->parentWidget() : nullptr;
    int index = -1;
    QLayout* layout = holder && holder->layout() ? detail::layout_holding(holder->layout(), btn, index) : nullptr;
    auto* panel = layout && index > 0 ? qobject_cast<QLabel*>(detail::widget_at(layout->itemAt(index - 1))) : nullptr;
    if (!panel) ADD_FAILURE() << "no picture panel above \"" << under.caption << "\"";
    return panel;
}
inline QLabel* left_panel(QWidget& window) { return panel_above(window, buttons::load); }
inline QLabel* right_panel(QWidget& window) { return panel_above(window, buttons::save); }

// The caption: the one label laid out on its own line of the window, between
// the pictures and the sliders.
inline QLabel* caption(QMainWindow& window) {
    std::vector<QLabel*> found;
    if (QWidget* central = window.centralWidget(); central && central->layout())
        for (int i = 0; i < central->layout()->count(); ++i)
            if (auto* label = qobject_cast<QLabel*>(detail::widget_at(central->layout()->itemAt(i))))
                found.push_back(label);
    if (found.size() != 1) {
        ADD_FAILURE() << found.size() << " labels on lines of their own";
        return nullptr;
    }
    return found.front();
}

// The values the controls show, field by field as their captions say.
inline AdjustmentValues values_shown(QWidget& window) {
    AdjustmentValues values;
    for (const SliderControl& control : slider_controls)
        if (QSlider* slider = slider_row(window, control).slider) values.*control.field = slider->value();
    if (QCheckBox* box = blur_check_box(window)) values.blur_enabled = box->isChecked();
    return values;
}

// Refreshes the preview and leaves every control as it was, as a user
// would: the check box clicked twice.
inline void refresh(QWidget& window) {
    QCheckBox* box = blur_check_box(window);
    ASSERT_TRUE(box);
    box->click();
    box->click();
}

// The file that the save dialog proposes (the window must hold a picture,
// else no dialog opens); the dialog is then cancelled.
inline QString proposed_save_path(QWidget& window) {
    auto proposed = std::make_shared<QString>();
    on_next_dialog<QFileDialog>([proposed](QFileDialog* d) {
        *proposed = d->selectedFiles().value(0);
        d->reject();
    });
    if (QPushButton* save = button(window, buttons::save)) save->click();
    return *proposed;
}

// Gives both panels exactly 500 x 500 pixels. A fitted preview whose long
// side is 500 then fills its panel unscaled, and shows() compares it sample
// by sample. Without this the panels keep the size they were made with
// (Qt's 640 x 480 for a widget without parent, raised to their 500 x 500
// minimum), since the window is never shown and laid out in these tests.
inline void unscaled_panels(QWidget& w) {
    left_panel(w)->resize(500, 500);
    right_panel(w)->resize(500, 500);
}

// Whether `panel` shows `bgr` as the window shows pictures: in RGB, scaled
// into the panel keeping its proportions. When that scaling leaves the
// picture's size as it is (see unscaled_panels), the pixmap is compared
// sample by sample with the picture; otherwise with the picture scaled by
// Qt in the same way, which may hide a difference of one in a sample.
inline ::testing::AssertionResult shows(const QLabel* panel, const cv::Mat& bgr) {
    if (!panel) return ::testing::AssertionFailure() << "no panel";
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

// Both panels show `picture` as loaded: the left one fitted, the right one
// that fitted copy through the whole chain under the values the controls
// show.
inline ::testing::AssertionResult shows_preview_of(QWidget& w, const cv::Mat& picture) {
    const cv::Mat fitted = fit_for_preview(picture);
    if (auto r = shows(left_panel(w), fitted); !r) return r << " (left panel)";
    if (auto r = shows(right_panel(w), process_image(fitted, values_shown(w))); !r) return r << " (right panel)";
    return ::testing::AssertionSuccess();
}

// Both panels show nothing.
inline ::testing::AssertionResult empty_panels(QWidget& w) {
    for (const QLabel* panel : {left_panel(w), right_panel(w)})
        if (!panel || !panel->pixmap().isNull()) return ::testing::AssertionFailure() << "a panel shows a picture";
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
    explicit RefreshWatch(QWidget& w) : panel_(right_panel(w)), last_(panel_->pixmap().cacheKey()) {
        const auto look = [this](std::string what) { return [this, what]() { note(what); }; };
        for (const SliderControl& control : slider_controls)
            if (QSlider* slider = slider_row(w, control).slider)
                QObject::connect(slider, &QSlider::valueChanged, &context_, look(std::string(control.name)));
        QObject::connect(blur_check_box(w), &QCheckBox::stateChanged, &context_,
                         look(std::string(blur_switch.name)));
        QObject::connect(button(w, buttons::reset), &QPushButton::clicked, &context_, look("Default Values"));
        QObject::connect(button(w, buttons::load), &QPushButton::clicked, &context_, look("load"));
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

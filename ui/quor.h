#pragma once

// The main window: two picture panels (the fitted original and the finished
// preview), the load and save buttons, the caption, seven adjustment sliders
// with their value labels, the "Enable Blur" check box and "Default Values".
// Every control change refreshes the preview synchronously.

#include <QMainWindow>
#include <QString>
#include <array>
#include <string>
#include <opencv2/core.hpp>

#include "processing/adjustment_values.h"
#include "processing/preview.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

class QUOR : public QMainWindow {
    Q_OBJECT

public:
    QUOR();

    // The handlers, each connected straight to its widget's signal. Each one
    // is a unit of failure: it catches at its own edge, so nothing reaches
    // Qt's event loop.
    void load_image();
    void save_image();
    void reset_values();
    void update_preview();

    void display(QLabel* panel, const cv::Mat& bgr);
    quor::AdjustmentValues adjustment_values() const;

    // The loaded picture at full size (empty before the first successful
    // load) and the path last chosen in the open dialog (empty before one).
    // Only load_image writes them.
    cv::Mat image;
    QString image_path;

    // How many refreshes have run since construction, effective or not.
    // For tests: nothing outside shows a refresh without a picture, or two in one handling.
    int refresh_count() const { return refresh_count_; }

    QLabel* original_label;
    QLabel* processed_label;
    QPushButton* load_btn;
    QPushButton* save_btn;
    QLabel* brand_label;
    QSlider* sharp_slider;
    QSlider* nr_slider;
    QSlider* blur_slider;
    QSlider* opacity_slider;
    QSlider* temp_slider;
    QSlider* sat_slider;
    QSlider* contrast_slider;
    QLabel* sharp_value;
    QLabel* nr_value;
    QLabel* blur_value;
    QLabel* opacity_value;
    QLabel* temp_value;
    QLabel* sat_value;
    QLabel* contrast_value;
    QCheckBox* blur_checkbox;
    QPushButton* reset_btn;

private:
    void apply_style();
    void report_failure(const QString& title, const QString& what, const std::string& reason);

    quor::PreviewRenderer renderer_;
    int refresh_count_ = 0;
    // The sliders in the order of quor::slider_controls.
    std::array<QSlider*, quor::slider_controls.size()> sliders_{};
};

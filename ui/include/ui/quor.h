#pragma once

// The main window: two picture panels (the fitted original and the finished
// preview), the load and save buttons, the caption, seven adjustment sliders
// with their value labels, the "Enable Blur" check box and "Default Values".
// Every control change refreshes the preview synchronously. Ctrl+O and
// Ctrl+S (the platform's keys for opening and saving) do what the load and
// save buttons do, Ctrl+Q closes the window, and dropping one file on the
// window loads it.
//
// Everything it does is reached through its widgets, as a user reaches it;
// its tests look at it the same way (tests/support/window_view.h).

#include <QMainWindow>
#include <QString>
#include <array>
#include <string>
#include <opencv2/core.hpp>

#include "imageio/image_io.h"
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

    // How many refreshes have run since construction, effective or not.
    // For tests: nothing outside shows a refresh without a picture, or two in one handling.
    int refresh_count() const { return refresh_count_; }

private:
    // The handlers, each connected straight to its widget's signal (and the
    // first two to their keys). Each one is a unit of failure: it catches at
    // its own edge, so nothing reaches Qt's event loop.
    void load_image();
    void save_image();
    void reset_values();
    void update_preview();

    // Loading a file chosen in the open dialog or dropped on the window.
    void load_file(const QString& path);
    void display(QLabel* panel, const cv::Mat& bgr);
    quor::AdjustmentValues adjustment_values() const;
    void apply_style();
    void report_failure(const QString& title, const QString& what, const std::string& reason);

    // The loaded picture at full size (empty before the first successful
    // load) and the path of the last file chosen or dropped (empty before
    // one). Only load_file writes them.
    cv::Mat image;
    QString image_path;
    // The header of the FITS file `image` came from, which a FITS save
    // carries over; replaced together with `image`, so a failed load keeps
    // both.
    quor::imageio::SourceHeader image_header;

    QLabel* original_label;
    QLabel* processed_label;
    QPushButton* load_btn;
    QPushButton* save_btn;
    QLabel* brand_label;
    // The sliders in the order of quor::slider_controls.
    std::array<QSlider*, quor::slider_controls.size()> sliders_{};
    QCheckBox* blur_checkbox;
    QPushButton* reset_btn;

    quor::PreviewRenderer renderer_;
    int refresh_count_ = 0;
};

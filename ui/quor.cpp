#include "ui/quor.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <iostream>
#include <opencv2/imgproc.hpp>

#include "imageio/image_io.h"
#include "processing/chain.h"

namespace {

const char* const caption_text = "Made by Hembry - Quorlane - v. 1.3";
const char* const open_filter = "Images (*.png *.jpg *.jpeg *.tif *.tiff *.fit *.fits *.fts)";
const char* const save_filter = "FITS (*.fits *.fit *.fts);;PNG (*.png);;JPEG (*.jpg);;TIFF (*.tif)";
const char* const proposed_name = "QUOR_result.png";

const char* const window_style =
    "QWidget { background-color: #1b1b1b; color: #cccccc; }"
    "QLabel { font-size: 13px; }"
    "QPushButton { background-color: #2a2a2a; border: 1px solid #444; border-radius: 6px; padding: 6px; }"
    "QPushButton:hover { border: 1px solid #2ec4c7; }"
    "QSlider::groove:horizontal { height: 6px; background: #444; }"
    "QSlider::handle:horizontal { background: #2ec4c7; width: 12px; margin: -5px 0; }"
    "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #2ec4c7; background: #1b1b1b; }"
    "QCheckBox::indicator:checked { background-color: #2ec4c7; }";
const char* const caption_style = "color: #2ec4c7; font-style: italic; font-size: 18px;";

QLabel* picture_panel() {
    auto* label = new QLabel;
    label->setAlignment(Qt::AlignCenter);
    label->setMinimumSize(500, 500);
    return label;
}

// Range and start value come from the one declaration of the controls; the
// value is set before any handler is connected, so building runs no refresh.
QSlider* slider_for(const quor::IntControl& control) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(control.minimum, control.maximum);
    slider->setValue(control.initial);
    return slider;
}

QLabel* value_label_for(const quor::IntControl& control) { return new QLabel(QString::number(control.initial)); }

// Paths go to the operating system as the bytes the file system uses.
std::string local_path(const QString& path) { return QFile::encodeName(path).toStdString(); }

void add_row(QGridLayout* grid, int row, const char* caption, QSlider* slider, QLabel* value) {
    grid->addWidget(new QLabel(caption), row, 0);
    grid->addWidget(slider, row, 1);
    grid->addWidget(value, row, 2);
}

}  // namespace

QUOR::QUOR() {
    setWindowTitle("Hembry - Quorlane (QUOR)");
    resize(1400, 720);
    // The same drawing as the installed menu icon; Qt's SVG icon engine
    // renders it at whatever size the desktop asks for.
    setWindowIcon(QIcon(":/quor/quor.svg"));

    original_label = picture_panel();
    processed_label = picture_panel();

    load_btn = new QPushButton("Load Original Image");
    connect(load_btn, &QPushButton::clicked, this, &QUOR::load_image);
    save_btn = new QPushButton("Save Processed Image");
    connect(save_btn, &QPushButton::clicked, this, &QUOR::save_image);

    brand_label = new QLabel(caption_text);
    brand_label->setAlignment(Qt::AlignCenter);

    using namespace quor::controls;
    sharp_slider = slider_for(sharp);
    sharp_value = value_label_for(sharp);
    nr_slider = slider_for(nr);
    nr_value = value_label_for(nr);
    blur_slider = slider_for(blur);
    blur_value = value_label_for(blur);
    opacity_slider = slider_for(opacity);
    opacity_value = value_label_for(opacity);
    temp_slider = slider_for(temp);
    temp_value = value_label_for(temp);
    sat_slider = slider_for(sat);
    sat_value = value_label_for(sat);
    contrast_slider = slider_for(contrast);
    contrast_value = value_label_for(contrast);
    blur_checkbox = new QCheckBox("Enable Blur");
    reset_btn = new QPushButton("Default Values");
    sliders_ = {sharp_slider, nr_slider, blur_slider, opacity_slider, temp_slider, sat_slider, contrast_slider};

    // Each slider first shows its new value, then refreshes: the label is
    // current even when the refresh fails.
    const auto wire = [this](QSlider* slider, QLabel* value) {
        connect(slider, &QSlider::valueChanged, value, [value](int v) { value->setText(QString::number(v)); });
        connect(slider, &QSlider::valueChanged, this, &QUOR::update_preview);
    };
    wire(sharp_slider, sharp_value);
    connect(reset_btn, &QPushButton::clicked, this, &QUOR::reset_values);
    wire(nr_slider, nr_value);
    wire(blur_slider, blur_value);
    wire(opacity_slider, opacity_value);
    wire(temp_slider, temp_value);
    wire(sat_slider, sat_value);
    wire(contrast_slider, contrast_value);
    connect(blur_checkbox, &QCheckBox::stateChanged, this, &QUOR::update_preview);

    auto* main_layout = new QVBoxLayout;
    main_layout->setContentsMargins(10, 5, 10, 10);
    main_layout->setSpacing(10);

    auto* image_layout = new QHBoxLayout;
    auto* left_layout = new QVBoxLayout;
    left_layout->setSpacing(5);
    left_layout->addStretch();
    left_layout->addWidget(original_label);
    left_layout->addWidget(load_btn);
    left_layout->addStretch();
    auto* right_layout = new QVBoxLayout;
    right_layout->setSpacing(5);
    right_layout->addStretch();
    right_layout->addWidget(processed_label);
    right_layout->addWidget(save_btn);
    right_layout->addStretch();
    image_layout->addLayout(left_layout);
    image_layout->addLayout(right_layout);
    main_layout->addLayout(image_layout);

    main_layout->addWidget(brand_label);

    auto* sharp_layout = new QHBoxLayout;
    sharp_layout->addWidget(new QLabel("Magic"));
    sharp_layout->addWidget(sharp_slider);
    sharp_layout->addWidget(sharp_value);
    main_layout->addLayout(sharp_layout);

    auto* sliders_layout = new QHBoxLayout;
    auto* left = new QGridLayout;
    add_row(left, 0, "Noise Reduction", nr_slider, nr_value);
    add_row(left, 1, "Blur", blur_slider, blur_value);
    add_row(left, 2, "Opacity", opacity_slider, opacity_value);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(blur_checkbox);
    bottom->addStretch();
    bottom->addWidget(reset_btn);
    left->addLayout(bottom, 3, 0, 1, 3);
    auto* right = new QGridLayout;
    add_row(right, 0, "Temperature", temp_slider, temp_value);
    add_row(right, 1, "Saturation", sat_slider, sat_value);
    add_row(right, 2, "Contrast", contrast_slider, contrast_value);
    sliders_layout->addLayout(left);
    sliders_layout->addSpacing(80);
    sliders_layout->addLayout(right);
    main_layout->addLayout(sliders_layout);

    auto* container = new QWidget;
    container->setLayout(main_layout);
    setCentralWidget(container);

    apply_style();
}

void QUOR::apply_style() {
    setStyleSheet(window_style);
    brand_label->setStyleSheet(caption_style);
}

quor::AdjustmentValues QUOR::adjustment_values() const {
    quor::AdjustmentValues values;
    for (std::size_t i = 0; i < sliders_.size(); ++i) values.*quor::slider_controls[i].field = sliders_[i]->value();
    values.blur_enabled = blur_checkbox->isChecked();
    return values;
}

void QUOR::reset_values() {
    // Each setting that changes a control runs that control's own handling
    // (label, refresh) before the next one; the closing refresh always runs.
    for (std::size_t i = 0; i < sliders_.size(); ++i) {
        const quor::SliderControl& control = quor::slider_controls[i];
        if (control.reset_by_defaults) sliders_[i]->setValue(control.range.initial);
    }
    blur_checkbox->setChecked(quor::controls::blur_enabled_default);
    update_preview();
}

void QUOR::update_preview() {
    ++refresh_count_;
    if (image.empty()) return;
    try {
        quor::PreviewFrame frame = renderer_.render(image, adjustment_values());
        display(original_label, frame.fitted);
        display(processed_label, frame.processed);
        shown_ = std::move(frame);
    } catch (const std::exception& e) {
        // The panels keep their pictures; the next change tries again.
        std::cerr << "Preview failed: " << e.what() << std::endl;
    }
}

void QUOR::display(QLabel* panel, const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // The QImage borrows rgb's pixels; fromImage copies them before rgb goes.
    const QImage view(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
    const QPixmap pixmap = QPixmap::fromImage(view);
    panel->setPixmap(pixmap.scaled(panel->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void QUOR::load_image() {
    const QString path = QFileDialog::getOpenFileName(this, "Open Image", QString(), open_filter);
    if (path.isEmpty()) return;
    // Recorded before reading: the next save proposes this folder even when
    // the file turns out to be unreadable.
    image_path = path;
    try {
        image = quor::imageio::load_image(local_path(path));
    } catch (const std::exception& e) {
        report_failure("Open Image", QString("Could not load \"%1\".").arg(QDir::toNativeSeparators(path)), e);
        return;
    }
    renderer_.forget();
    update_preview();
}

void QUOR::save_image() {
    if (image.empty()) return;
    const QString proposed =
        image_path.isEmpty() ? QString(proposed_name) : QDir(QFileInfo(image_path).path()).filePath(proposed_name);
    const QString path = QFileDialog::getSaveFileName(this, "Save Image", proposed, save_filter);
    if (path.isEmpty()) return;
    try {
        const cv::Mat result = quor::process_image(image, adjustment_values());
        quor::imageio::save_image(local_path(path), result);
    } catch (const std::exception& e) {
        report_failure("Save Image", QString("Could not save \"%1\".").arg(QDir::toNativeSeparators(path)), e);
    }
}

void QUOR::report_failure(const QString& title, const QString& what, const std::exception& error) {
    // The file is named in `what`; an ImageIoError already carries the path,
    // so only its reason is added.
    const auto* io = dynamic_cast<const quor::imageio::ImageIoError*>(&error);
    const QString reason = QString::fromStdString(io ? io->reason() : std::string(error.what()));
    std::cerr << what.toStdString() << ' ' << reason.toStdString() << std::endl;
    QMessageBox::warning(this, title, what + "\n\n" + reason);
}

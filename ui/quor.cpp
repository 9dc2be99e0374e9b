#include "ui/quor.h"

#include <QCheckBox>
#include <QDir>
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
#include <algorithm>
#include <array>
#include <iostream>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <string_view>

#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "processing/chain.h"
#include "processing/chain_memory.h"
#include "ui/local_path.h"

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

// The named members that hold each row's slider and value label, looked up
// by the field the row sets, so that the table's order cannot pair a row
// with another row's members.
struct RowMembers {
    int quor::AdjustmentValues::*field;
    QSlider* QUOR::*slider;
    QLabel* QUOR::*value;
};

constexpr RowMembers row_members[] = {
    {&quor::AdjustmentValues::sharp, &QUOR::sharp_slider, &QUOR::sharp_value},
    {&quor::AdjustmentValues::nr, &QUOR::nr_slider, &QUOR::nr_value},
    {&quor::AdjustmentValues::blur, &QUOR::blur_slider, &QUOR::blur_value},
    {&quor::AdjustmentValues::opacity, &QUOR::opacity_slider, &QUOR::opacity_value},
    {&quor::AdjustmentValues::temp, &QUOR::temp_slider, &QUOR::temp_value},
    {&quor::AdjustmentValues::sat, &QUOR::sat_slider, &QUOR::sat_value},
    {&quor::AdjustmentValues::contrast, &QUOR::contrast_slider, &QUOR::contrast_value},
};

constexpr const RowMembers* members_of(const quor::SliderControl& control) {
    for (const RowMembers& members : row_members)
        if (members.field == control.field) return &members;
    return nullptr;
}

constexpr bool every_row_has_members() {
    for (const quor::SliderControl& control : quor::slider_controls)
        if (!members_of(control)) return false;
    return std::size(row_members) == quor::slider_controls.size();
}
static_assert(every_row_has_members(), "each row of the control table needs its named members");

// The layout takes the table's rows in order: one row alone, then two grids
// of three.
static_assert(quor::slider_controls.size() == 1 + 3 + 3);

// One row of the table as widgets: its caption, slider and value label.
struct Row {
    QLabel* caption;
    QSlider* slider;
    QLabel* value;
};

QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void add_row(QHBoxLayout* line, const Row& row) {
    line->addWidget(row.caption);
    line->addWidget(row.slider);
    line->addWidget(row.value);
}

void add_row(QGridLayout* grid, int line, const Row& row) {
    grid->addWidget(row.caption, line, 0);
    grid->addWidget(row.slider, line, 1);
    grid->addWidget(row.value, line, 2);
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

    std::array<Row, quor::slider_controls.size()> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const quor::SliderControl& control = quor::slider_controls[i];
        rows[i] = {new QLabel(text_of(control.caption)), slider_for(control.range), value_label_for(control.range)};
        const RowMembers* members = members_of(control);
        this->*members->slider = rows[i].slider;
        this->*members->value = rows[i].value;
        sliders_[i] = rows[i].slider;
    }
    blur_checkbox = new QCheckBox("Enable Blur");
    reset_btn = new QPushButton("Default Values");

    // Each slider first shows its new value, then refreshes: the label is
    // current even when the refresh fails.
    const auto wire = [this](const Row& row) {
        QLabel* value = row.value;
        connect(row.slider, &QSlider::valueChanged, value, [value](int v) { value->setText(QString::number(v)); });
        connect(row.slider, &QSlider::valueChanged, this, &QUOR::update_preview);
    };
    // The connections keep the order the window has always made them in:
    // the Magic row, "Default Values", the grids' rows, the check box.
    wire(rows[0]);
    connect(reset_btn, &QPushButton::clicked, this, &QUOR::reset_values);
    for (std::size_t i = 1; i < rows.size(); ++i) wire(rows[i]);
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

    // The table's first row (Magic) alone across the window, then its next
    // three rows in the left grid and its last three in the right one.
    auto* sharp_layout = new QHBoxLayout;
    add_row(sharp_layout, rows[0]);
    main_layout->addLayout(sharp_layout);

    auto* sliders_layout = new QHBoxLayout;
    auto* left = new QGridLayout;
    for (int line = 0; line < 3; ++line) add_row(left, line, rows[1 + line]);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(blur_checkbox);
    bottom->addStretch();
    bottom->addWidget(reset_btn);
    left->addLayout(bottom, 3, 0, 1, 3);
    auto* right = new QGridLayout;
    for (int line = 0; line < 3; ++line) add_row(right, line, rows[4 + line]);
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
        const quor::PreviewFrame frame = renderer_.render(image, adjustment_values());
        display(original_label, frame.fitted);
        display(processed_label, frame.processed);
    } catch (const std::exception& e) {
        // The panels keep their pictures; the next change tries again.
        std::cerr << "Preview failed: " << quor::imageio::failure_reason(e, image.size()) << std::endl;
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
        image = quor::imageio::load_image(quor::local_path(path));
    } catch (const std::exception& e) {
        report_failure("Open Image", QString("Could not load \"%1\".").arg(QDir::toNativeSeparators(path)),
                       quor::imageio::failure_reason(e));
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
    const std::string file = quor::local_path(path);
    // The full-size chain and the save together, beside the loaded picture:
    // a picture that cannot be processed in the memory there is gets refused
    // before the chain starts, not after minutes of work.
    const std::uint64_t result_bytes = image.total() * image.elemSize();
    const std::uint64_t need = std::max(quor::chain_memory_bytes(image.size()),
                                        result_bytes + quor::imageio::save_memory_bytes(file, image.size()));
    try {
        quor::imageio::require_savable(file, image.size());
        quor::imageio::require_memory(file, image.size(), need);
        const cv::Mat result = quor::process_image(image, adjustment_values());
        // The dialog has asked before an existing file is replaced.
        quor::imageio::save_image(file, result, quor::imageio::IfExists::replace);
    } catch (const std::exception& e) {
        report_failure("Save Image", QString("Could not save \"%1\".").arg(QDir::toNativeSeparators(path)),
                       quor::imageio::failure_reason(e, image.size(), need));
    }
}

void QUOR::report_failure(const QString& title, const QString& what, const std::string& reason) {
    // `what` names the file; the reason never does, so the name appears once.
    const QString because = QString::fromLocal8Bit(reason.c_str());
    std::cerr << what.toLocal8Bit().constData() << ' ' << because.toLocal8Bit().constData() << std::endl;
    QMessageBox::warning(this, title, what + "\n\n" + because);
}

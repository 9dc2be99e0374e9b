#include "ui/quor.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "finish/finish.h"
#include "imageio/image_io.h"
#include "imageio/memory.h"
#include "ui/buttons.h"
#include "busy_input.h"
#include "file_drop.h"
#include "local_path.h"

namespace {

// The version is the project's own (the top CMakeLists.txt), which
// quor-batch --version and the package give too.
const char* const caption_text = "Made by Hembry - Quorlane - v. " QUOR_VERSION;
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

QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// What a control does to the picture, as its tooltip and for screen readers,
// which read the name first.
void describe(QWidget* control, std::string_view name, const QString& description) {
    control->setToolTip(description);
    control->setAccessibleName(text_of(name));
    control->setAccessibleDescription(description);
}

// A button's tooltip names its key, in the platform's own spelling.
QPushButton* button_for(const quor::ButtonControl& button) {
    auto* widget = new QPushButton(text_of(button.caption));
    QString description = text_of(button.description);
    const QKeySequence key(button.key);
    if (!key.isEmpty()) description += QString(" (%1)").arg(key.toString(QKeySequence::NativeText));
    describe(widget, button.caption, description);
    return widget;
}


// One row of the table as widgets: its caption, slider and value label.
struct Row {
    QLabel* caption;
    QSlider* slider;
    QLabel* value;
};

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

// A failure's reason as a sentence of its own, after the sentence that
// names the file: a capital first letter and a full stop. The reasons are
// imageio's, the same words quor-batch prints inside its report lines.
QString as_sentence(const std::string& reason) {
    QString text = QString::fromLocal8Bit(reason.c_str());
    if (text.isEmpty()) return text;
    text[0] = text[0].toUpper();
    if (!text.endsWith('.') && !text.endsWith('!') && !text.endsWith('?')) text += '.';
    return text;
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

    load_btn = button_for(quor::buttons::load);
    connect(load_btn, &QPushButton::clicked, this, &QUOR::load_image);
    save_btn = button_for(quor::buttons::save);
    connect(save_btn, &QPushButton::clicked, this, &QUOR::save_image);
    // The keys act wherever the focus is in the window. Actions added to the
    // window carry them without a menu, and without a widget of their own.
    const auto add_key = [this](const QList<QKeySequence>& keys, auto handler) {
        auto* action = new QAction(this);
        action->setShortcuts(keys);
        connect(action, &QAction::triggered, this, handler);
        addAction(action);
    };
    add_key(QKeySequence::keyBindings(quor::buttons::load.key), &QUOR::load_image);
    add_key(QKeySequence::keyBindings(quor::buttons::save.key), &QUOR::save_image);
    add_key(quor::close_keys(), &QUOR::close);
    // A file dropped on the window loads as if chosen in the open dialog.
    setAcceptDrops(true);
    installEventFilter(new quor::FileDropFilter(this, [this](const QString& path) { load_file(path); }));

    brand_label = new QLabel(caption_text);
    brand_label->setAlignment(Qt::AlignCenter);

    std::array<Row, quor::slider_controls.size()> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const quor::SliderControl& control = quor::slider_controls[i];
        rows[i] = {new QLabel(text_of(control.caption)), slider_for(control.range), value_label_for(control.range)};
        describe(rows[i].slider, control.caption, text_of(control.description));
        sliders_[i] = rows[i].slider;
    }
    blur_checkbox = new QCheckBox(text_of(quor::blur_switch.caption));
    describe(blur_checkbox, quor::blur_switch.caption, text_of(quor::blur_switch.description));
    reset_btn = button_for(quor::buttons::reset);

    // Each slider first shows its new value, then refreshes: the label is
    // current even when the refresh fails.
    const auto wire = [this](const Row& row) {
        QLabel* value = row.value;
        connect(row.slider, &QSlider::valueChanged, value, [value](int v) { value->setText(QString::number(v)); });
        connect(row.slider, &QSlider::valueChanged, this, &QUOR::update_preview);
    };
    for (const Row& row : rows) wire(row);
    connect(reset_btn, &QPushButton::clicked, this, &QUOR::reset_values);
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

    // Each control at its place in the table: the top row alone across the
    // window, then the left and the right grid. The check box shares its
    // line with "Default Values".
    auto* sharp_layout = new QHBoxLayout;
    auto* sliders_layout = new QHBoxLayout;
    auto* left = new QGridLayout;
    auto* right = new QGridLayout;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const quor::Place place = quor::slider_controls[i].place;
        if (place.panel == quor::Panel::top)
            add_row(sharp_layout, rows[i]);
        else
            add_row(place.panel == quor::Panel::left ? left : right, place.line, rows[i]);
    }
    main_layout->addLayout(sharp_layout);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(blur_checkbox);
    bottom->addStretch();
    bottom->addWidget(reset_btn);
    const quor::Place box = quor::blur_switch.place;
    (box.panel == quor::Panel::right ? right : left)->addLayout(bottom, box.line, 0, 1, 3);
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
    values.*quor::blur_switch.flag = blur_checkbox->isChecked();
    return values;
}

void QUOR::reset_values() {
    // Each setting that changes a control runs that control's own handling
    // (label, refresh) before the next one; the closing refresh always runs.
    for (std::size_t i = 0; i < sliders_.size(); ++i) {
        const quor::SliderControl& control = quor::slider_controls[i];
        if (control.reset_by_defaults) sliders_[i]->setValue(control.default_value);
    }
    if (quor::blur_switch.reset_by_defaults) blur_checkbox->setChecked(quor::blur_switch.default_value != 0);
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
        std::cerr << "The preview cannot be shown. "
                  << as_sentence(quor::imageio::failure_reason(e, image.size())).toLocal8Bit().constData() << std::endl;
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
    load_file(path);
}

void QUOR::load_file(const QString& path) {
    // Recorded before reading: the next save proposes this folder even when
    // the file turns out to be unreadable.
    image_path = path;
    std::optional<std::string> failure;
    try {
        quor::imageio::LoadedPicture loaded = quor::imageio::load_picture(quor::local_path(path));
        image = std::move(loaded.image);
        image_header = std::move(loaded.header);
    } catch (const std::exception& e) {
        failure = quor::imageio::failure_reason(e);
    }
    if (!failure) {
        renderer_.forget();
        update_preview();
    }
    // The load and its first preview are done: what was clicked or typed
    // while they ran was aimed at the window as it was before.
    quor::drop_input_made_while_busy();
    if (failure)
        report_failure("Open Image", QString("Could not load \"%1\".").arg(QDir::toNativeSeparators(path)), *failure);
}

void QUOR::save_image() {
    if (image.empty()) return;
    const QString proposed =
        image_path.isEmpty() ? QString(proposed_name) : QDir(QFileInfo(image_path).path()).filePath(proposed_name);
    const QString path = QFileDialog::getSaveFileName(this, "Save Image", proposed, save_filter);
    if (path.isEmpty()) return;
    // The picture stays for the preview, beside the chain and the save. The
    // dialog has asked before an existing file is replaced.
    quor::FinishProgress progress;
    std::optional<std::string> failure;
    try {
        quor::finish_picture(quor::HeldPicture{image, image_header},
                             {quor::local_path(path), adjustment_values(), quor::imageio::IfExists::replace}, progress);
    } catch (const std::exception& e) {
        failure = quor::imageio::failure_reason(e, progress.size, progress.need);
    }
    // The file holds the values the controls held when the dialog closed; a
    // slider clicked during the save must not move once it is over.
    quor::drop_input_made_while_busy();
    if (failure)
        report_failure("Save Image", QString("Could not save \"%1\".").arg(QDir::toNativeSeparators(path)), *failure);
}

void QUOR::report_failure(const QString& title, const QString& what, const std::string& reason) {
    // `what` names the file; the reason never does, so the name appears once.
    const QString because = as_sentence(reason);
    std::cerr << what.toLocal8Bit().constData() << ' ' << because.toLocal8Bit().constData() << std::endl;
    QMessageBox::warning(this, title, what + "\n\n" + because);
}

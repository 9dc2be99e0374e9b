// Input made while the window works. A save or a load keeps the GUI thread
// busy; a click or a key press made meanwhile waits in the window system's
// queue, and must not be applied once the work ends: the window would then
// show settings the saved file does not hold, or a picture with settings it
// was not loaded under. Input made after the work is taken as always.
//
// The input here reaches Qt as a platform's does: handed to Qt's window
// system interface from a thread of its own, it waits in the queue until
// the GUI thread's event loop runs again.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFileDialog>
#include <QInputDevice>
#include <QPointingDevice>
#include <QSlider>
#include <QTest>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <variant>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "processing/recipe.h"
#include "support/qt_dialogs.h"
#include "support/temp_folder.h"
#include "support/test_pictures.h"
#include "support/window_view.h"
#include "ui/buttons.h"
#include "ui/quor.h"

namespace {

using quor::test::on_next_dialog;

// One input, a click of the left button on a point of a widget or a key on
// the window's focus, handed to Qt from a thread of its own once the file
// dialog has closed and the window works on the file: each call waits until
// the GUI thread has taken the event, so the press waits through the work
// and the release follows it. (One such thread at a time: Qt takes the
// events of two waiting threads in one go and then waits on itself.)
class InputDuringWork {
public:
    struct Click {
        QWidget* widget;
        QPoint point;
    };
    using Input = std::variant<Click, Qt::Key>;

    InputDuringWork(QWidget& window, Input input) : window_(window.windowHandle()), input_(input) {
        // The GUI thread's event loop wakes at the end of each pass: how
        // the thread below knows that the dialog's loop has ended.
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &context_,
                         [this] {
                             {
                                 const std::lock_guard<std::mutex> lock(mutex_);
                                 ++loop_passes_;
                             }
                             loop_passed_.notify_all();
                         },
                         Qt::DirectConnection);
        if (const Click* click = std::get_if<Click>(&input_)) {
            local_ = click->widget->mapTo(click->widget->window(), QPointF(click->point));
            global_ = click->widget->mapToGlobal(QPointF(click->point));
        }
    }
    InputDuringWork(const InputDuringWork&) = delete;
    InputDuringWork& operator=(const InputDuringWork&) = delete;
    ~InputDuringWork() { finish(); }

    // Called in the dialog, right before it is accepted: the input follows
    // once the dialog's loop has ended.
    void start() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            passes_at_accept_ = loop_passes_;
        }
        thread_ = std::thread([this] {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                loop_passed_.wait(lock, [this] { return loop_passes_ != passes_at_accept_; });
                passes_at_input_ = loop_passes_;
            }
            hand_over(true);
            hand_over(false);
            done_ = true;
        });
    }

    // Runs the GUI thread's event loop until the input has been taken.
    // Returns whether it was handed over while the window worked: after the
    // dialog's loop, before any other loop ran.
    bool finish() {
        if (!thread_.joinable()) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done_ && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        thread_.join();
        const std::lock_guard<std::mutex> lock(mutex_);
        return passes_at_input_ == passes_at_accept_ + 1;
    }

private:
    void hand_over(bool press) {
        if (const Qt::Key* key = std::get_if<Qt::Key>(&input_)) {
            qt_handleKeyEvent(window_, press ? QEvent::KeyPress : QEvent::KeyRelease, *key, Qt::NoModifier);
        } else {
            qt_handleMouseEvent(window_, local_, global_, press ? Qt::LeftButton : Qt::NoButton, Qt::LeftButton,
                                press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, Qt::NoModifier, 0);
        }
    }

    QWindow* window_;
    Input input_;
    QPointF local_, global_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable loop_passed_;
    long loop_passes_ = 0;  // under mutex_, as the two below
    long passes_at_accept_ = 0;
    long passes_at_input_ = -1;
    std::atomic<bool> done_{false};
    QObject context_;  // its end, before the rest's, disconnects the count of passes
};

class BusyInput : public ::testing::Test {
protected:
    void SetUp() override {
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        // Made here, on the GUI thread: the input's thread would otherwise
        // make the devices it comes from, owned by the application.
        QPointingDevice::primaryPointingDevice();
        QInputDevice::primaryKeyboard();
        magic = quor::test::slider_row(w, quor::slider_controls[0]).slider;
        ASSERT_TRUE(magic);
        // Keys go to the slider, where the Right key moves it one step.
        magic->setFocus();
        ASSERT_TRUE(cv::imwrite(folder.file("m42.png"), quor::test::star_field(1500, 1000)));
    }

    // Each moves the Magic slider up once the window takes it: a click far
    // right on its groove, and the Right key.
    std::vector<InputDuringWork::Input> slider_input() const {
        return {InputDuringWork::Click{magic, QPoint(magic->width() - 3, magic->height() / 2)}, Qt::Key_Right};
    }

    // Clicks `button` and chooses `path` in its file dialog, with `input`
    // made while the window works on the file.
    void choose_during(const quor::ButtonControl& button, const std::string& path, InputDuringWork::Input input) {
        InputDuringWork during(w, input);
        on_next_dialog<QFileDialog>([&during, path](QFileDialog* d) {
            d->selectFile(QString::fromStdString(path));
            during.start();
            QMetaObject::invokeMethod(d, "accept");
        });
        quor::test::button(w, button)->click();
        ASSERT_TRUE(during.finish()) << "the input was not made while the window worked";
    }

    // Input made after the work is taken.
    void expect_input_taken() {
        for (const InputDuringWork::Input& input : slider_input()) {
            const int before = magic->value();
            InputDuringWork after(w, input);
            after.start();
            after.finish();
            EXPECT_GT(magic->value(), before) << "input made after the work is taken";
        }
    }

    quor::test::TempFolder folder;
    QUOR w;
    QSlider* magic = nullptr;
};

TEST_F(BusyInput, ClicksAndKeysDuringASaveAreDropped) {
    quor::test::choose_file(quor::test::button(w, quor::buttons::load), folder.file("m42.png"));
    int saves = 0;
    for (const InputDuringWork::Input& input : slider_input()) {
        SCOPED_TRACE(std::holds_alternative<Qt::Key>(input) ? "a key" : "a click");
        const std::string saved_to = folder.file("m42-" + std::to_string(++saves) + ".tif");
        const int before = magic->value();
        choose_during(quor::buttons::save, saved_to, input);
        EXPECT_EQ(magic->value(), before) << "input made during the save moved the slider after it";
        const std::optional<std::string> recipe = quor::imageio::read_recipe(saved_to);
        ASSERT_TRUE(recipe);
        const quor::ParsedRecipe saved = quor::parse_recipe_text(*recipe);
        ASSERT_TRUE(saved.ok) << saved.error;
        EXPECT_TRUE(saved.values == quor::test::values_shown(w)) << "the window shows what the file holds";
    }
    expect_input_taken();
}

TEST_F(BusyInput, ClicksAndKeysDuringALoadAreDropped) {
    for (const InputDuringWork::Input& input : slider_input()) {
        SCOPED_TRACE(std::holds_alternative<Qt::Key>(input) ? "a key" : "a click");
        const int before = magic->value();
        choose_during(quor::buttons::load, folder.file("m42.png"), input);
        EXPECT_EQ(magic->value(), before) << "input made during the load moved the slider after it";
        EXPECT_TRUE(quor::test::shows_preview_of(w, cv::imread(folder.file("m42.png"))));
    }
    expect_input_taken();
}

}  // namespace

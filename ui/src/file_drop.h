#pragma once

// Loading a picture by dropping its file on the window. The window keeps
// Qt's own event handling (it overrides none of it); this filter, installed
// on the window, takes the drag and drop events instead.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QMimeData;

namespace quor {

// The path of the one local file that `data` carries, in the form the open
// dialog gives; nothing when it carries several files, no file at all, or a
// URL of another kind or on another host.
std::optional<QString> dropped_file(const QMimeData* data);

// Accepts a drag only while it carries exactly one local file, as a copy
// (never a move: the file manager must not delete the original), and hands
// that file's path to `load` when it is dropped. Every other drag is refused
// and its drop does nothing.
class FileDropFilter : public QObject {
public:
    FileDropFilter(QObject* parent, std::function<void(const QString&)> load);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(const QString&)> load_;
};

}  // namespace quor

/*
 * Puts drag enter, move and drop events through one shared test and answers them itself; only a
 * drop that passes goes on to the load callback, and other events continue to the watched object.
 */
#include "file_drop.h"

#include <QDropEvent>
#include <QEvent>
#include <QList>
#include <QMimeData>
#include <QUrl>
#include <utility>

namespace quor {

std::optional<QString> dropped_file(const QMimeData* data) {
    if (!data || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    // isLocalFile looks only at the URL's scheme, so a file URL that names a server passes it; the
    // host test refuses that one.
    if (urls.size() != 1 || !urls.front().isLocalFile() || !urls.front().host().isEmpty()) return std::nullopt;
    const QString path = urls.front().toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

FileDropFilter::FileDropFilter(QObject* parent, std::function<void(const QString&)> load)
    : QObject(parent), load_(std::move(load)) {}

bool FileDropFilter::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop: break;
        default: return false;
    }
    // Drag enter and drag move events derive from the drop event.
    auto* drop = static_cast<QDropEvent*>(event);
    const std::optional<QString> path =
        drop->possibleActions().testFlag(Qt::CopyAction) ? dropped_file(drop->mimeData()) : std::nullopt;
    if (!path) {
        drop->ignore();
        // Refused drags are consumed too, so the watched object never handles them.
        return true;
    }
    // The proposed action may be a move, so copy is set explicitly before accepting.
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (event->type() == QEvent::Drop) load_(*path);
    return true;
}

}  // namespace quor

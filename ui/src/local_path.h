#pragma once

// A path as Qt holds it (from a file dialog or a command line), turned into
// the bytes the operating system takes: the file system's own encoding, the
// text otherwise unchanged. (quor-batch takes its names as bytes, without Qt.)

#include <QFile>
#include <QString>
#include <string>

namespace quor {

inline std::string local_path(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace quor

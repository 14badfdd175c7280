#pragma once

#include <QDir>
#include <QDirIterator>
#include <QStringList>

namespace Support {

// Every file below a folder, by its path from there, hidden ones too
// (a part file is one), sorted.
inline QStringList filesBelow(const QString& root)
{
    QStringList files;
    QDirIterator walk(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext())
        files.append(QDir(root).relativeFilePath(walk.next()));
    files.sort();
    return files;
}

} // namespace Support

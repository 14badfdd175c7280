#pragma once

#include "KAVRO/Transfers/PartFile.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace KAVRO {

// The local side of one download batch's folders: the folders below the
// chosen one that its files go into, each made and checked once for all of
// them, the part files made there, and the dates the device gives the
// folders it makes.
class DownloadFolders {
public:
    // A downloaded device folder's path below the destination, its names
    // joined with "/" -> the date the device gives that folder.
    using FolderDates = std::map<QString, QDateTime>;

    DownloadFolders(QString root, FolderDates folderDates);

    // Makes the folder a file at `relativePath` below the root goes into. The
    // folders the batch makes on the way are noted for the device folders' dates.
    QString folderFor(const QStringList& relativePath);
    // The part file of a download into `folder` (made for `relativePath`) for
    // `target`, the folder made again when it has gone.
    PartFile createPart(const QStringList& relativePath, const QString& folder, const QString& target);
    // Part files that earlier downloads left in the folder are ours to
    // remove, once per batch; nothing else in it is touched, whatever its name.
    void sweepOnce(const QString& folder);
    // Gives the folders the batch made the device's dates: last, as moving
    // files into a folder dates it anew.
    void dateMadeFolders() const;

private:
    QString m_root;
    FolderDates m_folderDates;
    // Local folders already cleared of stale part files.
    std::set<QString> m_swept;
    // Paths of the folders (names joined with "/") that downloads went into.
    std::set<QString> m_seen;
    // The local folders made for those paths.
    std::map<QString, QString> m_made;
    // Folders made for downloaded device folders, with the dates the device
    // gives those, for when their content is in.
    std::vector<std::pair<QString, QDateTime>> m_toDate;
};

} // namespace KAVRO

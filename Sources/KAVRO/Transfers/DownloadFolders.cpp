#include "KAVRO/Transfers/DownloadFolders.h"

#include "KAVRO/Transfers/LocalFiles.h"

#include "Ferrolan/MTPError.h"

namespace KAVRO {

using Ferrolan::MTPError;
using LocalFiles::childPath;

DownloadFolders::DownloadFolders(QString root, FolderDates folderDates)
    : m_root(std::move(root)), m_folderDates(std::move(folderDates))
{
}

QString DownloadFolders::folderFor(const QStringList& relativePath)
{
    const QString path = relativePath.join(u'/');
    if (const auto made = m_made.find(path); made != m_made.end())
        return made->second;
    // Outermost first: a folder is looked at before anything is made in it.
    for (qsizetype level = 0; level < relativePath.size(); ++level) {
        const QStringList path = relativePath.first(level + 1);
        const QString key = path.join(u'/');
        if (!m_seen.insert(key).second)
            continue;
        // Only a folder of the device's that this batch makes takes its date;
        // one that was there already is the user's.
        const auto date = m_folderDates.find(key);
        if (date != m_folderDates.end() && !LocalFiles::exists(childPath(m_root, key)))
            m_toDate.emplace_back(LocalFiles::makeFolderBelow(m_root, path), date->second);
    }
    QString folder = LocalFiles::makeFolderBelow(m_root, relativePath);
    m_made.emplace(path, folder);
    return folder;
}

PartFile DownloadFolders::createPart(const QStringList& relativePath, const QString& folder, const QString& target)
{
    try {
        return PartFile::create(target);
    } catch (const MTPError&) {
        // The folder was removed after the batch made it for an earlier file:
        // it is made again, as for the first.
        if (LocalFiles::exists(folder))
            throw;
    }
    m_made.erase(relativePath.join(u'/'));
    if (folderFor(relativePath) != folder)
        throw MTPError::notFound(relativePath.isEmpty() ? LocalFiles::lastPathComponent(folder)
                                                        : relativePath.back());
    return PartFile::create(target);
}

void DownloadFolders::sweepOnce(const QString& folder)
{
    if (m_swept.insert(folder).second)
        PartFile::removeStale(folder);
}

void DownloadFolders::dateMadeFolders() const
{
    for (const auto& [folder, date] : m_toDate)
        LocalFiles::setModified(folder, date);
}

} // namespace KAVRO

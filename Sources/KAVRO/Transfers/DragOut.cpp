#include "KAVRO/Transfers/DragOut.h"

#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/TransferManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUrl>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

using Ferrolan::MTPObject;

namespace KAVRO::DragOut {

namespace {

[[noreturn]] void fail(int error, const QString& path)
{
    throw std::system_error(error, std::generic_category(), path.toStdString());
}

QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

// The scratch folders of the drags this process is materializing: a long
// download leaves its folder's own date behind, and the folder must stay.
std::set<QString>& runningScratch()
{
    static std::set<QString> folders;
    return folders;
}

// The newest change anywhere in the entry, the entry itself included; links
// are judged as links and never followed.
std::optional<qint64> newestChange(const QString& path)
{
    struct stat attributes {};
    if (::lstat(QFile::encodeName(path).constData(), &attributes) != 0)
        return std::nullopt;
    qint64 newest = attributes.st_mtim.tv_sec;
    if (S_ISDIR(attributes.st_mode)) {
        const QDir folder(path);
        for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (const std::optional<qint64> inside = newestChange(folder.filePath(name)))
                newest = std::max(newest, *inside);
        }
    }
    return newest;
}

} // namespace

Promise promise(const MTPObject& object)
{
    if (object.isDirectory())
        return {Platform::FileTypes::folder(), object.name};
    const QString extension = extensionOf(object.name);
    if (!extension.isEmpty()) {
        const std::optional<Platform::FileType> type =
            Platform::FileTypes::current().dataTypeForExtension(extension.toStdString());
        // Only a name the type brings back unchanged may lose its extension.
        if (type && type->preferredExtension == extension.toStdString())
            return {*type, object.name.left(object.name.size() - extension.size() - 1)};
    }
    return {Platform::FileTypes::data(), object.name};
}

QString resultingFileName(const MTPObject& object)
{
    const Promise promised = promise(object);
    if (!promised.type.preferredExtension)
        return promised.suggestedName;
    return promised.suggestedName + QLatin1Char('.') + QString::fromStdString(*promised.type.preferredExtension);
}

DragOutMimeData* mimeData(const MTPObject& object, std::uint32_t storageID, TransferManager& transfers)
{
    return new DragOutMimeData(object, storageID, transfers);
}

QString scratchRoot()
{
    // The shared temporary folder is everyone's; the scratch folders live in
    // one that only this user can enter, so nobody else sees the files.
    const QString root = QDir::tempPath() + QStringLiteral("/kavro-drag-out-%1").arg(::getuid());
    const QByteArray path = QFile::encodeName(root);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        fail(errno, root);
    struct stat attributes {};
    if (::lstat(path.constData(), &attributes) != 0)
        fail(errno, root);
    if (!S_ISDIR(attributes.st_mode) || attributes.st_uid != ::getuid())
        fail(EACCES, root);
    if ((attributes.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        fail(errno, root);
    return root;
}

void sweepStaleScratch(const QDateTime& now)
{
    QString root;
    try {
        root = scratchRoot();
    } catch (const std::system_error&) {
        return;
    }
    const QDateTime cutoff = now.addSecs(-staleScratch.count());
    const QDir folder(root);
    for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!name.startsWith(scratchPrefix))
            continue;
        const QString path = folder.filePath(name);
        if (runningScratch().contains(path))
            continue;
        // A file still being written keeps its folder young.
        const std::optional<qint64> changed = newestChange(path);
        if (!changed || QDateTime::fromSecsSinceEpoch(*changed, QTimeZone::utc()) >= cutoff)
            continue;
        struct stat attributes {};
        if (::lstat(QFile::encodeName(path).constData(), &attributes) != 0)
            continue;
        // A link is removed as a link.
        if (S_ISDIR(attributes.st_mode))
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

QString newScratchFolder()
{
    sweepStaleScratch();
    const QString folder =
        scratchRoot() + QLatin1Char('/') + scratchPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!QDir().mkpath(folder)) {
        const int error = errno;
        QDir(folder).removeRecursively();
        fail(error ? error : EIO, folder);
    }
    return folder;
}

Task<QString> materialize(MTPObject object, std::uint32_t storageID, TransferManager& transfers)
{
    co_return co_await materialize(std::move(object), storageID, transfers, newScratchFolder());
}

Task<QString> materialize(MTPObject object, std::uint32_t storageID, TransferManager& transfers, QString folder)
{
    const bool isFolder = object.isDirectory();
    QString copy;
    std::exception_ptr failure;
    runningScratch().insert(folder);
    try {
        copy = co_await transfers.materializeForDrag(std::move(object), storageID, folder);
    } catch (...) {
        failure = std::current_exception();
    }
    runningScratch().erase(folder);
    if (failure) {
        QDir(folder).removeRecursively();
        std::rethrow_exception(failure);
    }
    // A folder without files downloads nothing; the drop still gets the folder.
    if (isFolder && !QFileInfo::exists(copy) && !QDir().mkpath(copy)) {
        const int error = errno;
        QDir(folder).removeRecursively();
        fail(error ? error : EIO, copy);
    }
    co_return copy;
}

std::optional<QString> directSaveFolder(const QByteArray& address)
{
    const QUrl url = QUrl::fromEncoded(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("file") || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host != QStringLiteral("localhost") && host != QSysInfo::machineHostName())
        return std::nullopt;
    // Split before decoding: an encoded slash is part of a name, never a separator.
    const QString encoded = url.path(QUrl::FullyEncoded);
    const qsizetype slash = encoded.lastIndexOf(QLatin1Char('/'));
    if (!encoded.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QString name = QUrl::fromPercentEncoding(encoded.mid(slash + 1).toUtf8());
    const QString path = QUrl::fromPercentEncoding(encoded.left(slash).toUtf8());
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")
        || name.contains(QLatin1Char('/')) || name.contains(QChar(0)) || path.contains(QChar(0)))
        return std::nullopt;
    const QString folder = path.isEmpty() ? QStringLiteral("/") : QDir::cleanPath(path);
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    return folder;
}

} // namespace KAVRO::DragOut

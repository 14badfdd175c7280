/*
 * Describes a device object as a file promise for a drag, and materializes it on disk for the
 * drop. promise decides the offered type and suggested name, and resultingFileName rebuilds the
 * name the drop will produce from them. materialize first sweeps stale scratch entries, then makes
 * a uniquely named folder under the per-user root that scratchRoot creates and checks. It awaits
 * the transfer manager's download into that folder and removes the folder again on any failure.
 */
#include "KAVRO/DragOut.h"

#include "KAVRO/DragOutMimeData.h"
#include "KAVRO/TransferManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>
#include <QUuid>

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

using Ferrolan::MTPObject;

namespace KAVRO::DragOut {

namespace {

// The path becomes the message of a std::system_error in the generic category.
[[noreturn]] void fail(int error, const QString& path)
{
    throw std::system_error(error, std::generic_category(), path.toStdString());
}

// Text after the last dot, so "a.tar.gz" gives "gz". It is empty when there is no dot, and also
// when the name ends in a dot.
QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

} // namespace

// The extension must equal the type's preferred extension exactly, letter case included. Any other
// spelling keeps the full name under the generic data type.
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

// For a name that promise shortened, adding the preferred extension brings the original name back.
QString resultingFileName(const MTPObject& object)
{
    const Promise promised = promise(object);
    if (!promised.type.preferredExtension)
        return promised.suggestedName;
    return promised.suggestedName + QLatin1Char('.') + QString::fromStdString(*promised.type.preferredExtension);
}

// Allocated with new and returned without a parent; whoever receives it must take ownership.
DragOutMimeData* mimeData(const MTPObject& object, std::uint32_t storageID, TransferManager& transfers)
{
    return new DragOutMimeData(object, storageID, transfers);
}

QString scratchRoot()
{
    // The shared temporary folder is everyone's; the scratch folders live in
    // one that only this user can enter, so nobody else sees the files.
    const QString root = QDir::tempPath() + QStringLiteral("/kavro-%1").arg(::getuid());
    const QByteArray path = QFile::encodeName(root);
    // An existing entry (EEXIST) is accepted here; the checks below decide whether it may be used.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        fail(errno, root);
    struct stat attributes {};
    // lstat, not stat: a link at this path is seen as a link and refused, not followed.
    if (::lstat(path.constData(), &attributes) != 0)
        fail(errno, root);
    if (!S_ISDIR(attributes.st_mode) || attributes.st_uid != ::getuid())
        fail(EACCES, root);
    // A folder that is ours but has other permission bits is tightened to 0700 rather than
    // refused.
    if ((attributes.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        fail(errno, root);
    return root;
}

void sweepStaleScratch(const QDateTime& now)
{
    QString root;
    // Without a usable root there is nothing to sweep; materialize calls scratchRoot again and
    // throws the error there.
    try {
        root = scratchRoot();
    } catch (const std::system_error&) {
        return;
    }
    // count() is taken as a number of seconds.
    const QDateTime cutoff = now.addSecs(-staleScratch.count());
    const QDir folder(root);
    for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // Entries without the scratch prefix are never touched.
        if (!name.startsWith(scratchPrefix))
            continue;
        const QString path = folder.filePath(name);
        struct stat attributes {};
        // The entry's own date: a link is judged, and removed, as a link.
        if (::lstat(QFile::encodeName(path).constData(), &attributes) != 0)
            continue;
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(attributes.st_mtim.tv_sec, QTimeZone::utc());
        if (modified >= cutoff)
            continue;
        // Because of lstat, a link is never a folder here, so QFile::remove deletes only the link.
        if (S_ISDIR(attributes.st_mode))
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

Task<QString> materialize(MTPObject object, std::uint32_t storageID, TransferManager& transfers)
{
    sweepStaleScratch();
    // A fresh UUID per call, so two materializations never share a folder.
    const QString folder =
        scratchRoot() + QLatin1Char('/') + scratchPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!QDir().mkpath(folder)) {
        // errno is read before removeRecursively can change it; EIO stands in when mkpath left it
        // zero.
        const int error = errno;
        QDir(folder).removeRecursively();
        fail(error ? error : EIO, folder);
    }

    // Read now, because object is moved into the transfer below.
    const bool isFolder = object.isDirectory();
    QString copy;
    std::exception_ptr failure;
    try {
        copy = co_await transfers.materializeForDrag(std::move(object), storageID, folder);
    } catch (...) {
        failure = std::current_exception();
    }
    // On failure the whole scratch folder goes, and the caller gets the same exception unchanged.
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

} // namespace KAVRO::DragOut

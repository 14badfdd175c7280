#include "KAVRO/Transfers/Leftovers.h"

#include "KAVRO/Transfers/OpenFile.h"
#include "KAVRO/Transfers/PartFile.h"

#include "Ferrolan/MTPError.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KAVRO {

namespace {

Q_LOGGING_CATEGORY(leftoversLog, "Leftovers")

std::int64_t modifiedOf(const struct stat& status)
{
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// The local file as it was when the upload began, when it can be described.
std::optional<LocalSource> describeSource(const QString& path)
{
    struct stat status{};
    // Followed as the upload follows a link.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return LocalSource{path, modifiedOf(status)};
}

// The offsets of the ranges an object of `size` bytes is compared at: all of
// it when small, else its first and last bytes and some evenly between.
std::vector<std::uint64_t> sampleOffsets(std::uint64_t size)
{
    constexpr std::uint64_t length = Leftovers::sampleLength;
    std::vector<std::uint64_t> offsets;
    if (size <= length * Leftovers::samples) {
        for (std::uint64_t offset = 0; offset < size; offset += length)
            offsets.push_back(offset);
        return offsets;
    }
    for (int index = 0; index < Leftovers::samples; ++index)
        offsets.push_back((size - length) / (Leftovers::samples - 1) * static_cast<std::uint64_t>(index));
    offsets.back() = size - length;
    return offsets;
}

} // namespace

Leftovers::Leftovers(std::shared_ptr<DeviceBackend> backend, uid_t owner) : m_backend(std::move(backend))
{
    UploadRecord::Content content = UploadRecord::load();
    for (RecordedUpload& recorded : content.uploads) {
        QStringList folderPath = recorded.upload.folderPath.value_or(QStringList());
        recorded.upload.folderPath.reset();
        m_leftovers.push_back(Leftover{m_nextSerial++, std::move(recorded.upload), std::move(folderPath),
                                       DeviceSession{0, std::move(recorded.phone)}, QUuid(),
                                       std::move(recorded.local)});
    }
    // The record of an earlier version kept part files with the uploads.
    const bool inRecord = !content.parts.empty();
    std::vector<RecordedPart> parts = std::move(content.parts);
    const std::vector<RecordedPart> inPartsFile = UploadRecord::loadParts();
    parts.insert(parts.end(), inPartsFile.begin(), inPartsFile.end());
    if (parts.empty())
        return;
    // Off the record first: a record that cannot be cleared never has its
    // part files removed twice.
    if ((inRecord && !record(Durability::onDisk))
        || (!inPartsFile.empty() && !UploadRecord::saveParts({}, Durability::onDisk))) {
        qCWarning(leftoversLog) << "Part files that downloads cut short may have left stay, as the record of "
                                   "transfers in flight could not be cleared of them:"
                                << parts.size();
        return;
    }
    for (const RecordedPart& part : parts)
        removeCrashedPart(part, owner);
}

std::uint64_t Leftovers::rememberUpload(LeftoverUpload upload, QStringList folderPath, DeviceSession session,
                                        QUuid entry, const QString& source)
{
    const std::uint64_t serial = m_nextSerial++;
    const bool large = upload.declaredSize >= UploadRecord::onDiskFrom;
    m_leftovers.push_back(Leftover{serial, std::move(upload), std::move(folderPath), std::move(session), entry,
                                   describeSource(source)});
    // In the record before the device hears of the object; a large one
    // takes long enough that a power cut may cut it, and its wait for the
    // disk is small beside its own.
    record(large ? Durability::onDisk : Durability::whole);
    return serial;
}

void Leftovers::forget(std::uint64_t serial)
{
    if (std::erase_if(m_leftovers, [&](const Leftover& leftover) { return leftover.serial == serial; }) > 0)
        record(Durability::onDisk);
}

void Leftovers::forgetWholeUpload(std::uint64_t serial)
{
    if (std::erase_if(m_leftovers, [&](const Leftover& leftover) { return leftover.serial == serial; }) > 0)
        m_recordBehind = true;
}

void Leftovers::catchUp()
{
    // Only transfers known ended leave it: a record that lags names objects
    // an adoption leaves alone, and part files that are gone or moved.
    if (m_recordBehind)
        record(Durability::whole);
    if (m_partsBehind && m_parts.empty())
        m_partsBehind = !writeParts({});
}

QStringList Leftovers::namesLeftBy(const QUuid& entry) const
{
    QStringList names;
    for (const Leftover& leftover : m_leftovers) {
        if (leftover.entry == entry)
            names.append(leftover.upload.name);
    }
    return names;
}

Task<bool> Leftovers::tidy(std::uint64_t serial, std::shared_ptr<TransferControl> control)
{
    const std::optional<Leftover> remembered = leftoverOf(serial);
    if (!remembered)
        co_return false;
    const Leftover leftover = *remembered;
    bool removed = false;
    // A phone still there may have failed the first try with what a broken
    // transfer left on the wire (a late answer, a stray container), which
    // that try used up: it gets a second one.
    for (int attempt = 0;; ++attempt) {
        bool failed = false;
        try {
            removed = co_await m_backend->removeLeftover(leftover.upload, leftover.session.number);
        } catch (...) {
            failed = true;
        }
        if (!failed)
            break;
        // The phone is gone, or will not say: tried again when it is adopted next.
        if (attempt > 0 || control->isDeviceLost() || !m_backend->isConnected())
            co_return false;
    }
    forget(serial);
    co_return removed;
}

Task<void> Leftovers::removeKept(std::uint64_t session, std::shared_ptr<TransferControl> control)
{
    if (session == 0)
        co_return;
    std::vector<std::uint64_t> due;
    for (const Leftover& leftover : m_leftovers) {
        if (leftover.session.number == session)
            due.push_back(leftover.serial);
    }
    for (const std::uint64_t serial : due) {
        if (control->shouldStop())
            co_return;
        // One try each: a phone that still refuses keeps it for the next batch.
        const std::optional<Leftover> leftover = leftoverOf(serial);
        if (!leftover)
            continue;
        try {
            co_await m_backend->removeLeftover(leftover->upload, session);
        } catch (...) {
            continue;
        }
        forget(serial);
    }
}

Task<Leftovers::Adoption> Leftovers::adopt(DeviceSession now)
{
    Adoption adoption;
    if (now.number == 0)
        co_return adoption;
    std::vector<Leftover> due;
    for (const Leftover& leftover : m_leftovers) {
        if (leftover.session.number != now.number && DeviceSession::samePhone(leftover.session.device, now.device))
            due.push_back(leftover);
    }
    for (const Leftover& leftover : due) {
        // Looked up afresh by name in this session: the old handles mean nothing here.
        LeftoverUpload again = leftover.upload;
        again.folderPath = leftover.folderPath;
        if (leftover.session.number != 0) {
            // This process saw the upload cut, and the phone go since: what
            // it left there is the object of its name still shorter than declared.
            bool removed = false;
            try {
                removed = co_await m_backend->removeLeftover(std::move(again), now.number);
            } catch (...) {
                continue; // tried again when the phone is adopted next
            }
            forget(leftover.serial);
            if (removed)
                adoption.removedFor.push_back(leftover.entry);
            continue;
        }
        // An earlier process's: the name, the folder and the size show nothing.
        std::optional<Ferrolan::MTPObject> found;
        bool proven = false;
        bool unanswered = false;
        try {
            found = co_await m_backend->findLeftover(again, now.number);
            // A temporary name is ours by construction.
            if (found && leftover.upload.temporary)
                proven = true;
            else if (found)
                proven = co_await provenCut(leftover, *found, now.number);
        } catch (...) {
            unanswered = true;
        }
        if (unanswered)
            continue; // tried again when the phone is adopted next
        if (!found || !proven) {
            forget(leftover.serial);
            if (found)
                adoption.kept.push_back(CutCopy{found->name, found->size, leftover.upload.declaredSize});
            continue;
        }
        std::erase_if(m_leftovers, [&](const Leftover& remembered) { return remembered.serial == leftover.serial; });
        if (!record(Durability::onDisk)) {
            qCWarning(leftoversLog).noquote()
                << QStringLiteral("\u201C%1\u201D, which an upload cut short left on the phone, stays: the record "
                                  "of transfers in flight could not be cleared of it.")
                       .arg(found->name);
            continue;
        }
        try {
            co_await m_backend->deleteObject(found->handle, now.number);
        } catch (const std::exception& error) {
            qCWarning(leftoversLog).noquote()
                << QStringLiteral("\u201C%1\u201D, which an upload cut short left on the phone, could not be "
                                  "removed: %2")
                       .arg(found->name, QString::fromUtf8(error.what()));
            continue;
        }
    }
    co_return adoption;
}

Task<bool> Leftovers::provenCut(const Leftover& leftover, const Ferrolan::MTPObject& object, std::uint64_t now)
{
    // Nothing to compare: an empty object shows nothing.
    if (!leftover.local || object.size == 0 || object.size >= leftover.upload.declaredSize)
        co_return false;
    const QString& path = leftover.local->path;
    const OpenFile file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), path);
    struct stat status{};
    if (!file.isOpen() || ::fstat(file.descriptor(), &status) != 0 || !S_ISREG(status.st_mode)
        || static_cast<std::uint64_t>(status.st_size) != leftover.upload.declaredSize
        || modifiedOf(status) != leftover.local->modified)
        co_return false;
    for (const std::uint64_t offset : sampleOffsets(object.size)) {
        const std::uint32_t length =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(sampleLength, object.size - offset));
        QByteArray theirs;
        std::exception_ptr failure;
        try {
            theirs = co_await m_backend->readPart(object.handle, offset, length, now);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A phone that is gone tries again at its return; one that will
            // not read back keeps the object.
            if (!m_backend->isConnected())
                std::rethrow_exception(failure);
            co_return false;
        }
        QByteArray ours(length, '\0');
        if (::pread(file.descriptor(), ours.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)
            || theirs != ours)
            co_return false;
    }
    co_return true;
}

std::vector<LeftoverUpload> Leftovers::forQuit(std::uint64_t session) const
{
    std::vector<LeftoverUpload> uploads;
    for (const Leftover& leftover : m_leftovers) {
        if (leftover.session.number == session)
            uploads.push_back(leftover.upload);
    }
    return uploads;
}

void Leftovers::forgetAfterQuit(std::uint64_t session)
{
    if (std::erase_if(m_leftovers, [&](const Leftover& leftover) { return leftover.session.number == session; }) > 0)
        record(Durability::onDisk);
}

Leftovers::PartInFlight::~PartInFlight()
{
    if (m_owner)
        m_owner->forgetPart(m_serial);
}

Leftovers::PartInFlight Leftovers::rememberPart(const QString& path, std::uint64_t declaredSize)
{
    const std::uint64_t serial = m_nextSerial++;
    struct stat status{};
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash >= 0 && ::lstat(QFile::encodeName(path).constData(), &status) == 0) {
        m_parts.push_back(Part{serial, RecordedPart{slash == 0 ? QStringLiteral("/") : path.left(slash),
                                                    path.mid(slash + 1), declaredSize,
                                                    static_cast<std::uint64_t>(status.st_dev),
                                                    static_cast<std::uint64_t>(status.st_ino)}});
        recordPart(m_parts.back().part);
    }
    return PartInFlight(this, serial);
}

void Leftovers::recordPart(const RecordedPart& part)
{
    // A line added costs no new file; the part files known ended that the
    // record still names are gone or have their final names, and a later
    // process leaves those alone.
    const QByteArray line = UploadRecord::encodePart(part);
    const auto length = static_cast<std::size_t>(line.size());
    if (m_partsWhole && m_partsBytes + length <= partsFileBudget && UploadRecord::addPart(line)) {
        m_partsBytes += length;
        return;
    }
    std::vector<RecordedPart> inFlight;
    for (const Part& remembered : m_parts)
        inFlight.push_back(remembered.part);
    writeParts(inFlight);
    m_partsBehind = false;
}

bool Leftovers::writeParts(const std::vector<RecordedPart>& parts)
{
    // Whole is enough: a power cut may lose the record, but a part file
    // whose data never reached the disk is none either.
    const std::optional<std::size_t> held = UploadRecord::saveParts(parts, Durability::whole);
    m_partsWhole = held.has_value();
    m_partsBytes = held.value_or(0);
    return held.has_value();
}

void Leftovers::forgetPart(std::uint64_t serial)
{
    if (std::erase_if(m_parts, [&](const Part& part) { return part.serial == serial; }) > 0)
        m_partsBehind = true;
}

bool Leftovers::removeCrashedPart(const RecordedPart& part, uid_t owner)
{
    const auto refuse = [&](const char* why) {
        qCInfo(leftoversLog).noquote() << QStringLiteral("The part file %1/%2 stays: %3.")
                                              .arg(part.folder, part.name, QString::fromUtf8(why));
        return false;
    };
    if (!PartFile::hasPartName(part.name))
        return refuse("not a part file's name");
    // Exactly the folder the download went into, not one reached through "..".
    if (!part.folder.startsWith(u'/') || QDir::cleanPath(part.folder) != part.folder)
        return refuse("not a folder's plain path");
    const OpenFile folder(::open(QFile::encodeName(part.folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                          part.folder);
    if (!folder.isOpen())
        return refuse("its folder is gone");
    const QByteArray name = QFile::encodeName(part.name);
    // Never through a link, and never waiting on a pipe put in its place.
    const OpenFile file(::openat(folder.descriptor(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                        part.folder + u'/' + part.name);
    struct stat status{};
    if (!file.isOpen() || ::fstat(file.descriptor(), &status) != 0)
        return refuse("it is gone, or a link");
    if (!S_ISREG(status.st_mode) || status.st_uid != owner)
        return refuse("not a plain file of this user's");
    if (static_cast<std::uint64_t>(status.st_dev) != part.device || static_cast<std::uint64_t>(status.st_ino) != part.inode)
        return refuse("another file than the download's");
    if (static_cast<std::uint64_t>(status.st_size) > part.declaredSize)
        return refuse("larger than the download");
    // A process that still writes into it holds its lock.
    if (::flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0)
        return refuse("in use");
    struct stat again{};
    if (::fstatat(folder.descriptor(), name.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != status.st_dev
        || again.st_ino != status.st_ino)
        return refuse("it changed");
    if (::unlinkat(folder.descriptor(), name.constData(), 0) != 0)
        return refuse("the system refused");
    qCInfo(leftoversLog).noquote() << QStringLiteral("Removed the part file %1/%2 that a download cut short left.")
                                          .arg(part.folder, part.name);
    return true;
}

std::optional<Leftovers::Leftover> Leftovers::leftoverOf(std::uint64_t serial) const
{
    const auto found = std::find_if(m_leftovers.begin(), m_leftovers.end(),
                                    [&](const Leftover& leftover) { return leftover.serial == serial; });
    if (found == m_leftovers.end())
        return std::nullopt;
    return *found;
}

bool Leftovers::record(Durability durability)
{
    m_recordBehind = false;
    UploadRecord::Content content;
    content.uploads.reserve(m_leftovers.size());
    for (const Leftover& leftover : m_leftovers) {
        // Only what tells the phone again, whatever port or enumeration it comes back on.
        Ferrolan::USBDeviceInfo phone;
        phone.vendorID = leftover.session.device.vendorID;
        phone.productID = leftover.session.device.productID;
        phone.serialNumber = leftover.session.device.serialNumber;
        phone.locationID = leftover.session.device.locationID;
        LeftoverUpload upload = leftover.upload;
        upload.folderPath = leftover.folderPath;
        content.uploads.push_back(RecordedUpload{std::move(phone), std::move(upload), leftover.local});
    }
    const UploadRecord::Saved saved = UploadRecord::save(content, durability);
    m_leftovers.erase(m_leftovers.begin(), m_leftovers.begin() + static_cast<std::ptrdiff_t>(saved.dropped));
    return saved.written;
}

} // namespace KAVRO

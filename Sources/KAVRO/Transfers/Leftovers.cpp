#include "KAVRO/Transfers/Leftovers.h"

#include "KAVRO/Transfers/UploadRecord.h"

#include <algorithm>
#include <utility>

namespace KAVRO {

Leftovers::Leftovers(std::shared_ptr<DeviceBackend> backend) : m_backend(std::move(backend))
{
    for (RecordedUpload& recorded : UploadRecord::load()) {
        QStringList folderPath = recorded.upload.folderPath.value_or(QStringList());
        recorded.upload.folderPath.reset();
        m_leftovers.push_back(Leftover{m_nextSerial++, std::move(recorded.upload), std::move(folderPath),
                                       DeviceSession{0, std::move(recorded.phone)}, QUuid()});
    }
}

std::uint64_t Leftovers::rememberUpload(LeftoverUpload upload, QStringList folderPath, DeviceSession session,
                                        QUuid entry)
{
    const std::uint64_t serial = m_nextSerial++;
    const bool large = upload.declaredSize >= UploadRecord::onDiskFrom;
    m_leftovers.push_back(Leftover{serial, std::move(upload), std::move(folderPath), std::move(session), entry});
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
    // Only uploads known whole leave it: a record that lags names objects an adoption leaves alone.
    if (m_recordBehind)
        record(Durability::whole);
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

Task<std::vector<QUuid>> Leftovers::adopt(DeviceSession now)
{
    std::vector<QUuid> removedFor;
    if (now.number == 0)
        co_return removedFor;
    std::vector<Leftover> due;
    for (const Leftover& leftover : m_leftovers) {
        if (leftover.session.number != now.number && DeviceSession::samePhone(leftover.session.device, now.device))
            due.push_back(leftover);
    }
    for (const Leftover& leftover : due) {
        bool removed = false;
        try {
            // Looked up afresh by name in this session: the old handles mean nothing here.
            LeftoverUpload again = leftover.upload;
            again.folderPath = leftover.folderPath;
            removed = co_await m_backend->removeLeftover(std::move(again), now.number);
        } catch (...) {
            continue; // tried again when the phone is adopted next
        }
        forget(leftover.serial);
        // One an earlier process left belongs to no item.
        if (removed && !leftover.entry.isNull())
            removedFor.push_back(leftover.entry);
    }
    co_return removedFor;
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

std::optional<Leftovers::Leftover> Leftovers::leftoverOf(std::uint64_t serial) const
{
    const auto found = std::find_if(m_leftovers.begin(), m_leftovers.end(),
                                    [&](const Leftover& leftover) { return leftover.serial == serial; });
    if (found == m_leftovers.end())
        return std::nullopt;
    return *found;
}

void Leftovers::record(Durability durability)
{
    m_recordBehind = false;
    std::vector<RecordedUpload> uploads;
    uploads.reserve(m_leftovers.size());
    for (const Leftover& leftover : m_leftovers) {
        // Only what tells the phone again, whatever port or enumeration it comes back on.
        Ferrolan::USBDeviceInfo phone;
        phone.vendorID = leftover.session.device.vendorID;
        phone.productID = leftover.session.device.productID;
        phone.serialNumber = leftover.session.device.serialNumber;
        phone.locationID = leftover.session.device.locationID;
        LeftoverUpload upload = leftover.upload;
        upload.folderPath = leftover.folderPath;
        uploads.push_back(RecordedUpload{std::move(phone), std::move(upload)});
    }
    const std::size_t dropped = UploadRecord::save(uploads, durability);
    m_leftovers.erase(m_leftovers.begin(), m_leftovers.begin() + static_cast<std::ptrdiff_t>(dropped));
}

} // namespace KAVRO

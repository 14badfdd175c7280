#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"
#include "KAVRO/Transfers/TransferControl.h"

#include "Platform/StateFiles/StateFiles.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace KAVRO {

// What cut transfers leave behind, and the one place that decides what of it
// may go: the uploads that may have left an object of ours on a phone,
// remembered until they are known whole or tidied away, and kept on disk in
// the record of uploads in flight (UploadRecord) for a later process.
//
// The transfer engine tells it what an upload is about to send and what
// became of it, and asks it to remove what is left: right after a failure,
// before a batch, when a phone is adopted, and at a quit.
//
// Main thread only.
class Leftovers {
public:
    using Durability = Platform::StateFiles::Durability;

    // Reads what uploads of an earlier process may have left, for their
    // phones' next adoption.
    explicit Leftovers(std::shared_ptr<DeviceBackend> backend);

    // An upload about to send in `session`: remembered as a leftover until it
    // is whole, and in the record before the device hears of the object.
    // Gives the serial to tell of it by.
    std::uint64_t rememberUpload(LeftoverUpload upload, QStringList folderPath, DeviceSession session,
                                 QUuid entry);
    // Forgotten, and out of the record at once.
    void forget(std::uint64_t serial);
    // An upload whose object is whole under its final name: forgotten, and
    // left out of the record at its next write (before the next upload
    // sends, or at catchUp()), so that a batch writes the record once a
    // file. Until then it names an object that is whole, or gone under its
    // temporary name, which an adoption leaves alone.
    void forgetWholeUpload(std::uint64_t serial);
    // Writes the record when it still names uploads known whole.
    void catchUp();

    // The names of what the entry's uploads left and still remembered.
    QStringList namesLeftBy(const QUuid& entry) const;

    // Removes what the upload left while its session lasts; true when
    // something was removed. Kept when that fails: for the next batch on the
    // phone, a quit, or the phone's return. A phone still there gets a
    // second try; `control` tells whether it has gone.
    Task<bool> tidy(std::uint64_t serial, std::shared_ptr<TransferControl> control);
    // Before a batch in `session`: what earlier batches on this phone, in
    // this session, could not remove is tried again, once each, until the
    // batch is to stop.
    Task<void> removeKept(std::uint64_t session, std::shared_ptr<TransferControl> control);
    // The back end adopted its open device `now`: what uploads cut short left
    // on that phone in an earlier session, or an earlier process, is
    // removed. Gives the entries whose copy was removed.
    Task<std::vector<QUuid>> adopt(DeviceSession now);

    // For quitting: what uploads in `session` may have left, for the back
    // end to remove before it closes that session.
    std::vector<LeftoverUpload> forQuit(std::uint64_t session) const;
    // Once the back end has closed that session after trying.
    void forgetAfterQuit(std::uint64_t session);

private:
    struct Leftover {
        std::uint64_t serial = 0;
        LeftoverUpload upload;
        // The folders down to the upload's, by name, for a later session.
        QStringList folderPath;
        // Those an earlier process left come from the record with session number 0.
        DeviceSession session;
        QUuid entry;
    };

    std::optional<Leftover> leftoverOf(std::uint64_t serial) const;
    // Writes the leftovers to the record of uploads in flight, which keeps
    // them for a later process; the oldest it has no room for are dropped.
    void record(Durability durability);

    std::shared_ptr<DeviceBackend> m_backend;
    std::vector<Leftover> m_leftovers;
    // The record still names uploads known whole.
    bool m_recordBehind = false;
    std::uint64_t m_nextSerial = 1;
};

} // namespace KAVRO

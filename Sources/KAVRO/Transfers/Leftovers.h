#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"
#include "KAVRO/Transfers/TransferControl.h"
#include "KAVRO/Transfers/UploadRecord.h"

#include "Platform/StateFiles/StateFiles.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace KAVRO {

// An object on a phone that may be what an upload cut short left, but with
// nothing to show it is: it stays, and the user is told once.
struct CutCopy {
    QString name;
    std::uint64_t size = 0;
    std::uint64_t declaredSize = 0;

    friend bool operator==(const CutCopy&, const CutCopy&) = default;
};

// What cut transfers leave behind, and the one place that decides what of it
// may go:
// - the uploads that may have left an object of ours on a phone, remembered
//   until they are known whole or tidied away;
// - the part file of the download in flight;
// both kept on disk in the record of transfers in flight (UploadRecord), so
// that a later process knows them after a crash, a forced logout or a power
// cut. The part files have a file of their own that grows by a line a part
// file, written anew with only those in flight when it has grown to
// partsFileBudget, on the first part file of a process and once a batch has
// ended: a batch of many small files adds a line for each to a file, rather
// than making a new file each time.
//
// What may be removed, and with what evidence:
// - within the session an upload ran in, the object its SendObjectInfo was
//   answered with (the back end's removeLeftover): the handle ties it to the
//   upload;
// - in a later session of this process, which saw the upload cut and the
//   phone go, the object of its name in its folder while it is shorter than
//   declared (or whatever its size under a temporary name);
// - from the record of an earlier process, where only the name, the folder
//   and the phone are left, an object under the app's temporary upload name
//   ("kavro-incoming-" and eight random digits), which is ours by
//   construction; any other only when it is shorter than declared, the local
//   file is still there unchanged (path, size, modification time), and the
//   object's bytes read back (GetPartialObject) equal the local file's at the
//   same offsets. Without that evidence it stays, and is told of (CutCopy);
// - at start, a part file that a crash left: only the recorded file itself
//   (PartFile's name pattern in the recorded folder, a plain file of the
//   user's, not a link, its device and inode as recorded, no larger than the
//   object, no live lock on it).
// An entry acted on from the record is first taken off the record on the
// disk, and acted on only when that write succeeded: one that can never be
// cleared is never acted on twice.
//
// The transfer engine tells it what a transfer is about to do and what became
// of it, and asks it to remove what is left: right after a failure, before a
// batch, when a phone is adopted, and at a quit. Main thread only.
class Leftovers {
public:
    using Durability = Platform::StateFiles::Durability;

    // Bytes of each range read back to compare an object with its local file.
    static constexpr std::uint32_t sampleLength = 64 * 1024;
    // Ranges read back at most: the first, the last and some between.
    static constexpr int samples = 5;
    // Bytes the record of part files grows to before it is written anew:
    // far below what is read back, whatever the folders' paths.
    static constexpr std::size_t partsFileBudget = 64 * 1024;

    // Reads what transfers of an earlier process may have left: the part
    // files go now; the uploads wait for their phones' next adoption. A part
    // file must belong to `owner`.
    explicit Leftovers(std::shared_ptr<DeviceBackend> backend, uid_t owner = ::getuid());

    // An upload of the local file `source` about to send in `session`:
    // remembered as a leftover until it is whole, and in the record before
    // the device hears of the object. Gives the serial to tell of it by.
    std::uint64_t rememberUpload(LeftoverUpload upload, QStringList folderPath, DeviceSession session, QUuid entry,
                                 const QString& source);
    // Forgotten, and out of the record at once.
    void forget(std::uint64_t serial);
    // An upload whose object is whole under its final name: forgotten, and
    // left out of the record at its next write (before the next transfer
    // starts, or at catchUp()), so that a batch writes the record once a
    // file. Until then it names an object that is whole, or gone under its
    // temporary name, which an adoption leaves alone.
    void forgetWholeUpload(std::uint64_t serial);
    // Writes the record when it still names transfers known ended.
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

    struct Adoption {
        // The entries (of this process) whose cut copy was removed.
        std::vector<QUuid> removedFor;
        // What stays for want of evidence.
        std::vector<CutCopy> kept;
    };
    // The back end adopted its open device `now`: what uploads cut short left
    // on that phone in an earlier session, or an earlier process, is removed
    // (an earlier process's only with evidence).
    Task<Adoption> adopt(DeviceSession now);

    // For quitting: what uploads in `session` may have left, for the back
    // end to remove before it closes that session.
    std::vector<LeftoverUpload> forQuit(std::uint64_t session) const;
    // Once the back end has closed that session after trying.
    void forgetAfterQuit(std::uint64_t session);

    // The part file of a download in flight, in the record while this lives.
    class PartInFlight {
    public:
        PartInFlight(PartInFlight&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)),
                                                      m_serial(other.m_serial)
        {
        }
        PartInFlight& operator=(PartInFlight&&) = delete;
        ~PartInFlight();

    private:
        friend class Leftovers;
        PartInFlight(Leftovers* owner, std::uint64_t serial) : m_owner(owner), m_serial(serial) {}
        Leftovers* m_owner;
        std::uint64_t m_serial;
    };
    // The part file at `path` that a download of `declaredSize` bytes writes into.
    [[nodiscard]] PartInFlight rememberPart(const QString& path, std::uint64_t declaredSize);

    // Removes the part file a crash left, when it is provably the recorded
    // one; true when removed. Anything else stays.
    static bool removeCrashedPart(const RecordedPart& part, uid_t owner);

private:
    struct Leftover {
        std::uint64_t serial = 0;
        LeftoverUpload upload;
        // The folders down to the upload's, by name, for a later session.
        QStringList folderPath;
        // Those an earlier process left come from the record with session number 0.
        DeviceSession session;
        QUuid entry;
        std::optional<LocalSource> local;
    };
    struct Part {
        std::uint64_t serial = 0;
        RecordedPart part;
    };
    enum class Finding { nothing, theUploads, unproven };

    std::optional<Leftover> leftoverOf(std::uint64_t serial) const;
    // Whether `object`, found where the upload went in session `now`, is
    // what it left.
    Task<bool> provenCut(const Leftover& leftover, const Ferrolan::MTPObject& object, std::uint64_t now);
    void forgetPart(std::uint64_t serial);
    // Writes the leftovers to the record, which keeps them for a later
    // process; the oldest uploads it has no room for are dropped. True when
    // the record holds them.
    bool record(Durability durability);
    // Adds the part file just remembered to the record of part files, or
    // writes that anew with those in flight.
    void recordPart(const RecordedPart& part);
    // Writes the record of part files anew with exactly these; true when it
    // holds them.
    bool writeParts(const std::vector<RecordedPart>& parts);

    std::shared_ptr<DeviceBackend> m_backend;
    std::vector<Leftover> m_leftovers;
    std::vector<Part> m_parts;
    // The record still names transfers known ended.
    bool m_recordBehind = false;
    // The record of part files still names part files known ended.
    bool m_partsBehind = false;
    // It is known to hold whole lines only, m_partsBytes of them, as this
    // process wrote them: an earlier process's, or one a failed write may
    // have cut, is written anew before anything is added.
    bool m_partsWhole = false;
    std::size_t m_partsBytes = 0;
    std::uint64_t m_nextSerial = 1;
};

} // namespace KAVRO

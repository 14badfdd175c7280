#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"
#include "KAVRO/Device/Location.h"
#include "KAVRO/Transfers/BatchKind.h"
#include "KAVRO/Transfers/ConflictDecision.h"
#include "KAVRO/Transfers/ConflictPrompt.h"
#include "KAVRO/Transfers/DownloadFolders.h"
#include "KAVRO/Transfers/Leftovers.h"
#include "KAVRO/Transfers/LocalPlan.h"
#include "KAVRO/Transfers/SpaceShortage.h"
#include "KAVRO/Transfers/TransferClock.h"
#include "KAVRO/Transfers/TransferControl.h"
#include "KAVRO/Transfers/TransferEntry.h"
#include "KAVRO/Transfers/TransferProgress.h"
#include "KAVRO/Transfers/TransferTally.h"

#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPObject.h"

#include "Platform/StateFiles/StateFiles.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace KAVRO {

class PartFile;

// The transfer engine: plans and runs one batch at a time of uploads,
// downloads or deletes, with folder creation, name-clash questions,
// cancellation, per-item states, counters, rate and time remaining.
//
// Everything here is called on the main thread, and the state below changes
// there only. It changes in groups (a batch taken over, an item ended, a
// progress report noted), and each group is announced once with changed(),
// after all of its fields hold their new values.
//
// The manager must outlive its batches: a batch ends on its own or through
// cancel(), never by destroying the manager under it.
class TransferManager : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds rateInterval = TransferProgress::rateInterval;
    // The longest the run keeps the main thread between two turns of its
    // event loop, when its items end one after another without waiting for
    // anything (a refused folder, names no computer takes).
    static constexpr std::chrono::milliseconds longestHold{20};
    // Local folders are walked this many levels below a dropped item.
    static constexpr int deepestLevel = LocalPlan::deepestLevel;

    explicit TransferManager(std::shared_ptr<DeviceBackend> backend, TransferClock clock = steadyTransferClock(),
                             QObject* parent = nullptr);
    ~TransferManager() override;

    // Kind, items, counters and destination of the current or last batch.
    BatchKind kind() const { return m_kind; }
    const std::vector<TransferEntry>& entries() const { return m_entries; }
    // The entries counted by state, and the failed ones, kept as they change.
    const TransferTally& tally() const { return m_tally; }
    // The transfer sheet is shown: set by every accepted batch, cleared only by dismiss().
    bool isPresented() const { return m_isPresented; }
    bool isRunning() const { return m_isRunning; }
    std::optional<std::size_t> activeIndex() const { return m_activeIndex; }
    // Bytes, or items of a delete batch.
    std::uint64_t bytesDone() const { return m_progress.bytesDone(); }
    std::uint64_t bytesTotal() const { return m_progress.bytesTotal(); }
    double bytesPerSecond() const { return m_progress.bytesPerSecond(); }
    const QString& destinationLabel() const { return m_destinationLabel; }
    // Why the current or last batch started nothing: it would not have fitted
    // where it writes. Its entries stay pending.
    const std::optional<SpaceShortage>& shortage() const { return m_shortage; }
    // The current or last batch stopped when its destination ran out of
    // room; its entries still pending were never tried.
    bool stoppedForSpace() const { return m_stoppedForSpace; }
    // The name-clash question a batch waits on; answer it with respond().
    std::shared_ptr<ConflictPrompt> pendingConflict() const { return m_pendingConflict; }
    DeviceBackend& backend() const { return *m_backend; }
    // How the room left on a local destination is read, for the batches
    // from now on: SpaceShortage::availableLocally unless a test says otherwise.
    void setLocalSpace(LocalSpace localSpace) { m_localSpace = std::move(localSpace); }

    std::optional<TransferEntry> activeEntry() const;
    double overallFraction() const { return overallFraction(bytesDone(), bytesTotal()); }
    QString timeRemaining() const { return timeRemaining(bytesDone(), bytesTotal(), bytesPerSecond()); }
    // The rate as a whole number of bytes per second, for display.
    std::uint64_t displayedRate() const { return clampedRate(bytesPerSecond()); }

    // See TransferProgress.
    static double overallFraction(std::uint64_t done, std::uint64_t total)
    {
        return TransferProgress::overallFraction(done, total);
    }
    static QString timeRemaining(std::uint64_t done, std::uint64_t total, double bytesPerSecond)
    {
        return TransferProgress::timeRemaining(done, total, bytesPerSecond);
    }
    static std::uint64_t clampedRate(double bytesPerSecond) { return TransferProgress::clampedRate(bytesPerSecond); }

    // Uploads the local files and folders into the device folder `to`.
    void enqueueUpload(const QStringList& paths, const Location& to, const QString& storageName);
    // The same for file URLs; other URLs are left out.
    void enqueueUpload(const QList<QUrl>& urls, const Location& to, const QString& storageName);
    // Downloads the objects (folders with every file below them) into the
    // local folder. Planning awaits the device; never fails.
    Task<void> enqueueDownload(std::vector<Ferrolan::MTPObject> objects, std::uint32_t storageID,
                               QString localFolder);
    void enqueueDelete(std::vector<Ferrolan::MTPObject> objects, std::uint32_t storageID, QString label);
    // Runs a one-object download into `folder` and gives the path of the local
    // copy once it is there. Fails with MTPError::usb ("A transfer is already
    // running", or the first failed item's message), MTPCancelled, or the
    // error of listing the folder on the device.
    // The batch names no destination: the drop target's is not known here.
    Task<QString> materializeForDrag(Ferrolan::MTPObject object, std::uint32_t storageID, QString folder);
    // Takes back the download of the drag whose scratch folder is `folder`:
    // its copy will reach no drop target. A download still being planned
    // never starts; a running one stops; once its batch has ended, every item
    // that is not failed fails with `reason` (the batch copied nothing a user
    // can find). Nothing happens when a later batch has taken the sheet.
    void retractDrag(const QString& folder, const QString& reason);
    void cancel();
    // The model forgot its device or took another: the running batch stops,
    // its current and remaining items failing with the no-device text. Its
    // handles are never sent to another session anyway (see DeviceSession).
    void deviceLost();
    // The model adopted the back end's open device: a batch of another
    // session stops, and what uploads cut short left on this phone in an
    // earlier session, or an earlier process, is removed (the item says so)
    // as Leftovers allows; what an earlier process's record names without
    // that evidence stays, told with cutCopiesKept().
    Task<void> deviceAdopted();
    // For quitting: stops the running batch and gives what its uploads may
    // have left on the open device, with that device's session, for the back
    // end to remove before it closes the session.
    std::vector<LeftoverUpload> stopForQuit(SessionBinding& session);
    // For quitting, once the back end has closed that session after trying
    // to remove what stopForQuit() gave: those are no longer remembered.
    void forgetLeftoversAfterQuit(SessionBinding session);
    // For quitting, once the back end has let go of the device (or stopped
    // waiting for it): removes the part file of the download in flight, whose
    // batch never resumes to remove it.
    void removePartFileForQuit();
    // Hides the sheet once its batch has ended; false while a batch runs.
    bool dismiss();

    // The upload items of one local file or folder: see LocalPlan::expand.
    static std::vector<TransferEntry> expandLocal(const QString& path, const QStringList& prefix = {},
                                                  int depth = 0);

signals:
    void changed();
    // An item failed because the device went away: the open device is gone.
    void deviceDisconnected();
    // An adoption found objects that uploads cut short may have left, without
    // the evidence to remove them: they stay, and the user is told once.
    void cutCopiesKept(const std::vector<KAVRO::CutCopy>& copies);

private:
    struct Run;
    enum class Outcome;
    // A downloaded device folder's path below the destination, its names
    // joined with "/" -> the date the device gives that folder.
    using FolderDates = DownloadFolders::FolderDates;
    bool accept(BatchKind kind, QString label, std::vector<TransferEntry> entries, std::uint32_t storageID,
                std::uint32_t parent, std::optional<QString> localRoot, DeviceSession session,
                FolderDates folderDates = {});
    void takeOver(BatchKind kind, QString label, std::vector<TransferEntry> entries, DeviceSession session,
                  FolderDates folderDates = {});
    void start(std::uint32_t storageID, std::uint32_t parent, std::optional<QString> localRoot);
    Task<void> runSoon(std::uint32_t storageID, std::uint32_t parent, std::optional<QString> localRoot);
    Task<void> run(std::uint32_t storageID, std::uint32_t parent, std::optional<QString> localRoot);
    // "Can't write “a.jpg” to “DCIM”: reason", naming the folder the entry goes into.
    QString cantWrite(const TransferEntry& entry, const QString& reason) const;
    // Sends the entry's file, remembered as a leftover until it is whole (a
    // temporary one until forgotten); a cancelled one is tidied away at once.
    Task<std::uint64_t> send(Run& run, std::size_t index, const TransferEntry& entry, std::uint32_t folder,
                             std::optional<QString> name);
    Task<Outcome> replace(Run& run, std::size_t index, const TransferEntry& entry, std::uint32_t folder,
                          const Ferrolan::MTPObject& old);
    void failRemaining(std::size_t from);
    // Every item of the batch that has not failed fails with the reason.
    void failUnfailed(const QString& reason);
    Task<Outcome> work(Run& run, std::size_t index, const TransferEntry& entry);
    Task<Outcome> deleteObject(std::size_t index, const Ferrolan::MTPObject& object);
    Task<Outcome> upload(Run& run, std::size_t index, const TransferEntry& entry);
    Task<Outcome> download(Run& run, std::size_t index, const TransferEntry& entry);
    Task<ConflictDecision> askConflict(QString name, ClashingItem existing, Run& run);

    void setState(std::size_t index, TransferEntry::State state);
    // The entry's new state, counted in the tally; announced by the caller.
    void restate(std::size_t index, TransferEntry::State state);
    void finish(std::size_t index);
    void skip(std::size_t index);
    void fail(std::size_t index, TransferEntry::State failure);

    Ferrolan::ProgressCallback progressHandler(std::size_t index);
    void note(const std::shared_ptr<TransferControl>& control, std::size_t index, std::uint64_t bytes);

    std::shared_ptr<DeviceBackend> m_backend;
    TransferClock m_clock;

    BatchKind m_kind = BatchKind::copy;
    std::vector<TransferEntry> m_entries;
    TransferTally m_tally;
    bool m_isPresented = false;
    bool m_isRunning = false;
    std::optional<std::size_t> m_activeIndex;
    TransferProgress m_progress;
    QString m_destinationLabel;
    std::optional<SpaceShortage> m_shortage;
    bool m_stoppedForSpace = false;
    LocalSpace m_localSpace = SpaceShortage::availableLocally;
    // The folders from the storage's root to an upload batch's destination, by name.
    QStringList m_destinationPath;
    std::shared_ptr<ConflictPrompt> m_pendingConflict;
    std::shared_ptr<TransferControl> m_control = std::make_shared<TransferControl>();
    // The device session the current or last batch belongs to.
    DeviceSession m_session;
    // What cut transfers leave behind, remembered and on the record.
    Leftovers m_leftovers;
    // The dates of the device folders the current or last batch downloads.
    FolderDates m_folderDates;
    // The part file the download in flight writes into, while it does.
    PartFile* m_partInFlight = nullptr;
    // The scratch folder of the drag whose batch is the current or last one.
    QString m_dragFolder;
    // Drags still being materialized, by scratch folder, and the reason each
    // taken back was given.
    std::map<QString, std::optional<QString>> m_dragsInFlight;
};

} // namespace KAVRO

#pragma once

#include "KAVRO/Device/DeviceBackend.h"

#include "Ferrolan/MTPDevice.h"

#include <QCoreApplication>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <mutex>
#include <set>

namespace KAVRO {

// The one owner of the open device. Every operation runs on the back end's
// own worker thread, one at a time and in the order asked, so the blocking
// library is never entered twice; whoever awaits an operation is resumed on
// the main thread, and its error arrives there unchanged.
class MTPBackend final : public DeviceBackend {
    Q_DECLARE_TR_FUNCTIONS(MTPBackend)

public:
    // How long quitting waits for the session to close: a photo-import
    // exchange in flight needs the main thread, which the wait blocks.
    static constexpr double terminationWait = 2.0;
    // The deepest relative path flatten gives, in folders. A device whose
    // folders loop or nest without end cannot hold the worker for ever.
    static constexpr int flattenDepth = 64;

    MTPBackend();
    // The operation running now finishes; operations still queued are dropped
    // and their callers are never resumed (resuming them could reach objects
    // gone with the back end). The open device is released, its session left
    // open.
    ~MTPBackend() override;

    MTPBackend(const MTPBackend&) = delete;
    MTPBackend& operator=(const MTPBackend&) = delete;

    // Whether a device is open, as the worker last left it; any thread.
    bool isConnected() const override;
    bool isIdle() const override;
    DeviceSession session() const override;

    // Reuses the open device when it still shows storages and no other
    // location is asked for; closes it first when another location is asked
    // for and it is still attached; otherwise opens a new one.
    Task<DeviceConnection> connect(std::optional<std::uint32_t> locationID) override;
    Task<DeviceConnection> connectThroughImageCapture(std::uint32_t locationID, double wait) override;
    // Makes `device` the open device in place of the one open before, which is
    // released without closing its session, and gives what it shows. A
    // failure to read its storages passes through and leaves it open.
    Task<DeviceConnection> adopt(std::unique_ptr<Ferrolan::MTPDevice> device);
    Task<void> disconnect() override;
    Task<void> forget() override;

    Task<std::vector<Ferrolan::MTPStorage>> storages() override;
    Task<Ferrolan::MTPStorage> storage(std::uint32_t storage, SessionBinding session = {}) override;
    Task<std::vector<Ferrolan::MTPObject>> list(std::uint32_t storage, std::uint32_t parent,
                                                SessionBinding session = {}) override;
    Task<std::uint32_t> createFolder(std::uint32_t storage, std::uint32_t parent, QString name) override;
    // The first child folder whose name is canonically equivalent to `name`
    // (letter case counts), else a new one. Never 0: a new folder that the
    // device reports without a handle is looked up by name.
    Task<std::uint32_t> ensureFolder(std::uint32_t storage, std::uint32_t parent, QString name,
                                     SessionBinding session = {}) override;
    // Depth first, each folder's children taken from the end of its listing.
    // A folder met again, one without a handle, one that cannot be listed, or
    // one that would give a path deeper than flattenDepth, is skipped with
    // everything below it; an object that cannot be read is passed over. Each
    // of these is given with its problem, in its place. Fails only when the
    // device itself fails (it is gone, the transfer broke).
    Task<std::vector<FlattenedObject>> flatten(Ferrolan::MTPObject object, std::uint32_t storage,
                                               SessionBinding session = {}) override;
    Task<void> deleteObject(std::uint32_t handle, SessionBinding session = {}) override;
    Task<void> rename(std::uint32_t handle, QString newName, SessionBinding session = {}) override;
    // Streams into the file, emptied first; a failed download leaves what was written.
    Task<void> download(std::uint32_t handle, OpenFile file, Ferrolan::ProgressCallback progress,
                        SessionBinding session = {}, std::optional<std::uint64_t> size = std::nullopt) override;
    // Links are followed: a link to a file sends that file's size and bytes.
    Task<std::uint32_t> upload(QString localPath, std::uint32_t storage, std::uint32_t parent,
                               std::optional<QString> name, Ferrolan::ProgressCallback progress,
                               SessionBinding session = {}) override;
    // Asks the device once per session for its operations.
    Task<bool> supports(Ferrolan::MTPOperation operation, SessionBinding session = {}) override;
    Task<bool> removeLeftover(LeftoverUpload upload, SessionBinding session = {}) override;
    Task<std::optional<Ferrolan::MTPObject>> findLeftover(LeftoverUpload upload, SessionBinding session = {}) override;
    Task<QByteArray> readPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                              SessionBinding session = {}) override;

    // For the termination hook, from any thread: asks the worker to remove
    // what the uploads left on the open device (when it is still `session`'s)
    // and to close its session, once the operation running now is done, and
    // waits at most `seconds` for it. True when the device was closed in time.
    bool closeForTermination(double seconds = terminationWait, std::vector<LeftoverUpload> leftovers = {},
                             SessionBinding session = {});


private:
    struct Worker;

    template <typename R>
    Task<R> onWorker(std::function<R()> work);

    // Everything below runs on the worker only.
    Ferrolan::MTPDevice& openDevice(SessionBinding session = {});
    void setDevice(std::unique_ptr<Ferrolan::MTPDevice> opened);
    DeviceConnection connectNow(std::optional<std::uint32_t> locationID);
    DeviceConnection describeOpenDevice();
    void disconnectNow();
    bool removeLeftoverNow(const LeftoverUpload& upload, SessionBinding session);
    std::optional<Ferrolan::MTPObject> findLeftoverNow(Ferrolan::MTPDevice& open, const LeftoverUpload& upload);
    std::uint32_t ensureFolderNow(std::uint32_t storage, std::uint32_t parent, const QString& name,
                                  SessionBinding session);
    std::vector<FlattenedObject> flattenNow(const Ferrolan::MTPObject& object, std::uint32_t storage,
                                            SessionBinding session);
    std::vector<FlattenedObject> childrenOf(Ferrolan::MTPDevice& open, const Ferrolan::MTPObject& folder,
                                            std::uint32_t storage, const QStringList& path,
                                            const QList<std::optional<QDateTime>>& dates);
    void downloadNow(std::uint32_t handle, const OpenFile& file, const Ferrolan::ProgressCallback& progress,
                     SessionBinding session, std::optional<std::uint64_t> size);
    std::uint32_t uploadNow(const QString& localPath, std::uint32_t storage, std::uint32_t parent,
                            const std::optional<QString>& name, const Ferrolan::ProgressCallback& progress,
                            SessionBinding session);

    std::unique_ptr<Ferrolan::MTPDevice> device;
    std::uint64_t m_sessionsOpened = 0;
    std::optional<std::set<std::uint16_t>> m_operations; // of the open device, once asked
    // What uploads of this session sent, by storage, parent and name: the
    // handle the device gave it, known once it answered the description,
    // whether or not the data then arrived whole. Worker thread only.
    std::map<std::tuple<std::uint32_t, std::uint32_t, QString>, std::uint32_t> m_uploaded;
    std::atomic<bool> m_connected{false};
    // Written by the worker, read from any thread.
    mutable std::mutex m_sessionLock;
    DeviceSession m_session;
    // Last, so that it stops before the device is released.
    std::unique_ptr<Worker> m_worker;
};

} // namespace KAVRO

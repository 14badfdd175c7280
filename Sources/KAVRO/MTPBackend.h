#pragma once

#include "KAVRO/DeviceBackend.h"

#include "Ferrolan/MTPDevice.h"

#include <QCoreApplication>

#include <atomic>
#include <functional>
#include <memory>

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
    Task<std::vector<Ferrolan::MTPObject>> list(std::uint32_t storage, std::uint32_t parent) override;
    Task<std::uint32_t> createFolder(std::uint32_t storage, std::uint32_t parent, QString name) override;
    // The first child folder whose name is canonically equivalent to `name`
    // (letter case counts), else a new one. Never 0: a new folder that the
    // device reports without a handle is looked up by name.
    Task<std::uint32_t> ensureFolder(std::uint32_t storage, std::uint32_t parent, QString name) override;
    // Depth first, each folder's children taken from the end of its listing.
    // A folder met again, or one that would give a path deeper than
    // flattenDepth, is skipped with everything below it.
    Task<std::vector<FlattenedObject>> flatten(Ferrolan::MTPObject object, std::uint32_t storage) override;
    Task<void> deleteObject(std::uint32_t handle) override;
    Task<void> rename(std::uint32_t handle, QString newName) override;
    // Streams into the file, emptied first; a failed download leaves what was written.
    Task<void> download(std::uint32_t handle, QString localPath, Ferrolan::ProgressCallback progress) override;
    // Links are followed: a link to a file sends that file's size and bytes.
    Task<void> upload(QString localPath, std::uint32_t storage, std::uint32_t parent, std::optional<QString> name,
                      Ferrolan::ProgressCallback progress) override;

    // For the termination hook, from any thread: asks the worker to close the
    // open device's session once the operation running now is done, and waits
    // at most `seconds` for it. True when the device was closed in time.
    bool closeForTermination(double seconds = terminationWait);

private:
    struct Worker;

    template <typename R>
    Task<R> onWorker(std::function<R()> work);

    // Everything below runs on the worker only.
    Ferrolan::MTPDevice& openDevice();
    void setDevice(std::unique_ptr<Ferrolan::MTPDevice> opened);
    DeviceConnection connectNow(std::optional<std::uint32_t> locationID);
    DeviceConnection describeOpenDevice();
    void disconnectNow();
    std::uint32_t ensureFolderNow(std::uint32_t storage, std::uint32_t parent, const QString& name);
    std::vector<FlattenedObject> flattenNow(const Ferrolan::MTPObject& object, std::uint32_t storage);
    void downloadNow(std::uint32_t handle, const QString& localPath, const Ferrolan::ProgressCallback& progress);
    void uploadNow(const QString& localPath, std::uint32_t storage, std::uint32_t parent,
                   const std::optional<QString>& name, const Ferrolan::ProgressCallback& progress);

    std::unique_ptr<Ferrolan::MTPDevice> device;
    std::atomic<bool> m_connected{false};
    // Last, so that it stops before the device is released.
    std::unique_ptr<Worker> m_worker;
};

} // namespace KAVRO

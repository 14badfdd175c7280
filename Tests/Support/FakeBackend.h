#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"

#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Support {

// A back end over an in-memory device tree, for the orders and branches of
// the code above it. Every operation completes later through the event loop,
// as a real back end's would; it is written to a log first ("list /A",
// "upload /A/a.txt", "rename /A/kavro-incoming-1234ABCD a.txt"), then may
// fail as a test asked, or wait at a hold point until the test releases it.
// Transfers call their progress callback like the library does and stop with
// MTPCancelled when it answers false. Main thread only.
class FakeBackend : public KAVRO::DeviceBackend {
public:
    enum class Operation {
        list,
        createFolder,
        ensureFolder,
        flatten,
        deleteObject,
        rename,
        download,
        upload,
        removeLeftover,
        findLeftover,
        readPart
    };

    // A point where one operation waits until the test lets it go on. A
    // download waits with its local file emptied, an upload with its
    // source read; neither has moved any data yet.
    class Hold {
    public:
        // The operation has arrived and waits.
        bool isWaiting() const { return m_waiting; }
        // Reports progress of the waiting transfer as the library would;
        // gives the callback's answer (false: it asked to stop).
        bool report(std::int64_t bytes);
        // The waiting transfer's progress callback, for a test to call once
        // the transfer has ended, as a report the library sent late arrives.
        Ferrolan::ProgressCallback progress() const { return m_progress; }
        void release();
        // Lets the operation go on only to fail with `error`.
        void fail(std::exception_ptr error);

    private:
        friend class FakeBackend;
        KAVRO::Completion<> m_gate;
        Ferrolan::ProgressCallback m_progress;
        bool m_waiting = false;
    };

    static constexpr std::uint32_t storageID = 0x00010001;
    static constexpr std::uint32_t root = 0xFFFFFFFF;

    FakeBackend();

    // The device tree. Paths are "/"-separated names below the storage root.
    std::uint32_t addFolder(std::uint32_t parent, const QString& name);
    std::uint32_t addFile(std::uint32_t parent, const QString& name, const QByteArray& content);
    // Makes the folders of the path that are missing and a file at its end.
    std::uint32_t addFile(const QString& path, const QByteArray& content);
    std::optional<std::uint32_t> find(const QString& path) const;
    Ferrolan::MTPObject object(std::uint32_t handle) const;
    QByteArray content(std::uint32_t handle) const;
    // Every path in the tree, folders ending in "/", in tree order.
    QStringList paths() const;

    QStringList log() const { return m_log; }
    void clearLog() { m_log.clear(); }

    // Makes matching operations fail with `error` (`times` times, or always
    // with -1). A name matches the operation's subject: the listed folder,
    // the folder to make, the object to upload (under its final name), to
    // download, delete or flatten, and the object to rename or its new name.
    void failOn(Operation operation, std::exception_ptr error, std::optional<QString> name = std::nullopt,
                int times = -1);
    void failOnHandle(Operation operation, std::uint32_t handle, std::exception_ptr error, int times = -1);
    // The next matching operation waits at the returned hold.
    std::shared_ptr<Hold> holdOn(Operation operation, std::optional<QString> name = std::nullopt);
    // From now on every operation fails with MTPError::noDevice; one waiting
    // at a hold fails with a USB error when it is let go.
    void unplug() { m_unplugged = true; }
    // Uploads are answered with this handle, which their object does not
    // keep, as some devices answer; none: with the object's own.
    void setUploadsAnswerWith(std::optional<std::uint32_t> handle) { m_uploadAnswer = handle; }
    // New folders come back with handle 0, as from a device that does not report one.
    void setReportsNewHandles(bool reports) { m_reportsNewHandles = reports; }
    // Objects whose names begin with this text are left out of every listing.
    void hideFromListings(const QString& prefix) { m_hidden.push_back(prefix); }
    // Transfers report their progress after every piece of this size.
    void setPieceSize(std::int64_t size) { m_pieceSize = size; }
    // The storages the device reports from now on (one, storageID, at first).
    // The tree stays one: every storage lists it.
    void setStorages(std::vector<Ferrolan::MTPStorage> storages) { m_storages = std::move(storages); }

    // Without rename support a replace deletes first and sends under the final name.
    void setSupportsRename(bool supports) { m_supportsRename = supports; }
    // The device is opened anew: operations bound to the session before fail with MTPError::noDevice.
    void newSession() { ++m_session; }
    // The same, with another phone (or the same one plugged in again) open.
    void newSession(Ferrolan::USBDeviceInfo device)
    {
        m_device = std::move(device);
        ++m_session;
    }

    bool isConnected() const override { return !m_unplugged; }
    // Everything runs on the main thread.
    bool isIdle() const override { return true; }
    KAVRO::DeviceSession session() const override;
    KAVRO::Task<KAVRO::DeviceConnection> connect(std::optional<std::uint32_t> locationID) override;
    KAVRO::Task<KAVRO::DeviceConnection> connectThroughImageCapture(std::uint32_t locationID, double wait) override;
    KAVRO::Task<void> disconnect() override;
    KAVRO::Task<void> forget() override;

    KAVRO::Task<std::vector<Ferrolan::MTPStorage>> storages() override;
    // One of the storages set; MTPError invalidStorageID for another. Not logged.
    KAVRO::Task<Ferrolan::MTPStorage> storage(std::uint32_t storage, KAVRO::SessionBinding session = {}) override;
    KAVRO::Task<std::vector<Ferrolan::MTPObject>> list(std::uint32_t storage, std::uint32_t parent,
                                                       KAVRO::SessionBinding session = {}) override;
    KAVRO::Task<std::uint32_t> createFolder(std::uint32_t storage, std::uint32_t parent, QString name) override;
    KAVRO::Task<std::uint32_t> ensureFolder(std::uint32_t storage, std::uint32_t parent, QString name,
                                            KAVRO::SessionBinding session = {}) override;
    KAVRO::Task<std::vector<KAVRO::FlattenedObject>> flatten(Ferrolan::MTPObject object, std::uint32_t storage,
                                                             KAVRO::SessionBinding session = {}) override;
    KAVRO::Task<void> deleteObject(std::uint32_t handle, KAVRO::SessionBinding session = {}) override;
    KAVRO::Task<void> rename(std::uint32_t handle, QString newName, KAVRO::SessionBinding session = {}) override;
    KAVRO::Task<void> download(std::uint32_t handle, KAVRO::OpenFile file, Ferrolan::ProgressCallback progress,
                               KAVRO::SessionBinding session = {},
                               std::optional<std::uint64_t> size = std::nullopt) override;
    KAVRO::Task<std::uint32_t> upload(QString localPath, std::uint32_t storage, std::uint32_t parent,
                             std::optional<QString> name, Ferrolan::ProgressCallback progress,
                             KAVRO::SessionBinding session = {}) override;
    KAVRO::Task<bool> supports(Ferrolan::MTPOperation operation, KAVRO::SessionBinding session = {}) override;
    KAVRO::Task<bool> removeLeftover(KAVRO::LeftoverUpload upload, KAVRO::SessionBinding session = {}) override;
    // By the folder's names when the upload has them, as a later session looks.
    KAVRO::Task<std::optional<Ferrolan::MTPObject>> findLeftover(KAVRO::LeftoverUpload upload,
                                                                 KAVRO::SessionBinding session = {}) override;
    // Fails with operationNotSupported once setReadsParts(false).
    KAVRO::Task<QByteArray> readPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                                     KAVRO::SessionBinding session = {}) override;
    void setReadsParts(bool reads) { m_readsParts = reads; }

private:
    struct Node {
        Ferrolan::MTPObject object;
        QByteArray content;
        std::vector<std::uint32_t> children; // in listing order
    };
    struct Fault {
        Operation operation;
        std::optional<QString> name;
        std::optional<std::uint32_t> handle;
        std::exception_ptr error;
        int times;
    };
    struct Pending {
        Operation operation;
        std::optional<QString> name;
        std::shared_ptr<Hold> hold;
    };

    // Logs the operation, then fails if the test asked so or its session is over.
    KAVRO::Task<void> arrive(Operation operation, QString logLine, QStringList names, std::uint32_t handle,
                             KAVRO::SessionBinding session = {});
    // Waits at a hold point when the test set one for the operation.
    KAVRO::Task<void> pause(Operation operation, QStringList names, Ferrolan::ProgressCallback progress = {});
    KAVRO::Task<void> enter(Operation operation, QString logLine, QStringList names, std::uint32_t handle,
                            KAVRO::SessionBinding session = {});
    void streamProgress(const Ferrolan::ProgressCallback& progress, std::int64_t total,
                        const std::function<void(std::int64_t, std::int64_t)>& piece = {});

    std::uint32_t insert(std::uint32_t parent, const QString& name, std::uint16_t format, const QByteArray& content);
    void erase(std::uint32_t handle);
    const Node& node(std::uint32_t handle) const;
    QString pathOf(std::uint32_t handle) const;
    QString childPath(std::uint32_t parent, const QString& name) const;
    std::vector<Ferrolan::MTPObject> listing(std::uint32_t parent) const;

    std::map<std::uint32_t, Node> m_nodes; // the root is a node without an object of its own
    std::uint32_t m_nextHandle = 1;
    QStringList m_log;
    std::vector<Fault> m_faults;
    std::vector<Pending> m_holds;
    std::vector<QString> m_hidden;
    std::vector<Ferrolan::MTPStorage> m_storages;
    bool m_unplugged = false;
    std::optional<std::uint32_t> m_uploadAnswer;
    bool m_reportsNewHandles = true;
    bool m_supportsRename = true;
    bool m_readsParts = true;
    std::uint64_t m_session = 1;
    Ferrolan::USBDeviceInfo m_device;
    std::int64_t m_pieceSize = 0; // 0: one piece
};

} // namespace Support

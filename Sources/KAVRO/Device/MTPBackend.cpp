#include "KAVRO/Device/MTPBackend.h"

#include "KAVRO/App/HandoffWitness.h"
#include "KAVRO/App/MainThread.h"
#include "KAVRO/Device/ImageCaptureLink.h"
#include "KAVRO/Transfers/LocalFiles.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Ferrolan::MTPDevice;
using Ferrolan::MTPError;
using Ferrolan::MTPObject;

namespace KAVRO {

namespace {

// The most one read of an upload source takes from the file, whatever the
// library asks for, so that memory stays bounded.
constexpr std::int64_t largestRead = 8 * 1024 * 1024;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void throwSystemError(int error, const QString& path)
{
    throw std::system_error(error, std::generic_category(), path.toStdString());
}

void writeAll(int fd, Ferrolan::ByteView chunk, const QString& path)
{
    const std::uint8_t* next = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throwSystemError(errno, path);
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

Ferrolan::Bytes readSome(int fd, std::int64_t maxCount, const QString& path)
{
    const std::int64_t wanted = std::clamp<std::int64_t>(maxCount, 0, largestRead);
    Ferrolan::Bytes chunk(static_cast<std::size_t>(wanted));
    if (wanted == 0)
        return chunk;
    for (;;) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throwSystemError(errno, path);
        }
        chunk.resize(static_cast<std::size_t>(count));
        return chunk;
    }
}

// Straight into the session's buffer: no piece of its own, no copy.
std::int64_t readInto(int fd, std::span<std::uint8_t> into, const QString& path)
{
    for (;;) {
        const ssize_t count = ::read(fd, into.data(), into.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throwSystemError(errno, path);
        }
        return static_cast<std::int64_t>(count);
    }
}

std::optional<QDateTime> modificationDate(const struct stat& attributes)
{
    // Far beyond any real date, the milliseconds would not fit.
    constexpr std::int64_t limit = 9'000'000'000'000;
    const std::int64_t seconds = attributes.st_mtim.tv_sec;
    if (seconds > limit || seconds < -limit)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000 + attributes.st_mtim.tv_nsec / 1'000'000);
}

// Names are compared as the platform compares strings: canonically
// equivalent forms are equal, letter case counts.
bool sameName(const QString& a, const QString& b)
{
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

std::optional<std::uint32_t> folderNamed(const std::vector<MTPObject>& children, const QString& name)
{
    for (const MTPObject& child : children) {
        if (child.isDirectory() && sameName(child.name, name))
            return child.handle;
    }
    return std::nullopt;
}

// What the device says about one object (or one folder's listing), as opposed
// to a device that stopped answering: the walk passes over the object and
// goes on.
bool isObjectProblem(const MTPError& error)
{
    switch (error.kind()) {
    case MTPError::Case::device:
    case MTPError::Case::unknownResponse:
    case MTPError::Case::truncated:
        return true;
    default:
        return false;
    }
}

// Runs one operation and hands its outcome to the main thread, where the
// completion wakes the awaiting coroutine through the event loop in turn. What
// the operation held goes here, before the hand-over: from then on only the
// main thread touches what it shared with it (a name, an error).
template <typename R>
void runAndReport(std::function<R()> work, Completion<R> done)
{
    std::function<void()> report;
    try {
        if constexpr (std::is_void_v<R>) {
            work();
            report = [done = std::move(done)]() mutable { done.resolve(); };
        } else {
            R value = work();
            report = [done = std::move(done), value = std::move(value)]() mutable { done.resolve(std::move(value)); };
        }
    } catch (...) {
        report = [done = std::move(done), error = std::current_exception()]() mutable { done.fail(error); };
    }
    work = nullptr;
    postToMain(std::move(report));
}

// A pulled cable often breaks the transfer on the wire (an I/O error) a
// moment before the bus reports the device gone: the bus is asked for about
// a second before such a failure is taken for what it says.
constexpr int departureChecks = 10;
constexpr std::chrono::milliseconds departureInterval{100};

bool leftTheBus(const Ferrolan::USBDeviceInfo& opened)
{
    for (int check = 0; check < departureChecks; ++check) {
        if (check > 0)
            std::this_thread::sleep_for(departureInterval);
        std::vector<Ferrolan::USBDeviceInfo> attached;
        try {
            attached = MTPDevice::availableDevices();
        } catch (...) {
            return false; // a bus that cannot be read tells nothing
        }
        const bool present = std::any_of(attached.begin(), attached.end(), [&](const Ferrolan::USBDeviceInfo& info) {
            return info.locationID == opened.locationID && info.registryID == opened.registryID;
        });
        if (!present)
            return true;
    }
    return false;
}

// Runs a transfer on the open device. A failure of the wire whose device has
// left the bus is the unplug it was; a local file's failure (`local` set by
// the file's own reader or writer) is never asked about.
template <typename Work>
void transferOnWire(MTPDevice& open, const bool& local, Work&& work)
{
    try {
        work();
    } catch (const MTPError& error) {
        if (local || error.kind() != MTPError::Case::usb || error.cause() != MTPError::USBCause::unknown
            || !leftTheBus(open.session().deviceInfo()))
            throw;
        throw MTPError::transfer(MTPError::USBCause::disconnected, error.errorDescription());
    }
}

} // namespace

// One thread taking jobs first in, first out. A job the worker never runs
// (queued when it stops, or after) is dropped: its `drop` completes it, so
// that whoever awaits it wakes to an error instead of waiting for ever.
struct MTPBackend::Worker {
    struct Job {
        std::function<void()> run;
        std::function<void()> drop;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool running = false; // a job is under way, its outcome not yet handed over
    bool stopping = false;
    std::thread thread{[this] { run(); }};

    bool idle()
    {
        std::lock_guard lock(mutex);
        return jobs.empty() && !running;
    }

    void enqueue(Job job)
    {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                jobs.push_back(std::move(job));
                wake.notify_one();
                return;
            }
        }
        if (job.drop)
            job.drop();
    }

    void run()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                if (stopping)
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
                running = true;
            }
            // A job that runs completes itself; it hands over all it holds.
            job.drop = nullptr;
            job.run();
            job = {};
            std::lock_guard lock(mutex);
            running = false;
        }
    }

    void stop()
    {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            dropped.swap(jobs);
        }
        wake.notify_one();
        thread.join();
        for (Job& job : dropped) {
            if (job.drop)
                job.drop();
        }
    }
};

MTPBackend::MTPBackend() : m_worker(std::make_unique<Worker>())
{
    HandoffWitness::install();
}

MTPBackend::~MTPBackend()
{
    m_worker->stop();
}

template <typename R>
Task<R> MTPBackend::onWorker(std::function<R()> work)
{
    Completion<R> done;
    m_worker->enqueue({[done, work = std::move(work)]() mutable { runAndReport(std::move(work), std::move(done)); },
                       [done]() mutable {
                           // The back end has stopped: no device is open for this job any more.
                           postToMain([done]() mutable { done.fail(std::make_exception_ptr(MTPError::noDevice())); });
                       }});
    if constexpr (std::is_void_v<R>)
        co_await done;
    else
        co_return co_await done;
}

bool MTPBackend::isIdle() const
{
    return m_worker->idle();
}

bool MTPBackend::isConnected() const
{
    return m_connected.load();
}

DeviceSession MTPBackend::session() const
{
    std::lock_guard lock(m_sessionLock);
    return m_session;
}

Task<DeviceConnection> MTPBackend::connect(std::optional<std::uint32_t> locationID)
{
    return onWorker<DeviceConnection>([this, locationID] { return connectNow(locationID); });
}

Task<DeviceConnection> MTPBackend::connectThroughImageCapture(std::uint32_t locationID, double wait)
{
    // The link works on the main thread; the worker stays free for other
    // operations meanwhile. Its failures leave the open device as it was.
    std::unique_ptr<MTPDevice> opened = co_await ImageCaptureLink::open(locationID, wait);
    co_return co_await adopt(std::move(opened));
}

Task<DeviceConnection> MTPBackend::adopt(std::unique_ptr<MTPDevice> opened)
{
    // Jobs are copyable functions; the device rides along in a shared box.
    auto box = std::make_shared<std::unique_ptr<MTPDevice>>(std::move(opened));
    return onWorker<DeviceConnection>([this, box] {
        if (!*box)
            throw MTPError::noDevice();
        setDevice(std::move(*box));
        return describeOpenDevice();
    });
}

Task<void> MTPBackend::disconnect()
{
    return onWorker<void>([this] { disconnectNow(); });
}

Task<void> MTPBackend::forget()
{
    return onWorker<void>([this] { setDevice(nullptr); });
}

Task<std::vector<Ferrolan::MTPStorage>> MTPBackend::storages()
{
    return onWorker<std::vector<Ferrolan::MTPStorage>>([this] { return openDevice().storages(); });
}

Task<Ferrolan::MTPStorage> MTPBackend::storage(std::uint32_t storage, SessionBinding session)
{
    return onWorker<Ferrolan::MTPStorage>(
        [this, storage, session] { return openDevice(session).storage(storage); });
}

Task<std::vector<MTPObject>> MTPBackend::list(std::uint32_t storage, std::uint32_t parent, SessionBinding session)
{
    return onWorker<std::vector<MTPObject>>(
        [this, storage, parent, session] { return openDevice(session).listDirectory(storage, parent); });
}

Task<std::uint32_t> MTPBackend::createFolder(std::uint32_t storage, std::uint32_t parent, QString name)
{
    return onWorker<std::uint32_t>(
        [this, storage, parent, name] { return openDevice().createFolder(storage, parent, name); });
}

Task<std::uint32_t> MTPBackend::ensureFolder(std::uint32_t storage, std::uint32_t parent, QString name,
                                             SessionBinding session)
{
    return onWorker<std::uint32_t>(
        [this, storage, parent, name, session] { return ensureFolderNow(storage, parent, name, session); });
}

Task<std::vector<FlattenedObject>> MTPBackend::flatten(MTPObject object, std::uint32_t storage, SessionBinding session)
{
    return onWorker<std::vector<FlattenedObject>>(
        [this, object, storage, session] { return flattenNow(object, storage, session); });
}

Task<void> MTPBackend::deleteObject(std::uint32_t handle, SessionBinding session)
{
    return onWorker<void>([this, handle, session] { openDevice(session).deleteObject(handle); });
}

Task<void> MTPBackend::rename(std::uint32_t handle, QString newName, SessionBinding session)
{
    return onWorker<void>([this, handle, newName, session] { openDevice(session).rename(handle, newName); });
}

Task<void> MTPBackend::download(std::uint32_t handle, OpenFile file, Ferrolan::ProgressCallback progress,
                                SessionBinding session, std::optional<std::uint64_t> size)
{
    // Jobs are copyable functions; the file rides along in a shared box, which
    // the job holds alone. It is closed where the job goes: on the worker once
    // it has run (before the outcome is handed over), or with a dropped job.
    auto box = std::make_shared<const OpenFile>(std::move(file));
    return onWorker<void>([this, handle, box, progress, session, size] {
        downloadNow(handle, *box, progress, session, size);
    });
}

Task<std::uint32_t> MTPBackend::upload(QString localPath, std::uint32_t storage, std::uint32_t parent,
                                       std::optional<QString> name, Ferrolan::ProgressCallback progress,
                                       SessionBinding session)
{
    return onWorker<std::uint32_t>([this, localPath, storage, parent, name, progress, session] {
        return uploadNow(localPath, storage, parent, name, progress, session);
    });
}

Task<bool> MTPBackend::supports(Ferrolan::MTPOperation operation, SessionBinding session)
{
    return onWorker<bool>([this, operation, session] {
        MTPDevice& open = openDevice(session);
        if (!m_operations)
            m_operations = open.operationsSupported();
        return m_operations->contains(Ferrolan::rawValue(operation));
    });
}

Task<bool> MTPBackend::removeLeftover(LeftoverUpload upload, SessionBinding session)
{
    return onWorker<bool>([this, upload, session] { return removeLeftoverNow(upload, session); });
}

Task<std::optional<MTPObject>> MTPBackend::findLeftover(LeftoverUpload upload, SessionBinding session)
{
    return onWorker<std::optional<MTPObject>>(
        [this, upload, session] { return findLeftoverNow(openDevice(session), upload); });
}

Task<QByteArray> MTPBackend::readPart(std::uint32_t handle, std::uint64_t offset, std::uint32_t length,
                                      SessionBinding session)
{
    return onWorker<QByteArray>([this, handle, offset, length, session] {
        const Ferrolan::Bytes bytes = openDevice(session).readPartial(handle, offset, length);
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    });
}

bool MTPBackend::closeForTermination(double seconds, std::vector<LeftoverUpload> leftovers, SessionBinding session)
{
    struct Signal {
        std::mutex mutex;
        std::condition_variable done;
        bool closed = false;
    };
    auto signal = std::make_shared<Signal>();
    m_worker->enqueue({[this, signal, leftovers = std::move(leftovers), session] {
                           for (const LeftoverUpload& leftover : leftovers) {
                               // A second try when the first met what a broken transfer
                               // left on the wire; then the session closes all the same.
                               for (int attempt = 0; attempt < 2; ++attempt) {
                                   try {
                                       removeLeftoverNow(leftover, session);
                                       break;
                                   } catch (...) {
                                   }
                               }
                           }
                           disconnectNow();
                           {
                               std::lock_guard lock(signal->mutex);
                               signal->closed = true;
                           }
                           signal->done.notify_all();
                       },
                       {}});
    std::unique_lock lock(signal->mutex);
    return signal->done.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                                 [&] { return signal->closed; });
}

MTPDevice& MTPBackend::openDevice(SessionBinding session)
{
    // A handle of one session means nothing, or another object, in the next.
    if (!device || (session && *session != m_sessionsOpened))
        throw MTPError::noDevice();
    return *device;
}

void MTPBackend::setDevice(std::unique_ptr<MTPDevice> opened)
{
    device = std::move(opened);
    m_operations.reset();
    m_uploaded.clear();
    DeviceSession now;
    if (device) {
        now.number = ++m_sessionsOpened;
        now.device = device->session().deviceInfo();
    } else {
        // No session is current: a number no session has.
        ++m_sessionsOpened;
    }
    {
        std::lock_guard lock(m_sessionLock);
        m_session = std::move(now);
    }
    m_connected.store(device != nullptr);
}

DeviceConnection MTPBackend::connectNow(std::optional<std::uint32_t> locationID)
{
    if (device) {
        const std::uint32_t openLocation = device->session().deviceInfo().locationID;
        if (locationID && *locationID != openLocation) {
            // Only a device still attached can hear a CloseSession.
            const std::vector<Ferrolan::USBDeviceInfo> attached = MTPDevice::availableDevices();
            const bool stillAttached = std::any_of(attached.begin(), attached.end(), [&](const auto& info) {
                return info.locationID == openLocation;
            });
            if (stillAttached)
                device->session().close();
            setDevice(nullptr);
        } else {
            try {
                std::vector<Ferrolan::MTPStorage> storages = device->storages();
                if (!storages.empty())
                    return DeviceConnection{device->session().deviceInfo(), std::move(storages)};
            } catch (...) {
                // A device that no longer answers is replaced below.
            }
            setDevice(nullptr);
        }
    }
    setDevice(MTPDevice::connect(std::nullopt, locationID, true, MTPDevice::Transport::ioKit));
    return describeOpenDevice();
}

DeviceConnection MTPBackend::describeOpenDevice()
{
    MTPDevice& open = openDevice();
    Ferrolan::USBDeviceInfo info = open.session().deviceInfo();
    return DeviceConnection{std::move(info), open.storages()};
}

void MTPBackend::disconnectNow()
{
    if (device)
        device->session().close();
    setDevice(nullptr);
}

bool MTPBackend::removeLeftoverNow(const LeftoverUpload& upload, SessionBinding session)
{
    MTPDevice& open = openDevice(session);
    // An object announced in this session is found by the handle the device
    // gave it, so that a phone that will not list its folder still lets it
    // go: only while the device still describes it as the upload's, in the
    // upload's folder. Failing that, it is looked for by name as any other.
    if (!upload.folderPath) {
        const auto sent = m_uploaded.find({upload.storage, upload.parent, upload.name});
        if (sent != m_uploaded.end()) {
            try {
                const MTPObject object = open.objectInfo(sent->second);
                // The root's children may name 0 as their parent.
                const bool sameParent = object.parent == upload.parent
                    || (upload.parent == Ferrolan::MTPRootHandle && object.parent == 0);
                if (object.storageID == upload.storage && sameParent && upload.isLeftover(object)) {
                    open.deleteObject(sent->second);
                    m_uploaded.erase(sent);
                    return true;
                }
            } catch (const MTPError&) {
            }
        }
    }
    if (const std::optional<MTPObject> object = findLeftoverNow(open, upload)) {
        open.deleteObject(object->handle);
        return true;
    }
    return false;
}

std::optional<MTPObject> MTPBackend::findLeftoverNow(MTPDevice& open, const LeftoverUpload& upload)
{
    const auto isObject = [](const MTPObject& object) {
        return object.handle != 0 && object.handle != Ferrolan::MTPRootHandle;
    };
    std::uint32_t parent = upload.parent;
    if (upload.folderPath) {
        parent = Ferrolan::MTPRootHandle;
        for (const QString& name : *upload.folderPath) {
            std::optional<std::uint32_t> next;
            for (const MTPObject& object : open.listDirectory(upload.storage, parent)) {
                // The upload went into the folder of that name under canonical
                // equivalence, as folders are found for uploads.
                if (!object.isDirectory() || !sameName(object.name, name) || !isObject(object))
                    continue;
                // Two folders of that name: which one it was is not known.
                if (next)
                    return std::nullopt;
                next = object.handle;
            }
            if (!next)
                return std::nullopt;
            parent = *next;
        }
    }
    for (const MTPObject& object : open.listDirectory(upload.storage, parent)) {
        if (upload.isLeftover(object))
            return object;
    }
    return std::nullopt;
}

std::uint32_t MTPBackend::ensureFolderNow(std::uint32_t storage, std::uint32_t parent, const QString& name,
                                          SessionBinding session)
{
    MTPDevice& open = openDevice(session);
    if (const auto existing = folderNamed(open.listDirectory(storage, parent), name))
        return *existing;
    const std::uint32_t created = open.createFolder(storage, parent, name);
    if (created != 0)
        return created;
    // Handle 0 would stand for the whole storage wherever it is used as a parent.
    if (const auto found = folderNamed(open.listDirectory(storage, parent), name))
        return *found;
    throw MTPError::notFound(name);
}

std::vector<FlattenedObject> MTPBackend::flattenNow(const MTPObject& object, std::uint32_t storage,
                                                    SessionBinding session)
{
    MTPDevice& open = openDevice(session);
    std::vector<FlattenedObject> result;
    std::vector<FlattenedObject> stack{FlattenedObject{object, {}, std::nullopt, {}}};
    std::set<std::uint32_t> listed;
    while (!stack.empty()) {
        FlattenedObject entry = std::move(stack.back());
        stack.pop_back();
        const QString& name = entry.object.name;
        if (entry.problem || !entry.object.isDirectory()) {
        } else if (entry.object.handle == 0) {
            // Handle 0 would list every object of the storage.
            entry.problem = tr("The folder \u201C%1\u201D was not copied: the device gave it no handle.").arg(name);
        } else if (entry.relativePath.size() >= flattenDepth) {
            entry.problem = tr("The folder \u201C%1\u201D was not copied: it lies more than %2 folders deep.")
                                .arg(name)
                                .arg(flattenDepth);
        } else if (!listed.insert(entry.object.handle).second) {
            entry.problem =
                tr("The folder \u201C%1\u201D was not copied again: the device lists it in more than one place.")
                    .arg(name);
        } else {
            QStringList childPath = entry.relativePath;
            childPath.append(name);
            QList<std::optional<QDateTime>> childDates = entry.folderDates;
            childDates.append(entry.object.modified);
            try {
                for (FlattenedObject& child : childrenOf(open, entry.object, storage, childPath, childDates))
                    stack.push_back(std::move(child));
                continue;
            } catch (const MTPError& error) {
                if (!isObjectProblem(error))
                    throw;
                entry.problem = tr("The folder \u201C%1\u201D can't be read: %2").arg(name, error.errorDescription());
            }
        }
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<FlattenedObject> MTPBackend::childrenOf(MTPDevice& open, const MTPObject& folder, std::uint32_t storage,
                                                    const QStringList& path,
                                                    const QList<std::optional<QDateTime>>& dates)
{
    std::vector<FlattenedObject> children;
    try {
        for (MTPObject& child : open.listDirectory(storage, folder.handle))
            children.push_back(FlattenedObject{std::move(child), path, std::nullopt, dates});
        return children;
    } catch (const MTPError& error) {
        if (!isObjectProblem(error))
            throw;
    }
    // One object the device cannot describe must not hide its siblings.
    children.clear();
    for (const std::uint32_t handle : open.childHandles(storage, folder.handle)) {
        try {
            children.push_back(FlattenedObject{open.objectInfo(handle), path, std::nullopt, dates});
        } catch (const MTPError& error) {
            if (!isObjectProblem(error))
                throw;
            const QString name = tr("item %1").arg(handle);
            children.push_back(FlattenedObject{
                MTPObject(handle, storage, Ferrolan::MTPFormat::undefined, 0, folder.handle, name, std::nullopt),
                path,
                tr("An item in the folder \u201C%1\u201D can't be read: %2").arg(folder.name, error.errorDescription()),
                dates});
        }
    }
    return children;
}

void MTPBackend::downloadNow(std::uint32_t handle, const OpenFile& file, const Ferrolan::ProgressCallback& progress,
                             SessionBinding session, std::optional<std::uint64_t> size)
{
    MTPDevice& open = openDevice(session);
    const int fd = file.descriptor();
    const QString& localPath = file.path();
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        const QString reason = systemReason(errno);
        throw MTPError::usb(tr("Can't write \u201C%1\u201D: %2").arg(localPath, reason));
    }
    bool local = false;
    transferOnWire(open, local, [&] {
        open.download(
            handle,
            [fd, &localPath, &local](Ferrolan::ByteView chunk) {
                local = true;
                writeAll(fd, chunk, localPath);
                local = false;
            },
            progress, size);
    });
}

std::uint32_t MTPBackend::uploadNow(const QString& localPath, std::uint32_t storage, std::uint32_t parent,
                                    const std::optional<QString>& name, const Ferrolan::ProgressCallback& progress,
                                    SessionBinding session)
{
    MTPDevice& open = openDevice(session);
    const QByteArray path = QFile::encodeName(localPath);
    struct stat attributes {};
    if (::stat(path.constData(), &attributes) != 0)
        throwSystemError(errno, localPath);
    const std::int64_t size = attributes.st_size;
    const OpenFile file(::open(path.constData(), O_RDONLY | O_CLOEXEC), localPath);
    if (!file.isOpen()) {
        const QString reason = systemReason(errno);
        throw MTPError::usb(tr("Can't read \u201C%1\u201D: %2").arg(localPath, reason));
    }
    const int fd = file.descriptor();
    bool local = false;
    Ferrolan::DataSource source{size, [fd, localPath, &local](std::int64_t maxCount) {
                                    local = true;
                                    Ferrolan::Bytes bytes = readSome(fd, maxCount, localPath);
                                    local = false;
                                    return bytes;
                                }};
    source.readInto = [fd, localPath, &local](std::span<std::uint8_t> into) {
        local = true;
        const std::int64_t count = readInto(fd, into, localPath);
        local = false;
        return count;
    };
    const QString finalName = name.value_or(LocalFiles::lastPathComponent(localPath));
    std::uint32_t handle = 0;
    // Known from the moment the device announces it, so that what a cut data
    // phase leaves can be removed by it; an announcement without a handle
    // leaves nothing that an earlier upload of the name could stand for.
    const auto announced = [&](std::uint32_t given) {
        if (given != 0 && given != Ferrolan::MTPRootHandle)
            m_uploaded[{storage, parent, finalName}] = given;
        else
            m_uploaded.erase({storage, parent, finalName});
    };
    transferOnWire(open, local, [&] {
        handle = open.upload(storage, parent, finalName, size, modificationDate(attributes), std::move(source),
                             progress, announced);
    });
    if (handle == Ferrolan::MTPRootHandle)
        return 0;
    return handle;
}

} // namespace KAVRO

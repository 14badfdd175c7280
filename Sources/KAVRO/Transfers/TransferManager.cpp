#include "KAVRO/Transfers/TransferManager.h"

#include "KAVRO/App/HandoffWitness.h"
#include "KAVRO/App/MainThread.h"
#include "KAVRO/Device/EditRefusal.h"
#include "KAVRO/Transfers/DeviceFolders.h"
#include "KAVRO/Transfers/DownloadFolders.h"
#include "KAVRO/Transfers/DownloadPlan.h"
#include "KAVRO/Transfers/LocalFiles.h"
#include "KAVRO/Transfers/LocalPlan.h"
#include "KAVRO/Transfers/PartFile.h"
#include "KAVRO/Transfers/ThrottleBox.h"
#include "KAVRO/Transfers/TransferFailure.h"
#include "KAVRO/Transfers/UploadRecord.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPNaming.h"

#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace KAVRO {

using Ferrolan::MTPError;
using LocalFiles::childPath;
using LocalFiles::lastPathComponent;
using Ferrolan::MTPObject;
using namespace TransferFailure;

struct TransferManager::Run {
    // Every device operation of the run is bound to this session.
    SessionBinding session;
    std::uint32_t storageID = 0;
    // Whether the phone can rename, once a replace asked.
    std::optional<bool> canRename;
    std::optional<QString> localRoot;
    // Once true, every later clash of the run is replaced without a question.
    bool replaceAll = false;
    // The folders of an upload batch on the device, below its destination.
    std::optional<DeviceFolders> deviceFolders;
    // The local folders of a download batch, below `localRoot`.
    std::optional<DownloadFolders> downloadFolders;
};

enum class TransferManager::Outcome {
    finished,
    skipped,   // answered skip: counted, and the batch goes on
    stopped,   // cancelled while a clash was being asked: the batch ends
    untouched, // left pending
};

TransferManager::TransferManager(std::shared_ptr<DeviceBackend> backend, TransferClock clock, QObject* parent)
    : QObject(parent), m_backend(std::move(backend)), m_clock(std::move(clock)), m_leftovers(m_backend)
{
    m_progress.reset({}, m_clock());
    HandoffWitness::install();
}

TransferManager::~TransferManager()
{
    // Stops what the device is moving for a batch that is still running.
    m_control->cancel();
}

std::optional<TransferEntry> TransferManager::activeEntry() const
{
    if (m_activeIndex && *m_activeIndex < m_entries.size())
        return m_entries[*m_activeIndex];
    return std::nullopt;
}

// Requests

void TransferManager::enqueueUpload(const QStringList& paths, const Location& to, const QString& storageName)
{
    if (m_isRunning)
        return;
    std::vector<TransferEntry> plan;
    for (const QString& path : paths) {
        std::vector<TransferEntry> more = expandLocal(path);
        plan.insert(plan.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    m_destinationPath.clear();
    for (const MTPObject& folder : to.trail)
        m_destinationPath.append(folder.name);
    accept(BatchKind::copy, to.folderName().value_or(storageName), std::move(plan), to.storageID, to.parentHandle(),
           std::nullopt, m_backend->session());
}

void TransferManager::enqueueUpload(const QList<QUrl>& urls, const Location& to, const QString& storageName)
{
    QStringList paths;
    for (const QUrl& url : urls) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    enqueueUpload(paths, to, storageName);
}

Task<void> TransferManager::enqueueDownload(std::vector<MTPObject> objects, std::uint32_t storageID,
                                            QString localFolder)
{
    // The handles are the listing session's; the batch is bound to it.
    const DeviceSession session = m_backend->session();
    std::vector<TransferEntry> plan;
    // One entry for each file chosen: a whole folder's worth is placed once.
    plan.reserve(objects.size());
    FolderDates folderDates;
    for (MTPObject& object : objects) {
        std::vector<TransferEntry> more;
        const MTPObject planned = object;
        try {
            more = co_await DownloadPlan::plan(m_backend, std::move(object), storageID, session.number, folderDates);
        } catch (...) {
            // A folder that cannot be listed fails as one entry; the rest still goes.
            more.push_back(TransferEntry::download(planned, {}));
            more.back().state = TransferEntry::State::failed(Ferrolan::localizedDescription(std::current_exception()));
        }
        plan.insert(plan.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // Tested only now: a batch may have been accepted while folders were listed.
    accept(BatchKind::copy, lastPathComponent(localFolder), std::move(plan), storageID, Ferrolan::MTPRootHandle,
           localFolder, session, std::move(folderDates));
}

void TransferManager::enqueueDelete(std::vector<MTPObject> objects, std::uint32_t storageID, QString label)
{
    std::vector<TransferEntry> plan;
    plan.reserve(objects.size());
    for (MTPObject& object : objects)
        plan.push_back(TransferEntry::deletion(std::move(object)));
    accept(BatchKind::deletion, std::move(label), std::move(plan), storageID, Ferrolan::MTPRootHandle,
           std::nullopt, m_backend->session());
}

Task<QString> TransferManager::materializeForDrag(MTPObject object, std::uint32_t storageID, QString folder)
{
    const auto alreadyRunning = [] { return MTPError::usb(tr("A transfer is already running")); };
    if (m_isRunning)
        throw alreadyRunning();
    // The answer is a path made from the device's name: it must not point elsewhere.
    if (const std::optional<QString> reason = LocalFiles::unusableNameReason(object.name))
        throw MTPError::invalidName(object.name, *reason);
    const QString copy = childPath(folder, object.name);

    m_dragsInFlight[folder] = std::nullopt;
    // Whatever way this ends, the drag is no longer in flight.
    struct Landing {
        std::map<QString, std::optional<QString>>& inFlight;
        QString folder;
        ~Landing() { inFlight.erase(folder); }
    } landing{m_dragsInFlight, folder};
    const auto retraction = [this, &folder] { return m_dragsInFlight.at(folder); };

    const DeviceSession session = m_backend->session();
    FolderDates folderDates;
    std::vector<TransferEntry> plan =
        co_await DownloadPlan::plan(m_backend, std::move(object), storageID, session.number, folderDates);
    if (retraction())
        throw Ferrolan::MTPCancelled();
    if (m_isRunning)
        throw alreadyRunning();
    takeOver(BatchKind::copy, QString(), std::move(plan), session, std::move(folderDates));
    m_dragFolder = folder;
    const std::shared_ptr<TransferControl> control = m_control;
    co_await run(storageID, Ferrolan::MTPRootHandle, folder);

    if (const std::optional<QString> reason = retraction()) {
        failUnfailed(*reason);
        throw Ferrolan::MTPCancelled();
    }
    if (m_shortage)
        throw MTPError::usb(m_shortage->text());
    // Stopped after its last item had finished, the copy is whole and stays the drop's.
    const bool allFinished = std::all_of(m_entries.begin(), m_entries.end(), [](const TransferEntry& entry) {
        return entry.state.kind() == TransferEntry::State::Case::finished;
    });
    if (control->isCancelled() && !allFinished)
        throw Ferrolan::MTPCancelled();
    for (const TransferEntry& entry : m_entries) {
        if (entry.state.kind() == TransferEntry::State::Case::failed)
            throw MTPError::usb(entry.state.message());
    }
    co_return copy;
}

void TransferManager::retractDrag(const QString& folder, const QString& reason)
{
    if (const auto flying = m_dragsInFlight.find(folder); flying != m_dragsInFlight.end()) {
        flying->second = reason;
        if (m_isRunning && m_dragFolder == folder)
            cancel();
        return;
    }
    if (!m_isRunning && !folder.isEmpty() && m_dragFolder == folder)
        failUnfailed(reason);
}

void TransferManager::failUnfailed(const QString& reason)
{
    for (TransferEntry& entry : m_entries) {
        if (entry.state.kind() != TransferEntry::State::Case::failed)
            entry.state = TransferEntry::State::failed(reason);
    }
    m_tally.reset(m_entries);
    emit changed();
}

void TransferManager::cancel()
{
    m_control->cancel();
    if (std::shared_ptr<ConflictPrompt> prompt = std::exchange(m_pendingConflict, nullptr)) {
        emit changed();
        // Resumes the waiting run later, through the event loop.
        prompt->respond(ConflictDecision::skip);
    }
}

void TransferManager::deviceLost()
{
    if (!m_isRunning)
        return;
    m_control->loseDevice();
    if (std::shared_ptr<ConflictPrompt> prompt = std::exchange(m_pendingConflict, nullptr)) {
        emit changed();
        prompt->respond(ConflictDecision::skip);
    }
}

Task<void> TransferManager::deviceAdopted()
{
    const DeviceSession now = m_backend->session();
    if (m_isRunning && m_session.number != now.number)
        deviceLost();
    if (now.number == 0)
        co_return;
    const Leftovers::Adoption adoption = co_await m_leftovers.adopt(now);
    for (const QUuid& id : adoption.removedFor) {
        for (std::size_t index = 0; index < m_entries.size(); ++index) {
            const TransferEntry& entry = m_entries[index];
            if (entry.id == id && entry.state.kind() == TransferEntry::State::Case::failed) {
                restate(index, TransferEntry::State::failed(
                                   withSentence(entry.state.message(), tr("The incomplete copy was removed from the device."))));
                emit changed();
            }
        }
    }
    if (!adoption.kept.empty())
        emit cutCopiesKept(adoption.kept);
}

std::vector<LeftoverUpload> TransferManager::stopForQuit(SessionBinding& session)
{
    cancel();
    const DeviceSession now = m_backend->session();
    session = now.number;
    return m_leftovers.forQuit(now.number);
}

void TransferManager::forgetLeftoversAfterQuit(SessionBinding session)
{
    if (session)
        m_leftovers.forgetAfterQuit(*session);
}

void TransferManager::removePartFileForQuit()
{
    // The same removal as when the download fails or is cancelled: only the
    // file the download made. Should its batch still resume, the removal
    // there finds nothing left to do.
    if (m_partInFlight)
        m_partInFlight->remove();
}

bool TransferManager::dismiss()
{
    if (m_isRunning)
        return false;
    if (m_isPresented) {
        m_isPresented = false;
        emit changed();
    }
    return true;
}

std::vector<TransferEntry> TransferManager::expandLocal(const QString& path, const QStringList& prefix, int depth)
{
    return LocalPlan::expand(path, prefix, depth);
}

// Batch start

bool TransferManager::accept(BatchKind kind, QString label, std::vector<TransferEntry> entries,
                             std::uint32_t storageID, std::uint32_t parent, std::optional<QString> localRoot,
                             DeviceSession session, FolderDates folderDates)
{
    // A request made while a batch runs is dropped whole, as is an empty plan.
    if (entries.empty() || m_isRunning)
        return false;
    takeOver(kind, std::move(label), std::move(entries), std::move(session), std::move(folderDates));
    start(storageID, parent, std::move(localRoot));
    return true;
}

void TransferManager::takeOver(BatchKind kind, QString label, std::vector<TransferEntry> entries,
                               DeviceSession session, FolderDates folderDates)
{
    m_session = std::move(session);
    m_entries = std::move(entries);
    m_tally.reset(m_entries);
    m_folderDates = std::move(folderDates);
    m_progress.reset(m_entries, m_clock());
    m_control = std::make_shared<TransferControl>();
    m_isRunning = true;
    m_isPresented = true;
    m_kind = kind;
    m_destinationLabel = std::move(label);
    m_shortage.reset();
    m_stoppedForSpace = false;
    m_dragFolder.clear();
    emit changed();
}

void TransferManager::start(std::uint32_t storageID, std::uint32_t parent, std::optional<QString> localRoot)
{
    runSoon(storageID, parent, std::move(localRoot)).detach();
}

Task<void> TransferManager::runSoon(std::uint32_t storageID, std::uint32_t parent, std::optional<QString> localRoot)
{
    // The request returns before the first item is touched.
    co_await Delay(0);
    co_await run(storageID, parent, std::move(localRoot));
}

// The run

Task<void> TransferManager::run(std::uint32_t storageID, std::uint32_t parent, std::optional<QString> localRoot)
{
    Run batch;
    batch.session = m_session.number;
    batch.storageID = storageID;
    batch.localRoot = std::move(localRoot);
    if (batch.localRoot)
        batch.downloadFolders.emplace(*batch.localRoot, m_folderDates);
    batch.deviceFolders.emplace(m_backend, storageID, batch.session, parent, m_destinationLabel);
    co_await m_leftovers.removeKept(m_session.number, m_control);
    // Nothing is written of a batch that would not fit.
    if (!m_control->shouldStop() && m_kind == BatchKind::copy)
        m_shortage = co_await SpaceShortage::before(m_entries, m_destinationLabel, m_backend, batch.storageID,
                                                    batch.session, batch.localRoot, m_localSpace);

    // Since when the run has held the main thread without a turn of the event loop.
    std::chrono::nanoseconds heldSince = m_clock();
    const std::size_t count = m_shortage ? 0 : m_entries.size();
    for (std::size_t index = 0; index < count; ++index) {
        // Items that end without waiting for anything give the event loop its turn now and then.
        if (m_clock() - heldSince >= longestHold) {
            co_await Delay(0);
            heldSince = m_clock();
        }
        if (m_control->isCancelled())
            break;
        // The device the batch began on went, or was replaced under it.
        if (m_control->isDeviceLost() || m_backend->session().number != m_session.number) {
            m_control->loseDevice();
            failRemaining(index);
            break;
        }
        m_activeIndex = index;
        emit changed();

        const TransferEntry entry = m_entries[index];
        // Planned as a failure: it is counted, and nothing is done for it.
        if (entry.state.kind() == TransferEntry::State::Case::failed) {
            fail(index, entry.state);
            continue;
        }
        Outcome outcome = Outcome::untouched;
        std::exception_ptr failure;
        bool waited = false;
        try {
            const Task<Outcome> step = work(batch, index, entry);
            waited = !step.isDone();
            outcome = co_await step;
        } catch (...) {
            failure = std::current_exception();
        }
        // The item waited, and the event loop had its turn meanwhile.
        if (waited)
            heldSince = m_clock();
        if (failure) {
            // The transfer may meet the unplug before the poll does.
            const bool disconnected = metDisconnection(failure);
            if (disconnected)
                m_control->loseDevice();
            const bool lost = m_control->isDeviceLost();
            // The phone is still there but would not let its copy be removed:
            // the item names what stays (it goes before the next batch on the
            // phone, at a quit, or when the phone is adopted again).
            QStringList kept;
            if (!lost && m_backend->isConnected()) {
                for (const QString& name : m_leftovers.namesLeftBy(entry.id))
                    kept.append(tr("An incomplete copy, \u201C%1\u201D, could not be removed from the device.")
                                    .arg(name));
            }
            if (isCancellation(failure) && !lost) {
                // Stopped by the user: the item says nothing unless something stays.
                if (!kept.isEmpty())
                    setState(index, TransferEntry::State::failed(kept.join(u' ')));
                break;
            }
            // Once the destination is full the items after this one would only meet it again.
            const bool full = !lost && ranOutOfSpace(failure);
            QString text = full && !isReplacementNotSent(failure) ? cantWrite(entry, failureText(failure, lost))
                                                                  : failureText(failure, lost);
            for (const QString& said : kept)
                text = withSentence(text, said);
            // A deletion the phone, still there, answered with a refusal.
            const bool refused = !lost && entry.deletionObject() && EditRefusal::isRefusal(failure);
            fail(index, refused ? TransferEntry::State::refused(text) : TransferEntry::State::failed(text));
            if (full) {
                m_stoppedForSpace = true;
                break;
            }
            if (lost) {
                failRemaining(index + 1);
                if (disconnected)
                    emit deviceDisconnected();
                break;
            }
            continue;
        }
        if (outcome == Outcome::finished) {
            // Whole under its own name, but the phone, still there, would not
            // let a temporary copy beside it go: the item names what stays.
            QStringList kept;
            if (!m_control->isDeviceLost() && m_backend->isConnected())
                kept = m_leftovers.namesLeftBy(entry.id);
            if (kept.isEmpty())
                finish(index);
            else
                fail(index, TransferEntry::State::failed(
                                tr("The new version of \u201C%1\u201D was sent, but a temporary copy of it, "
                                   "\u201C%2\u201D, could not be removed from the device.")
                                    .arg(entry.name, kept.join(QStringLiteral("\u201D, \u201C")))));
        } else if (outcome == Outcome::skipped) {
            skip(index);
        } else if (outcome == Outcome::stopped) {
            setState(index, TransferEntry::State::skipped());
            break;
        }
    }

    m_leftovers.catchUp();

    if (batch.downloadFolders)
        batch.downloadFolders->dateMadeFolders();

    m_activeIndex.reset();
    m_isRunning = false;
    emit changed();
}

QString TransferManager::cantWrite(const TransferEntry& entry, const QString& reason) const
{
    const QString folder = entry.relativePath.isEmpty() ? m_destinationLabel : entry.relativePath.back();
    // A drag's download has no folder to name.
    if (folder.isEmpty())
        return tr("Can't write \u201C%1\u201D: %2").arg(entry.name, reason);
    return tr("Can't write \u201C%1\u201D to \u201C%2\u201D: %3").arg(entry.name, folder, reason);
}

Task<TransferManager::Outcome> TransferManager::work(Run& run, std::size_t index, const TransferEntry& entry)
{
    // The item's own task, handed on as it is: the run resumes one turn of
    // the event loop sooner after each item.
    if (const MTPObject* object = entry.deletionObject())
        return deleteObject(index, *object);
    if (entry.uploadSource())
        return upload(run, index, entry);
    return download(run, index, entry);
}

Task<TransferManager::Outcome> TransferManager::deleteObject(std::size_t index, const MTPObject& object)
{
    setState(index, TransferEntry::State::active());
    // DeleteObject with the root handle would empty the whole device.
    if (!DeviceFolders::isObjectHandle(object.handle))
        throw MTPError::notFound(object.name);
    co_await m_backend->deleteObject(object.handle, m_session.number);
    co_return Outcome::finished;
}

Task<TransferManager::Outcome> TransferManager::upload(Run& run, std::size_t index, const TransferEntry& entry)
{
    const std::uint32_t folder = co_await run.deviceFolders->resolve(entry.relativePath);
    const std::optional<MTPObject> existing = co_await run.deviceFolders->clashing(folder, entry.name);

    if (existing) {
        // An association is a folder: replacing it removes what it holds.
        const ConflictDecision decision = co_await askConflict(
            entry.name, existing->isDirectory() ? ClashingItem::folder : ClashingItem::file, run);
        if (m_control->isDeviceLost())
            throw MTPError::noDevice();
        if (m_control->isCancelled())
            co_return Outcome::stopped;
        if (decision == ConflictDecision::skip)
            co_return Outcome::skipped;
        if (!DeviceFolders::isObjectHandle(existing->handle))
            throw MTPError::notFound(entry.name);
        // The old object goes only for a name the new one can be given.
        if (const std::optional<QString> reason = Ferrolan::MTPNaming::validationError(entry.name))
            throw MTPError::invalidName(entry.name, *reason);
    }

    setState(index, TransferEntry::State::active());
    if (!existing) {
        co_await send(run, index, entry, folder, std::nullopt);
        co_return Outcome::finished;
    }
    co_return co_await replace(run, index, entry, folder, *existing);
}

Task<TransferManager::Outcome> TransferManager::replace(Run& run, std::size_t index, const TransferEntry& entry,
                                                        std::uint32_t folder, const MTPObject& old)
{
    if (!run.canRename)
        run.canRename = co_await m_backend->supports(Ferrolan::MTPOperation::setObjectPropValue, run.session);
    const auto notSent = [&](const std::exception_ptr& failure) {
        return ReplacementNotSent{
            tr("\u201C%1\u201D was removed from the device, but its new version could not be sent (%2). The new "
               "version is still on this computer.")
                .arg(entry.name, failureText(failure, m_control->isDeviceLost())),
            metDisconnection(failure), SpaceShortage::isOutOfSpace(failure)};
    };

    if (!*run.canRename) {
        // Without a rename the new version can only arrive under its own
        // name, and only once the old object is gone.
        co_await m_backend->deleteObject(old.handle, run.session);
        run.deviceFolders->forgetObject(folder, old);
        std::exception_ptr failure;
        try {
            co_await send(run, index, entry, folder, std::nullopt);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (isCancellation(failure))
                std::rethrow_exception(failure);
            throw notSent(failure);
        }
        co_return Outcome::finished;
    }

    // The device holds the old object, the new one under a temporary name, or
    // both: the final name is given only once the old object is gone.
    const QString temporary = UploadRecord::temporaryName();
    const std::uint64_t sent = co_await send(run, index, entry, folder, temporary);
    std::exception_ptr failure;
    try {
        co_await m_backend->deleteObject(old.handle, run.session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The old object stays, and the new version goes from under its temporary name.
        co_await m_leftovers.tidy(sent, m_control);
        std::rethrow_exception(failure);
    }
    run.deviceFolders->forgetObject(folder, old);

    std::vector<MTPObject> fresh;
    std::optional<MTPObject> replacement;
    try {
        fresh = co_await m_backend->list(run.storageID, folder, run.session);
        const auto uploaded = std::find_if(fresh.begin(), fresh.end(), [&](const MTPObject& object) {
            return object.name == temporary && DeviceFolders::isObjectHandle(object.handle);
        });
        if (uploaded == fresh.end())
            throw MTPError::notFound(temporary);
        replacement = *uploaded;
        co_await m_backend->rename(replacement->handle, entry.name, run.session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Never the new version only under a temporary name: it goes again
        // under its own, and the temporary object goes (now, or when the
        // phone comes back).
        if (isCancellation(failure))
            std::rethrow_exception(failure);
        std::exception_ptr again;
        try {
            co_await send(run, index, entry, folder, std::nullopt);
        } catch (...) {
            again = std::current_exception();
        }
        co_await m_leftovers.tidy(sent, m_control);
        if (again) {
            if (isCancellation(again))
                std::rethrow_exception(again);
            throw notSent(again);
        }
        run.deviceFolders->forgetListing(folder);
        co_return Outcome::finished;
    }
    m_leftovers.forgetWholeUpload(sent);

    replacement->name = entry.name;
    run.deviceFolders->noteRenamed(folder, fresh, temporary, std::move(*replacement));
    co_return Outcome::finished;
}

Task<std::uint64_t> TransferManager::send(Run& run, std::size_t index, const TransferEntry& entry,
                                          std::uint32_t folder, std::optional<QString> name)
{
    // No session, no object to remember: the upload fails at once.
    std::uint64_t serial = 0;
    if (m_session.number != 0)
        serial = m_leftovers.rememberUpload(LeftoverUpload{run.storageID, folder, name.value_or(entry.name), entry.size,
                                                           name.has_value(), std::nullopt},
                                            m_destinationPath + entry.relativePath, m_session, entry.id,
                                            *entry.uploadSource());
    std::exception_ptr failure;
    std::uint32_t handle = 0;
    try {
        handle = co_await m_backend->upload(*entry.uploadSource(), run.storageID, folder, name,
                                            progressHandler(index), run.session);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // A temporary object stays ours until it has its final name.
        if (!name) {
            m_leftovers.forgetWholeUpload(serial);
            run.deviceFolders->noteSent(folder, MTPObject(handle, run.storageID, Ferrolan::MTPFormat::undefined,
                                                          entry.size, folder, entry.name, std::nullopt));
        }
        co_return serial;
    }
    if (refusedItsDescription(failure)) {
        // Nothing was made, so an object of that name is somebody else's.
        m_leftovers.forget(serial);
    } else if (!m_control->isDeviceLost()) {
        // Stopped by the user, refused or broken off by the phone: what it
        // left goes now, while the phone is there; a phone that has gone gets
        // it removed when it is adopted again.
        co_await m_leftovers.tidy(serial, m_control);
    }
    std::rethrow_exception(failure);
}

void TransferManager::failRemaining(std::size_t from)
{
    for (std::size_t index = from; index < m_entries.size(); ++index) {
        const TransferEntry::State::Case state = m_entries[index].state.kind();
        if (state == TransferEntry::State::Case::pending || state == TransferEntry::State::Case::active)
            fail(index, TransferEntry::State::failed(noDeviceText()));
    }
}

Task<TransferManager::Outcome> TransferManager::download(Run& run, std::size_t index, const TransferEntry& entry)
{
    if (!run.localRoot)
        co_return Outcome::untouched;
    // Device names become local path components: nothing may be made from
    // one that would lead elsewhere.
    for (const QString& name : entry.relativePath + QStringList{entry.name}) {
        if (const std::optional<QString> reason = LocalFiles::unusableNameReason(name))
            throw MTPError::invalidName(name, *reason);
    }
    const QString folder = run.downloadFolders->folderFor(entry.relativePath);
    const QString target = childPath(folder, entry.name);

    bool replacing = false;
    if (LocalFiles::exists(target)) {
        const ConflictDecision decision = co_await askConflict(
            entry.name, LocalFiles::isFolder(target) ? ClashingItem::folder : ClashingItem::file, run);
        if (m_control->isDeviceLost())
            throw MTPError::noDevice();
        if (m_control->isCancelled())
            co_return Outcome::stopped;
        if (decision == ConflictDecision::skip)
            co_return Outcome::skipped;
        replacing = true;
    }

    setState(index, TransferEntry::State::active());
    run.downloadFolders->sweepOnce(folder);
    PartFile part = run.downloadFolders->createPart(entry.relativePath, folder, target);
    // In the record while the download writes into it, for a crash to leave nothing.
    const Leftovers::PartInFlight recorded = m_leftovers.rememberPart(part.path(), entry.downloadObject()->size);
    // However the download ends short of its final name (failed, cancelled,
    // its replace or move refused), its part file goes with it.
    const struct Removal {
        PartFile& part;
        ~Removal() { part.remove(); }
    } removal{part};
    const MTPObject& object = *entry.downloadObject();

    std::exception_ptr failure;
    m_partInFlight = &part;
    try {
        // Written through the file the part file holds, never by its name.
        co_await m_backend->download(object.handle, part.forWriting(), progressHandler(index), run.session,
                                     object.size);
    } catch (...) {
        failure = std::current_exception();
    }
    m_partInFlight = nullptr;
    if (failure) {
        // The disk refused the bytes: the item names the user's file and
        // folder, never the part file they were going into (the run names
        // them for a disk without room, whose error it keeps to stop at).
        if (!SpaceShortage::isOutOfSpace(failure)) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::system_error& error) {
                throw MTPError::usb(cantWrite(entry, QString::fromLocal8Bit(std::strerror(error.code().value()))));
            }
        }
        std::rethrow_exception(failure);
    }
    // A date the system refuses leaves the copy dated now; its bytes are whole.
    if (object.modified)
        part.setModified(*object.modified);
    // Only what the user agreed to replace is removed; anything that appeared
    // at the target since makes the move fail rather than vanish.
    if (replacing) {
        if (const std::optional<QString> reason = LocalFiles::removeItem(target))
            throw MTPError::usb(tr("Can't replace \u201C%1\u201D: %2").arg(target, *reason));
    }
    part.moveTo(target);
    co_return Outcome::finished;
}

Task<ConflictDecision> TransferManager::askConflict(QString name, ClashingItem existing, Run& run)
{
    if (run.replaceAll)
        co_return ConflictDecision::replaceAll;
    if (m_control->isCancelled())
        co_return ConflictDecision::skip;

    Completion<ConflictDecision> answered;
    m_pendingConflict = std::make_shared<ConflictPrompt>(
        std::move(name), [answered](ConflictDecision decision) mutable { answered.resolve(decision); }, existing);
    emit changed();
    const ConflictDecision decision = co_await answered;
    if (m_pendingConflict) {
        m_pendingConflict.reset();
        emit changed();
    }
    if (decision == ConflictDecision::replaceAll)
        run.replaceAll = true;
    co_return decision;
}

// Bookkeeping

void TransferManager::setState(std::size_t index, TransferEntry::State state)
{
    restate(index, std::move(state));
    emit changed();
}

void TransferManager::restate(std::size_t index, TransferEntry::State state)
{
    TransferEntry::State& current = m_entries[index].state;
    m_tally.change(index, current, state);
    current = std::move(state);
}

void TransferManager::finish(std::size_t index)
{
    restate(index, TransferEntry::State::finished());
    m_progress.reachEndOf(index);
    m_progress.sampleRate(m_clock());
    emit changed();
}

void TransferManager::skip(std::size_t index)
{
    restate(index, TransferEntry::State::skipped());
    m_progress.reachEndOf(index);
    emit changed();
}

void TransferManager::fail(std::size_t index, TransferEntry::State failure)
{
    restate(index, std::move(failure));
    m_progress.reachEndOf(index);
    emit changed();
}

// Progress

Ferrolan::ProgressCallback TransferManager::progressHandler(std::size_t index)
{
    // Runs on the back end's thread: it touches the batch's control and its
    // own throttle, each under its own lock, and never the manager's fields.
    const std::shared_ptr<TransferControl> control = m_control;
    const auto throttle = std::make_shared<ThrottleBox>(m_clock);
    const QPointer<TransferManager> manager(this);
    return [control, throttle, manager, index](std::int64_t done, std::optional<std::int64_t>) {
        if (control->shouldStop())
            return false;
        if (throttle->shouldEmit()) {
            const std::uint64_t bytes = done < 0 ? 0 : static_cast<std::uint64_t>(done);
            postToMain([control, manager, index, bytes] {
                if (manager)
                    manager->note(control, index, bytes);
            });
        }
        return true;
    };
}

void TransferManager::note(const std::shared_ptr<TransferControl>& control, std::size_t index, std::uint64_t bytes)
{
    // A report that arrives after its item (or its batch) ended would only
    // move the counters back.
    if (control != m_control || index >= m_entries.size())
        return;
    TransferEntry& entry = m_entries[index];
    if (entry.state.kind() != TransferEntry::State::Case::active)
        return;
    entry.bytesDone = bytes;
    m_progress.note(index, bytes, entry.size);
    m_progress.sampleRate(m_clock());
    emit changed();
}

} // namespace KAVRO

#include "KAVRO/Device/DeviceModel.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/App/MainThread.h"
#include "KAVRO/App/PoolThread.h"
#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"

#include <QPointer>

#include <algorithm>

using Ferrolan::MTPError;
using Ferrolan::MTPObject;
using Ferrolan::MTPStorage;
using Ferrolan::USBDeviceInfo;

namespace KAVRO {

namespace {

// Runs the enumeration on a pool thread and hands its result to the main thread.
Task<std::vector<USBDeviceInfo>> enumerateOffMainThread(DeviceModel::DeviceEnumerator enumerate)
{
    Completion<std::vector<USBDeviceInfo>> done;
    runInPool([done, enumerate = std::move(enumerate)] {
        try {
            postToMain([done, devices = enumerate()]() mutable { done.resolve(std::move(devices)); });
        } catch (...) {
            postToMain([done, error = std::current_exception()]() mutable { done.fail(error); });
        }
    });
    co_return co_await done;
}

std::optional<MTPError> asMTPError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MTPError& mtpError) {
        return mtpError;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

DeviceModel::DeviceModel(QObject* parent) : DeviceModel(std::make_shared<MTPBackend>(), {}, parent) {}

DeviceModel::DeviceModel(std::shared_ptr<DeviceBackend> backend, DeviceEnumerator enumerate, QObject* parent)
    : QObject(parent)
    , m_backend(std::move(backend))
    , m_enumerate(enumerate ? std::move(enumerate) : DeviceEnumerator(&Ferrolan::MTPDevice::availableDevices))
    , m_transfers(std::make_unique<TransferManager>(m_backend))
{
    // A transfer that finds the device gone tells before the poll would:
    // the model searches, and adopts the phone again when it is back.
    QObject::connect(m_transfers.get(), &TransferManager::deviceDisconnected, this, [this] {
        if (m_phase.is(Phase::Case::ready))
            report(std::make_exception_ptr(MTPError::noDevice()));
    });
}

DeviceModel::~DeviceModel() = default;

void DeviceModel::start()
{
    if (std::exchange(m_started, true))
        return;

    // The hook holds the back end, not the model, and waits for it only so
    // long: a photo-import exchange in flight needs the main thread it blocks.
    // A batch is stopped first, and what its upload in flight leaves goes
    // before the session closes; the part file of its download in flight goes
    // once the back end no longer writes it.
    AppLifecycle::setTeardown([backend = m_backend, transfers = QPointer<TransferManager>(m_transfers.get())] {
        SessionBinding session;
        std::vector<LeftoverUpload> leftovers;
        if (transfers)
            leftovers = transfers->stopForQuit(session);
        bool closed = false;
        if (auto* mtpBackend = dynamic_cast<MTPBackend*>(backend.get()))
            closed = mtpBackend->closeForTermination(MTPBackend::terminationWait, std::move(leftovers), session);
        if (transfers) {
            transfers->removePartFileForQuit();
            // A device that did not let go in time may still hold them: kept for its next adoption.
            if (closed)
                transfers->forgetLeftoversAfterQuit(session);
        }
    });

    connect(false).detach();

    QPointer<DeviceModel> model(this);
    m_pollTimer = Platform::Clock::current().repeating(pollInterval, [model] {
        if (model)
            model->pollTick().detach();
    });
}

Task<void> DeviceModel::pollTick()
{
    if (m_isConnecting)
        co_return;
    m_isConnecting = true;
    co_await refreshDevices();
    if (m_phase.is(Phase::Case::ready)) {
        const auto shown = std::find_if(m_devices.begin(), m_devices.end(), [this](const USBDeviceInfo& info) {
            return info.locationID == m_deviceLocation;
        });
        // Gone, or enumerated again: the open device no longer answers.
        if (shown == m_devices.end() || (m_connectedRegistryID && *m_connectedRegistryID != shown->registryID))
            report(std::make_exception_ptr(MTPError::noDevice()));
    } else if (!m_phase.is(Phase::Case::loading)) {
        // A folder that still cannot be listed keeps its error on screen,
        // rather than showing the folder for a moment at every tick.
        bool retry = true;
        if (m_listingFailed && m_phase.is(Phase::Case::failed)) {
            Task<bool> probe = listingWouldSucceed();
            retry = co_await probe;
        }
        if (retry)
            co_await connect(true);
    }
    m_isConnecting = false;
}

Task<bool> DeviceModel::listingWouldSucceed()
{
    // A folder of an earlier session is for a new attempt to find again.
    if (m_shownSession != m_backend->session().number)
        co_return true;
    std::exception_ptr failure;
    try {
        co_await m_backend->list(m_location.storageID, m_location.parentHandle());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return true;
    // Anything but the same refusal is for a new attempt to sort out: a
    // device gone, or a folder gone that the attempt replaces by the root.
    const std::optional<MTPError> mtpError = asMTPError(failure);
    co_return !mtpError
        || Phase::failed(Ferrolan::localizedDescription(failure)) != m_phase;
}

Task<void> DeviceModel::refreshDevices()
{
    std::vector<USBDeviceInfo> found;
    try {
        found = co_await enumerateOffMainThread(m_enumerate);
    } catch (...) {
        // A bus that cannot be read now keeps the devices it showed last.
        co_return;
    }
    const ChangeGroup group(*this);
    assign(m_devices, std::move(found));
    if (m_preferredLocation
        && std::none_of(m_devices.begin(), m_devices.end(),
                        [this](const USBDeviceInfo& info) { return info.locationID == *m_preferredLocation; }))
        m_preferredLocation.reset();
}

Task<void> DeviceModel::connect(bool quiet)
{
    if (!quiet)
        assign(m_phase, Phase::loading());
    co_await refreshDevices();

    std::optional<DeviceConnection> connection;
    std::exception_ptr failure;
    try {
        connection = co_await m_backend->connect(m_preferredLocation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connectFailed(failure);
        co_return;
    }
    co_await adopt(std::move(connection->info), std::move(connection->storages), false);
}

void DeviceModel::connectFailed(std::exception_ptr error)
{
    const std::optional<MTPError> mtpError = asMTPError(error);
    if (mtpError && mtpError->kind() == MTPError::Case::interfaceBusy && !mtpError->holders().empty()) {
        showConflict(mtpError->holders());
        return;
    }
    m_unexplainedCameraDaemonSince.reset();
    if (mtpError && (mtpError->kind() == MTPError::Case::noDevice || mtpError->isDisconnection())) {
        m_transfers->deviceLost();
        assign(m_phase, Phase::searching());
    }
    else
        assign(m_phase, Phase::failed(Ferrolan::localizedDescription(error)));
}

Task<void> DeviceModel::adopt(USBDeviceInfo info, std::vector<MTPStorage> storages, bool throughPhotoImport)
{
    const std::uint64_t session = m_backend->session().number;
    // The same device, or one on the same port, returns to the folder it showed.
    const bool sameOwner = m_location.storageID != 0 && m_locationOwner == info.locationID;
    const bool storageStays = std::any_of(storages.begin(), storages.end(),
                                          [this](const MTPStorage& storage) { return storage.id == m_location.storageID; });
    // A handle names an object only within the session that gave it: a phone
    // back on its port may have numbered its objects anew, so the shown
    // folder is found again by its names before anything of it is shown.
    std::optional<Location> foundAgain;
    std::exception_ptr lookupFailure;
    if (sameOwner && storageStays && session != m_shownSession && !m_location.trail.empty()) {
        try {
            foundAgain = co_await findAgain(m_location);
        } catch (...) {
            lookupFailure = std::current_exception();
        }
    }

    bool keptFolder = false;
    {
        const ChangeGroup group(*this);
        assign(m_connectedThroughPhotoImport, throughPhotoImport);
        // The registry ID of the enumeration, which changes when the device is enumerated again.
        const auto listed = std::find_if(m_devices.begin(), m_devices.end(), [&](const USBDeviceInfo& device) {
            return device.locationID == info.locationID;
        });
        m_connectedRegistryID = listed == m_devices.end() ? std::nullopt : std::optional(listed->registryID);
        assign(m_deviceName, info.displayName());
        assign(m_deviceLocation, info.locationID);
        assign(m_storages, std::move(storages));
        if (m_storages.empty()) {
            assign(m_phase, Phase::failed(MTPError::noStorage(info.displayName()).errorDescription()));
            co_return;
        }
        // Rows of an earlier session name objects by handles that may mean
        // other objects now: none is shown until the folder is listed anew.
        assign(m_items, std::vector<MTPObject>());
        m_unexplainedCameraDaemonSince.reset();
        assign(m_photoImportProblem, std::optional<QString>());
        if (lookupFailure) {
            // Nothing is shown by the old handles; the poll tries again.
            report(lookupFailure);
            m_listingFailed = true;
            co_return;
        }
        if (!sameOwner || !storageStays) {
            showStorageRoot(m_storages.front().id);
            m_locationOwner = info.locationID;
        } else if (foundAgain && foundAgain->trail.size() < m_location.trail.size()) {
            // A folder of the way went while the phone was away.
            showStorageRoot(m_location.storageID);
            ++m_navigationGeneration;
        } else {
            if (foundAgain)
                assign(m_location, std::move(*foundAgain));
            keptFolder = !m_location.trail.empty();
        }
        m_shownSession = session;
        assign(m_phase, Phase::ready());
    }
    // A batch of an earlier session stops, and what cut uploads left on this
    // phone goes before the folder is listed.
    co_await m_transfers->deviceAdopted();
    co_await reloadListing(keptFolder);
}

Task<Location> DeviceModel::findAgain(Location remembered)
{
    Location found{remembered.storageID, {}};
    for (const MTPObject& folder : remembered.trail) {
        const std::vector<MTPObject> listing = co_await m_backend->list(found.storageID, found.parentHandle());
        const auto match = std::find_if(listing.begin(), listing.end(), [&](const MTPObject& object) {
            return object.isDirectory() && object.name == folder.name;
        });
        if (match == listing.end())
            break;
        found.trail.push_back(*match);
    }
    co_return found;
}

Task<void> DeviceModel::reload()
{
    co_await reloadListing(false);
}

Task<void> DeviceModel::reloadListing(bool fallBackToRoot)
{
    if (!m_phase.is(Phase::Case::ready))
        co_return;
    const std::int64_t generation = m_navigationGeneration;
    m_listingFailed = false;

    std::vector<MTPStorage> storages;
    std::exception_ptr failure;
    try {
        storages = co_await m_backend->storages();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (generation == m_navigationGeneration) {
            report(failure);
            m_listingFailed = true;
        }
        co_return;
    }
    {
        const ChangeGroup group(*this);
        // Storage lists are applied whatever the generation.
        assign(m_storages, std::move(storages));
        const bool shownStorageLeft = std::none_of(m_storages.begin(), m_storages.end(), [this](const MTPStorage& s) {
            return s.id == m_location.storageID;
        });
        if (shownStorageLeft) {
            if (m_storages.empty()) {
                assign(m_phase, Phase::failed(tr("Can't access device storage")));
                co_return;
            }
            showStorageRoot(m_storages.front().id);
        }
    }

    const Location listed = m_location;
    std::vector<MTPObject> listing;
    try {
        listing = co_await m_backend->list(listed.storageID, listed.parentHandle());
    } catch (...) {
        failure = std::current_exception();
    }
    if (generation != m_navigationGeneration)
        co_return; // the user has moved on; neither listing nor error matter
    if (failure) {
        const std::optional<MTPError> mtpError = asMTPError(failure);
        const bool folderGone = mtpError
            && (mtpError->kind() == MTPError::Case::notFound
                || (mtpError->kind() == MTPError::Case::device
                    && (mtpError->response() == Ferrolan::MTPResponse::invalidObjectHandle
                        || mtpError->response() == Ferrolan::MTPResponse::invalidParentObject)));
        if (fallBackToRoot && folderGone && m_location == listed && !listed.trail.empty()) {
            // The remembered folder went while the device was away: show the
            // root rather than fail at every tick.
            {
                const ChangeGroup group(*this);
                showStorageRoot(listed.storageID);
                ++m_navigationGeneration;
            }
            co_await reloadListing(false);
            co_return;
        }
        report(failure);
        m_listingFailed = true;
        co_return;
    }
    const ChangeGroup group(*this);
    assign(m_items, std::move(listing));
    assign(m_selection, std::set<std::uint32_t>());
}

void DeviceModel::showStorageRoot(std::uint32_t storageID)
{
    assign(m_location, Location{storageID, {}});
    m_back.clear();
    m_forward.clear();
}

void DeviceModel::report(std::exception_ptr error)
{
    const std::optional<MTPError> mtpError = asMTPError(error);
    if (mtpError
        && (mtpError->kind() == MTPError::Case::interfaceBusy || mtpError->kind() == MTPError::Case::usb
            || mtpError->kind() == MTPError::Case::noDevice)) {
        assign(m_phase, Phase::searching());
        // Nothing is closed on a device that is gone, and no batch goes on with it.
        m_transfers->deviceLost();
        m_backend->forget().detach();
        return;
    }
    assign(m_phase, Phase::failed(Ferrolan::localizedDescription(error)));
}

void DeviceModel::switchDevice(std::uint32_t locationID)
{
    if (locationID == m_deviceLocation)
        return;
    if (std::none_of(m_devices.begin(), m_devices.end(),
                     [locationID](const USBDeviceInfo& info) { return info.locationID == locationID; }))
        return;
    m_preferredLocation = locationID;
    assign(m_deviceLocation, locationID);
    m_transfers->deviceLost();
    connect(false).detach();
}

} // namespace KAVRO

#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"
#include "KAVRO/Device/DevicePhase.h"
#include "KAVRO/Device/EditRefusal.h"
#include "KAVRO/Device/Location.h"
#include "KAVRO/Presenters/SortComparator.h"

#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"
#include "Ferrolan/USBDeviceInfo.h"
#include "Ferrolan/USBHolder.h"
#include "Platform/Clock/Clock.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace KAVRO {

class TransferManager;

// The app's one model of the phone: which MTP devices are attached, which one
// is open, what state the connection is in, and which folder the browser
// shows with its history, listing, selection, search and sort.
//
// Main thread only. It never throws to its users: every outcome is published
// in its state. The state changes in groups (an adoption, a listing applied,
// a navigation), and each group is announced once with changed(), after all
// of its fields hold their new values. A group that changes nothing is not
// announced.
//
// Time comes from Platform::Clock, the running applications from
// Platform::RunningApplications and the photo-import choice from
// Platform::UserDefaults, as current when they are needed.
//
// The model must outlive the work it starts: it lives as long as the process.
class DeviceModel : public QObject {
    Q_OBJECT

public:
    using Phase = DevicePhase;
    // Lists the attached MTP devices; runs off the main thread.
    using DeviceEnumerator = std::function<std::vector<Ferrolan::USBDeviceInfo>()>;

    static constexpr std::chrono::milliseconds pollInterval{2000};
    static constexpr std::chrono::milliseconds cameraDaemonRetry{500};
    static constexpr std::chrono::milliseconds cameraDaemonGrace{5000};
    // How long the photo-import link waits for the camera to appear.
    static constexpr double photoImportWait = 60.0;
    // The user default that sends a device the camera daemon holds through photo import.
    static constexpr const char* connectThroughPhotoImportKey = "ConnectThroughPhotoImport";

    // A model over a new MTPBackend.
    explicit DeviceModel(QObject* parent = nullptr);
    // A model over the given back end, listing devices with `enumerate`
    // (MTPDevice::availableDevices when none is given).
    explicit DeviceModel(std::shared_ptr<DeviceBackend> backend, DeviceEnumerator enumerate = {},
                         QObject* parent = nullptr);
    ~DeviceModel() override;

    // Observable state.
    const Phase& phase() const { return m_phase; }
    const QString& deviceName() const { return m_deviceName; }
    const std::vector<Ferrolan::MTPStorage>& storages() const { return m_storages; }
    const std::vector<Ferrolan::USBDeviceInfo>& devices() const { return m_devices; }
    std::uint32_t deviceLocation() const { return m_deviceLocation; }
    const std::vector<Ferrolan::MTPObject>& items() const { return m_items; }
    const Location& location() const { return m_location; }
    const std::set<std::uint32_t>& selection() const { return m_selection; }
    const QString& searchText() const { return m_searchText; }
    const std::vector<SortComparator>& sortOrder() const { return m_sortOrder; }
    bool blockedViaCameraDaemon() const { return m_blockedViaCameraDaemon; }
    const std::optional<QString>& photoImportProblem() const { return m_photoImportProblem; }
    bool connectedThroughPhotoImport() const { return m_connectedThroughPhotoImport; }

    void setSelection(std::set<std::uint32_t> selection);
    void setSearchText(QString text);
    void setSortOrder(std::vector<SortComparator> order);

    TransferManager& transfers() const { return *m_transfers; }
    DeviceBackend& backend() const { return *m_backend; }

    // Derived state, computed on every read.
    std::optional<Ferrolan::MTPStorage> currentStorage() const;
    // The listing filtered by the search text and sorted by the sort order.
    std::vector<Ferrolan::MTPObject> visibleItems() const;
    // The listed items whose handles are in the set, in the listing's order,
    // hidden by the search or not; handles not listed are passed over.
    std::vector<Ferrolan::MTPObject> listedItems(const std::set<std::uint32_t>& handles) const;
    // "Internal shared storage › DCIM › Camera"
    QString breadcrumb() const;
    // "12 items, 3.4 GB available"
    QString statusText() const;
    bool canGoBack() const { return !m_back.empty(); }
    bool canGoForward() const { return !m_forward.empty(); }
    // A poll tick is running.
    bool isPolling() const { return m_isConnecting; }

    // Installs the termination hook, starts a first visible connection
    // attempt and the poll. Later calls do nothing.
    void start();
    // One connection attempt; `quiet` ones do not pass through loading.
    Task<void> connect(bool quiet);
    // Lists the shown folder again.
    Task<void> reload();
    void switchDevice(std::uint32_t locationID);
    // Reaches the device through the system's photo-import service.
    Task<void> connectThroughPhotoImport(bool automatic);

    // Browsing.
    void go(Location to, bool recordHistory);
    void goBack();
    void goForward();
    void goUp();
    void switchStorage(std::uint32_t storageID);

    // Editing. A command the device refuses is announced with refused() and
    // leaves the folder as it was shown; any other failure ends in the phase.
    Task<void> createFolder(QString name);
    Task<void> rename(std::uint32_t handle, QString newName);
    // Hands the listed objects among `handles` to the transfer engine as a delete batch.
    void deleteItems(const std::set<std::uint32_t>& handles);

signals:
    void changed();
    // The device refused an editing command; nothing else changed.
    void refused(const KAVRO::EditRefusal& refusal);

private:
    // Collects the changes of one group and announces them once at its end.
    // Never held across a suspension.
    class ChangeGroup;
    friend class ChangeGroup;

    Task<void> pollTick();
    Task<bool> listingWouldSucceed();
    Task<void> refreshDevices();
    Task<void> adopt(Ferrolan::USBDeviceInfo info, std::vector<Ferrolan::MTPStorage> storages,
                     bool throughPhotoImport);
    Task<void> reloadListing(bool fallBackToRoot);
    // The folders of `remembered` as this session numbers them, found by
    // their names from the storage's root, as far down as they still exist.
    Task<Location> findAgain(Location remembered);
    void connectFailed(std::exception_ptr error);
    void report(std::exception_ptr error);
    void showConflict(const std::vector<Ferrolan::USBHolder>& holders);
    Task<void> retryAfterCameraDaemonPause();
    // Awaits an edit of the shown folder: success lists the folder again, a
    // refusal is announced as `refusal` with its reason, any other failure
    // ends in the phase.
    template <typename T>
    Task<void> reloadAfter(Task<T> edit, EditRefusal refusal);
    // Shows the storage's root with no history either way.
    void showStorageRoot(std::uint32_t storageID);
    // A place and the device session whose handles its folders carry.
    struct Place {
        Location location;
        std::uint64_t session = 0;
    };
    void navigate(Place to);
    // Goes to a place of an earlier session by its folders' names.
    Task<void> navigateByNames(Place remembered);
    void stepThroughHistory(std::vector<Place>& from, std::vector<Place>& to);

    template <typename T>
    void assign(T& field, T value);

    // Observable.
    Phase m_phase = Phase::searching();
    QString m_deviceName;
    std::vector<Ferrolan::MTPStorage> m_storages;
    std::vector<Ferrolan::USBDeviceInfo> m_devices;
    std::uint32_t m_deviceLocation = 0;
    std::vector<Ferrolan::MTPObject> m_items;
    Location m_location;
    std::set<std::uint32_t> m_selection;
    QString m_searchText;
    std::vector<SortComparator> m_sortOrder{SortComparator{}};
    bool m_blockedViaCameraDaemon = false;
    std::optional<QString> m_photoImportProblem;
    bool m_connectedThroughPhotoImport = false;

    // Private.
    std::uint32_t m_locationOwner = 0;
    std::optional<std::uint32_t> m_preferredLocation;
    bool m_isConnecting = false;
    // The failed phase shows why the shown folder could not be listed; the
    // poll retries that without showing the folder in between.
    bool m_listingFailed = false;
    std::optional<Platform::Clock::Duration> m_unexplainedCameraDaemonSince;
    bool m_connectingThroughPhotoImport = false;
    bool m_automaticPhotoImportFailed = false;
    std::optional<std::uint64_t> m_connectedRegistryID;
    std::int64_t m_navigationGeneration = 0;
    // The device session whose handles the shown location carries; a
    // session opened since numbers the objects anew.
    std::uint64_t m_shownSession = 0;
    std::vector<Place> m_back;
    std::vector<Place> m_forward;
    bool m_started = false;

    const std::shared_ptr<DeviceBackend> m_backend;
    const DeviceEnumerator m_enumerate;
    const std::unique_ptr<TransferManager> m_transfers;
    std::unique_ptr<Platform::Clock::Timer> m_pollTimer;

    int m_groupDepth = 0;
    bool m_groupChanged = false;
};

} // namespace KAVRO

namespace KAVRO {

class DeviceModel::ChangeGroup {
public:
    explicit ChangeGroup(DeviceModel& model) : m_model(model) { ++m_model.m_groupDepth; }
    ~ChangeGroup()
    {
        if (--m_model.m_groupDepth == 0 && std::exchange(m_model.m_groupChanged, false))
            emit m_model.changed();
    }
    ChangeGroup(const ChangeGroup&) = delete;
    ChangeGroup& operator=(const ChangeGroup&) = delete;

private:
    DeviceModel& m_model;
};

template <typename T>
void DeviceModel::assign(T& field, T value)
{
    if (field == value)
        return;
    field = std::move(value);
    const ChangeGroup group(*this);
    m_groupChanged = true;
}

} // namespace KAVRO

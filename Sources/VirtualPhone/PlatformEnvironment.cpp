/*
 * Chooses the process-wide USB registry, process table, USB interface and host access, and camera
 * framework, and makes them current for the life of the object. The constructor reads the folder
 * and profile variables and warns about settings it cannot use. It then builds either the Linux
 * facilities or a virtual set around one virtual MTP phone, and installs each one, keeping the
 * facility it replaces in Installed. The destructor puts those back in reverse order. In the
 * virtual set one device feeds a virtual registry, a process table, fault settings and a camera
 * framework, and the profile decides which faults are applied.
 */
#include "VirtualPhone/PlatformEnvironment.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/USBHolder.h"
#include "Platform/Camera/LinuxCameraFramework.h"
#include "Platform/Process/LinuxProcessTable.h"
#include "Platform/Process/VirtualProcessTable.h"
#include "Platform/USB/LinuxUSBHostAccess.h"
#include "Platform/USB/LinuxUSBInterfaceAccess.h"
#include "Platform/USB/LinuxUSBRegistry.h"
#include "VirtualPhone/Camera/VirtualCameraFramework.h"
#include "VirtualPhone/USB/VirtualUSBHostAccess.h"
#include "VirtualPhone/USB/VirtualUSBInterfaceAccess.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <QFileInfo>
#include <QtGlobal>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace Platform {

namespace {

void writeToStandardError(const QString& text)
{
    // Converted with the local 8-bit encoding for the terminal, with a newline appended to each
    // warning.
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

VirtualStorage storageFor(const QString& folder, qsizetype index)
{
    VirtualStorage storage;
    storage.id = PlatformEnvironment::storageID(index);
    // Index 0 gives the internal storage name; index 1 gives "Storage 2", because the visible
    // number starts at one.
    storage.description = index == 0 ? QStringLiteral("Internal shared storage")
                                     : QStringLiteral("Storage %1").arg(index + 1);
    storage.folder = folder;
    return storage;
}

} // namespace

// What this environment made and what it replaced, to put back in order.
struct PlatformEnvironment::Installed {
    // Members are destroyed in reverse order of declaration, so the interface and host access,
    // which are built on the registry, and the camera framework go before the registry.
    std::unique_ptr<USBRegistry> registry;
    std::unique_ptr<ProcessTable> processes;
    std::unique_ptr<USBInterfaceAccess> interfaceAccess;
    std::unique_ptr<USBHostAccess> hostAccess;
    std::unique_ptr<CameraFramework> cameraFramework;
    // Not owned: whatever was current before construction, which may be null.
    USBRegistry* previousRegistry = nullptr;
    ProcessTable* previousProcesses = nullptr;
    USBInterfaceAccess* previousInterfaceAccess = nullptr;
    USBHostAccess* previousHostAccess = nullptr;
    CameraFramework* previousCameraFramework = nullptr;
};

PlatformEnvironment::PlatformEnvironment(Warn warn)
    : m_installed(std::make_unique<Installed>())
{
    // An empty Warn falls back to standard error.
    if (!warn)
        warn = writeToStandardError;

    m_folders = parseFolders(qEnvironmentVariable(deviceVariable));
    const QString profileName = qEnvironmentVariable(profileVariable);
    // An unset or empty variable parses as none with no warning; only a name that is not known is
    // reported, and the profile then stays none.
    if (const std::optional<Profile> profile = parseProfile(profileName)) {
        m_profile = *profile;
    } else {
        warn(QStringLiteral("%1: unknown profile \"%2\" (known: busy, locked, no-handles, slow, hostile, no-rename, "
                            "no-property-list, android, junk-data-header, transaction-id-zero, junk-transaction-id, "
                            "close-session-id-zero, halted, stray-byte); using none")
                 .arg(QLatin1String(profileVariable), profileName));
    }
    // A profile only changes the virtual phone, so without folders it is cleared and the Linux
    // facilities never see it.
    if (m_folders.isEmpty() && m_profile != Profile::none) {
        warn(QStringLiteral("%1 takes effect only with %2 set; ignored")
                 .arg(QLatin1String(profileVariable), QLatin1String(deviceVariable)));
        m_profile = Profile::none;
    }
    for (QString& folder : m_folders) {
        const QFileInfo info(folder);
        // A path that is not a folder is reported but kept, and the virtual phone is still built
        // with it.
        if (!info.isDir())
            warn(QStringLiteral("%1: \"%2\" is not a folder").arg(QLatin1String(deviceVariable), folder));
        // Relative paths are resolved against the current working directory.
        folder = info.absoluteFilePath();
    }

    // A single folder is enough to select the virtual bus.
    if (m_folders.isEmpty())
        installLinux();
    else
        installVirtual();

    // Each setCurrent returns the facility it replaces; the destructor restores those in the
    // opposite order.
    m_installed->previousRegistry = USBRegistry::setCurrent(m_installed->registry.get());
    m_installed->previousProcesses = ProcessTable::setCurrent(m_installed->processes.get());
    m_installed->previousInterfaceAccess = USBInterfaceAccess::setCurrent(m_installed->interfaceAccess.get());
    m_installed->previousHostAccess = USBHostAccess::setCurrent(m_installed->hostAccess.get());
    m_installed->previousCameraFramework = CameraFramework::setCurrent(m_installed->cameraFramework.get());
}

PlatformEnvironment::~PlatformEnvironment()
{
    // Runs before m_installed is destroyed, so no current pointer is left pointing at a freed
    // facility.
    CameraFramework::setCurrent(m_installed->previousCameraFramework);
    USBHostAccess::setCurrent(m_installed->previousHostAccess);
    USBInterfaceAccess::setCurrent(m_installed->previousInterfaceAccess);
    ProcessTable::setCurrent(m_installed->previousProcesses);
    USBRegistry::setCurrent(m_installed->previousRegistry);
}

void PlatformEnvironment::installLinux()
{
    m_installed->registry = std::make_unique<LinuxUSBRegistry>();
    m_installed->processes = std::make_unique<LinuxProcessTable>();
    m_installed->interfaceAccess = std::make_unique<LinuxUSBInterfaceAccess>();
    m_installed->hostAccess = std::make_unique<LinuxUSBHostAccess>();
    m_installed->cameraFramework = std::make_unique<LinuxCameraFramework>();
}

void PlatformEnvironment::installVirtual()
{
    std::vector<VirtualStorage> storages;
    // A locked Android phone answers GetStorageIDs with an empty list.
    if (m_profile != Profile::locked) {
        for (qsizetype i = 0; i < m_folders.size(); ++i)
            storages.push_back(storageFor(m_folders[i], i));
    }

    VirtualDeviceConfig config;
    if (m_profile == Profile::noRename)
        std::erase(config.operationsSupported, Ferrolan::rawValue(Ferrolan::MTPOperation::setObjectPropValue));
    if (m_profile == Profile::noPropertyList)
        std::erase(config.operationsSupported, Ferrolan::rawValue(Ferrolan::MTPOperation::getObjectPropList));
    config.androidPropertyList = m_profile == Profile::android;
    config.info.locationID = virtualLocationID;
    config.info.vendorID = virtualVendorID;
    config.info.productID = virtualProductID;
    config.info.productName = virtualProductName;
    // The phone is built before its faults are known; setFaults adds them once the profile switch
    // has run.
    m_virtualPhone = std::make_shared<VirtualMTPDevice>(std::move(storages), config);

    VirtualUSBRegistry::Device device;
    device.vendorID = virtualVendorID;
    device.productID = virtualProductID;
    device.productName = virtualProductName.toStdString();
    device.manufacturer = config.info.manufacturer.toStdString();
    device.serialNumber = config.info.serialNumber.toStdString();
    device.interfaces = {VirtualUSBRegistry::Interface::mtp(config.interfaceNumber)};
    device.mtpDevice = m_virtualPhone;

    auto registry = std::make_unique<VirtualUSBRegistry>();
    auto processes = std::make_unique<VirtualProcessTable>();
    // The returned entry is used only by the busy profile, to look up the bus and device numbers
    // of the device node.
    const USBEntry deviceEntry = registry->plug(std::move(device), virtualLocationID);

    VirtualFaults faults;
    switch (m_profile) {
    case Profile::none:
    case Profile::locked:
    case Profile::noRename:
    case Profile::noPropertyList:
    case Profile::android:
        break;
    case Profile::busy: {
        // As on a Linux desktop: the holder has the device node open, which
        // is where the holder analysis looks for it.
        const std::int32_t pid = busyHolderPid();
        processes->addProcess(pid, busyHolderName.toStdString());
        // The process table entry opens the device at the bus and device numbers the registry
        // reports for the entry, or 0 where it reports none.
        processes->openDevice(pid, registry->number(deviceEntry, USBNumber::busNumber).value_or(0),
                              registry->number(deviceEntry, USBNumber::deviceNumber).value_or(0));
        faults.interfaceBusy = true;
        // The holder reported by the interface fault has the same pid and name as the process
        // table entry, so both ways of finding the holder agree.
        faults.holders = {Ferrolan::USBHolder{pid, busyHolderName, std::nullopt}};
        break;
    }
    case Profile::noHandles:
        faults.omitNewHandle = true;
        break;
    case Profile::slow:
        faults.bulkBytesPerSecond = slowBytesPerSecond;
        break;
    case Profile::hostile:
        // Placed under the first folder's storage, 0x00010001.
        faults.hostileObjects = VirtualFaults::hostileRootObjects(storageID(0));
        break;
    case Profile::junkDataHeader:
        faults.junkDataHeader = true;
        break;
    case Profile::transactionIDZero:
        faults.answerTransactionID = 0;
        break;
    case Profile::junkTransactionID:
        faults.junkTransactionIDs = true;
        break;
    case Profile::closeSessionIDZero:
        faults.closeSessionAnsweredWithIDZero = true;
        break;
    case Profile::halted:
        faults.haltedPipes = true;
        break;
    case Profile::strayByte:
        faults.strayByteForZeroLengthPacket = true;
        break;
    }
    m_virtualPhone->setFaults(std::move(faults));

    // Raw pointers are taken before ownership moves into m_installed. Moving a unique_ptr keeps
    // the object's address, so these pointers stay valid as long as this object lives.
    m_virtualRegistry = registry.get();
    m_virtualProcessTable = processes.get();
    m_installed->interfaceAccess = std::make_unique<VirtualUSBInterfaceAccess>(*registry);
    m_installed->hostAccess = std::make_unique<VirtualUSBHostAccess>(*registry);
    // The camera goes past the USB interface, as the photo-import service does
    // for a device it holds itself.
    auto cameras = std::make_unique<VirtualCameraFramework>();
    // Attached at the same location ID as the USB device. The returned camera is not kept here;
    // the framework's browser holds it and announces it once its start() is called.
    cameras->attach(m_virtualPhone, virtualLocationID, virtualProductName.toStdString());
    m_virtualCameraFramework = cameras.get();
    m_installed->cameraFramework = std::move(cameras);
    m_installed->registry = std::move(registry);
    m_installed->processes = std::move(processes);
}

QStringList PlatformEnvironment::parseFolders(const QString& value)
{
    // For example "a::b:" gives "a" and "b", and an empty value gives an empty list, which selects
    // the Linux bus.
    return value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

std::optional<PlatformEnvironment::Profile> PlatformEnvironment::parseProfile(const QString& name)
{
    // Names are compared case-sensitively.
    if (name.isEmpty())
        return Profile::none;
    if (name == QLatin1String("busy"))
        return Profile::busy;
    if (name == QLatin1String("locked"))
        return Profile::locked;
    if (name == QLatin1String("no-handles"))
        return Profile::noHandles;
    if (name == QLatin1String("slow"))
        return Profile::slow;
    if (name == QLatin1String("hostile"))
        return Profile::hostile;
    if (name == QLatin1String("no-rename"))
        return Profile::noRename;
    if (name == QLatin1String("no-property-list"))
        return Profile::noPropertyList;
    if (name == QLatin1String("android"))
        return Profile::android;
    if (name == QLatin1String("junk-data-header"))
        return Profile::junkDataHeader;
    if (name == QLatin1String("transaction-id-zero"))
        return Profile::transactionIDZero;
    if (name == QLatin1String("junk-transaction-id"))
        return Profile::junkTransactionID;
    if (name == QLatin1String("close-session-id-zero"))
        return Profile::closeSessionIDZero;
    if (name == QLatin1String("halted"))
        return Profile::halted;
    if (name == QLatin1String("stray-byte"))
        return Profile::strayByte;
    return std::nullopt;
}

std::uint32_t PlatformEnvironment::storageID(qsizetype index)
{
    // The upper 16 bits hold the one-based index and the lower bits are 1; for index 2 this is (3
    // << 16) | 1 = 0x00030001.
    return (static_cast<std::uint32_t>(index + 1) << 16) | 1;
}

std::int32_t PlatformEnvironment::busyHolderPid()
{
    constexpr std::int32_t pid = 4242;
    // The holder analysis never names the process itself.
    return pid == static_cast<std::int32_t>(::getpid()) ? pid + 1 : pid;
}

} // namespace Platform

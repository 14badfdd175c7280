#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Platform {

class CameraFramework;
class ProcessTable;
class VirtualCameraFramework;
class USBRegistry;
class VirtualMTPDevice;
class VirtualProcessTable;
class VirtualUSBRegistry;

// The platform facilities the process runs on, chosen once at start-up by the
// app, the self-test and tests, and installed as the current ones for as long
// as the object lives (the ones current before come back after).
//
// Normally these are the Linux ones. With KAVRO_VIRTUAL_DEVICE set to one or
// more folders separated by colons, the USB bus holds exactly one virtual
// phone instead, with one storage per folder, so that the app and its
// self-test can be tried without a phone. KAVRO_VIRTUAL_PROFILE then makes
// that phone misbehave in one of the ways real phones do. The camera framework
// offers that phone as a camera at the same location, so that the
// photo-import route reaches it too; on the Linux bus it finds no camera.
class PlatformEnvironment {
public:
    enum class Profile {
        none,
        busy,      // another process (gvfsd-mtp) holds the interface
        locked,    // the phone shows no storage, as a locked Android phone does
        noHandles, // new objects come back without a handle
        slow,      // bulk transfers move about 1 MiB per second
        hostile,   // the root also lists objects with names a host must not trust
        noRename,  // SetObjectPropValue is not among the operations (QEMU's usb-mtp)
        noPropertyList, // GetObjectPropList is not offered, as on older phones and cameras
        android,   // GetObjectPropList answers as Android's responder does
        junkDataHeader, // data containers carry junk for their code and transaction ID
        transactionIDZero,  // every answer carries transaction ID 0
        junkTransactionID,  // every container carries junk for its transaction ID
        closeSessionIDZero, // CloseSession is answered with transaction ID 0
        halted,             // both bulk pipes are halted when the host first opens the phone
        strayByte,          // a stray byte stands where a zero-length packet belongs
    };

    static constexpr const char* deviceVariable = "KAVRO_VIRTUAL_DEVICE";
    static constexpr const char* profileVariable = "KAVRO_VIRTUAL_PROFILE";

    // Where the virtual phone is plugged in, and what it says about itself.
    static constexpr std::uint32_t virtualLocationID = 0x14100000;
    static constexpr std::int64_t virtualVendorID = 0x18D1;
    static constexpr std::int64_t virtualProductID = 0x4EE1;
    static inline const QString virtualProductName = QStringLiteral("Virtual Phone");
    // The process that holds the phone in the busy profile.
    static inline const QString busyHolderName = QStringLiteral("gvfsd-mtp");
    static constexpr double slowBytesPerSecond = 1024.0 * 1024.0;

    // Receives the texts of settings that are not understood.
    using Warn = std::function<void(const QString&)>;

    // Reads the two variables from the process environment and installs what
    // they ask for. Settings that are not understood are reported through
    // `warn` (standard error by default) and otherwise ignored.
    explicit PlatformEnvironment(Warn warn = {});
    ~PlatformEnvironment();

    PlatformEnvironment(const PlatformEnvironment&) = delete;
    PlatformEnvironment& operator=(const PlatformEnvironment&) = delete;

    bool isVirtual() const { return m_virtualRegistry != nullptr; }
    Profile profile() const { return m_profile; }
    // The storage folders of the virtual phone, absolute; empty on the Linux bus.
    const QStringList& folders() const { return m_folders; }

    // The virtual bus, phone and process table; null on the Linux bus.
    VirtualUSBRegistry* virtualRegistry() const { return m_virtualRegistry; }
    const std::shared_ptr<VirtualMTPDevice>& virtualPhone() const { return m_virtualPhone; }
    VirtualProcessTable* virtualProcessTable() const { return m_virtualProcessTable; }
    VirtualCameraFramework* virtualCameraFramework() const { return m_virtualCameraFramework; }

    // The folders of a KAVRO_VIRTUAL_DEVICE value, empty pieces dropped.
    static QStringList parseFolders(const QString& value);
    // The profile of a KAVRO_VIRTUAL_PROFILE value: none for the empty text,
    // nothing for a name that is not known. Names are exact, lowercase.
    static std::optional<Profile> parseProfile(const QString& name);
    // The storage ID of the folder at that index: 0x00010001, 0x00020001, ...
    static std::uint32_t storageID(qsizetype index);
    // The pid of the busy profile's holder: a fixed one, never this process's.
    static std::int32_t busyHolderPid();

private:
    void installLinux();
    void installVirtual();

    struct Installed;
    std::unique_ptr<Installed> m_installed;
    Profile m_profile = Profile::none;
    QStringList m_folders;
    VirtualUSBRegistry* m_virtualRegistry = nullptr;
    VirtualProcessTable* m_virtualProcessTable = nullptr;
    VirtualCameraFramework* m_virtualCameraFramework = nullptr;
    std::shared_ptr<VirtualMTPDevice> m_virtualPhone;
};

} // namespace Platform

#pragma once

#include "Ferrolan/USBHolder.h"

#include <QString>

#include <vector>

namespace KAVRO {

// The connection state of the device model: what the window shows in place
// of the file list, or the file list itself when ready.
class DevicePhase {
public:
    enum class Case {
        blocked,              // the USB interface is busy; holders() hold it
        failed,               // message() tells why
        searching,            // no device is open; the poll keeps looking
        blockedByPhotoImport, // only the camera daemon holds the device, for nobody we can name
        loading,              // a visible connection attempt runs
        ready,                // a device with a storage is open
    };

    DevicePhase() = default;

    static DevicePhase blocked(std::vector<Ferrolan::USBHolder> holders);
    static DevicePhase failed(QString message);
    static DevicePhase searching() { return DevicePhase(Case::searching); }
    static DevicePhase blockedByPhotoImport() { return DevicePhase(Case::blockedByPhotoImport); }
    static DevicePhase loading() { return DevicePhase(Case::loading); }
    static DevicePhase ready() { return DevicePhase(Case::ready); }

    Case kind() const { return m_case; }
    bool is(Case c) const { return m_case == c; }
    const QString& message() const { return m_message; }                        // failed
    const std::vector<Ferrolan::USBHolder>& holders() const { return m_holders; } // blocked

    // For logs and test output: "failed(No storage)", "blocked(gvfsd-mtp)".
    QString description() const;

    // Same case and payload; holders compared one by one.
    friend bool operator==(const DevicePhase&, const DevicePhase&) = default;

private:
    explicit DevicePhase(Case c) : m_case(c) {}

    Case m_case = Case::searching;
    QString m_message;
    std::vector<Ferrolan::USBHolder> m_holders;
};

} // namespace KAVRO

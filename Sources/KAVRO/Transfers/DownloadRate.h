#pragma once

#include "KAVRO/Device/DeviceBackend.h"

#include <QObject>

#include <optional>

namespace KAVRO {

class TransferManager;

// The rate that downloads from the phone reached, kept after their batches
// have ended, to tell how long the next download from it will take. It
// watches the transfer engine and lives as long as it. Main thread only.
class DownloadRate : public QObject {
public:
    // The one watching `transfers`, made when first asked for.
    static DownloadRate& of(TransferManager& transfers);

    // In bytes per second: the last rate a download measured on the phone
    // that is open now (the same phone also after it was plugged in again);
    // nothing before one has.
    std::optional<double> bytesPerSecond() const;

private:
    explicit DownloadRate(TransferManager& transfers);
    void note();

    TransferManager& m_transfers;
    std::optional<Ferrolan::USBDeviceInfo> m_phone;
    double m_rate = 0;
};

} // namespace KAVRO

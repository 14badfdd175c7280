#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace Ferrolan {

// A process holding a USB interface.
struct USBHolder {
    std::int32_t pid = 0;
    QString name;
    std::optional<QString> bundleID; // only holders made from running applications carry one

    bool isAndroidFileTransfer() const { return name.startsWith(QStringLiteral("Android File Transfer")); }
    bool isPhotos() const { return bundleID == QStringLiteral("com.apple.Photos"); }

    friend bool operator==(const USBHolder&, const USBHolder&) = default;
};

// A running application as the caller describes it.
struct RunningApp {
    std::int32_t pid = 0;
    std::optional<QString> bundleID;
    QString name;

    friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

// The process name of the system's photo-import daemon.
inline const QString cameraDaemon = QStringLiteral("ptpcamerad");

// The holders' names in order, each only at its first occurrence.
QStringList appNames(const std::vector<USBHolder>& holders);

} // namespace Ferrolan

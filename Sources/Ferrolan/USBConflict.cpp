/*
 * Works out which processes keep a USB interface or device busy. holders() reads the user-client
 * records in the USB registry for the entry and, if it has none, falls back to its parent device
 * plus the processes holding that device's bus address. parse() turns each record into a pid and a
 * name. culprits() takes the camera daemon out of the list and, when the daemon was there, adds
 * running camera-client apps, or reports an unknown client when nothing names one.
 */
#include "Ferrolan/USBConflict.h"

#include "Ferrolan/Text.h"
#include "Platform/Process/ProcessTable.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace Ferrolan::USBConflict {

namespace {

// USBHolder's equality decides what counts as a duplicate; the first occurrence keeps its
// position.
void appendUnlessPresent(std::vector<USBHolder>& list, USBHolder holder)
{
    if (std::find(list.begin(), list.end(), holder) == list.end())
        list.push_back(std::move(holder));
}

// The executable's name of the process, else the name its record gave.
QString displayName(std::int32_t pid, const QString& fallback)
{
    const std::optional<std::string> name = Platform::ProcessTable::current().executableName(pid);
    return name && !name->empty() ? QString::fromStdString(*name) : fallback;
}

std::vector<USBHolder> clients(const Platform::USBRegistry& registry, const Platform::USBEntry& entry)
{
    // Records of this process are skipped, so it never lists itself.
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    std::vector<USBHolder> list;
    for (const std::string& record : registry.userClients(entry)) {
        const std::optional<USBHolder> parsed = parse(QString::fromStdString(record));
        // Records that do not parse are skipped rather than failing the whole lookup.
        if (!parsed || parsed->pid == self)
            continue;
        appendUnlessPresent(list, USBHolder{parsed->pid, displayName(parsed->pid, parsed->name), std::nullopt});
    }
    return list;
}

// Accepts only an optional sign and decimal digits, with no spaces. "-2147483648" passes because
// 2^31 itself is allowed before the sign is applied, while "2147483648" is refused by the range
// check after it.
std::optional<std::int32_t> parseInt32(const QString& text)
{
    QStringView digits(text);
    bool negative = false;
    if (!digits.isEmpty() && (digits.front() == u'+' || digits.front() == u'-')) {
        negative = digits.front() == u'-';
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        // Stopping early keeps long runs of digits from overflowing int64.
        if (value > std::int64_t{1} << 31)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

} // namespace

// Bundle IDs that culprits() treats as camera clients when the camera daemon holds the device; the
// set is built once, on first use.
const std::set<QString>& cameraClients()
{
    static const std::set<QString> clients = {
        QStringLiteral("com.apple.Preview"),   QStringLiteral("com.apple.Photos"),
        QStringLiteral("com.apple.Image_Capture"), QStringLiteral("com.google.drivefs"),
        QStringLiteral("com.microsoft.OneDrive-mac"), QStringLiteral("com.getdropbox.dropbox"),
    };
    return clients;
}

Culprits::Culprits(Kind kind, std::vector<USBHolder> holders)
    : m_kind(kind)
    , m_holders(std::move(holders))
{
}

Culprits Culprits::apps(std::vector<USBHolder> holders)
{
    return Culprits(Kind::apps, std::move(holders));
}

Culprits Culprits::unknownCameraClient()
{
    return Culprits(Kind::unknownCameraClient, {});
}

std::vector<USBHolder> holders(const Platform::USBEntry& entry)
{
    const Platform::USBRegistry& registry = Platform::USBRegistry::current();
    std::vector<USBHolder> own = clients(registry, entry);
    // The interface's own clients are enough; the parent device and the process table are
    // consulted only when the interface has none.
    if (!own.empty())
        return own;

    const std::optional<Platform::USBEntry> device = registry.parent(entry);
    if (!device)
        return {};
    std::vector<USBHolder> list = clients(registry, *device);
    const std::optional<std::int64_t> bus = registry.number(*device, Platform::USBNumber::busNumber);
    const std::optional<std::int64_t> address = registry.number(*device, Platform::USBNumber::deviceNumber);
    // Without both a bus number and a device number, only the registry clients of the device
    // count.
    if (bus && address) {
        for (const Platform::ProcessTable::Process& process :
             Platform::ProcessTable::current().holdersOfUSBDevice(*bus, *address))
            appendUnlessPresent(list, USBHolder{process.pid, QString::fromStdString(process.name), std::nullopt});
    }
    // This filter runs only on the device path; an adb among the interface's own clients, returned
    // earlier, stays.
    std::erase_if(list, [](const USBHolder& holder) { return holder.name == QStringLiteral("adb"); });
    return list;
}

std::optional<USBHolder> parse(const QString& text)
{
    // Split at the first comma that ends a non-empty piece; empty pieces are dropped.
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u',')
            continue;
        // E.g. "pid 12,tool, x" splits into "pid 12" and "tool, x", so the name keeps its comma; a
        // leading comma ends an empty piece and does not stop the split.
        const bool appended = i > start;
        if (appended)
            pieces.append(text.mid(start, i - start));
        start = i + 1;
        if (appended)
            break;
    }
    // Text such as "pid 12," leaves no remainder, gives a single piece and is refused.
    if (start < text.size())
        pieces.append(text.mid(start));
    if (pieces.size() != 2)
        return std::nullopt;

    const QString head = trimmingSpacesAndTabs(pieces[0]);
    // The prefix is case-sensitive and needs the one space; further spaces or tabs before the
    // number are trimmed.
    if (!head.startsWith(QStringLiteral("pid ")))
        return std::nullopt;
    const std::optional<std::int32_t> pid = parseInt32(trimmingSpacesAndTabs(head.mid(4)));
    if (!pid)
        return std::nullopt;
    const QString name = trimmingSpacesAndTabs(pieces[1]);
    if (name.isEmpty())
        return std::nullopt;
    return USBHolder{*pid, name, std::nullopt};
}

// E.g. holders {daemon, tool} while a listed client app runs give tool and then that app; holders
// {daemon} with no such app running give unknownCameraClient.
Culprits culprits(const std::vector<USBHolder>& holders, const std::vector<RunningApp>& running)
{
    std::vector<USBHolder> named;
    bool daemonHolds = false;
    for (const USBHolder& holder : holders) {
        if (holder.name == cameraDaemon)
            daemonHolds = true;
        else
            named.push_back(holder);
    }
    if (!daemonHolds)
        return Culprits::apps(std::move(named));

    std::vector<USBHolder> clientApps;
    for (const RunningApp& app : running) {
        // Apps without a bundle ID can never match the client list.
        if (app.bundleID && cameraClients().contains(*app.bundleID))
            clientApps.push_back(USBHolder{app.pid, app.name, app.bundleID});
    }
    if (named.empty() && clientApps.empty())
        return Culprits::unknownCameraClient();

    // Named holders come first in their order, followed by client apps that are not already equal
    // to a named holder.
    std::vector<USBHolder> result = named;
    for (USBHolder& client : clientApps) {
        if (std::find(named.begin(), named.end(), client) == named.end())
            result.push_back(std::move(client));
    }
    return Culprits::apps(std::move(result));
}

} // namespace Ferrolan::USBConflict

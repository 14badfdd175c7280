// What listing a folder costs on the virtual phone, with GetObjectPropList
// answered as the standard has it and as Android answers it, and without it:
// transactions per listing and per listed object, and the time a listing
// takes. One line per figure:
//   bench NAME: VALUE UNIT
// Fails when the ways give different listings.

#include "BenchSupport.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPSession.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualPipeTransport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Ferrolan;
using namespace BenchSupport;

namespace {

// Compares three ways of listing a folder of 2000 one-byte files on the virtual phone:
// GetObjectPropList answered as the standard has it, answered as Android answers it, and with that
// operation taken out of the phone's supported list. Each way gets a fresh phone and session on
// the same folder. measure lists the folder five times, keeps the transaction count and the median
// time, and exits if the count of objects is wrong. main reports each way and then fails if the
// three listings differ.
constexpr int folderFiles = 2000;
constexpr int runs = 5;
constexpr std::uint32_t storage = Platform::VirtualMTPDevice::internalStorageID;

struct Measured {
    std::vector<MTPObject> objects;
    double commands = 0;
    double milliseconds = 0;
};

enum class Way { propertyList, androidPropertyList, objectInfo };

// Each call builds its own phone and session, so nothing cached by one way carries over into the
// next.
Measured measure(const QString& phoneFolder, Way way)
{
    Platform::VirtualDeviceConfig config;
    config.androidPropertyList = way == Way::androidPropertyList;
    // std::erase removes every copy of the code, so the device has to list the folder without
    // GetObjectPropList.
    if (way == Way::objectInfo)
        std::erase(config.operationsSupported, rawValue(MTPOperation::getObjectPropList));
    auto phone = Platform::VirtualMTPDevice::withInternalStorage(phoneFolder, config);
    auto session = std::make_unique<MTPSession>(std::make_unique<Platform::VirtualPipeTransport>(phone));
    session->open();
    MTPDevice device(std::move(session));

    // Stays 0 if the root has no entry named "many".
    std::uint32_t folder = 0;
    for (const MTPObject& object : device.listDirectory(storage, MTPRootHandle)) {
        if (object.name == QStringLiteral("many"))
            folder = object.handle;
    }
    Measured measured;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        // The trace is cleared on each run, so the count covers one listing only; the value kept
        // is the last run's.
        phone->clearTrace();
        const auto start = Clock::now();
        measured.objects = device.listDirectory(storage, folder);
        times.push_back(seconds(start) * 1000.0);
        measured.commands = static_cast<double>(phone->trace().commandCodes().size());
    }
    std::sort(times.begin(), times.end());
    // Sorted times of five runs: index 2 is the median.
    measured.milliseconds = times[times.size() / 2];
    device.disconnect();
    if (measured.objects.size() != folderFiles) {
        std::fprintf(stderr, "listed %zu objects, not %d\n", measured.objects.size(), folderFiles);
        std::exit(1);
    }
    return measured;
}

void reportListing(const std::string& way, const Measured& measured, const char* goal)
{
    const std::string prefix = "list-" + std::to_string(folderFiles) + "-" + way;
    if (goal)
        report((prefix + "-transactions").c_str(), measured.commands, "transactions", goal, 0);
    else
        report((prefix + "-transactions").c_str(), measured.commands, "transactions", 0);
    // With 2 transactions for 2000 objects this prints 0.0010, hence the four decimals.
    report((prefix + "-transactions-per-object").c_str(), measured.commands / folderFiles, "transactions", 4);
    report((prefix + "-time").c_str(), measured.milliseconds, "ms");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/kavro-bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    const QString phoneFolder = scratch.filePath(QStringLiteral("phone"));
    // Lives in the ordinary temporary folder rather than /dev/shm, because only 2000 one-byte
    // files are needed.
    QDir().mkpath(phoneFolder + QStringLiteral("/many"));
    for (int i = 0; i < folderFiles; ++i) {
        // Zero-padded to five digits, IMG_00000.jpg to IMG_01999.jpg, so the names sort in
        // creation order.
        QFile file(phoneFolder + QStringLiteral("/many/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0')));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }

    const Measured byPropertyList = measure(phoneFolder, Way::propertyList);
    const Measured byAndroidPropertyList = measure(phoneFolder, Way::androidPropertyList);
    const Measured byObjectInfo = measure(phoneFolder, Way::objectInfo);
    reportListing("proplist", byPropertyList, "<= 2");
    reportListing("android-proplist", byAndroidPropertyList, "<= 2");
    reportListing("objectinfo", byObjectInfo, nullptr);
    // Checked after all three ways are reported, so the figures print even when the listings
    // differ.
    if (byPropertyList.objects != byObjectInfo.objects || byAndroidPropertyList.objects != byObjectInfo.objects) {
        std::fprintf(stderr, "the ways of listing gave different objects\n");
        return 1;
    }
    std::printf("bench list-%d: all ways give the same listing\n", folderFiles);
    return 0;
}

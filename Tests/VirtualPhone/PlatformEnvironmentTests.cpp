/*
 * Tests PlatformEnvironment, which reads a device variable and a profile variable when it is
 * built. Without a device it keeps the Linux USB and process facilities current; with one it
 * installs a virtual USB bus holding one phone, with one storage per listed folder. The fixture's
 * start() sets the variables only during construction and gathers warnings through a callback.
 * Parsing of folders, profiles and storage IDs is checked directly. Other tests reach the phone as
 * the app does, through USBDiscovery and MTPDevice::connect, and check each profile's behaviour.
 * They also check that listing by GetObjectPropList and by GetObjectInfo gives identical folders.
 */
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/USBConflict.h"
#include "Ferrolan/USBDiscovery.h"
#include "Platform/Process/LinuxProcessTable.h"
#include "Platform/Process/ProcessTable.h"
#include "Platform/USB/LinuxUSBHostAccess.h"
#include "Platform/USB/LinuxUSBInterfaceAccess.h"
#include "Platform/USB/LinuxUSBRegistry.h"
#include "Platform/USB/USBRegistry.h"
#include "Support/ScopedVariable.h"
#include "Support/VirtualFolder.h"
#include "VirtualPhone/PlatformEnvironment.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

using namespace Ferrolan;
using Platform::PlatformEnvironment;
using Profile = Platform::PlatformEnvironment::Profile;
using Support::ScopedVariable;

namespace {

// Starts an environment with the two variables as given (none: unset); they
// are back as they were when this returns, since only the start reads them.
class Environment : public ::testing::Test {
protected:
    std::unique_ptr<PlatformEnvironment> start(const std::optional<QByteArray>& device,
                                               const std::optional<QByteArray>& profile = std::nullopt)
    {
        // Each ScopedVariable sets, or with nullopt unsets, its variable and restores it on
        // return.
        ScopedVariable deviceVariable(PlatformEnvironment::deviceVariable, device);
        ScopedVariable profileVariable(PlatformEnvironment::profileVariable, profile);
        // The callback captures the fixture, which outlives each environment because the
        // environments are destroyed within the test body.
        return std::make_unique<PlatformEnvironment>([this](const QString& text) { warnings << text; });
    }

    std::unique_ptr<PlatformEnvironment> startVirtual(const std::optional<QByteArray>& profile = std::nullopt)
    {
        // The path is converted to the local 8-bit encoding, because environment variables hold
        // bytes.
        return start(QFile::encodeName(folder.path()), profile);
    }

    // The phone as the app reaches it: through discovery and a USB transport.
    static std::unique_ptr<MTPDevice> openPhone(MTPDevice::Transport transport = MTPDevice::Transport::ioKit)
    {
        // This connects through the chosen transport and returns the opened device; ioKit is the
        // default.
        return MTPDevice::connect(std::nullopt, std::nullopt, true, transport);
    }

    Support::VirtualFolder folder;
    QStringList warnings;
};

struct FoldersCase {
    const char* value;
    QStringList folders;
};

// An empty value gives no folders, and empty pieces from leading, trailing or doubled colons are
// dropped. Relative paths are kept as written.
const FoldersCase foldersCases[] = {
    {"", {}},
    {"/data/phone", {"/data/phone"}},
    {"/a:/b", {"/a", "/b"}},
    {":/a::/b:", {"/a", "/b"}},
    {"relative/folder", {"relative/folder"}},
};

struct ProfileCase {
    const char* name;
    std::optional<Profile> profile;
};

// Names match case-sensitively and exactly. The empty name gives none, while "none", "Busy",
// "no_handles" and " slow" are all rejected with nullopt.
const ProfileCase profileCases[] = {
    {"", Profile::none},
    {"busy", Profile::busy},
    {"locked", Profile::locked},
    {"no-handles", Profile::noHandles},
    {"slow", Profile::slow},
    {"hostile", Profile::hostile},
    {"no-rename", Profile::noRename},
    {"no-property-list", Profile::noPropertyList},
    {"android", Profile::android},
    {"junk-data-header", Profile::junkDataHeader},
    {"transaction-id-zero", Profile::transactionIDZero},
    {"junk-transaction-id", Profile::junkTransactionID},
    {"close-session-id-zero", Profile::closeSessionIDZero},
    {"halted", Profile::halted},
    {"stray-byte", Profile::strayByte},
    {"none", std::nullopt},
    {"Busy", std::nullopt},
    {"no_handles", std::nullopt},
    {" slow", std::nullopt},
};

} // namespace

TEST(PlatformEnvironmentParsing, FoldersAreSplitAtColonsWithoutEmptyPieces)
{
    for (const FoldersCase& c : foldersCases)
        EXPECT_EQ(PlatformEnvironment::parseFolders(QString::fromUtf8(c.value)), c.folders) << c.value;
}

TEST(PlatformEnvironmentParsing, ProfileNamesAreExact)
{
    for (const ProfileCase& c : profileCases)
        EXPECT_EQ(PlatformEnvironment::parseProfile(QString::fromUtf8(c.name)), c.profile) << c.name;
}

TEST(PlatformEnvironmentParsing, StorageIDsCountUpInTheUpperHalf)
{
    // Index n puts n + 1 in the upper 16 bits and 0x0001 in the lower 16; index 2 gives
    // 0x00030001.
    EXPECT_EQ(PlatformEnvironment::storageID(0), 0x00010001u);
    EXPECT_EQ(PlatformEnvironment::storageID(1), 0x00020001u);
    EXPECT_EQ(PlatformEnvironment::storageID(2), 0x00030001u);
}

TEST_F(Environment, WithoutAVirtualDeviceTheLinuxFacilitiesAreCurrentUntilTheEnd)
{
    // The addresses are taken before the environment exists, so the test can check that the same
    // objects are current after it is destroyed.
    Platform::USBRegistry* const registryBefore = &Platform::USBRegistry::current();
    Platform::ProcessTable* const processesBefore = &Platform::ProcessTable::current();
    Platform::USBInterfaceAccess* const interfaceAccessBefore = &Platform::USBInterfaceAccess::current();
    Platform::USBHostAccess* const hostAccessBefore = &Platform::USBHostAccess::current();
    {
        const auto environment = start(std::nullopt);
        EXPECT_FALSE(environment->isVirtual());
        EXPECT_EQ(environment->virtualRegistry(), nullptr);
        EXPECT_NE(dynamic_cast<Platform::LinuxUSBRegistry*>(&Platform::USBRegistry::current()), nullptr);
        EXPECT_NE(dynamic_cast<Platform::LinuxProcessTable*>(&Platform::ProcessTable::current()), nullptr);
        EXPECT_NE(dynamic_cast<Platform::LinuxUSBInterfaceAccess*>(&Platform::USBInterfaceAccess::current()), nullptr);
        EXPECT_NE(dynamic_cast<Platform::LinuxUSBHostAccess*>(&Platform::USBHostAccess::current()), nullptr);
    }
    EXPECT_EQ(&Platform::USBRegistry::current(), registryBefore);
    EXPECT_EQ(&Platform::ProcessTable::current(), processesBefore);
    EXPECT_EQ(&Platform::USBInterfaceAccess::current(), interfaceAccessBefore);
    EXPECT_EQ(&Platform::USBHostAccess::current(), hostAccessBefore);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(Environment, AnEmptyDeviceVariableMeansTheLinuxBus)
{
    // ":" parses to no folders, so no virtual bus is set up.
    const auto environment = start(QByteArray(":"));
    EXPECT_FALSE(environment->isVirtual());
}

TEST_F(Environment, TheVirtualBusHoldsExactlyOnePhoneWithOneStoragePerFolder)
{
    Support::VirtualFolder second;
    folder.write("DCIM/first.jpg", QByteArray("first"));
    second.write("second.txt", QByteArray("second"));
    // Two folders joined by a colon give two storages on one phone.
    const auto environment = start(QFile::encodeName(folder.path() + ':' + second.path()));
    ASSERT_TRUE(environment->isVirtual());
    EXPECT_EQ(&Platform::USBRegistry::current(), environment->virtualRegistry());

    const std::vector<USBDiscovery::Candidate> interfaces = USBDiscovery::allInterfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    // The interface reports class 255, subclass 255, protocol 0 and the name "MTP".
    EXPECT_EQ(interfaces[0].interfaceClass, 255);
    EXPECT_EQ(interfaces[0].subClass, 255);
    EXPECT_EQ(interfaces[0].protocolID, 0);
    EXPECT_EQ(interfaces[0].name, QStringLiteral("MTP"));
    EXPECT_EQ(interfaces[0].info.productName, QStringLiteral("Virtual Phone"));
    EXPECT_EQ(interfaces[0].info.locationID, PlatformEnvironment::virtualLocationID);

    // Both transports reach the same phone; each connection is closed before the next one opens.
    for (const MTPDevice::Transport transport : {MTPDevice::Transport::ioKit, MTPDevice::Transport::ioUSBHost}) {
        const auto device = openPhone(transport);
        EXPECT_EQ(device->info().productName, QStringLiteral("Virtual Phone"));
        EXPECT_EQ(device->storages().size(), 2u);
        device->disconnect();
    }

    const auto device = openPhone();
    const std::vector<MTPStorage> storages = device->storages();
    ASSERT_EQ(storages.size(), 2u);
    // Storage IDs follow folder order, as storageID(0) and storageID(1) give.
    EXPECT_EQ(storages[0].id, 0x00010001u);
    EXPECT_EQ(storages[1].id, 0x00020001u);
    const std::vector<MTPObject> firstRoot = device->listDirectory(storages[0].id, MTPRootHandle);
    ASSERT_EQ(firstRoot.size(), 1u);
    // A root lists only its top-level entries, so DCIM appears but the file inside it does not.
    EXPECT_EQ(firstRoot[0].name, QStringLiteral("DCIM"));
    const std::vector<MTPObject> secondRoot = device->listDirectory(storages[1].id, MTPRootHandle);
    ASSERT_EQ(secondRoot.size(), 1u);
    EXPECT_EQ(secondRoot[0].name, QStringLiteral("second.txt"));
    device->disconnect();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(Environment, AFolderThatIsNotThereIsReported)
{
    // A folder that does not exist still yields a virtual bus, with exactly one warning naming the
    // path.
    const auto environment = start(QFile::encodeName(folder.absolute("missing")));
    EXPECT_TRUE(environment->isVirtual());
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(folder.absolute("missing")));
}

TEST_F(Environment, AnUnknownProfileIsReportedAndLeavesThePhoneWell)
{
    // An unknown profile falls back to none. The warning quotes the name and the profile
    // variable's name, and the phone has no faults and opens with its one storage.
    const auto environment = startVirtual("sluggish");
    EXPECT_EQ(environment->profile(), Profile::none);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("\"sluggish\"")));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("KAVRO_VIRTUAL_PROFILE")));
    EXPECT_EQ(environment->virtualPhone()->faults().omitNewHandle, false);
    EXPECT_FALSE(environment->virtualPhone()->interfaceBusy());
    EXPECT_EQ(openPhone()->storages().size(), 1u);
}

TEST_F(Environment, AProfileWithoutAVirtualDeviceIsReportedAndIgnored)
{
    // The profile is dropped because no device variable is set, and one warning reports this.
    const auto environment = start(std::nullopt, "busy");
    EXPECT_FALSE(environment->isVirtual());
    EXPECT_EQ(environment->profile(), Profile::none);
    EXPECT_EQ(warnings.size(), 1);
}

TEST_F(Environment, BusyProfileNamesGvfsAsTheHolder)
{
    const auto environment = startVirtual("busy");
    EXPECT_TRUE(environment->virtualPhone()->interfaceBusy());
    const std::vector<USBDiscovery::Candidate> candidates = USBDiscovery::mtpCandidates();
    ASSERT_EQ(candidates.size(), 1u);
    // The busy phone reports exactly one holder, named gvfsd-mtp, whose pid is busyHolderPid().
    const std::vector<USBHolder> holders = USBConflict::holders(candidates[0].entry);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].name, QStringLiteral("gvfsd-mtp"));
    EXPECT_EQ(holders[0].pid, PlatformEnvironment::busyHolderPid());

    for (const MTPDevice::Transport transport : {MTPDevice::Transport::ioKit, MTPDevice::Transport::ioUSBHost}) {
        // Each transport must fail with interfaceBusy and carry the same holders that USBConflict
        // reports.
        try {
            openPhone(transport);
            ADD_FAILURE() << "the busy phone opened";
        } catch (const MTPError& error) {
            EXPECT_EQ(error.kind(), MTPError::Case::interfaceBusy);
            EXPECT_EQ(error.holders(), holders);
        }
    }
}

TEST_F(Environment, LockedProfileShowsNoStorage)
{
    folder.write("photo.jpg", QByteArray("x"));
    const auto environment = startVirtual("locked");
    try {
        openPhone();
        ADD_FAILURE() << "the locked phone opened";
    } catch (const MTPError& error) {
        // The connection fails with noStorage naming the product, and no session is left open on
        // the phone.
        EXPECT_EQ(error, MTPError::noStorage(QStringLiteral("Virtual Phone")));
    }
    EXPECT_FALSE(environment->virtualPhone()->sessionOpen());
}

TEST_F(Environment, NoHandlesProfileLeavesNewObjectsWithoutAHandle)
{
    const auto environment = startVirtual("no-handles");
    const auto device = openPhone();
    const Bytes content = {1, 2, 3};
    // Under no-handles, upload and createFolder both return 0, yet the file is still written to
    // the folder.
    EXPECT_EQ(device->upload(PlatformEnvironment::storageID(0), MTPRootHandle, QStringLiteral("new.bin"), 3,
                             std::nullopt, DataSource::buffer(content)),
              0u);
    EXPECT_EQ(device->createFolder(PlatformEnvironment::storageID(0), MTPRootHandle, QStringLiteral("New")), 0u);
    EXPECT_EQ(folder.read("new.bin"), QByteArray("\x01\x02\x03"));
}

TEST_F(Environment, SlowProfileLimitsBulkTransfersToOneMebibytePerSecond)
{
    const auto environment = startVirtual("slow");
    // The slow profile limits bulk transfers to 1024 × 1024 bytes per second.
    EXPECT_EQ(environment->virtualPhone()->faults().bulkBytesPerSecond, 1024.0 * 1024.0);
}

TEST_F(Environment, HostileProfileListsTheHostileNamesInTheRoot)
{
    folder.write("normal.txt", QByteArray("ok"));
    const auto environment = startVirtual("hostile");
    const auto device = openPhone();
    QStringList names;
    // The root holds normal.txt and four hostile names, each with a nonzero size.
    for (const MTPObject& object : device->listDirectory(PlatformEnvironment::storageID(0), MTPRootHandle)) {
        names << object.name;
        EXPECT_GT(object.size, 0u) << object.name.toStdString();
    }
    EXPECT_TRUE(names.contains(QStringLiteral("normal.txt")));
    EXPECT_TRUE(names.contains(QStringLiteral("..")));
    EXPECT_TRUE(names.contains(QStringLiteral("a/b")));
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const QString& name) { return name.startsWith("nul"); }));
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const QString& name) { return name.size() > 250; }));
    EXPECT_EQ(names.size(), 5);
}

namespace {

// Every folder of both storages, listed through the app's route, with the
// operations the phone was sent for each listing.
struct Listed {
    // Each entry holds one folder's listing, in the order the folders were visited.
    std::vector<std::vector<MTPObject>> folders;
    // Entry i holds the trace recorded while folders[i] was listed.
    std::vector<std::vector<std::uint16_t>> commands; // one list per folder

    std::ptrdiff_t countOf(MTPOperation operation) const
    {
        std::ptrdiff_t count = 0;
        for (const auto& sent : commands)
            count += std::count(sent.begin(), sent.end(), rawValue(operation));
        return count;
    }
};

Listed listEverything(PlatformEnvironment& environment, MTPDevice& device)
{
    Listed listed;
    // Breadth first, both roots first: the phone numbers objects as it first
    // meets them, and both ways then meet them in the same order.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> pending = {
        {PlatformEnvironment::storageID(0), MTPRootHandle}, {PlatformEnvironment::storageID(1), MTPRootHandle}};
    while (!pending.empty()) {
        const auto [storage, folder] = pending.front();
        pending.pop_front();
        // The trace is cleared before each listing, so each command list holds only that folder's
        // commands.
        environment.virtualPhone()->clearTrace();
        listed.folders.push_back(device.listDirectory(storage, folder));
        listed.commands.push_back(environment.virtualPhone()->trace().commandCodes());
        for (const MTPObject& object : listed.folders.back()) {
            if (object.isDirectory())
                pending.emplace_back(storage, object.handle);
        }
    }
    return listed;
}

} // namespace

TEST_F(Environment, ListingsByPropertyListAndByObjectInfoAreTheSame)
{
    constexpr int manyFiles = 2000;
    folder.write("a.txt", QByteArray("hello"));
    folder.write(QStringLiteral("Ünïcode € 😀.jpg"), QByteArray(3000, 'x'));
    // The file is sparse, 5 × 2^30 + 7 bytes. Since the folders of both routes compare equal
    // below, both must report this full size.
    folder.writeSparse("big.mp4", (5ll << 30) + 7); // beyond what ObjectInfo's 32-bit size holds
    folder.makeFolder("DCIM/Camera");
    folder.write("DCIM/Camera/IMG_0001.jpg", QByteArray(8192, 'p'));
    folder.makeFolder("DCIM/Empty");
    for (int i = 0; i < manyFiles; ++i)
        folder.write(QStringLiteral("DCIM/Many/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0')), QByteArray("m"));
    Support::VirtualFolder second;
    second.write("b.txt", QByteArray("second storage"));
    second.makeFolder("Music");
    second.write("Music/song.mp3", QByteArray(100, 's'));
    const QByteArray both = QFile::encodeName(folder.path()) + ':' + QFile::encodeName(second.path());

    // Each call builds its own environment and device, and the device is destroyed first. Only the
    // returned Listed value survives.
    const auto listAs = [&](const QByteArray& profile) {
        const auto environment = start(both, profile);
        const auto device = openPhone();
        return listEverything(*environment, *device);
    };
    const Listed byObjectInfo = listAs("no-property-list");
    EXPECT_EQ(byObjectInfo.countOf(MTPOperation::getObjectPropList), 0);
    // There are 11 objects besides the Many files. These are 4 in the first root, 3 in DCIM, 1 in
    // Camera, 2 in the second root and 1 in Music. Each object costs one GetObjectInfo.
    EXPECT_EQ(byObjectInfo.countOf(MTPOperation::getObjectInfo), 11 + manyFiles);

    // The standard's answer holds a folder's children; Android's also the folder itself.
    for (const char* profile : {"", "android"}) {
        const Listed byPropertyList = listAs(profile);

        // Breadth-first order visits the two roots, then DCIM and Music, then Camera, Empty and
        // Many.
        ASSERT_EQ(byPropertyList.folders.size(), 7u) << profile; // 2 roots, DCIM, Music, Camera, Empty, Many
        EXPECT_EQ(byPropertyList.folders, byObjectInfo.folders) << profile;
        std::size_t objects = 0;
        for (const auto& listing : byPropertyList.folders)
            objects += listing.size();
        EXPECT_EQ(objects, 11u + manyFiles) << profile;
        const auto root = byPropertyList.folders.front();
        const auto big = std::find_if(root.begin(), root.end(), [](const MTPObject& o) { return o.name == "big.mp4"; });
        ASSERT_NE(big, root.end()) << profile;
        EXPECT_EQ(big->size, (5ull << 30) + 7) << profile;
        EXPECT_TRUE(std::all_of(root.begin(), root.end(), [](const MTPObject& o) { return o.modified.has_value(); }))
            << profile;

        // One GetObjectPropList for each folder with something in it, and no ObjectInfo.
        EXPECT_EQ(byPropertyList.countOf(MTPOperation::getObjectPropList), 6) << profile;
        EXPECT_EQ(byPropertyList.countOf(MTPOperation::getObjectInfo), 0) << profile;
        ASSERT_EQ(byPropertyList.folders.back().size(), std::size_t(manyFiles)) << profile;
        // The whole 2000-file folder takes exactly two commands, with no request per file and no
        // split into parts.
        EXPECT_EQ(byPropertyList.commands.back(), (std::vector<std::uint16_t>{rawValue(MTPOperation::getObjectHandles),
                                                                             rawValue(MTPOperation::getObjectPropList)}))
            << profile << ": the folder of " << manyFiles << " files";
    }
}

TEST_F(Environment, HostileNamesAreListedTheSameByPropertyListAndByObjectInfo)
{
    folder.write("normal.txt", QByteArray("ok"));
    const auto environment = startVirtual("hostile");
    const auto device = openPhone();
    const std::uint32_t storage = PlatformEnvironment::storageID(0);
    const std::vector<MTPObject> byPropertyList = device->listDirectory(storage, MTPRootHandle);
    // With the hostile profile the device lists by property list by default; listByObjectInfo
    // switches routes, and the result must match.
    EXPECT_EQ(device->listing(), MTPDevice::Listing::propertyList);
    device->listByObjectInfo();
    EXPECT_EQ(device->listDirectory(storage, MTPRootHandle), byPropertyList);
    // The root holds normal.txt plus the four hostile names.
    EXPECT_EQ(byPropertyList.size(), 5u);
}

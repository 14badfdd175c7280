/*
 * Tests how USBConflict finds the processes holding a phone's USB interface and narrows them to
 * the culprits shown to the user. Pure cases cover parsing of "pid N, name" records, choosing
 * between a list of apps and an unknown camera client, and naming each app once. A fixture plugs a
 * virtual phone into a VirtualUSBRegistry and fills a VirtualProcessTable, and installs both
 * through ScopedCurrent so holders() reads them for the test's lifetime. The expected vectors are
 * compared element by element, so each test also fixes the order of results.
 */
#include "Ferrolan/USBConflict.h"
#include "Platform/Process/VirtualProcessTable.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include "Support/QtPrinters.h"
#include "Support/ScopedCurrent.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Ferrolan;
using Platform::VirtualUSBRegistry;

namespace Ferrolan {
// Lets gtest print a USBHolder in failure messages; it has to be declared in namespace Ferrolan so
// gtest finds it by argument-dependent lookup. A missing bundle ID prints as "none".
void PrintTo(const USBHolder& holder, std::ostream* out)
{
    *out << "{" << holder.pid << ", " << holder.name.toStdString() << ", "
         << (holder.bundleID ? holder.bundleID->toStdString() : std::string("none")) << "}";
}
} // namespace Ferrolan

namespace Ferrolan::USBConflict {
// Prints both kinds of Culprits, so a failed EXPECT_EQ shows which kind came back and, for apps,
// every holder in order.
void PrintTo(const Culprits& culprits, std::ostream* out)
{
    if (culprits.kind() == Culprits::Kind::unknownCameraClient) {
        *out << "unknownCameraClient";
        return;
    }
    *out << "apps(";
    for (const USBHolder& holder : culprits.holders())
        Ferrolan::PrintTo(holder, out), *out << " ";
    *out << ")";
}
} // namespace Ferrolan::USBConflict

namespace {

// Holders default to no bundle ID, as holders() reports them. Culprits built from running apps
// carry one, and that field decides equality in the duplicate cases below.
USBHolder holder(std::int32_t pid, const char* name, std::optional<QString> bundleID = std::nullopt)
{
    return USBHolder{pid, QString::fromUtf8(name), std::move(bundleID)};
}

// Takes the bundle ID before the name, which is the reverse of holder().
RunningApp app(std::int32_t pid, std::optional<QString> bundleID, const char* name)
{
    return RunningApp{pid, std::move(bundleID), QString::fromUtf8(name)};
}

// Photos, Preview and Dropbox act as camera clients in the Culprits cases, while
// com.example.Editor, used inline, never does.
const QString photosID = QStringLiteral("com.apple.Photos");
const QString previewID = QStringLiteral("com.apple.Preview");
const QString dropboxID = QStringLiteral("com.getdropbox.dropbox");

} // namespace

// Expected rules: "pid" must be lowercase and followed by spaces, not a tab, though extra spaces
// and tabs around the pieces are trimmed. The number must be decimal and fit a signed 32-bit int,
// with an optional sign, so 2147483648 fails and -2147483648 passes. The name must be non-blank,
// and any parse failure gives nullopt rather than an error.
TEST(USBConflict, ParseCreatorRecords)
{
    struct Case {
        const char* text;
        std::optional<USBHolder> expected;
    };
    const Case cases[] = {
        {"pid 123, Photos", holder(123, "Photos")},
        {"pid 42,adb", holder(42, "adb")},
        {"  pid   77 \t,   gvfsd-mtp \t", holder(77, "gvfsd-mtp")},
        {"pid 5, Acme, Inc. Importer", holder(5, "Acme, Inc. Importer")}, // only the first comma splits
        {"pid 5,,name", holder(5, ",name")},
        {",pid 5, name", holder(5, "name")}, // an empty first piece is dropped
        {"pid -3, x", holder(-3, "x")},
        {"pid +3, x", holder(3, "x")},
        {"pid 2147483647, x", holder(2147483647, "x")},
        {"pid -2147483648, x", holder(-2147483647 - 1, "x")},
        {"pid 9, Fotos \xF0\x9F\x93\xB7", holder(9, "Fotos \xF0\x9F\x93\xB7")},
        {"pid 2147483648, x", std::nullopt},
        {"pid -2147483649, x", std::nullopt},
        {"pid 99999999999999999999, x", std::nullopt},
        {"pid 5 x", std::nullopt},   // no comma
        {"pid 5,", std::nullopt},    // nothing after it
        {"pid 5,   \t ", std::nullopt},
        {"pid x5, y", std::nullopt},
        {"pid 5x, y", std::nullopt},
        {"pid 0x10, y", std::nullopt},
        {"pid 1 2, y", std::nullopt},
        {"pid , y", std::nullopt},
        {"pid +, y", std::nullopt},
        {"PID 5, y", std::nullopt},
        {"Pid 5, y", std::nullopt},
        {"pid5, y", std::nullopt},
        {"pid\t5, y", std::nullopt},
        {"", std::nullopt},
        {",", std::nullopt},
    };
    // Streaming the record text names the failing case, because the expected values alone would
    // not show which input broke.
    for (const Case& c : cases)
        EXPECT_EQ(USBConflict::parse(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// The expected results trace these rules. A ptpcamerad holder with no running camera client gives
// unknownCameraClient. With camera clients running, those apps replace the daemon, named and
// bundle-identified as they run. Other holders come first and keep their order. No holders at all
// gives an empty apps list, not the unknown kind.
TEST(USBConflict, Culprits)
{
    using USBConflict::Culprits;
    const USBHolder daemon = holder(88, "ptpcamerad");
    const USBHolder gvfs = holder(10, "gvfsd-mtp");
    struct Case {
        const char* what;
        std::vector<USBHolder> holders;
        std::vector<RunningApp> running;
        Culprits expected;
    };
    const Case cases[] = {
        {"no holders", {}, {app(7, photosID, "Photos")}, Culprits::apps({})},
        {"daemon alone", {daemon}, {app(3, QStringLiteral("com.example.Editor"), "Editor")},
         Culprits::unknownCameraClient()},
        {"daemon for Photos", {daemon}, {app(7, photosID, "Photos")}, Culprits::apps({holder(7, "Photos", photosID)})},
        {"an app without bundle identifier is no camera client", {daemon}, {app(7, std::nullopt, "Photos")},
         Culprits::unknownCameraClient()},
        {"daemon and another holder", {daemon, gvfs}, {}, Culprits::apps({gvfs})},
        {"camera clients only count beside the daemon", {gvfs}, {app(7, photosID, "Photos")}, Culprits::apps({gvfs})},
        {"clients in running order after the holders", {gvfs, daemon},
         {app(9, dropboxID, "Dropbox"), app(3, QStringLiteral("com.example.Editor"), "Editor"),
          app(5, previewID, "Preview")},
         Culprits::apps({gvfs, holder(9, "Dropbox", dropboxID), holder(5, "Preview", previewID)})},
        {"a holder that is also a client stands twice", {daemon, holder(5, "Preview")}, {app(5, previewID, "Preview")},
         Culprits::apps({holder(5, "Preview"), holder(5, "Preview", previewID)})},
        {"an equal holder and client stand once", {daemon, holder(5, "Preview", previewID)},
         {app(5, previewID, "Preview")}, Culprits::apps({holder(5, "Preview", previewID)})},
    };
    // The what text labels each case, because Culprits alone would not show which scenario failed.
    for (const Case& c : cases)
        EXPECT_EQ(USBConflict::culprits(c.holders, c.running), c.expected) << c.what;
}

// Equality compares the kind and then the ordered holders, so the same two holders in swapped
// order are unequal.
TEST(USBConflict, CulpritsEquality)
{
    using USBConflict::Culprits;
    EXPECT_EQ(Culprits::unknownCameraClient(), Culprits::unknownCameraClient());
    EXPECT_NE(Culprits::apps({}), Culprits::unknownCameraClient());
    EXPECT_NE(Culprits::apps({holder(1, "a"), holder(2, "b")}), Culprits::apps({holder(2, "b"), holder(1, "a")}));
}

// Expects appNames to keep the first holder of each name in order and to drop a later one with the
// same name, whatever its pid or bundle ID.
TEST(USBConflict, AppNamesNameEachOnce)
{
    EXPECT_EQ(appNames({holder(1, "Preview"), holder(2, "gvfsd-mtp"), holder(3, "Preview", previewID)}),
              (QStringList{QStringLiteral("Preview"), QStringLiteral("gvfsd-mtp")}));
    EXPECT_TRUE(appNames({}).isEmpty());
}

namespace {

// A phone on bus 1 with its MTP interface and an adb interface.
class USBConflictHoldersTest : public ::testing::Test {
protected:
    // Both interfaces come from Interface::mtp() and the second is renamed "ADB Interface". The
    // three processes start with nothing open, so each test decides which pids open the device
    // node.
    USBConflictHoldersTest()
    {
        VirtualUSBRegistry::Device phone;
        phone.productName = "Pixel 7";
        phone.interfaces = {VirtualUSBRegistry::Interface::mtp(0), VirtualUSBRegistry::Interface::mtp(1)};
        phone.interfaces[1].name = "ADB Interface";
        registry.plug(phone, location);
        table.addProcess(40, "adb");
        table.addProcess(41, "gvfsd-mtp");
        table.addProcess(42, "kiod6");
    }

    // Entry 0 is the MTP interface, and address() reads the device number that openDevice must
    // match; address() + 1 therefore names some other device.
    Platform::USBEntry mtpInterface() const { return registry.interfaces().at(0); }
    std::int64_t address() const { return *registry.number(mtpInterface(), Platform::USBNumber::deviceNumber); }
    // Replaces the "pid N, name" records on interface 0, which holders() parses with
    // USBConflict::parse.
    void setInterfaceClients(std::vector<std::string> records)
    {
        registry.update(location, [&](VirtualUSBRegistry::Device& device) {
            device.interfaces[0].userClients = std::move(records);
        });
    }

    // The fixed location is how update() and reenumerate() find this phone again.
    static constexpr std::uint32_t location = 0x01300000;
    VirtualUSBRegistry registry;
    Platform::VirtualProcessTable table;
    // These guards are declared after registry and table, so they are built after them and
    // destroyed first, and the installed pointers never outlive what they point to.
    Support::ScopedCurrent<Platform::USBRegistry> registryInstalled{registry};
    Support::ScopedCurrent<Platform::ProcessTable> tableInstalled{table};
};

} // namespace

// Expects node holders without adb (pid 40), without this test process, and without pid 41's open
// of another device. They come back as 41 then 42, not in the order the node was opened.
TEST_F(USBConflictHoldersTest, ProcessesWithTheDeviceOpenExceptAdb)
{
    table.openDevice(40, 1, address());
    table.openDevice(42, 1, address());
    table.openDevice(41, 1, address());
    table.openDevice(::getpid(), 1, address());
    table.openDevice(41, 1, address() + 1); // another device
    EXPECT_EQ(USBConflict::holders(mtpInterface()), (std::vector<USBHolder>{holder(41, "gvfsd-mtp"), holder(42, "kiod6")}));
}

// Checks both the empty case and the case where adb is the only opener; neither reports a holder.
TEST_F(USBConflictHoldersTest, NoHoldersAnywhereGiveNone)
{
    EXPECT_TRUE(USBConflict::holders(mtpInterface()).empty());
    table.openDevice(40, 1, address());
    EXPECT_TRUE(USBConflict::holders(mtpInterface()).empty()); // adb alone
}

// Interface records take precedence, so kiod6, which only opened the node, is absent. The
// duplicate record for pid 30 counts once, unparsable records are skipped, pid 30 takes the
// table's name over "ICE", and pid 31, unknown to the table, keeps its record name.
TEST_F(USBConflictHoldersTest, ClientsOnTheInterfaceWin)
{
    table.openDevice(42, 1, address());
    table.addProcess(30, "Image Capture Extension");
    setInterfaceClients({"pid 30, ICE", "pid 30, ICE", "pid 31, adb", "garbage", "pid x, y"});
    // Named by the process table where it knows the pid, else by the record;
    // on the interface itself, adb counts.
    EXPECT_EQ(USBConflict::holders(mtpInterface()),
              (std::vector<USBHolder>{holder(30, "Image Capture Extension"), holder(31, "adb")}));
}

// Filtering this process's own record leaves no interface clients, so the result falls back to
// node holders and reports kiod6.
TEST_F(USBConflictHoldersTest, OwnClientsAreNeverReported)
{
    table.openDevice(42, 1, address());
    setInterfaceClients({"pid " + std::to_string(::getpid()) + ", KAVRO"});
    EXPECT_EQ(USBConflict::holders(mtpInterface()), (std::vector<USBHolder>{holder(42, "kiod6")}));
}

// Device-level records list clients before node holders. Unlike interface records, they drop adb
// (pid 50), and pid 41 appears once although it is both a record and a node opener.
TEST_F(USBConflictHoldersTest, DeviceClientsComeBeforeNodeHolders)
{
    table.openDevice(41, 1, address());
    registry.update(location, [](VirtualUSBRegistry::Device& device) {
        device.userClients = {"pid 41, gvfsd-mtp", "pid 50, adb", "pid 51, Shotwell"};
    });
    EXPECT_EQ(USBConflict::holders(mtpInterface()),
              (std::vector<USBHolder>{holder(41, "gvfsd-mtp"), holder(51, "Shotwell")}));
}

// The entry is captured before re-enumeration, so it no longer matches the registry and gives no
// holders even though pid 41 still has the node open.
TEST_F(USBConflictHoldersTest, AnEntryThatHasGoneHasNoHolders)
{
    const Platform::USBEntry entry = mtpInterface();
    table.openDevice(41, 1, address());
    registry.reenumerate(location);
    EXPECT_TRUE(USBConflict::holders(entry).empty());
}

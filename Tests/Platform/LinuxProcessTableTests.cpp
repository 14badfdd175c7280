/*
 * Tests the Linux process table, which scans a procfs tree for processes that hold a USB device
 * node open and names processes after their executable. FakeProc lays out /proc and /dev inside a
 * temporary folder, with descriptors as symbolic links as procfs shows them. The fixture fills
 * that tree with processes that cover each naming and skipping case. The last test runs against
 * the real /proc, using a forked child that keeps a node open.
 */
#include "Platform/Process/LinuxProcessTable.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using Platform::LinuxProcessTable;
using Process = Platform::ProcessTable::Process;

namespace fs = std::filesystem;

namespace {

// A /proc and a /dev of a few processes: descriptors are links, as in procfs.
class FakeProc {
public:
    // Two empty files serve as the nodes for bus 1, addresses 12 and 13; the descriptors in this
    // tree are links to these paths.
    FakeProc()
        : m_root(fs::path(m_temp.path().toStdString()))
    {
        fs::create_directories(proc());
        fs::create_directories(dev() / "bus" / "usb" / "001");
        std::ofstream(node(1, 12)) << "";
        std::ofstream(node(1, 13)) << "";
    }

    fs::path proc() const { return m_root / "proc"; }
    fs::path dev() const { return m_root / "dev"; }
    // Bus and address are zero-padded to three digits, giving paths such as bus/usb/001/012.
    fs::path node(int bus, int address) const
    {
        char name[16];
        std::snprintf(name, sizeof name, "%03d/%03d", bus, address);
        return dev() / "bus" / "usb" / name;
    }

    // A process with the given open files; an empty `exe` leaves the link out,
    // an empty `comm` the file.
    void add(int pid, const std::string& exe, const std::string& comm, const std::vector<fs::path>& open)
    {
        const fs::path folder = proc() / std::to_string(pid);
        fs::create_directories(folder / "fd");
        if (!exe.empty())
            fs::create_symlink(exe, folder / "exe");
        if (!comm.empty())
            std::ofstream(folder / "comm") << comm << '\n';
        // Descriptor links are numbered from 0 in the order given. A target such as
        // "socket:[4711]" need not exist.
        int fd = 0;
        for (const fs::path& target : open)
            fs::create_symlink(target, folder / "fd" / std::to_string(fd++));
    }

private:
    QTemporaryDir m_temp;
    fs::path m_root;
};

class LinuxProcessTableTest : public ::testing::Test {
protected:
    LinuxProcessTableTest()
    {
        proc.add(100, "/usr/libexec/gvfsd-mtp", "gvfsd-mtp", {"/dev/null", proc.node(1, 12)});
        // pid 200 has no exe link, so its name has to come from comm. Its socket and pipe links
        // point at nothing.
        proc.add(200, "", "kiod6", {"socket:[4711]", "/dev/null", "pipe:[12]", proc.node(1, 12)});
        proc.add(300, "/usr/bin/shotwell", "shotwell", {proc.node(1, 13)});
        // The kernel adds " (deleted)" to the link of a replaced executable; that ending has to be
        // dropped to leave adb.
        proc.add(50, "/usr/lib/android-sdk/platform-tools/adb (deleted)", "adb", {proc.node(1, 12)});
        proc.add(600, "", "", {proc.node(1, 12)});                 // nameless: left out
        proc.add(::getpid(), "/opt/kavro/KAVRO", "KAVRO", {proc.node(1, 12)}); // this process
        // A process folder with no fd folder at all.
        fs::create_directories(proc.proc() / "400");                 // descriptors unreadable
        // A folder whose name is not a number is not a process.
        fs::create_directories(proc.proc() / "acpi");
        // "self" links to pid 100, yet 100 is listed only once in the holders, so only numeric
        // folder names are read.
        fs::create_directory_symlink(proc.proc() / "100", proc.proc() / "self");
    }

    FakeProc proc;
    LinuxProcessTable table{proc.proc(), proc.dev()};
};

} // namespace

TEST_F(LinuxProcessTableTest, HoldersAreTheOtherProcessesWithTheNodeOpenInPidOrder)
{
    // pid 50 comes first although it was added after the others, so holders are sorted by pid. The
    // nameless pid 600 and this process are left out.
    EXPECT_EQ(table.holdersOfUSBDevice(1, 12),
              (std::vector<Process>{{50, "adb"}, {100, "gvfsd-mtp"}, {200, "kiod6"}}));
    EXPECT_EQ(table.holdersOfUSBDevice(1, 13), (std::vector<Process>{{300, "shotwell"}}));
}

TEST_F(LinuxProcessTableTest, NodesNobodyHoldsOrThatCannotExistGiveNoHolders)
{
    // Address 14 has no holders, bus 2 has no folder, and bus 0 address 0 names a node that does
    // not exist; each gives an empty list.
    EXPECT_TRUE(table.holdersOfUSBDevice(1, 14).empty());
    EXPECT_TRUE(table.holdersOfUSBDevice(2, 12).empty());
    EXPECT_TRUE(table.holdersOfUSBDevice(0, 0).empty());
}

TEST_F(LinuxProcessTableTest, ExecutableNames)
{
    struct Case {
        std::int32_t pid;
        std::optional<std::string> name;
    };
    // Names come from the last part of the exe link's target, falling back to comm. A missing or
    // unreadable process, or a negative pid, has no name.
    const Case cases[] = {
        {100, "gvfsd-mtp"},         // from the executable's link
        {200, "kiod6"},             // no link: the short name
        {50, "adb"},                // a replaced executable loses the kernel's mark
        {600, std::nullopt},        // neither
        {400, std::nullopt},        // unreadable
        {999, std::nullopt},        // gone
        {-1, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table.executableName(c.pid), c.name) << c.pid;
}

TEST_F(LinuxProcessTableTest, DeviceNodeNamesBusAndAddressWithThreeDigits)
{
    EXPECT_EQ(table.deviceNode(1, 12), proc.node(1, 12));
    // Worked example: bus 3, address 127 gives dev/bus/usb/003/127.
    EXPECT_EQ(table.deviceNode(3, 127), proc.dev() / "bus" / "usb" / "003" / "127");
}

TEST(LinuxProcessTable, MissingProcFolderGivesNothing)
{
    // With no /proc folder, the scan finds nothing and no name can be read.
    LinuxProcessTable table("/nonexistent/kavro/proc", "/nonexistent/kavro/dev");
    EXPECT_TRUE(table.holdersOfUSBDevice(1, 1).empty());
    EXPECT_EQ(table.executableName(1), std::nullopt);
}

// The real /proc: a child process that keeps a stand-in device node open is
// found and named after the test program.
TEST(LinuxProcessTable, FindsAChildHoldingTheNodeInTheRealProc)
{
    QTemporaryDir dev;
    ASSERT_TRUE(dev.isValid());
    const fs::path devFolder = dev.path().toStdString();
    fs::create_directories(devFolder / "bus" / "usb" / "005");
    const fs::path node = devFolder / "bus" / "usb" / "005" / "009";
    std::ofstream(node) << "";

    // The ready pipe tells the parent that the child has tried to open the node; the release pipe
    // keeps the child holding it until the parent has looked.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(node.c_str(), O_RDONLY);
        // '1' if the open worked and '0' if not, so the parent learns the result before the child
        // exits.
        char byte = fd >= 0 ? '1' : '0';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char opened = 0;
    // Blocks until the child reports, so the scan below cannot run before the node is open.
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);

    LinuxProcessTable table("/proc", devFolder);
    const std::vector<Process> holders = table.holdersOfUSBDevice(5, 9);
    const std::optional<std::string> ownName = table.executableName(::getpid());

    // The child is released and reaped before any ASSERT can return early, so no child is left
    // waiting on the pipe.
    const char go = 'x';
    (void)!::write(release[1], &go, 1);
    ::waitpid(child, nullptr, 0);
    for (const int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);

    // The child is a fork of the test program and shares its executable, so both get the test
    // program's name.
    ASSERT_EQ(opened, '1');
    EXPECT_EQ(ownName, "PlatformTests");
    EXPECT_EQ(holders, (std::vector<Process>{{static_cast<std::int32_t>(child), "PlatformTests"}}));
}

/*
 * Checks the in-memory process table. holdersOfUSBDevice gives the processes that have a device
 * open, matched on both numbers and sorted by pid. It leaves out the test's own process and pids
 * that were never added. Closing the device or removing the process drops a holder from the
 * answer.
 */
#include "Platform/Process/VirtualProcessTable.h"

#include <gtest/gtest.h>

#include <unistd.h>

using Platform::VirtualProcessTable;
using Process = Platform::ProcessTable::Process;

TEST(VirtualProcessTable, HoldersOfADeviceInPidOrderWithoutThisProcess)
{
    VirtualProcessTable table;
    table.addProcess(30, "kiod6");
    table.addProcess(20, "gvfsd-mtp");
    table.addProcess(::getpid(), "KAVRO");
    // Pid 99 opens the device but has no process entry, so it never shows among the holders.
    for (const std::int32_t pid : {30, 20, static_cast<std::int32_t>(::getpid()), 99 /* never added */})
        table.openDevice(pid, 1, 7);
    table.openDevice(20, 1, 8);

    EXPECT_EQ(table.holdersOfUSBDevice(1, 7), (std::vector<Process>{{20, "gvfsd-mtp"}, {30, "kiod6"}}));
    EXPECT_EQ(table.holdersOfUSBDevice(1, 8), (std::vector<Process>{{20, "gvfsd-mtp"}}));
    EXPECT_TRUE(table.holdersOfUSBDevice(2, 7).empty());

    table.closeDevice(30, 1, 7);
    table.removeProcess(20);
    EXPECT_TRUE(table.holdersOfUSBDevice(1, 7).empty());
    EXPECT_TRUE(table.holdersOfUSBDevice(1, 8).empty());
    // removeProcess also forgets the name, while closing a device leaves the process and its name
    // in place.
    EXPECT_EQ(table.executableName(20), std::nullopt);
    EXPECT_EQ(table.executableName(30), "kiod6");
}

/*
 * Checks how running processes are listed: the Linux lister reads a process tree given as a
 * folder, so one test builds a fake tree in a temporary folder and another reads the real one. The
 * virtual lister is checked only for holding whatever list a test gives it.
 */
#include "Platform/Applications/LinuxRunningApplications.h"
#include "Platform/Applications/VirtualRunningApplications.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using Platform::LinuxRunningApplications;
using Platform::VirtualRunningApplications;
using Application = Platform::RunningApplications::Application;

namespace {

void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

} // namespace

// The fake tree mixes numbered process folders with folders a lister must skip, and compares the
// whole resulting list.
TEST(LinuxRunningApplications, NamesEachProcessByItsExecutableElseItsShortName)
{
    QTemporaryDir proc;
    const std::filesystem::path root = proc.path().toStdString();
    std::filesystem::create_directories(root / "300");
    // A process with an exe link is named by the last part of the link's target, not by its comm
    // file.
    std::filesystem::create_symlink("/usr/lib/gvfs/gvfsd-mtp", root / "300" / "exe");
    writeFile(root / "300" / "comm", "gvfsd-mtp\n");
    // Without an exe link, the name falls back to comm with its trailing newline dropped.
    writeFile(root / "20" / "comm", "kworker/0:1\n"); // a kernel thread has no executable
    std::filesystem::create_directories(root / "41");
    // The expected name "shotwell" shows that both the folder part and the " (deleted)" suffix are
    // dropped from the target.
    std::filesystem::create_symlink("/opt/app/shotwell (deleted)", root / "41" / "exe");
    // Folders whose names are not wholly digits, such as "self" or "12x", are not processes and
    // must not appear.
    writeFile(root / "self" / "comm", "not a pid\n");
    writeFile(root / "12x" / "comm", "not a pid either\n");
    std::filesystem::create_directories(root / "77"); // gone while listed: nothing to read

    // The list comes in numeric pid order (20, 41, 300), not name order, which would put "300"
    // before "41".
    EXPECT_EQ(LinuxRunningApplications(root).applications(),
              (std::vector<Application>{{20, std::nullopt, "kworker/0:1"},
                                        {41, std::nullopt, "shotwell"},
                                        {300, std::nullopt, "gvfsd-mtp"}}));
}

TEST(LinuxRunningApplications, AnUnreadableTreeGivesNothing)
{
    EXPECT_TRUE(LinuxRunningApplications("/nonexistent/proc").applications().empty());
}

// Reads the real process table, so the test's own pid must be listed, with a name and no bundle
// ID.
TEST(LinuxRunningApplications, TheRealProcessTableListsThisProcess)
{
    const std::vector<Application> running = LinuxRunningApplications().applications();
    const auto self = std::find_if(running.begin(), running.end(),
                                   [](const Application& app) { return app.pid == ::getpid(); });
    ASSERT_NE(self, running.end());
    EXPECT_FALSE(self->name.empty());
    EXPECT_EQ(self->bundleID, std::nullopt);
}

TEST(VirtualRunningApplications, ListsWhatTheTestSets)
{
    VirtualRunningApplications running;
    EXPECT_TRUE(running.applications().empty());
    // set replaces the whole list, add appends one entry and remove drops an entry by pid, so only
    // pid 11 is left.
    running.set({{10, std::string("com.apple.Photos"), "Photos"}});
    running.add({11, std::nullopt, "shotwell"});
    running.remove(10);
    EXPECT_EQ(running.applications(), (std::vector<Application>{{11, std::nullopt, "shotwell"}}));
}

#include "Platform/StateFiles/LinuxStateFiles.h"
#include "Platform/StateFiles/VirtualStateFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>

using Platform::LinuxStateFiles;
using Platform::StateFiles;
using Outcome = StateFiles::Read::Outcome;

// Written whole or not at all, however durable: the new content replaces the
// old one under the file's name, and nothing else stays in the folder,
// whatever a write cut before left there.
class LinuxStateFilesDurability : public testing::TestWithParam<StateFiles::Durability> {};

TEST_P(LinuxStateFilesDurability, ReplacesAFileWholeAndRemovesIt)
{
    const StateFiles::Durability durability = GetParam();
    QTemporaryDir home;
    const QString folder = QDir(home.path()).filePath(QStringLiteral("state/kavro"));
    LinuxStateFiles files(folder);
    EXPECT_EQ(files.read("record", 100).outcome, Outcome::absent);
    EXPECT_EQ(files.remove("record", durability), std::nullopt) << "nothing to remove is no failure";

    ASSERT_EQ(files.replace("record", "first", durability), std::nullopt);
    EXPECT_EQ(QFileInfo(folder).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
    QFile cut(QDir(folder).filePath(QStringLiteral(".record.new")));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write("a write cut short, longer than the next");
    cut.close();
    EXPECT_EQ(files.read("record", 100).content, "first");

    ASSERT_EQ(files.replace("record", "second", durability), std::nullopt);
    const StateFiles::Read read = files.read("record", 100);
    EXPECT_EQ(read.outcome, Outcome::read);
    EXPECT_EQ(read.content, "second");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"record"});

    ASSERT_EQ(files.remove("record", durability), std::nullopt);
    EXPECT_EQ(files.read("record", 100).outcome, Outcome::absent);
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Both, LinuxStateFilesDurability,
                         testing::Values(StateFiles::Durability::onDisk, StateFiles::Durability::whole),
                         [](const testing::TestParamInfo<StateFiles::Durability>& info) {
                             return info.param == StateFiles::Durability::onDisk ? "OnDisk" : "Whole";
                         });

TEST(LinuxStateFiles, AFileBeyondTheLimitOrNoFileIsNotRead)
{
    QTemporaryDir folder;
    LinuxStateFiles files(folder.path());
    ASSERT_EQ(files.replace("record", std::string(10, 'x'), StateFiles::Durability::whole), std::nullopt);
    EXPECT_EQ(files.read("record", 10).outcome, Outcome::read);
    const StateFiles::Read large = files.read("record", 9);
    EXPECT_EQ(large.outcome, Outcome::tooLarge);
    EXPECT_TRUE(large.content.empty());

    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("folder")));
    EXPECT_EQ(files.read("folder", 100).outcome, Outcome::unreadable);
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("record")), folder.filePath(QStringLiteral("link"))));
    EXPECT_EQ(files.read("link", 100).outcome, Outcome::unreadable) << "a link is not followed";
}

// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
TEST(LinuxStateFiles, LivesInTheUsersStateFolder)
{
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    const bool hadState = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    const QString homeState = QDir::home().filePath(QStringLiteral(".local/state/kavro"));
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(LinuxStateFiles::defaultFolder(), QStringLiteral("/somewhere/state/kavro"));
    qputenv("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(LinuxStateFiles::defaultFolder(), homeState);
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(LinuxStateFiles().folder(), homeState);
    if (hadState)
        qputenv("XDG_STATE_HOME", savedState);
}

TEST(VirtualStateFiles, HoldsAndRecordsWrites)
{
    Platform::VirtualStateFiles files;
    EXPECT_EQ(files.read("a", 10).outcome, Outcome::absent);
    files.set("a", "given");
    EXPECT_EQ(files.read("a", 10).content, "given");
    EXPECT_EQ(files.read("a", 4).outcome, Outcome::tooLarge);
    files.makeUnreadable("a");
    EXPECT_EQ(files.read("a", 10).outcome, Outcome::unreadable);
    files.replace("a", "written", StateFiles::Durability::onDisk);
    files.remove("a", StateFiles::Durability::whole);
    EXPECT_EQ(files.read("a", 10).outcome, Outcome::absent);
    EXPECT_EQ(files.writes(), (std::vector<Platform::VirtualStateFiles::Write>{{"a", "written", StateFiles::Durability::onDisk},
                                                                             {"a", std::nullopt, StateFiles::Durability::whole}}));
}

/*
 * Checks both user-defaults back ends. The Linux one keeps booleans in an INI-style file, so a
 * fresh object on the same path reads back what an earlier one wrote. The virtual one holds values
 * in memory and records every write. A key that is missing, or whose value is not a boolean, gives
 * nullopt from boolValue and false from boolForKey.
 */
#include "Platform/Defaults/LinuxUserDefaults.h"
#include "Platform/Defaults/VirtualUserDefaults.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using Platform::LinuxUserDefaults;
using Platform::VirtualUserDefaults;

TEST(LinuxUserDefaults, ABooleanOutlivesTheObjectThatWroteIt)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("KAVRO.conf"));
    {
        LinuxUserDefaults defaults(file);
        EXPECT_EQ(defaults.boolValue("ConnectThroughPhotoImport"), std::nullopt);
        EXPECT_FALSE(defaults.boolForKey("ConnectThroughPhotoImport"));
        defaults.setBool("ConnectThroughPhotoImport", true);
        EXPECT_EQ(defaults.boolValue("ConnectThroughPhotoImport"), true);
    }
    LinuxUserDefaults reopened(file);
    EXPECT_EQ(reopened.boolValue("ConnectThroughPhotoImport"), true);
    reopened.setBool("ConnectThroughPhotoImport", false);
    // A temporary object made only to read shows that setBool on the reopened object reached the
    // file, not just that object's memory.
    EXPECT_EQ(LinuxUserDefaults(file).boolValue("ConnectThroughPhotoImport"), false);
}

TEST(LinuxUserDefaults, AValueThatIsNoBooleanReadsAsAbsent)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("KAVRO.conf"));
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    // The valid "Other" beside the unreadable "maybe" shows that a bad value spoils only its own
    // key.
    written.write("[General]\nConnectThroughPhotoImport=maybe\nOther=true\n");
    written.close();
    LinuxUserDefaults defaults(file);
    EXPECT_EQ(defaults.boolValue("ConnectThroughPhotoImport"), std::nullopt);
    EXPECT_FALSE(defaults.boolForKey("ConnectThroughPhotoImport"));
    EXPECT_EQ(defaults.boolValue("Other"), true);
}

TEST(VirtualUserDefaults, HoldsAndRecordsWrites)
{
    VirtualUserDefaults defaults;
    EXPECT_EQ(defaults.boolValue("Key"), std::nullopt);
    defaults.setBool("Key", true);
    defaults.setBool("Key", false);
    EXPECT_EQ(defaults.boolValue("Key"), false);
    // Both writes are recorded in the order made, even though the second overwrites the first.
    EXPECT_EQ(defaults.writes(),
              (std::vector<VirtualUserDefaults::Write>{{"Key", true}, {"Key", false}}));
}

/*
 * Checks that texts written through SettingsTextDefaults to a settings file can be read by a
 * second instance opened on the same file. It also checks that a key set to an empty text reads
 * back as an empty string and not as absent.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/App/SettingsTextDefaults.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using KAVRO::SettingsTextDefaults;

namespace {

TEST(SettingsTextDefaults, KeepsTextsInTheFileForTheNextProcess)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString file = temp.filePath(QStringLiteral("KAVRO.conf"));
    {
        // The scope ends this instance before the second one opens the file, so the reread sees
        // only what was left in the file.
        SettingsTextDefaults defaults(file);
        EXPECT_EQ(defaults.text(QStringLiteral("LaunchHelperRegisteredCDHash")), std::nullopt);
        defaults.setText(QStringLiteral("LaunchHelperRegisteredCDHash"), QStringLiteral("00ff"));
        defaults.setText(QStringLiteral("LaunchHelperRegisteredTeam"), QString());
    }
    const SettingsTextDefaults reread(file);
    EXPECT_EQ(reread.text(QStringLiteral("LaunchHelperRegisteredCDHash")), QStringLiteral("00ff"));
    // An empty text is a value, not an absent key.
    EXPECT_EQ(reread.text(QStringLiteral("LaunchHelperRegisteredTeam")), QString());
}

} // namespace

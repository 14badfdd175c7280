/*
 * Checks two path helpers of LocalFiles against tables of cases. childPath joins a folder and a
 * name so that exactly one slash separates them. lastPathComponent takes the final component of a
 * path and ignores any slashes at its end.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Transfers/LocalFiles.h"

#include <gtest/gtest.h>

using namespace KAVRO;

TEST(LocalFilesPaths, AChildHasOneSlashBeforeItsName)
{
    struct Case {
        QString folder;
        QString name;
        QString expected;
    };
    // An empty folder joins like the root and gives "/b.bin". A relative folder stays relative,
    // and a name that holds a slash is joined as given, not split.
    const Case cases[] = {
        {QStringLiteral("/tmp/a"), QStringLiteral("b.bin"), QStringLiteral("/tmp/a/b.bin")},
        {QStringLiteral("/tmp/a/"), QStringLiteral("b.bin"), QStringLiteral("/tmp/a/b.bin")},
        {QStringLiteral("/"), QStringLiteral("b.bin"), QStringLiteral("/b.bin")},
        {QString(), QStringLiteral("b.bin"), QStringLiteral("/b.bin")},
        {QStringLiteral("relative"), QStringLiteral("nested/中文 beta.bin"),
         QStringLiteral("relative/nested/中文 beta.bin")},
        {QStringLiteral("/tmp/a"), QStringLiteral(".hidden"), QStringLiteral("/tmp/a/.hidden")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalFiles::childPath(c.folder, c.name), c.expected) << c.folder.toStdString() << " + " << c.name.toStdString();
}

TEST(LocalFilesPaths, TheLastComponentIgnoresSlashesAtTheEnd)
{
    struct Case {
        QString path;
        QString expected;
    };
    // Runs of slashes at the end are stripped before the last component is taken. A path made only
    // of slashes collapses to the root itself, and the empty path gives the empty string.
    const Case cases[] = {
        {QStringLiteral("/home/user/photo.jpg"), QStringLiteral("photo.jpg")},
        {QStringLiteral("/home/user/Pictures/"), QStringLiteral("Pictures")},
        {QStringLiteral("/home/user/Pictures///"), QStringLiteral("Pictures")},
        {QStringLiteral("Pictures/"), QStringLiteral("Pictures")},
        {QStringLiteral("photo.jpg"), QStringLiteral("photo.jpg")},
        {QStringLiteral("/photo.jpg"), QStringLiteral("photo.jpg")},
        // The root is its own last component, however it is written.
        {QStringLiteral("/"), QStringLiteral("/")},
        {QStringLiteral("///"), QStringLiteral("/")},
        {QString(), QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalFiles::lastPathComponent(c.path), c.expected) << c.path.toStdString();
}

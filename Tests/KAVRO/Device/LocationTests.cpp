/*
 * Checks Location, a storage ID paired with the trail of folders from the root. Two locations are
 * equal only when the storage ID and every folder in the trail match, names included. The root has
 * an empty trail, lists under MTPRootHandle and has no folder name. child appends a folder, and
 * enclosing drops the last one, stopping at the root.
 */
#include "KAVRO/Device/Location.h"

#include "Ferrolan/MTPCodes.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

using KAVRO::Location;
using Ferrolan::MTPObject;

namespace {

MTPObject folder(std::uint32_t handle, const QString& name)
{
    // A folder on storage 0x00010001 directly under the root. Only handle and name vary between
    // calls, so two trails can differ in a name alone.
    return MTPObject(handle, 0x00010001, Ferrolan::MTPFormat::association, 0, Ferrolan::MTPRootHandle, name,
                     std::nullopt);
}

} // namespace

TEST(Location, TheInitialLocationEqualsOnlyAnotherWithoutStorageOrTrail)
{
    const Location initial;
    // A default-constructed Location has storage 0 and an empty trail.
    EXPECT_EQ(initial, (Location{0, {}}));
    EXPECT_NE(initial, (Location{0x00010001, {}}));
    EXPECT_NE(initial, (Location{0, {folder(1, "A")}}));
}

TEST(Location, ARenamedFolderMakesAnotherLocation)
{
    const Location before{0x00010001, {folder(1, "A"), folder(2, "B")}};
    const Location renamed{0x00010001, {folder(1, "A"), folder(2, "C")}};
    EXPECT_NE(before, renamed);
    EXPECT_EQ(before, (Location{0x00010001, {folder(1, "A"), folder(2, "B")}}));
}

TEST(Location, TheRootListsUnderTheRootHandleAndHasNoFolderName)
{
    const Location root{0x00010001, {}};
    EXPECT_TRUE(root.isRoot());
    EXPECT_EQ(root.parentHandle(), Ferrolan::MTPRootHandle);
    EXPECT_EQ(root.folderName(), std::nullopt);
}

TEST(Location, ChildAndEnclosingWalkTheTrail)
{
    const Location root{0x00020001, {}};
    const Location a = root.child(folder(5, "A"));
    const Location b = a.child(folder(9, "B"));
    EXPECT_EQ(b.storageID, 0x00020001u);
    EXPECT_EQ(b.parentHandle(), 9u);
    EXPECT_EQ(b.folderName(), QStringLiteral("B"));
    EXPECT_FALSE(b.isRoot());
    EXPECT_EQ(b.enclosing(), a);
    EXPECT_EQ(a.enclosing(), root);
    // The enclosing location of the root is the root itself, not an error.
    EXPECT_EQ(root.enclosing(), root);
}

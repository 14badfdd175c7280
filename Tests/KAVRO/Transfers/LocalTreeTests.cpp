/*
 * Exercises TransferManager::expandLocal, which turns a local path into an ordered list of upload
 * entries, against real trees laid out in a temporary folder. The LocalTree fixture makes files,
 * folders and links under its QTemporaryDir. It renders each planned entry as "relative/path/name
 * size", so each test compares plain string lists. The cases cover ignored names, code-point order
 * of composed names, depth-first order, the depth limit, links followed only at the top, pipes and
 * unreadable folders.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPNaming.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace KAVRO;

namespace {

// A scratch folder to lay out local trees in.
class LocalTree : public ::testing::Test {
protected:
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    void file(const QString& relative, qsizetype size = 1)
    {
        // Makes every missing parent folder first, so a case can name a deep relative path in one
        // call.
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile out(path(relative));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(size, 'x'));
    }

    void folder(const QString& relative) { ASSERT_TRUE(QDir().mkpath(path(relative))); }

    void link(const QString& target, const QString& relative)
    {
        // Makes a symbolic link at `relative` pointing to `target`. The target may be absolute or
        // may not exist at all.
        ASSERT_TRUE(QFile::link(target, path(relative)));
    }

    // "relative/path/name size" for each planned item.
    static QStringList described(const std::vector<TransferEntry>& entries)
    {
        QStringList lines;
        for (const TransferEntry& entry : entries) {
            // Joins the folder path with the name. For example, relativePath {"A","b"} with name
            // "c.txt" of 4 bytes gives "A/b/c.txt 4".
            QStringList parts = entry.relativePath;
            parts.append(entry.name);
            lines.append(parts.join(u'/') + u' ' + QString::number(entry.size));
        }
        return lines;
    }

    QStringList planned(const QString& relative) const
    {
        return described(TransferManager::expandLocal(path(relative)));
    }

    // Removed with everything in it when the fixture ends; every path in a test is relative to it.
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(LocalTree, AFolderGivesItsFilesWithTheirFolderPaths)
{
    file(QStringLiteral("A/a.txt"), 3);
    file(QStringLiteral("A/.DS_Store"), 9);
    file(QStringLiteral("A/b/c.txt"), 4);
    // The hidden .DS_Store is left out, and each relative path starts with the given folder's own
    // name, "A".
    const std::vector<TransferEntry> entries = TransferManager::expandLocal(path(QStringLiteral("A")));
    EXPECT_EQ(described(entries), (QStringList{QStringLiteral("A/a.txt 3"), QStringLiteral("A/b/c.txt 4")}));
    ASSERT_EQ(entries.size(), 2u);
    // A planned upload keeps the absolute local path it reads from, and starts pending with no
    // bytes done.
    ASSERT_NE(entries[1].uploadSource(), nullptr);
    EXPECT_EQ(*entries[1].uploadSource(), path(QStringLiteral("A/b/c.txt")));
    EXPECT_EQ(entries[1].state, TransferEntry::State::pending());
    EXPECT_EQ(entries[1].bytesDone, 0u);
}

TEST_F(LocalTree, AFileGivenDirectlyHasNoFolderPath)
{
    file(QStringLiteral("a.txt"), 5);
    EXPECT_EQ(planned(QStringLiteral("a.txt")), QStringList{QStringLiteral("a.txt 5")});
    // A trailing slash names the same item.
    folder(QStringLiteral("F"));
    file(QStringLiteral("F/x"), 1);
    EXPECT_EQ(planned(QStringLiteral("F/")), QStringList{QStringLiteral("F/x 1")});
}

TEST_F(LocalTree, IgnoredNamesAreLeftOutWhereverTheyAre)
{
    // Each ignored name is tried as a file directly below "top" and as a folder below "top/inner".
    // Given directly, the ignored file plans nothing.
    QStringList ignored(Ferrolan::MTPNaming::ignoredNames().begin(), Ferrolan::MTPNaming::ignoredNames().end());
    ignored.append(QStringLiteral("._photo.jpg"));
    for (const QString& name : ignored) {
        file(QStringLiteral("top/") + name);
        file(QStringLiteral("top/inner/") + name + QStringLiteral("/kept-or-not"));
        EXPECT_TRUE(planned(QStringLiteral("top/") + name).isEmpty()) << name.toStdString();
    }
    file(QStringLiteral("top/keep"));
    // Only "keep" remains, because the ignored folders under "top/inner" hide the files below
    // them.
    EXPECT_EQ(planned(QStringLiteral("top")), QStringList{QStringLiteral("top/keep 1")});
}

TEST_F(LocalTree, OnlyAnIgnoredFilePlansNothing)
{
    file(QStringLiteral(".DS_Store"));
    EXPECT_TRUE(planned(QStringLiteral(".DS_Store")).isEmpty());
}

TEST_F(LocalTree, ChildrenComeInCodePointOrderOfTheirComposedNames)
{
    const QString decomposed = QStringLiteral("e\u0301x");  // "éx" as e + combining acute
    const QString composed = QStringLiteral("\u00E9");       // "é"
    const QString supplementary = QString::fromUcs4(U"\U0001F600");
    const QString fullwidth = QStringLiteral("\uFF5E");      // sorts before U+1F600, though not in UTF-16
    for (const QString& name : {QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("B"), QStringLiteral("Z"),
                                decomposed, composed, supplementary, fullwidth, QStringLiteral(".hidden")})
        file(QStringLiteral("F/") + name);
    const auto line = [](const QString& name) { return QStringLiteral("F/") + name + QStringLiteral(" 1"); };
    // Names are compared after composition and by code point, not by UTF-16 unit. "é" is a prefix
    // of the composed "éx", so it comes first. U+FF5E precedes U+1F600 even though its UTF-16 unit
    // is larger than that character's leading surrogate.
    const QStringList expected{line(QStringLiteral(".hidden")), line(QStringLiteral("B")), line(QStringLiteral("Z")),
                               line(QStringLiteral("a")),       line(QStringLiteral("b")), line(composed),
                               line(decomposed),                line(fullwidth),           line(supplementary)};
    EXPECT_EQ(planned(QStringLiteral("F")), expected);
}

TEST_F(LocalTree, ASubtreeComesBeforeTheNextSibling)
{
    file(QStringLiteral("F/a/z"));
    file(QStringLiteral("F/b"));
    file(QStringLiteral("F/a/y/x"));
    // The walk is depth first: all of "a", including its subtree "y", comes before the sibling
    // "b". This holds even though "F/b" was made before "F/a/y/x".
    EXPECT_EQ(planned(QStringLiteral("F")),
              (QStringList{QStringLiteral("F/a/y/x 1"), QStringLiteral("F/a/z 1"), QStringLiteral("F/b 1")}));
}

TEST_F(LocalTree, FoldersWithoutFilesPlanNothing)
{
    folder(QStringLiteral("F/a/b"));
    folder(QStringLiteral("F/c"));
    EXPECT_TRUE(planned(QStringLiteral("F")).isEmpty());
    EXPECT_TRUE(planned(QStringLiteral("missing")).isEmpty());
}

TEST_F(LocalTree, WalksSixtyFourLevelsAndNoDeeper)
{
    // Folder d0 is the top (depth 0); a file inside d<n> is at depth n + 1.
    QString chain = QStringLiteral("d0");
    for (int level = 1; level <= 63; ++level)
        chain += QStringLiteral("/d%1").arg(level);
    const QString atDepth63 = chain.section(u'/', 0, 62) + QStringLiteral("/file63");
    const QString atDepth64 = chain + QStringLiteral("/file64");
    file(atDepth63);
    file(atDepth64);
    // file63 lies in d62, at depth 63, and is planned. file64 lies in d63, at depth 64, and is
    // dropped, so only depths up to 63 are walked.
    EXPECT_EQ(planned(QStringLiteral("d0")), QStringList{atDepth63 + QStringLiteral(" 1")});
    EXPECT_TRUE(TransferManager::expandLocal(path(QStringLiteral("d0")), {}, 64).empty());
}

TEST_F(LocalTree, ALinkToAFolderIsWalkedOnlyAtTheTop)
{
    file(QStringLiteral("real/inside"), 2);
    folder(QStringLiteral("F"));
    file(QStringLiteral("F/own"), 1);
    link(path(QStringLiteral("real")), QStringLiteral("F/linked"));
    link(path(QStringLiteral("real")), QStringLiteral("top-link"));
    // The link "F/linked" inside a walked folder is not followed, so "inside" is missing. The same
    // kind of link given as the top path is walked and named by the link.
    EXPECT_EQ(planned(QStringLiteral("F")), QStringList{QStringLiteral("F/own 1")});
    EXPECT_EQ(planned(QStringLiteral("top-link")), QStringList{QStringLiteral("top-link/inside 2")});
}

TEST_F(LocalTree, ALinkToAFileCountsWithItsTargetsSize)
{
    file(QStringLiteral("target.bin"), 1234);
    folder(QStringLiteral("F"));
    link(path(QStringLiteral("target.bin")), QStringLiteral("F/link.bin"));
    link(path(QStringLiteral("nowhere")), QStringLiteral("F/dangling"));
    const std::vector<TransferEntry> entries = TransferManager::expandLocal(path(QStringLiteral("F")));
    // A link to a file is planned under its own name with the target's 1234 bytes and is read
    // through the link path. The dangling link plans nothing.
    EXPECT_EQ(described(entries), QStringList{QStringLiteral("F/link.bin 1234")});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(*entries[0].uploadSource(), path(QStringLiteral("F/link.bin")));
}

TEST_F(LocalTree, OnlyFilesAreSentNotPipes)
{
    folder(QStringLiteral("F"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("F/pipe"))).constData(), 0600), 0);
    file(QStringLiteral("F/plain"));
    // The FIFO made with mkfifo is left out; only the regular file is planned.
    EXPECT_EQ(planned(QStringLiteral("F")), QStringList{QStringLiteral("F/plain 1")});
}

TEST_F(LocalTree, AnUnreadableFolderGivesNothing)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser reads every folder";
    file(QStringLiteral("F/locked/secret"));
    file(QStringLiteral("F/open"));
    // Mode 0 makes "locked" unlistable, and the walk still plans its sibling. The mode is restored
    // afterwards so the temporary folder can be removed.
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("F/locked"))).constData(), 0), 0);
    EXPECT_EQ(planned(QStringLiteral("F")), QStringList{QStringLiteral("F/open 1")});
    ::chmod(QFile::encodeName(path(QStringLiteral("F/locked"))).constData(), 0700);
}

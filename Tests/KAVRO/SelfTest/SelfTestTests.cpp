/*
 * Tests the command-line self-test and the helpers it runs on: how the report prints and counts
 * checks, how --big is parsed, the streamed SHA-256 digest, and how ScratchFiles refuses links and
 * existing paths. Helper steps are driven against a FakeBackend: removing leftovers, waiting for
 * an idle batch, answering a conflict, and the guard that lets only the bulk files be emptied out.
 * Whole runs go through SelfTest::run against a virtual phone installed by PlatformEnvironment, or
 * against a FakePhone through a DeviceModel the test supplies, and each ends by checking that only
 * the user's data remains on the phone and in the scratch folder. The last tests cover clearing
 * the scratch folders of earlier runs and the TMPDIR fallback.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/SelfTest/SelfTest.h"
#include "KAVRO/SelfTest/SelfTestOptions.h"
#include "KAVRO/SelfTest/SelfTestReport.h"
#include "KAVRO/Transfers/ScratchFiles.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPError.h"
#include "Ferrolan/USBHolder.h"
#include "Platform/Applications/VirtualRunningApplications.h"
#include "Platform/Clock/LinuxClock.h"
#include "Platform/Defaults/VirtualUserDefaults.h"
#include "Platform/FileTypes/LinuxFileTypes.h"
#include "Platform/Process/VirtualProcessTable.h"
#include "Support/FakeBackend.h"
#include "Support/ScopedCurrent.h"
#include "Support/ScopedVariable.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"
#include "VirtualPhone/PlatformEnvironment.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>

using namespace KAVRO;
using Ferrolan::MTPObject;
using Platform::PlatformEnvironment;
using Support::FakeBackend;

namespace {

// A report whose lines are kept for the test.
struct CapturedReport {
    QStringList lines;
    // lines is declared first, so it exists before the report whose sink appends to it. The sink
    // captures this, so a copy or move of a CapturedReport would still append to the original.
    SelfTestReport report{[this](const QString& line) { lines.append(line); }};
};

// Keeps lines that start with two spaces and then the cross mark or the warning sign; passed
// checks and section headings are left out.
QStringList failedLines(const QStringList& lines)
{
    QStringList failed;
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("  \u274C")) || line.startsWith(QStringLiteral("  \u26A0")))
            failed.append(line);
    }
    return failed;
}

// The lines with the timing of the large round trip.
QStringList timingLines(const QStringList& lines)
{
    QStringList timings;
    for (const QString& line : lines) {
        // Only the timing report of the large round trip carries the stopwatch mark.
        if (line.contains(QStringLiteral("⏱")))
            timings.append(line);
    }
    return timings;
}

// Report

TEST(SelfTestReport, ChecksPrintTheirMarkAndOnlyFailuresCount)
{
    // A passing check prints a tick and counts nothing; a failing check prints a cross and counts
    // one.
    CapturedReport captured;
    captured.report.check(QStringLiteral("x"), true);
    EXPECT_EQ(captured.report.failures(), 0);
    captured.report.check(QStringLiteral("x"), false);
    // fail() prints its text exactly as given and counts one failure, while line() prints without
    // counting, so the total is 2.
    captured.report.fail(QStringLiteral("  ❌ 落地目录创建失败"));
    captured.report.line(QStringLiteral("[9] 清理"));

    EXPECT_EQ(captured.lines, (QStringList{QStringLiteral("  ✅ x"), QStringLiteral("  ❌ x"),
                                           QStringLiteral("  ❌ 落地目录创建失败"), QStringLiteral("[9] 清理")}));
    EXPECT_EQ(captured.report.failures(), 2);
}

TEST(SelfTestReport, SummaryAndExitStatusFollowTheCount)
{
    struct Case {
        int failures;
        const char* summary;
        int status;
    };
    // Zero failures give "ALL PASSED" and status 0; any other count gives "N FAILED" and status 1.
    for (const Case& c : {Case{0, "ALL PASSED", 0}, Case{1, "1 FAILED", 1}, Case{3, "3 FAILED", 1},
                          Case{12, "12 FAILED", 1}}) {
        CapturedReport captured;
        for (int i = 0; i < c.failures; ++i)
            captured.report.check(QStringLiteral("x"), false);
        EXPECT_EQ(captured.report.summary(), QString::fromLatin1(c.summary)) << c.failures;
        EXPECT_EQ(captured.report.exitStatus(), c.status) << c.failures;
    }
}

// Options

TEST(SelfTestOptions, BigTakesTheArgumentAfterTheFirstBigWhenItIsAWholeNumber)
{
    struct Case {
        QStringList arguments;
        std::optional<std::int64_t> megabytes;
    };
    const QString p = QStringLiteral("kavro");
    const QString big = QStringLiteral("--big");
    // The value must be ASCII digits with at most one leading '+' and must fit in int64; leading
    // zeros are allowed. Only the first "--big" is read, so an invalid value there gives nullopt
    // even when a later one is valid, and the flag is matched case-sensitively.
    const Case cases[] = {
        {{p, big, QStringLiteral("16")}, 16},
        {{p, big, QStringLiteral("+5")}, 5},
        {{p, big, QStringLiteral("0")}, 0},
        {{p, big, QStringLiteral("007")}, 7},
        {{p, big, QStringLiteral("9223372036854775807")}, INT64_MAX},
        {{p, big, QStringLiteral("5"), big, QStringLiteral("7")}, 5},
        {{p, big, QStringLiteral("x"), big, QStringLiteral("7")}, std::nullopt},
        {{p, big, QStringLiteral("5MB")}, std::nullopt},
        {{p, big, QString()}, std::nullopt},
        {{p, big}, std::nullopt},
        {{p}, std::nullopt},
        {{p, big, QStringLiteral("+")}, std::nullopt},
        {{p, big, QStringLiteral("-")}, std::nullopt},
        {{p, big, QStringLiteral("+-5")}, std::nullopt},
        {{p, big, QStringLiteral(" 5")}, std::nullopt},
        {{p, big, QStringLiteral("0x10")}, std::nullopt},
        {{p, big, QStringLiteral("٥")}, std::nullopt}, // a digit, but not an ASCII one
        {{p, big, QStringLiteral("9223372036854775808")}, std::nullopt},
        {{p, big, QStringLiteral("-3")}, std::nullopt},
        {{p, QStringLiteral("--BIG"), QStringLiteral("5")}, std::nullopt},
        {{p, QStringLiteral("5"), big}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SelfTestOptions::bigMegabytes(c.arguments), c.megabytes) << c.arguments.join(QLatin1Char(' ')).toStdString();
}

// Digests

TEST(SelfTestDigest, IsAbsentForAMissingFileAndMatchesAWholeFileDigestAcrossChunks)
{
    QTemporaryDir folder;
    // A file that cannot be opened gives nullopt rather than a digest.
    EXPECT_EQ(SelfTest::streamedSHA256(folder.filePath(QStringLiteral("missing"))), std::nullopt);

    const QString empty = folder.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(ScratchFiles::write(empty, QByteArray()));
    // A zero-byte file still yields a digest, pinned here to a fixed hex string.
    EXPECT_EQ(SelfTest::streamedSHA256(empty),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    // Past one 8 MiB chunk, so that the second read has to carry on the digest.
    QByteArray content(9 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 31) ^ (i >> 13));
    const QString large = folder.filePath(QStringLiteral("large"));
    ASSERT_TRUE(ScratchFiles::write(large, content));
    EXPECT_EQ(SelfTest::streamedSHA256(large),
              QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
}

// Scratch files

class ScratchFilesTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return folder.filePath(name); }
    QByteArray read(const QString& name) const
    {
        QFile file(path(name));
        // A file that cannot be opened reads as a marker text, so a comparison fails instead of
        // passing on empty data.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }

    QTemporaryDir folder;
};

TEST_F(ScratchFilesTest, WritingRefusesALinkAndLeavesItsTargetAlone)
{
    ASSERT_TRUE(ScratchFiles::write(path(QStringLiteral("victim")), QByteArrayLiteral("precious")));
    // bulk0.bin is a symbolic link to victim, so any write that followed the link would change
    // victim.
    ASSERT_TRUE(QFile::link(path(QStringLiteral("victim")), path(QStringLiteral("bulk0.bin"))));

    EXPECT_FALSE(ScratchFiles::write(path(QStringLiteral("bulk0.bin")), QByteArray(512, 'B')));
    EXPECT_EQ(read(QStringLiteral("victim")), QByteArrayLiteral("precious"));

    // createNew must refuse the link as well. The descriptor is closed only if it was wrongly
    // opened, so a failing test leaks nothing.
    const int fd = ScratchFiles::createNew(path(QStringLiteral("bulk0.bin")));
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(read(QStringLiteral("victim")), QByteArrayLiteral("precious"));
}

TEST_F(ScratchFilesTest, WritingReplacesAFileOfOurs)
{
    ASSERT_TRUE(ScratchFiles::write(path(QStringLiteral("a")), QByteArrayLiteral("first, longer")));
    // Writing the shorter text over the longer one must leave no tail of the first, so the file is
    // replaced or truncated.
    ASSERT_TRUE(ScratchFiles::write(path(QStringLiteral("a")), QByteArrayLiteral("second")));
    EXPECT_EQ(read(QStringLiteral("a")), QByteArrayLiteral("second"));
    // Scratch files are written with no read permission for group or others.
    EXPECT_EQ(QFile(path(QStringLiteral("a"))).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
}

TEST_F(ScratchFilesTest, AFreshFolderIsNeverOneThatIsThereAlready)
{
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("elsewhere"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("elsewhere")), path(QStringLiteral("link"))));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("folder"))));

    // makeFreshFolder fails for a link to a folder and for an existing folder; it succeeds only
    // when it creates the folder itself.
    EXPECT_FALSE(ScratchFiles::makeFreshFolder(path(QStringLiteral("link"))));
    EXPECT_FALSE(ScratchFiles::makeFreshFolder(path(QStringLiteral("folder"))));
    ASSERT_TRUE(ScratchFiles::makeFreshFolder(path(QStringLiteral("new"))));
    // A fresh folder gets no search permission for group or others.
    EXPECT_EQ(QFile(path(QStringLiteral("new"))).permissions() & (QFile::ExeOther | QFile::ExeGroup), 0);
}

TEST_F(ScratchFilesTest, CreatingNewRefusesAnExistingFile)
{
    ASSERT_TRUE(ScratchFiles::write(path(QStringLiteral("big.bin")), QByteArrayLiteral("theirs")));
    const int fd = ScratchFiles::createNew(path(QStringLiteral("big.bin")));
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(read(QStringLiteral("big.bin")), QByteArrayLiteral("theirs"));
}

// Helpers over the fake back end

class SelfTestHelpers : public ::testing::Test {
protected:
    std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
    CapturedReport captured;
};

TEST_F(SelfTestHelpers, LeftoversAreOnlyTheFoldersOfExactlyThoseNames)
{
    // Only folders at the root named exactly "kavro-selftest" or "kavro-bulk" are leftovers. A
    // different letter case, a longer name, a file, or the same name deeper down must all survive.
    const std::uint32_t landing = fake->addFolder(FakeBackend::root, QStringLiteral("kavro-selftest"));
    fake->addFile(landing, QStringLiteral("alpha.bin"), QByteArrayLiteral("old"));
    fake->addFolder(FakeBackend::root, QStringLiteral("kavro-bulk"));
    const std::uint32_t userFolder = fake->addFolder(FakeBackend::root, QStringLiteral("Kavro-Bulk"));
    fake->addFolder(FakeBackend::root, QStringLiteral("kavro-selftest-old"));
    fake->addFile(FakeBackend::root, QStringLiteral("kavro-bulk.txt"), QByteArrayLiteral("x"));
    fake->addFolder(userFolder, QStringLiteral("kavro-selftest")); // not at the root

    // runUntilDone drives the returned task to completion.
    runUntilDone(SelfTest::removeLeftovers(*fake, FakeBackend::storageID, captured.report));

    EXPECT_EQ(fake->paths(),
              (QStringList{QStringLiteral("/Kavro-Bulk/"), QStringLiteral("/Kavro-Bulk/kavro-selftest/"),
                           QStringLiteral("/kavro-selftest-old/"), QStringLiteral("/kavro-bulk.txt")}));
    EXPECT_EQ(captured.report.failures(), 0);
    // The clean-up reports exactly two lines and fails no check.
    EXPECT_EQ(captured.lines.size(), 2);
}

TEST_F(SelfTestHelpers, ALeftoverThatCannotBeDeletedFailsACheck)
{
    fake->addFolder(FakeBackend::root, QStringLiteral("kavro-bulk"));
    // With no name given, every deletion fails, so the one leftover cannot go.
    fake->failOn(FakeBackend::Operation::deleteObject,
                 std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("stalled"))));

    runUntilDone(SelfTest::removeLeftovers(*fake, FakeBackend::storageID, captured.report));

    EXPECT_EQ(captured.report.failures(), 1);
    EXPECT_EQ(failedLines(captured.lines).size(), 1);
}

TEST_F(SelfTestHelpers, WaitingForIdleIsBoundedAndCancelsTheBatch)
{
    TransferManager transfers(fake);
    // With nothing running, waitForIdle returns true at once and writes nothing.
    EXPECT_TRUE(runUntilDone(SelfTest::waitForIdle(transfers, captured.report, 0.2)));
    EXPECT_TRUE(captured.lines.isEmpty()) << "nothing runs, nothing to say";

    // A clash that nobody answers holds the batch.
    fake->addFile(FakeBackend::root, QStringLiteral("a.txt"), QByteArrayLiteral("device"));
    QTemporaryDir local;
    ASSERT_TRUE(ScratchFiles::write(local.filePath(QStringLiteral("a.txt")), QByteArrayLiteral("local")));
    // The device already holds a.txt, so the upload stops on a conflict question that nobody
    // answers.
    transfers.enqueueUpload(QStringList{local.filePath(QStringLiteral("a.txt"))},
                            Location{FakeBackend::storageID, {}}, QStringLiteral("Storage"));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.pendingConflict() != nullptr; }));

    // The 0.2 is seconds, as the report line shows. On timeout waitForIdle returns false, cancels
    // the batch, fails one check, and the device copy keeps its content.
    EXPECT_FALSE(runUntilDone(SelfTest::waitForIdle(transfers, captured.report, 0.2)));
    EXPECT_FALSE(transfers.isRunning());
    EXPECT_EQ(captured.lines, QStringList{QStringLiteral("  ❌ 批次超过 0.2 s 未结束，已取消")});
    EXPECT_EQ(captured.report.failures(), 1);
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("/a.txt"))), QByteArrayLiteral("device"));
}

TEST_F(SelfTestHelpers, AWaitingQuestionIsAnsweredAtOnce)
{
    TransferManager transfers(fake);
    fake->addFile(FakeBackend::root, QStringLiteral("a.txt"), QByteArrayLiteral("device"));
    QTemporaryDir local;
    ASSERT_TRUE(ScratchFiles::write(local.filePath(QStringLiteral("a.txt")), QByteArrayLiteral("local")));
    transfers.enqueueUpload(QStringList{local.filePath(QStringLiteral("a.txt"))},
                            Location{FakeBackend::storageID, {}}, QStringLiteral("Storage"));
    ASSERT_TRUE(Support::spinUntil([&] { return transfers.pendingConflict() != nullptr; }));

    // Answering replace lets the held upload continue, so the local content ends up on the device.
    EXPECT_TRUE(runUntilDone(SelfTest::answerConflict(transfers, ConflictDecision::replace)));
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("/a.txt"))), QByteArrayLiteral("local"));
}

TEST(SelfTestBulkGuard, OnlyTheTwelveBulkFilesMayBeEmptiedOut)
{
    const auto file = [](std::uint32_t handle, const QString& name) {
        // Each object has format 0x3000; a case below changes it to 0x3001, which that case calls
        // a folder.
        return MTPObject(handle, 1, 0x3000, 512, 77, name, std::nullopt);
    };
    std::vector<MTPObject> twelve;
    for (int i = 0; i < SelfTest::bulkFileCount; ++i)
        twelve.push_back(file(100 + i, SelfTest::bulkFileName(i)));

    struct Case {
        const char* what;
        std::vector<MTPObject> listing;
        bool ready;
    };
    // The listing must hold bulkFileName(0) up to bulkFileName(bulkFileCount - 1), each exactly
    // once, in any order, with that format and exact case. An empty listing, a missing name, an
    // extra object or a duplicate all make it not ready.
    std::vector<Case> cases{{"the twelve", twelve, true}, {"nothing", {}, false}};
    {
        std::vector<MTPObject> listing = twelve;
        std::reverse(listing.begin(), listing.end());
        cases.push_back({"the twelve in another order", listing, true});
        listing.pop_back();
        cases.push_back({"eleven", listing, false});
        listing.push_back(file(300, QStringLiteral("DCIM")));
        cases.push_back({"eleven and something else", listing, false});
    }
    {
        std::vector<MTPObject> listing = twelve;
        // Index 3 now repeats bulkFileName(4), so one name occurs twice and bulkFileName(3) is
        // missing while the count stays the same.
        listing[3] = file(103, SelfTest::bulkFileName(4));
        cases.push_back({"one name twice", listing, false});
    }
    {
        std::vector<MTPObject> listing = twelve;
        listing.push_back(file(400, QStringLiteral("bulk12.bin")));
        cases.push_back({"thirteen", listing, false});
    }
    {
        std::vector<MTPObject> listing = twelve;
        listing[0].format = 0x3001;
        cases.push_back({"a folder of that name", listing, false});
    }
    {
        std::vector<MTPObject> listing = twelve;
        listing[5].name = QStringLiteral("Bulk5.bin");
        cases.push_back({"another letter case", listing, false});
    }
    for (const Case& c : cases)
        EXPECT_EQ(SelfTest::holdsExactlyBulkFiles(c.listing), c.ready) << c.what;
}

// Whole runs

// The facilities the device model reads, real where they decide what the
// run sees (time, file types), virtual where a run must not touch the user's
// settings.
struct RunFacilities {
    // The ScopedCurrent members are declared after the facilities they point at, so they are
    // destroyed first and restore the previous current objects while these still exist.
    Platform::LinuxClock clock;
    Platform::VirtualRunningApplications applications;
    Platform::VirtualUserDefaults defaults;
    Platform::LinuxFileTypes fileTypes;
    Support::ScopedCurrent<Platform::Clock> currentClock{clock};
    Support::ScopedCurrent<Platform::RunningApplications> currentApplications{applications};
    Support::ScopedCurrent<Platform::UserDefaults> currentDefaults{defaults};
    Support::ScopedCurrent<Platform::FileTypes> currentFileTypes{fileTypes};
};

class SelfTestRun : public ::testing::Test {
protected:
    SelfTestRun()
    {
        // The user's own file, which every tidy run must leave exactly as it is.
        phone.write(QStringLiteral("Documents/notes.txt"), QByteArrayLiteral("the user's"));
        // Left by a run that was stopped before its clean-up: the uploads
        // would meet these names with questions that nobody answers.
        phone.write(QStringLiteral("kavro-selftest/payload/alpha.bin"), QByteArrayLiteral("stale"));
        phone.write(QStringLiteral("kavro-bulk/bulk0.bin"), QByteArrayLiteral("stale"));
    }

    std::unique_ptr<PlatformEnvironment> environment(const std::optional<QByteArray>& profile = std::nullopt)
    {
        // The variables hold only for this call, so PlatformEnvironment must read them in its
        // constructor; a nullopt profile leaves the profile variable unset.
        const Support::ScopedVariable device(PlatformEnvironment::deviceVariable, QFile::encodeName(phone.path()));
        const Support::ScopedVariable profileVariable(PlatformEnvironment::profileVariable, profile);
        // Every warning the environment reports becomes a test failure.
        return std::make_unique<PlatformEnvironment>([](const QString& warning) { ADD_FAILURE() << warning.toStdString(); });
    }

    int run(QStringList options = {}, std::function<std::unique_ptr<DeviceModel>()> makeModel = {})
    {
        SelfTest::Settings settings;
        // The arguments always start with the program name and "--self-test", followed by the
        // test's options.
        settings.arguments = QStringList{QStringLiteral("kavro"), QStringLiteral("--self-test")} + options;
        settings.temporaryFolder = scratch.path();
        // An empty makeModel is passed on as it is; only the bulk-step tests supply one.
        settings.makeModel = std::move(makeModel);
        return SelfTest::run(settings, captured.report);
    }

    void expectAllPassedAndTidy(int status)
    {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(failedLines(captured.lines), QStringList());
        ASSERT_GE(captured.lines.size(), 2);
        // The report ends with an empty line and then the summary.
        EXPECT_EQ(captured.lines.mid(captured.lines.size() - 2),
                  (QStringList{QString(), QStringLiteral("ALL PASSED")}));
        // Only Documents remains on the phone, so the stale leftovers written in the constructor
        // were removed along with the run's own folders.
        EXPECT_EQ(phone.names(), QStringList{QStringLiteral("Documents")});
        EXPECT_EQ(phone.read(QStringLiteral("Documents/notes.txt")), QByteArrayLiteral("the user's"));
        // The scratch folder must be empty, hidden entries included.
        EXPECT_EQ(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList());
    }

    Support::VirtualFolder phone;
    QTemporaryDir scratch;
    RunFacilities facilities;
    CapturedReport captured;
};

TEST_F(SelfTestRun, PassesAgainstTheVirtualPhoneAndLeavesOnlyWhatWasThere)
{
    const auto installed = environment();
    // "--big 3" adds the large round trip of 3 MB, whose heading and single timing line are
    // checked below.
    expectAllPassedAndTidy(run({QStringLiteral("--big"), QStringLiteral("3")}));
    EXPECT_TRUE(captured.lines.contains(QStringLiteral("[8b] 大文件往返 3 MB")));
    EXPECT_EQ(timingLines(captured.lines).size(), 1);
    for (const QString& line : timingLines(captured.lines))
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^  ⏱ 上传 [0-9.]+ s（[0-9.]+ MB/s），下载 [0-9.]+ s（[0-9.]+ "
                                                      "MB/s），进程内存峰值 [0-9]+ MB$"))
                        .match(line)
                        .hasMatch())
            << line.toStdString();
}

TEST_F(SelfTestRun, TimesOnlyTheTransfersThatCompleted)
{
    const auto installed = environment();
    // Every download fails at the device; uploads still go through.
    Platform::VirtualFaults faults;
    // Every getObject answers generalError, so no download can finish while uploads still do.
    faults.responseFor[static_cast<std::uint16_t>(Ferrolan::MTPOperation::getObject)] =
        static_cast<std::uint16_t>(Ferrolan::MTPResponse::generalError);
    installed->virtualPhone()->setFaults(faults);

    // The run fails overall, with the download check failed and the upload check not.
    EXPECT_EQ(run({QStringLiteral("--big"), QStringLiteral("3")}), 1);
    EXPECT_TRUE(failedLines(captured.lines).contains(QStringLiteral("  ❌ 大文件下载完成")));
    EXPECT_FALSE(failedLines(captured.lines).contains(QStringLiteral("  ❌ 大文件上传完成")));
    const QStringList timings = timingLines(captured.lines);
    ASSERT_EQ(timings.size(), 1) << captured.lines.join(u'\n').toStdString();
    // With the download failed, the timing line keeps the upload part and the memory peak and
    // drops the download part.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^  ⏱ 上传 [0-9.]+ s（[0-9.]+ MB/s），进程内存峰值 [0-9]+ MB$"))
                    .match(timings.front())
                    .hasMatch())
        << timings.front().toStdString();
}

TEST_F(SelfTestRun, PassesAgainstASlowPhone)
{
    const auto installed = environment(QByteArrayLiteral("slow"));
    expectAllPassedAndTidy(run());
}

TEST_F(SelfTestRun, PassesAgainstAPhoneThatReportsNoNewHandles)
{
    const auto installed = environment(QByteArrayLiteral("no-handles"));
    expectAllPassedAndTidy(run());
}

TEST_F(SelfTestRun, ReachesAPhoneHeldByTheCameraDaemonThroughPhotoImport)
{
    const auto installed = environment();
    // Held as the busy profile holds it, but by the photo-import daemon.
    Platform::VirtualUSBRegistry& registry = *installed->virtualRegistry();
    const std::vector<Platform::USBEntry> interfaces = registry.interfaces();
    ASSERT_FALSE(interfaces.empty());
    // The device is the parent entry of the first interface; its bus and device numbers tie the
    // process below to it.
    const std::optional<Platform::USBEntry> device = registry.parent(interfaces.front());
    ASSERT_TRUE(device);
    // Process 501 is given the name the holder list uses and opens this device, as the busy
    // profile's holder would.
    constexpr std::int32_t pid = 501;
    installed->virtualProcessTable()->addProcess(pid, "ptpcamerad");
    // value_or(0) stands in for a number the registry lacks; the ASSERT on the device above guards
    // only the lookup itself.
    installed->virtualProcessTable()->openDevice(pid, registry.number(*device, Platform::USBNumber::busNumber).value_or(0),
                                                 registry.number(*device, Platform::USBNumber::deviceNumber).value_or(0));
    Platform::VirtualFaults faults;
    faults.interfaceBusy = true;
    faults.holders = {Ferrolan::USBHolder{pid, QStringLiteral("ptpcamerad"), std::nullopt}};
    installed->virtualPhone()->setFaults(faults);

    // With --via-photo-import the run must reach the held phone and still pass, and it reports the
    // connection check for that route.
    expectAllPassedAndTidy(run({QStringLiteral("--via-photo-import")}));
    EXPECT_TRUE(captured.lines.contains(QStringLiteral("  ✅ 经照片导入（ImageCaptureCore）连接（需先打开“预览”）")));
}

TEST_F(SelfTestRun, WithoutAPhoneReportsTheConnectionAndStops)
{
    // No environment installed: the tests' registry has no bus at all.
    EXPECT_EQ(run(), 1);
    // The run stops after the failed connection step, with no later sections and no clean-up
    // lines, and prints the blank line and the summary.
    EXPECT_EQ(captured.lines, (QStringList{
                                  QStringLiteral("[0] 运行环境"),
                                  QStringLiteral("  ✅ 沙盒: 未启用"),
                                  QStringLiteral("  ✅ 默认传输层是 IOKit（沙盒唯一可用的那条）"),
                                  QStringLiteral("[1] 连接设备"),
                                  QStringLiteral("  ❌ 连接失败: searching"),
                                  QString(),
                                  QStringLiteral("1 FAILED"),
                              }));
    // Even a run that stops early leaves the scratch folder empty.
    EXPECT_EQ(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// FakeBackend::connect builds its answer around a co_await inside a braced
// initializer, whose temporary GCC 12 frees too early; this one does not.
class FakePhone : public FakeBackend {
public:
    // The requested device number is ignored; the connection carries only the storages, awaited
    // into a named local first.
    Task<DeviceConnection> connect(std::optional<std::uint32_t>) override
    {
        std::vector<Ferrolan::MTPStorage> shown = co_await storages();
        DeviceConnection connection;
        connection.storages = std::move(shown);
        co_return connection;
    }
};

// The bulk folder over the fake back end, where the test decides what the
// device says about it.
class SelfTestBulkStep : public SelfTestRun {
protected:
    std::function<std::unique_ptr<DeviceModel>()> fakeModel()
    {
        // The model runs over the shared fake, and its USB listing function always returns an
        // empty list.
        return [this] { return std::make_unique<DeviceModel>(fake, [] { return std::vector<Ferrolan::USBDeviceInfo>(); }); };
    }

    // Deletions of anything but the landing folder and what the run put in it.
    QStringList deletionsOutsideLanding() const
    {
        QStringList found;
        // The landing folder is excluded by an exact match and its contents by the "/" prefix, so
        // a sibling such as "/kavro-selftest-old" would still be counted.
        for (const QString& line : fake->log()) {
            if (line.startsWith(QStringLiteral("delete ")) && line != QStringLiteral("delete /kavro-selftest")
                && !line.startsWith(QStringLiteral("delete /kavro-selftest/")))
                found.append(line);
        }
        return found;
    }

    // Shared, so the model the run builds and the test's own checks see the same device.
    std::shared_ptr<FakePhone> fake = std::make_shared<FakePhone>();
};

TEST_F(SelfTestBulkStep, AFolderWithoutAKnownHandleIsNeverEmptied)
{
    // A user file outside the run's folders, which must survive every bulk-step run.
    fake->addFile(QStringLiteral("DCIM/photo.jpg"), QByteArrayLiteral("the user's"));
    // With no new handles reported and the bulk folder hidden from listings, the run has no handle
    // for the folder it made.
    fake->setReportsNewHandles(false);
    fake->hideFromListings(QStringLiteral("kavro-bulk"));

    // Only the bulk-folder creation check fails, nothing outside the landing folder is deleted,
    // and the landing folder is still removed.
    EXPECT_EQ(run({}, fakeModel()), 1);
    EXPECT_EQ(failedLines(captured.lines), QStringList{QStringLiteral("  ❌ 创建批量删除测试目录")});
    EXPECT_EQ(deletionsOutsideLanding(), QStringList());
    EXPECT_TRUE(fake->log().contains(QStringLiteral("delete /kavro-selftest")));
    EXPECT_TRUE(fake->find(QStringLiteral("DCIM/photo.jpg")));
}

TEST_F(SelfTestBulkStep, AListingOtherThanTheTwelveBulkFilesGoesToNoDeleteBatch)
{
    // The upload of bulkFileName(3) fails, so the bulk folder ends up holding eleven files.
    fake->failOn(FakeBackend::Operation::upload,
                 std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("stalled"))),
                 SelfTest::bulkFileName(3), 1);

    EXPECT_EQ(run({}, fakeModel()), 1);
    EXPECT_EQ(failedLines(captured.lines), QStringList{QStringLiteral("  ❌ 准备了 12 个待删文件")});
    // The eleven files are ours, and so is their folder: it goes whole.
    EXPECT_EQ(deletionsOutsideLanding(), QStringList{QStringLiteral("delete /kavro-bulk")});
    EXPECT_TRUE(fake->log().contains(QStringLiteral("delete /kavro-selftest")));
    EXPECT_FALSE(fake->find(QStringLiteral("kavro-bulk")));
}

// Every 5 ms the timer checks whether the upload of bulkFileName(5) is being held. The first time
// it is, the timer stops, a foreign file is added to the bulk folder, and the upload is released,
// so the file is added only once.
TEST_F(SelfTestBulkStep, ABulkFolderHoldingSomethingElseStaysAndTheCleanUpCheckFails)
{
    // Something not ours appears in the bulk folder while the run fills it.
    const auto hold = fake->holdOn(FakeBackend::Operation::upload, SelfTest::bulkFileName(5));
    QTimer meanwhile;
    QObject::connect(&meanwhile, &QTimer::timeout, [&] {
        if (!hold->isWaiting())
            return;
        meanwhile.stop();
        fake->addFile(QStringLiteral("kavro-bulk/photo.jpg"), QByteArrayLiteral("not the run's"));
        hold->release();
    });
    meanwhile.start(5);

    // Both the prepared-files check and the device clean-up check fail, no delete is issued
    // outside the landing folder, and the foreign file remains.
    EXPECT_EQ(run({}, fakeModel()), 1);
    EXPECT_EQ(failedLines(captured.lines),
              (QStringList{QStringLiteral("  ❌ 准备了 12 个待删文件"), QStringLiteral("  ❌ 设备已清理")}));
    EXPECT_EQ(deletionsOutsideLanding(), QStringList());
    EXPECT_TRUE(fake->find(QStringLiteral("kavro-bulk/photo.jpg")));
}

TEST_F(SelfTestBulkStep, ABigFileThatCouldNotBeMadeFailsTheUploadCheck)
{
    const auto model = fakeModel()();
    SelfTest::Settings settings;
    // Calls bigRoundTrip directly with a context built over the fake model, so no connection step
    // runs.
    SelfTest::Run context{settings, captured.report, *model};
    TransferManager& transfers = model->transfers();
    const std::uint32_t landing = fake->addFolder(FakeBackend::root, QStringLiteral("kavro-selftest"));
    // A batch before it that finished, whose entries stay in the manager.
    ASSERT_TRUE(ScratchFiles::write(scratch.filePath(QStringLiteral("earlier.bin")), QByteArrayLiteral("x")));
    // A finished upload batch comes before the big one; the checks below show its result does not
    // count as the big file's upload.
    transfers.enqueueUpload(QStringList{scratch.filePath(QStringLiteral("earlier.bin"))},
                            Location{FakeBackend::storageID, {fake->object(landing)}}, QStringLiteral("Storage"));
    ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }));
    transfers.dismiss();

    // The local root lies under a folder that does not exist, so the big file cannot be made
    // there.
    const QString nowhere = scratch.filePath(QStringLiteral("missing/root"));
    const std::vector<Ferrolan::MTPStorage> storages = runUntilDone(fake->storages());
    ASSERT_FALSE(storages.empty());
    runUntilDone(SelfTest::bigRoundTrip(context, 1, nowhere, Location{FakeBackend::storageID, {fake->object(landing)}},
                                        fake->object(landing), storages.front()));
    // The upload check must fail, and no passing upload line may appear.
    EXPECT_TRUE(failedLines(captured.lines).contains(QStringLiteral("  ❌ 大文件上传完成")))
        << captured.lines.join(u'\n').toStdString();
    EXPECT_FALSE(captured.lines.contains(QStringLiteral("  ✅ 大文件上传完成")));
}

// Scratch folders

TEST(SelfTestScratch, FoldersOfEarlierRunsGoAndNothingElse)
{
    QTemporaryDir temporary;
    const auto at = [&](const QString& name) { return temporary.filePath(name); };
    const QString uuid = QStringLiteral("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    // stale carries the prefix and an upper-case identifier, and is aged below; of all the entries
    // here, only it should be removed.
    const QString stale = SelfTest::scratchPrefix + uuid;
    const QString running = SelfTest::scratchPrefix + QStringLiteral("1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    const QString fresh = SelfTest::scratchPrefix + QStringLiteral("2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    const QString lowerCase = SelfTest::scratchPrefix + uuid.toLower();
    const QString aFile = SelfTest::scratchPrefix + QStringLiteral("3F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    const QString aLink = SelfTest::scratchPrefix + QStringLiteral("4F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    const QString other = QStringLiteral("kavro-selftest-notes");
    // Each folder gets a payload subfolder, so the removal has to clear a folder that is not
    // empty.
    for (const QString& name : {stale, running, fresh, lowerCase, other, QStringLiteral("target")})
        ASSERT_TRUE(QDir().mkpath(at(name + QStringLiteral("/payload"))));
    ASSERT_TRUE(ScratchFiles::write(at(QStringLiteral("target/kept")), QByteArrayLiteral("kept")));
    ASSERT_TRUE(ScratchFiles::write(at(aFile), QByteArrayLiteral("a file")));
    // aLink is a symbolic link to target, whose kept file must survive.
    ASSERT_TRUE(QFile::link(at(QStringLiteral("target")), at(aLink)));
    // Older than a minute, all but the one made just now.
    const timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    for (const QString& name : {stale, running, lowerCase, other, aFile})
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(at(name)).constData(), old, AT_SYMLINK_NOFOLLOW), 0);
    // running is aged like stale but held by a FolderHold for the rest of the test, which keeps it
    // from being removed.
    const ScratchFiles::FolderHold held(at(running));

    // The return value counts the folders removed: only stale qualifies, since the lower-case
    // identifier, the plain file, the link, the recent folder, the held one and the other name all
    // stay.
    EXPECT_EQ(ScratchFiles::removeStaleFolders(temporary.path(), SelfTest::scratchPrefix), 1);
    QStringList left = QDir(temporary.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    QStringList expected{running, fresh, lowerCase, aFile, aLink, other, QStringLiteral("target")};
    expected.sort();
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(QFile::exists(at(QStringLiteral("target/kept"))));
}

TEST(SelfTestScratch, TheTemporaryFolderFallsBackToTmpNeverToTheRoot)
{
    QTemporaryDir existing;
    const QByteArray file = QFile::encodeName(existing.filePath(QStringLiteral("file")));
    ASSERT_TRUE(ScratchFiles::write(existing.filePath(QStringLiteral("file")), QByteArrayLiteral("x")));
    struct Case {
        std::optional<QByteArray> variable;
        QString folder;
    };
    // An unset, empty, missing or relative TMPDIR, or one that names a file, falls back to /tmp.
    // An existing absolute folder is used as it is, with a trailing slash dropped.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("/tmp")},
        {QByteArray(), QStringLiteral("/tmp")},
        {QByteArrayLiteral("/no/such/folder"), QStringLiteral("/tmp")},
        {QByteArrayLiteral("relative"), QStringLiteral("/tmp")},
        {file, QStringLiteral("/tmp")},
        {QFile::encodeName(existing.path()), existing.path()},
        {QFile::encodeName(existing.path()) + "/", existing.path()},
    };
    for (const Case& c : cases) {
        const Support::ScopedVariable variable("TMPDIR", c.variable);
        EXPECT_EQ(ScratchFiles::temporaryFolder(), c.folder) << c.variable.value_or("(unset)").toStdString();
        // A default-built Settings takes its temporary folder from the same rule.
        EXPECT_EQ(SelfTest::Settings().temporaryFolder, c.folder);
    }
}

} // namespace

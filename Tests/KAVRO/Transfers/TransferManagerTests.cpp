/*
 * Exercises TransferManager end to end against a scripted fake device backend, a settable clock
 * and a scratch local folder, checking the device operations it issues, the state string of each
 * entry, the device tree left behind and the byte and rate counters. Each test gets a fixture
 * whose manager shares the fake and the clock; helpers enqueue uploads or downloads by relative
 * path, answer conflict prompts in order, and wait for holds that pause a chosen fake operation
 * mid-flight. While an operation is held, a test cancels, fails, unplugs or reports progress, then
 * spins the event loop until the batch ends. Parameterized suites cover operation order, deletion
 * refusals, download endings, hostile names and late progress reports.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Transfers/PartFile.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include "Support/FakeBackend.h"
#include "Support/FakeClock.h"
#include "Support/SpinUntil.h"
#include "Support/TransferStates.h"
#include "Support/VirtualFolder.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

using namespace KAVRO;
using namespace std::chrono_literals;
using Ferrolan::MTPError;
using Ferrolan::MTPObject;
using Operation = Support::FakeBackend::Operation;
using Support::describe;
using Support::statesOf;

namespace {

// Wraps a USB-level MTPError as an exception_ptr so it can be handed to failOn, Hold::fail or a
// case table; its message reappears verbatim in entry states such as "failed: cable".
std::exception_ptr usbError(const char* message)
{
    return std::make_exception_ptr(MTPError::usb(QString::fromUtf8(message)));
}

// The engine's temporary upload names, made comparable.
QStringList withTemporaryNamesMasked(QStringList lines)
{
    // Matches only the engine's shape: the prefix, exactly eight uppercase hex digits, and no
    // further letter or digit after them. So "kavro-incoming-0A1B2C3D" becomes
    // "kavro-incoming-XXXXXXXX", while "kavro-incoming-0a1b2c3d", "kavro-incoming-notours" or a
    // name with a ninth hex digit stay as they are. Static, so the pattern is compiled once.
    static const QRegularExpression temporary(QStringLiteral("kavro-incoming-[0-9A-F]{8}(?![0-9A-Za-z])"));
    // Works on the copy taken by value, so the caller's log stays untouched; every match in a line
    // is replaced.
    for (QString& line : lines)
        line.replace(temporary, QStringLiteral("kavro-incoming-XXXXXXXX"));
    return lines;
}

// Fixture for every test: a fresh fake device, fake clock, virtual folder and TransferManager per
// test, so no batch, log or tree carries over between tests.
class TransferManagerTest : public ::testing::Test {
protected:
    TransferManagerTest()
    {
        // The clock is set before the manager exists, so whatever the manager reads first is 1000
        // s; the rate tests measure their steps as offsets from that same 1000 s.
        clock.set(1000s);
        manager = std::make_unique<TransferManager>(fake, clock.clock());
    }

    ~TransferManagerTest() override
    {
        // A test that stopped early still lets its batch end, however slowly
        // (a sanitizer build on a busy machine): a batch left suspended would
        // never be resumed once the event loop is gone.
        manager->cancel();
        // Cancel alone is not enough because the batch ends asynchronously, so this spins, with
        // the longer limit passed here, until isRunning is false; drainEvents then delivers the
        // last queued signals while the fake and the folder still exist.
        EXPECT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }, 60));
        Support::drainEvents();
    }

    // Every local path a test hands the manager goes through here, so all files stay inside the
    // virtual folder that the HostileName tests check with outside().
    QString local(const QString& relative) const { return folder.absolute(relative); }

    // Enqueues without waiting: the request returns before the first item runs, so callers follow
    // with runAnswering, waitFor or spinUntil. The default location is the storage root with an
    // empty folder path, and the label given here is the one destinationLabel then reports.
    void uploadInto(const QStringList& relatives, const Location& to = Location{Support::FakeBackend::storageID, {}})
    {
        QStringList paths;
        for (const QString& relative : relatives)
            paths.append(local(relative));
        manager->enqueueUpload(paths, to, QStringLiteral("Internal storage"));
    }

    MTPObject deviceObject(const QString& path) const
    {
        // A missing path records a non-fatal failure and yields a default MTPObject, so the test
        // goes on and fails on its later expectations instead of dereferencing an empty optional.
        const std::optional<std::uint32_t> handle = fake->find(path);
        EXPECT_TRUE(handle.has_value()) << path.toStdString();
        return handle ? fake->object(*handle) : MTPObject();
    }

    void downloadInto(const QStringList& devicePaths, const QString& destination)
    {
        std::vector<MTPObject> objects;
        for (const QString& path : devicePaths)
            objects.push_back(deviceObject(path));
        // enqueueDownload returns a task for the planning step, which flattens device folders;
        // runUntilDone waits only for that, so the batch may still be running or held when this
        // helper returns.
        Task<void> planning = manager->enqueueDownload(objects, Support::FakeBackend::storageID, destination);
        runUntilDone(planning);
    }

    // Runs the batch to its end, answering each question with the next answer.
    void runAnswering(std::vector<ConflictDecision> answers = {})
    {
        // Index of the next answer to hand out; after the loop it must equal the number of answers
        // given.
        std::size_t next = 0;
        while (true) {
            // Wakes on either end: the batch finished, or a prompt waits. A failing ASSERT returns
            // from the helper and leaves any running batch to the destructor's cancel.
            ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning() || manager->pendingConflict(); }));
            if (!manager->isRunning())
                break;
            // A prompt with no answer left is a failure, and the message names the clashing item.
            ASSERT_LT(next, answers.size())
                << "unexpected question about " << manager->pendingConflict()->name().toStdString();
            const std::shared_ptr<ConflictPrompt> prompt = manager->pendingConflict();
            prompt->respond(answers[next++]);
            // Waits until this exact prompt is gone, so one prompt is never answered twice; a
            // following prompt is a different object and ends the wait too.
            ASSERT_TRUE(Support::spinUntil([&] { return manager->pendingConflict() != prompt; }));
        }
        // Too few prompts is a failure as well: every scripted answer must have been used.
        EXPECT_EQ(next, answers.size()) << "questions asked";
        asked = next;
    }

    void waitFor(const std::shared_ptr<Support::FakeBackend::Hold>& hold)
    {
        // isWaiting means the manager has started the held operation and the fake is now pausing
        // it, so the test can act mid-operation before release, fail or report.
        ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    }

    // One string per entry, in entry order, such as "pending", "active", "skipped", "finished" or
    // "failed: " followed by the message.
    QStringList states() const { return statesOf(*manager); }

    // Shared with the manager, which keeps using it while the fixture's own pointer scripts and
    // inspects the device.
    std::shared_ptr<Support::FakeBackend> fake = std::make_shared<Support::FakeBackend>();
    Support::FakeClock clock;
    // Declared after fake and clock, so it is built after them and destroyed before them; the
    // manager holds both.
    std::unique_ptr<TransferManager> manager;
    Support::VirtualFolder folder;
    // How many prompts runAnswering answered in its last complete run.
    std::size_t asked = 0;
};

} // namespace

// Order of device operations

struct UploadOrderCase {
    // Test-name suffix, also used by the instantiation's name generator.
    const char* name;
    // Prepares the device before the upload is enqueued.
    std::function<void(Support::FakeBackend&)> device;
    QStringList files; // local paths, with the content "new-" + the path
    // Answers to the conflict prompts, in the order they are asked.
    std::vector<ConflictDecision> answers;
    // Expected device operations, with temporary names masked.
    QStringList log;
    QStringList states;
    // Expected fake->paths(); folders end in a slash.
    QStringList tree;
};

// Combines the fixture with a parameter, so each UploadOrderCase runs on a fresh device and
// folder.
class UploadOrder : public TransferManagerTest, public ::testing::WithParamInterface<UploadOrderCase> {};

TEST_P(UploadOrder, DeviceOperationsComeInTheirOrder)
{
    const UploadOrderCase& c = GetParam();
    c.device(*fake);
    // Distinct first path components in first-seen order: {"A/B/a.txt", "A/B/b.txt"} gives {"A"},
    // so folder A is uploaded whole, while a flat "a.txt" stays itself.
    QStringList tops;
    for (const QString& file : c.files) {
        // Content "new-" plus the path tells sent data apart from the device's "old".
        folder.write(file, (QStringLiteral("new-") + file).toUtf8());
        const QString top = file.section(u'/', 0, 0);
        if (!tops.contains(top))
            tops.append(top);
    }
    uploadInto(tops);
    runAnswering(c.answers);
    EXPECT_EQ(withTemporaryNamesMasked(fake->log()), c.log);
    EXPECT_EQ(states(), c.states);
    EXPECT_EQ(fake->paths(), c.tree);
    // After the batch nothing may stay pending or active, and skipped and finished items alike
    // must bring the counters level.
    EXPECT_EQ(manager->pendingConflict(), nullptr);
    EXPECT_FALSE(manager->activeIndex().has_value());
    EXPECT_EQ(manager->bytesDone(), manager->bytesTotal());
}

// NoClash lists the root once and uploads. EachFolderIsMadeAndListedOncePerBatch makes each level
// once and lists only B, once, for two files. A Replace uploads under a temporary name, deletes
// the old object, lists again and renames. A Skip issues no device call for that file. A folder
// named a.txt clashes like a file. An existing F is reused, and an e followed by a combining acute
// clashes with the precomposed e-acute because the two names are canonically equal.
INSTANTIATE_TEST_SUITE_P(
    Uploads, UploadOrder,
    ::testing::Values(
        UploadOrderCase{"NoClash",
                        [](Support::FakeBackend&) {},
                        {"a.txt"},
                        {},
                        {"list /", "upload /a.txt"},
                        {"finished"},
                        {"/a.txt"}},
        UploadOrderCase{"EachFolderIsMadeAndListedOncePerBatch",
                        [](Support::FakeBackend&) {},
                        {"A/B/a.txt", "A/B/b.txt"},
                        {},
                        {"ensureFolder /A", "ensureFolder /A/B", "list /A/B", "upload /A/B/a.txt", "upload /A/B/b.txt"},
                        {"finished", "finished"},
                        {"/A/", "/A/B/", "/A/B/a.txt", "/A/B/b.txt"}},
        UploadOrderCase{"ReplaceGoesThroughATemporaryName",
                        [](Support::FakeBackend& f) { f.addFile(QStringLiteral("a.txt"), "old"); },
                        {"a.txt"},
                        {ConflictDecision::replace},
                        {"list /", "upload /kavro-incoming-XXXXXXXX", "delete /a.txt", "list /",
                         "rename /kavro-incoming-XXXXXXXX a.txt"},
                        {"finished"},
                        {"/a.txt"}},
        UploadOrderCase{"SkipLeavesTheDeviceAlone",
                        [](Support::FakeBackend& f) { f.addFile(QStringLiteral("a.txt"), "old"); },
                        {"a.txt", "b.txt"},
                        {ConflictDecision::skip},
                        {"list /", "upload /b.txt"},
                        {"skipped", "finished"},
                        {"/a.txt", "/b.txt"}},
        UploadOrderCase{"ReplaceAllAnswersTheLaterClashes",
                        [](Support::FakeBackend& f) {
                            // Both files clash; the single replaceAll answer covers b.txt too, so
                            // b.txt goes through the same temporary-name sequence with no second
                            // question.
                            f.addFile(QStringLiteral("a.txt"), "old");
                            f.addFile(QStringLiteral("b.txt"), "old");
                        },
                        {"a.txt", "b.txt"},
                        {ConflictDecision::replaceAll},
                        {"list /", "upload /kavro-incoming-XXXXXXXX", "delete /a.txt", "list /",
                         "rename /kavro-incoming-XXXXXXXX a.txt", "upload /kavro-incoming-XXXXXXXX", "delete /b.txt",
                         "list /", "rename /kavro-incoming-XXXXXXXX b.txt"},
                        {"finished", "finished"},
                        {"/a.txt", "/b.txt"}},
        UploadOrderCase{"APlainReplaceAsksAgain",
                        [](Support::FakeBackend& f) {
                            // Here b.txt's clash is asked again and skipped; the new a.txt is the
                            // renamed temporary object, made after b.txt, so it lists after it in
                            // the tree.
                            f.addFile(QStringLiteral("a.txt"), "old");
                            f.addFile(QStringLiteral("b.txt"), "old");
                        },
                        {"a.txt", "b.txt"},
                        {ConflictDecision::replace, ConflictDecision::skip},
                        {"list /", "upload /kavro-incoming-XXXXXXXX", "delete /a.txt", "list /",
                         "rename /kavro-incoming-XXXXXXXX a.txt"},
                        {"finished", "skipped"},
                        {"/b.txt", "/a.txt"}},
        UploadOrderCase{"AClashWithAFolderCountsToo",
                        [](Support::FakeBackend& f) { f.addFolder(f.root, QStringLiteral("a.txt")); },
                        {"a.txt"},
                        {ConflictDecision::skip},
                        {"list /"},
                        {"skipped"},
                        {"/a.txt/"}},
        UploadOrderCase{"AnExistingFolderIsReusedAndACanonicallyEqualNameClashes",
                        [](Support::FakeBackend& f) { f.addFile(QStringLiteral("F/e\u0301.txt"), "old"); },
                        {"F/\u00E9.txt"},
                        {ConflictDecision::skip},
                        {"ensureFolder /F", "list /F"},
                        {"skipped"},
                        {"/F/", "/F/e\u0301.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferManagerTest, AReplacedObjectGetsTheNewContentAndTheCacheItsHandle)
{
    fake->addFile(QStringLiteral("a.txt"), "old");
    folder.write(QStringLiteral("one/a.txt"), QByteArray("first"));
    folder.write(QStringLiteral("two/a.txt"), QByteArray("second"));
    // Two local files of one name into one device folder: the second meets
    // the object the first one left, under its final name.
    uploadInto({QStringLiteral("one/a.txt"), QStringLiteral("two/a.txt")});
    // Each answer covers one clash: the first replaces the device's old object, the second
    // replaces the object the first rename left.
    runAnswering({ConflictDecision::replace, ConflictDecision::replace});
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    EXPECT_EQ(fake->paths(), QStringList{"/a.txt"});
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("a.txt"))), QByteArray("second"));
    const QStringList log = fake->log();
    // Nine lines: list, temporary upload, delete, list and rename for the first file, then the
    // same four without the first list for the second, since the folder was listed once.
    ASSERT_EQ(log.size(), 9);
    static const QRegularExpression temporary(QStringLiteral("^upload /kavro-incoming-[0-9A-F]{8}$"));
    // log[1] and log[5] are the two temporary uploads, each checked against the engine's name
    // shape and required to differ.
    EXPECT_TRUE(temporary.match(log[1]).hasMatch()) << log[1].toStdString();
    EXPECT_NE(log[1], log[5]) << "every replacement takes a new temporary name";
}

TEST_F(TransferManagerTest, OfTwoObjectsOfOneNameOnlyTheFirstIsReplaced)
{
    // The fake accepts two objects of one name in one folder; their handles let the test tell
    // which one survived.
    const std::uint32_t first = fake->addFile(Support::FakeBackend::root, QStringLiteral("a.txt"), "first");
    const std::uint32_t second = fake->addFile(Support::FakeBackend::root, QStringLiteral("a.txt"), "second");
    folder.write(QStringLiteral("a.txt"), QByteArray("new"));
    uploadInto({QStringLiteral("a.txt")});
    runAnswering({ConflictDecision::replace});
    // Third log line, after the list and the temporary upload: one delete only.
    EXPECT_EQ(withTemporaryNamesMasked(fake->log())[2], QStringLiteral("delete /a.txt"));
    // The first object's handle is gone, so fake->object throws; the second keeps its content and
    // sits beside the renamed new a.txt.
    EXPECT_THROW(fake->object(first), MTPError);
    EXPECT_EQ(fake->content(second), QByteArray("second"));
    EXPECT_EQ(fake->paths(), (QStringList{"/a.txt", "/a.txt"}));
}

TEST_F(TransferManagerTest, ATemporaryObjectMissingAfterTheDeleteIsSentAgainUnderItsName)
{
    fake->addFile(QStringLiteral("a.txt"), "old");
    folder.write(QStringLiteral("a.txt"), QByteArray("new"));
    folder.write(QStringLiteral("b.txt"), QByteArray("b"));
    // Listings no longer show names with this prefix, so after deleting a.txt the manager's fresh
    // listing cannot find its temporary object.
    fake->hideFromListings(QStringLiteral("kavro-incoming-"));
    uploadInto({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    runAnswering({ConflictDecision::replace});
    // The old object is gone: the new content goes under its own name, and
    // the temporary object is looked for to be removed.
    EXPECT_EQ(withTemporaryNamesMasked(fake->log()),
              (QStringList{"list /", "upload /kavro-incoming-XXXXXXXX", "delete /a.txt", "list /", "upload /a.txt",
                           "removeLeftover /kavro-incoming-XXXXXXXX", "list /", "upload /b.txt"}));
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    // a.txt holds the new content from the second upload under its own name.
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("a.txt"))), QByteArray("new"));
}

TEST_F(TransferManagerTest, ATemporaryObjectThePhoneKeepsAfterTheNewVersionWasSentAgainIsNamedByTheItem)
{
    fake->addFile(QStringLiteral("a.txt"), "old");
    folder.write(QStringLiteral("a.txt"), QByteArray("new"));
    folder.write(QStringLiteral("b.txt"), QByteArray("b"));
    fake->hideFromListings(QStringLiteral("kavro-incoming-"));
    // Removing that leftover fails with deviceBusy, leaving a temporary object the batch cannot
    // clear.
    fake->failOn(Operation::removeLeftover, std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::deviceBusy)));
    uploadInto({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    runAnswering({ConflictDecision::replace});
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("a.txt"))), QByteArray("new"));
    ASSERT_EQ(states().size(), 2);
    // The new version is whole under its name, but what stays beside it is said.
    EXPECT_EQ(withTemporaryNamesMasked(states()),
              (QStringList{"failed: The new version of \u201Ca.txt\u201D was sent, but a temporary copy of it, "
                           "\u201Ckavro-incoming-XXXXXXXX\u201D, could not be removed from the device.",
                           "finished"}));
    // The failed entry still counts its whole size, so the counters end level.
    EXPECT_EQ(manager->bytesDone(), manager->bytesTotal());
}

TEST_F(TransferManagerTest, AReplaceWithoutRenameDeletesFirstAndSaysWhereTheNewVersionIsWhenItCannotBeSent)
{
    // Without rename there is no temporary name: a Replace deletes the old object and then uploads
    // under the final name, with no listing in between.
    fake->setSupportsRename(false);
    fake->addFile(QStringLiteral("a.txt"), "old");
    fake->addFile(QStringLiteral("b.txt"), "old");
    folder.write(QStringLiteral("a.txt"), QByteArray("new"));
    folder.write(QStringLiteral("b.txt"), QByteArray("new"));
    // Only b.txt's upload is refused, with storeFull; a.txt's goes through.
    fake->failOn(Operation::upload, std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::storeFull)),
                 QStringLiteral("b.txt"));
    uploadInto({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    runAnswering({ConflictDecision::replace, ConflictDecision::replace});
    // What the refused upload may have left under the final name is removed while the phone is there.
    EXPECT_EQ(fake->log(), (QStringList{"list /", "delete /a.txt", "upload /a.txt", "delete /b.txt", "upload /b.txt",
                                        "removeLeftover /b.txt"}));
    ASSERT_EQ(states().size(), 2);
    EXPECT_EQ(states()[0], QStringLiteral("finished"));
    // The message first says the old b.txt is gone, then that the new content was not lost.
    EXPECT_TRUE(states()[1].startsWith(QStringLiteral("failed: \u201Cb.txt\u201D was removed from the device")))
        << states()[1].toStdString();
    EXPECT_TRUE(states()[1].endsWith(QStringLiteral("The new version is still on this computer.")));
    // Neither the old b.txt nor a new one remains on the device.
    EXPECT_EQ(fake->paths(), QStringList{"/a.txt"});
}

TEST_F(TransferManagerTest, TemporaryObjectsOfAnEarlierCrashGoWhenABatchFirstListsTheirFolder)
{
    // Only the first name has the engine's shape of eight uppercase hex digits; the non-hex and
    // the lowercase names must stay.
    fake->addFile(QStringLiteral("kavro-incoming-0A1B2C3D"), "ours");
    fake->addFile(QStringLiteral("kavro-incoming-notours"), "theirs");
    fake->addFile(QStringLiteral("kavro-incoming-0a1b2c3d"), "theirs");
    folder.write(QStringLiteral("a.txt"), QByteArray("a"));
    folder.write(QStringLiteral("b.txt"), QByteArray("b"));
    uploadInto({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    runAnswering({});
    // The cleanup runs right after the first listing of the root, and the second upload needs no
    // new listing, so the delete appears exactly once.
    EXPECT_EQ(fake->log(),
              (QStringList{"list /", "delete /kavro-incoming-0A1B2C3D", "upload /a.txt", "upload /b.txt"}));
    EXPECT_EQ(fake->paths(),
              (QStringList{"/kavro-incoming-notours", "/kavro-incoming-0a1b2c3d", "/a.txt", "/b.txt"}));
}

// Cancellation

TEST_F(TransferManagerTest, CancelDuringAQuestionSkipsTheEntryAndEndsTheBatch)
{
    fake->addFile(QStringLiteral("a.txt"), "old");
    folder.write(QStringLiteral("a.txt"), QByteArray("new"));
    folder.write(QStringLiteral("b.txt"), QByteArray("b"));
    uploadInto({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    // Cancel is tested while the question about a.txt is open.
    ASSERT_TRUE(Support::spinUntil([&] { return manager->pendingConflict() != nullptr; }));
    const std::shared_ptr<ConflictPrompt> prompt = manager->pendingConflict();

    // Spying from here on counts only cancel's own announcement.
    QSignalSpy announced(manager.get(), &TransferManager::changed);
    manager->cancel();
    // Cancel withdraws the prompt at once and announces once, without waiting for the event loop.
    EXPECT_EQ(manager->pendingConflict(), nullptr);
    EXPECT_EQ(announced.count(), 1);
    prompt->respond(ConflictDecision::replace); // too late: answered already

    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // a.txt, whose question cancel answered, is skipped; b.txt never starts. Total 4 is 3 bytes of
    // "new" plus 1 of "b"; with nothing sent, done stays 0.
    EXPECT_EQ(states(), (QStringList{"skipped", "pending"}));
    EXPECT_EQ(manager->bytesDone(), 0u);
    EXPECT_EQ(manager->bytesTotal(), 4u);
    // Only the first listing reached the device, the old content stays, and the sheet is still
    // shown for the cancelled batch.
    EXPECT_EQ(fake->log(), QStringList{"list /"});
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("a.txt"))), QByteArray("old"));
    EXPECT_TRUE(manager->isPresented());
}

TEST_F(TransferManagerTest, CancelDuringATransferLeavesTheEntryActive)
{
    folder.write(QStringLiteral("a.txt"), QByteArray("aaaa"));
    folder.write(QStringLiteral("b.txt"), QByteArray("b"));
    // Pauses a.txt's upload in the fake so cancel lands mid-transfer.
    const auto hold = fake->holdOn(Operation::upload, QStringLiteral("a.txt"));
    uploadInto({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    waitFor(hold);
    // report returns what the progress callback answered: true lets the transfer go on, false
    // after cancel asks the backend to stop.
    EXPECT_TRUE(hold->report(2));
    manager->cancel();
    EXPECT_FALSE(hold->report(3)) << "the callback answers stop once cancelled";
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // The cut item stays active instead of failing, and b.txt stays pending.
    EXPECT_EQ(states(), (QStringList{"active", "pending"}));
    // What the cut upload may have left is looked for at once.
    EXPECT_EQ(fake->log(), (QStringList{"list /", "upload /a.txt", "removeLeftover /a.txt"}));
    EXPECT_TRUE(fake->paths().isEmpty());
}

TEST_F(TransferManagerTest, CancelDuringAReplacingUploadKeepsTheOldObject)
{
    fake->addFile(QStringLiteral("a.txt"), "old");
    folder.write(QStringLiteral("a.txt"), QByteArray("new"));
    // The hold catches the first upload, which is the temporary one since a Replace goes through a
    // temporary name.
    const auto hold = fake->holdOn(Operation::upload);
    uploadInto({QStringLiteral("a.txt")});
    ASSERT_TRUE(Support::spinUntil([&] { return manager->pendingConflict() != nullptr; }));
    manager->pendingConflict()->respond(ConflictDecision::replace);
    waitFor(hold);
    manager->cancel();
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // Cancelled before its delete, the replacement leaves the old object with its name and
    // content, and no temporary object stays in the tree.
    EXPECT_EQ(states(), QStringList{"active"});
    EXPECT_EQ(fake->paths(), QStringList{"/a.txt"});
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("a.txt"))), QByteArray("old"));
}

TEST_F(TransferManagerTest, ACancelBeforeTheRunStartsLeavesEveryEntryPending)
{
    const std::uint32_t a = fake->addFile(Support::FakeBackend::root, QStringLiteral("a"), "1");
    manager->enqueueDelete({fake->object(a)}, Support::FakeBackend::storageID, QStringLiteral("Phone"));
    // Cancel comes before the event loop runs the first item, so the deletion never reaches the
    // device.
    manager->cancel();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(states(), QStringList{"pending"});
    EXPECT_TRUE(fake->log().isEmpty());
}

TEST_F(TransferManagerTest, ReplaceAllStillEndsTheBatchOnceCancelled)
{
    fake->addFile(QStringLiteral("a.txt"), "old");
    fake->addFile(QStringLiteral("b.txt"), "old");
    folder.write(QStringLiteral("a.txt"), QByteArray("new"));
    folder.write(QStringLiteral("b.txt"), QByteArray("new"));
    // The hold catches the rename that gives a.txt its final name.
    const auto hold = fake->holdOn(Operation::rename, QStringLiteral("a.txt"));
    uploadInto({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    ASSERT_TRUE(Support::spinUntil([&] { return manager->pendingConflict() != nullptr; }));
    manager->pendingConflict()->respond(ConflictDecision::replaceAll);
    waitFor(hold);
    manager->cancel();
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // The held rename still completes, so a.txt finishes; the standing replaceAll answer does not
    // carry the batch on to b.txt.
    EXPECT_EQ(states(), (QStringList{"finished", "pending"}));
}

// Counters

TEST_F(TransferManagerTest, AFailedEntryCountsTheSizesThroughItNotItsProgressOnTop)
{
    // Sizes 10, 20 and 30 make a total of 60.
    folder.write(QStringLiteral("a"), QByteArray(10, 'a'));
    folder.write(QStringLiteral("b"), QByteArray(20, 'b'));
    folder.write(QStringLiteral("c"), QByteArray(30, 'c'));
    const auto holdB = fake->holdOn(Operation::upload, QStringLiteral("b"));
    const auto holdC = fake->holdOn(Operation::upload, QStringLiteral("c"));
    uploadInto({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    waitFor(holdB);
    EXPECT_TRUE(holdB->report(15));
    // a finished at 10 and b reported 15, so the batch counter reaches 25 once the report has
    // passed through the event loop.
    ASSERT_TRUE(Support::spinUntil([&] { return manager->bytesDone() == 25; }));
    EXPECT_EQ(manager->entries()[1].bytesDone, 15u);
    EXPECT_EQ(manager->activeEntry()->name, QStringLiteral("b"));
    holdB->fail(usbError("cable"));
    waitFor(holdC);
    EXPECT_EQ(describe(manager->entries()[1].state), QStringLiteral("failed: cable"));
    EXPECT_EQ(manager->entries()[1].bytesDone, 15u);
    // After the failure the counter is 10 + 20 = 30: b counts its full size, and its 15 reported
    // bytes are not added on top, though the entry keeps showing 15.
    EXPECT_EQ(manager->bytesDone(), 30u);
    holdC->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(states(), (QStringList{"finished", "failed: cable", "finished"}));
    // 10 + 20 + 30, failed entry included.
    EXPECT_EQ(manager->bytesDone(), 60u);
    EXPECT_EQ(manager->bytesTotal(), 60u);
}

TEST_F(TransferManagerTest, ADeleteBatchCountsItemsThroughFailures)
{
    std::vector<MTPObject> objects;
    for (const char* name : {"a", "b", "c"})
        objects.push_back(fake->object(fake->addFile(Support::FakeBackend::root, QString::fromUtf8(name), "x")));
    // Only b's deletion is refused, with objectWriteProtected.
    fake->failOn(Operation::deleteObject,
                 std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::objectWriteProtected)),
                 QStringLiteral("b"));
    manager->enqueueDelete(objects, Support::FakeBackend::storageID, QStringLiteral("Music"));
    // A deletion batch counts items, not bytes: three objects make a total of 3.
    EXPECT_EQ(manager->kind(), BatchKind::deletion);
    EXPECT_EQ(manager->bytesTotal(), 3u);
    EXPECT_EQ(manager->destinationLabel(), QStringLiteral("Music"));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    ASSERT_EQ(states().size(), 3);
    EXPECT_EQ(states()[0], QStringLiteral("finished"));
    EXPECT_TRUE(states()[1].startsWith(QStringLiteral("failed: MTP error: objectWriteProtected")))
        << states()[1].toStdString();
    EXPECT_EQ(states()[2], QStringLiteral("finished"));
    // The refused item still counts, so done reaches 3.
    EXPECT_EQ(manager->bytesDone(), 3u);
    EXPECT_EQ(fake->log(), (QStringList{"delete /a", "delete /b", "delete /c"}));
    EXPECT_EQ(fake->paths(), QStringList{"/b"});
}

struct DeletionFailureCase {
    const char* name;
    // The exception the fake throws for the deletion.
    std::exception_ptr error;
    // Whether the failed state must report a refusal.
    bool refused;
};

class DeletionFailure : public TransferManagerTest, public ::testing::WithParamInterface<DeletionFailureCase> {};

// A refusal leaves the phone there; the sheet tells it apart from a phone
// that is gone or does not answer.
TEST_P(DeletionFailure, IsKeptAsARefusalOnlyWhenThePhoneRefusedIt)
{
    const MTPObject object = fake->object(fake->addFile(Support::FakeBackend::root, QStringLiteral("a"), "x"));
    // failOn without a name filter fails every deletion; this batch has only one.
    fake->failOn(Operation::deleteObject, GetParam().error);
    manager->enqueueDelete({object}, Support::FakeBackend::storageID, QStringLiteral("Music"));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    ASSERT_EQ(manager->entries().size(), 1u);
    const TransferEntry::State& state = manager->entries().front().state;
    // Every case fails the entry; only isRefusal tells them apart.
    EXPECT_EQ(state.kind(), TransferEntry::State::Case::failed);
    EXPECT_EQ(state.isRefusal(), GetParam().refused) << state.message().toStdString();
}

// A device response, storeReadOnly or generalError, counts as a refusal; a closed session, a USB
// error and a missing device do not.
INSTANTIATE_TEST_SUITE_P(
    Deletions, DeletionFailure,
    ::testing::Values(
        DeletionFailureCase{"ReadOnlyStorage",
                            std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::storeReadOnly,
                                                                     Ferrolan::MTPOperation::deleteObject)),
                            true},
        DeletionFailureCase{"GeneralError",
                            std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::generalError,
                                                                     Ferrolan::MTPOperation::deleteObject)),
                            true},
        DeletionFailureCase{"SessionGone",
                            std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::sessionNotOpen,
                                                                     Ferrolan::MTPOperation::deleteObject)),
                            false},
        DeletionFailureCase{"PipeStalled", usbError("pipe stalled"), false},
        DeletionFailureCase{"Unplugged", std::make_exception_ptr(MTPError::noDevice()), false}),
    [](const auto& info) { return std::string(info.param.name); });

// While the upload ran, something else put a shorter object of its name into
// the folder. Only a failure after which the upload may have made an object
// sends the removal after it.
TEST_F(TransferManagerTest, AnUploadWhoseDescriptionWasRefusedRemovesNothingOfItsName)
{
    struct Case {
        const char* name;
        std::exception_ptr failure;
        // Whether a removeLeftover of a.txt must follow the failure.
        bool removes;
    };
    // Failures tagged with sendObjectInfo, including the one the case names an unknown code, must
    // not remove anything; a refused sendObject and a USB error must.
    const std::vector<Case> cases{
        {"description refused",
         std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::generalError,
                                                  Ferrolan::MTPOperation::sendObjectInfo)),
         false},
        {"description answered with an unknown code",
         std::make_exception_ptr(MTPError::unknownResponse(0xA8FF, Ferrolan::MTPOperation::sendObjectInfo)),
         false},
        {"data refused", std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::storeFull,
                                                                  Ferrolan::MTPOperation::sendObject)),
         true},
        {"pipe stalled", usbError("pipe stalled"), true},
    };
    folder.write(QStringLiteral("a.txt"), QByteArray("aaaa"));
    // The cases share one fixture and run one after another, so each starts a new batch only after
    // the last ended and cleans the device behind it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log makes the removeLeftover check look at this case's operations only.
        fake->clearLog();
        const auto hold = fake->holdOn(Operation::upload, QStringLiteral("a.txt"));
        uploadInto({QStringLiteral("a.txt")});
        waitFor(hold);
        // Added while the upload is held, so the object named a.txt on the device is this two-byte
        // one, not anything the upload made.
        fake->addFile(QStringLiteral("a.txt"), "aa");
        hold->fail(c.failure);
        ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
        EXPECT_EQ(fake->log().contains(QStringLiteral("removeLeftover /a.txt")), c.removes);
        const std::optional<std::uint32_t> left = fake->find(QStringLiteral("a.txt"));
        // A removal takes the object of that name with it; otherwise it remains with its two
        // bytes.
        EXPECT_EQ(left.has_value(), !c.removes);
        if (left) {
            EXPECT_EQ(fake->content(*left), QByteArray("aa"));
            // Deleting the survivor directly through the fake leaves the root empty for the next
            // case.
            runUntilDone(fake->deleteObject(*left));
        }
    }
}

// Two local folders whose names differ only in Unicode normalization go into
// one folder on the phone, whose uploads are answered with a handle the object
// does not keep: the Replace of the file the batch has just sent replaces that
// file, never the object the handle names.
TEST_F(TransferManagerTest, AReplaceOfAFileTheBatchSentTakesItFromAFreshListing)
{
    const std::uint32_t other = fake->addFile(QStringLiteral("other.txt"), "someone else's");
    // Every upload reply names other.txt's handle; the checks below require that other.txt
    // survives untouched.
    fake->setUploadsAnswerWith(other);
    folder.write(QStringLiteral("Caf\u00E9/notes.txt"), QByteArray("first"));
    folder.write(QStringLiteral("Cafe\u0301/notes.txt"), QByteArray("second"));
    // The precomposed and the decomposed folder names are canonically equal, so both map to one
    // device folder and the second notes.txt clashes with the first.
    uploadInto({QStringLiteral("Caf\u00E9"), QStringLiteral("Cafe\u0301")});
    // Exactly one question: the clash of the two notes.txt files.
    runAnswering({ConflictDecision::replace});
    EXPECT_EQ(states(), (QStringList{"finished", "finished"}));
    ASSERT_TRUE(fake->find(QStringLiteral("other.txt")));
    EXPECT_EQ(fake->content(other), QByteArray("someone else's"));
    const std::optional<std::uint32_t> notes = fake->find(QStringLiteral("Caf\u00E9/notes.txt"));
    ASSERT_TRUE(notes);
    EXPECT_EQ(fake->content(*notes), QByteArray("second"));
}

TEST_F(TransferManagerTest, CountersSaturateInsteadOfWrapping)
{
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    // Sizes as a hostile device might report them; the handles do not exist,
    // so every download fails.
    const std::vector<MTPObject> objects{
        MTPObject(900, Support::FakeBackend::storageID, Ferrolan::MTPFormat::undefined, largest - 5, 0xFFFFFFFF,
                  QStringLiteral("huge"), {}),
        MTPObject(901, Support::FakeBackend::storageID, Ferrolan::MTPFormat::undefined, 10, 0xFFFFFFFF,
                  QStringLiteral("small"), {}),
        MTPObject(902, Support::FakeBackend::storageID, Ferrolan::MTPFormat::undefined, largest, 0xFFFFFFFF,
                  QStringLiteral("huge2"), {}),
    };
    // Sums saturate: (max - 5) + 10 would wrap to 4 in 64-bit arithmetic, so the total sticks at
    // max, and adding max for huge2 keeps it there.
    runUntilDone(manager->enqueueDownload(objects, Support::FakeBackend::storageID, local(QStringLiteral("in"))));
    EXPECT_EQ(manager->bytesTotal(), largest);
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // Each failed download counts its full size, so done saturates to the same max and the
    // fraction is exactly 1.
    EXPECT_EQ(manager->bytesDone(), largest);
    EXPECT_EQ(manager->overallFraction(), 1.0);
}

// A device that goes away

TEST_F(TransferManagerTest, UnpluggedMidBatchEveryRemainingEntryFailsAndTheBatchEnds)
{
    // A holds a, b and c, B holds d; uploading the two folders gives four entries in that order.
    for (const char* name : {"A/a", "A/b", "A/c", "B/d"})
        folder.write(QString::fromUtf8(name), QByteArray("x"));
    const auto hold = fake->holdOn(Operation::upload, QStringLiteral("b"));
    uploadInto({QStringLiteral("A"), QStringLiteral("B")});
    waitFor(hold);
    // Unplugging while b's upload is held makes it fail once released.
    fake->unplug();
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    const QString gone = MTPError::noDevice().errorDescription();
    // b fails with the disconnect message; c and d, not yet started, fail with the noDevice
    // description instead of staying pending.
    EXPECT_EQ(states(), (QStringList{"finished", "failed: The device was disconnected", "failed: " + gone,
                                     "failed: " + gone}));
    // Every entry ended, so the counters are level and no entry is active.
    EXPECT_EQ(manager->bytesDone(), manager->bytesTotal());
    EXPECT_FALSE(manager->activeIndex().has_value());
}

TEST_F(TransferManagerTest, UnpluggedDuringADownloadBatchLeavesNoPartFiles)
{
    fake->addFile(QStringLiteral("a"), "1");
    fake->addFile(QStringLiteral("b"), "2");
    fake->addFile(QStringLiteral("c"), "3");
    const auto hold = fake->holdOn(Operation::download, QStringLiteral("b"));
    std::vector<MTPObject> objects{deviceObject("a"), deviceObject("b"), deviceObject("c")};
    runUntilDone(manager->enqueueDownload(objects, Support::FakeBackend::storageID, local(QStringLiteral("in"))));
    waitFor(hold);
    fake->unplug();
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // a finished before the unplug; b, cut mid-download, and c leave no part file, so in holds
    // only a.
    EXPECT_EQ(states().value(0), QStringLiteral("finished"));
    EXPECT_TRUE(states().value(1).startsWith(QStringLiteral("failed")));
    EXPECT_TRUE(states().value(2).startsWith(QStringLiteral("failed")));
    EXPECT_EQ(folder.names(QStringLiteral("in")), QStringList{"a"});
}

// Downloads and part files

TEST_F(TransferManagerTest, ADownloadArrivesThroughAPartFile)
{
    fake->addFile(QStringLiteral("Pictures/photo.jpg"), "picture");
    // Holds the download so the test can look into the destination mid-transfer.
    const auto hold = fake->holdOn(Operation::download);
    downloadInto({QStringLiteral("Pictures")}, local(QStringLiteral("in")));
    // The label is the last component of the destination path.
    EXPECT_EQ(manager->destinationLabel(), QStringLiteral("in"));
    waitFor(hold);
    // Mid-download, in/Pictures holds one entry, named as a part file, never photo.jpg itself.
    const QStringList during = folder.names(QStringLiteral("in/Pictures"));
    ASSERT_EQ(during.size(), 1);
    EXPECT_TRUE(PartFile::hasPartName(during[0])) << during[0].toStdString();
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(states(), QStringList{"finished"});
    EXPECT_EQ(folder.names(QStringLiteral("in/Pictures")), QStringList{"photo.jpg"});
    EXPECT_EQ(folder.read(QStringLiteral("in/Pictures/photo.jpg")), QByteArray("picture"));
    // The device folder is flattened into its files before any download; the local Pictures folder
    // is made without a device call.
    EXPECT_EQ(fake->log(), (QStringList{"flatten /Pictures", "download /Pictures/photo.jpg"}));
}

TEST_F(TransferManagerTest, AnItemNamedLikeAnOldPartFileIsTheUsersAndStays)
{
    fake->addFile(QStringLiteral("photo.jpg"), "picture");
    // A folder whose name ends in .kavro-part, with a file inside, already sits in the
    // destination.
    folder.write(QStringLiteral("in/photo.jpg.kavro-part/left-over"), QByteArray("the user's"));
    downloadInto({QStringLiteral("photo.jpg")}, local(QStringLiteral("in")));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(states(), QStringList{"finished"});
    // It is neither reused nor removed: it stays beside the new photo.jpg with its content.
    EXPECT_EQ(folder.names(QStringLiteral("in")), (QStringList{"photo.jpg", "photo.jpg.kavro-part"}));
    EXPECT_EQ(folder.read(QStringLiteral("in/photo.jpg")), QByteArray("picture"));
    EXPECT_EQ(folder.read(QStringLiteral("in/photo.jpg.kavro-part/left-over")), QByteArray("the user's"));
}

TEST_F(TransferManagerTest, AnExistingFileIsReplacedOnlyOnceTheWholeDownloadArrived)
{
    fake->addFile(QStringLiteral("photo.jpg"), "new picture");
    folder.write(QStringLiteral("in/photo.jpg"), QByteArray("old picture"));
    const auto hold = fake->holdOn(Operation::download);
    downloadInto({QStringLiteral("photo.jpg")}, local(QStringLiteral("in")));
    // The clash with the local photo.jpg is asked before the download starts.
    ASSERT_TRUE(Support::spinUntil([&] { return manager->pendingConflict() != nullptr; }));
    EXPECT_EQ(manager->pendingConflict()->name(), QStringLiteral("photo.jpg"));
    manager->pendingConflict()->respond(ConflictDecision::replace);
    waitFor(hold);
    // Mid-download the local file still has its old content; the new one waits in a part file.
    EXPECT_EQ(folder.read(QStringLiteral("in/photo.jpg")), QByteArray("old picture"));
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(states(), QStringList{"finished"});
    // After the move only photo.jpg remains; the part file was moved onto it.
    EXPECT_EQ(folder.names(QStringLiteral("in")), QStringList{"photo.jpg"});
    EXPECT_EQ(folder.read(QStringLiteral("in/photo.jpg")), QByteArray("new picture"));
}

struct DownloadEndCase {
    const char* name;
    // What happens to the held download.
    std::function<void(TransferManager&, Support::FakeBackend::Hold&)> end;
    // Expected states of photo.jpg and later.jpg.
    QStringList states;
};

class DownloadEnd : public TransferManagerTest, public ::testing::WithParamInterface<DownloadEndCase> {};

TEST_P(DownloadEnd, LeavesNoPartFileAndKeepsTheExistingTarget)
{
    fake->addFile(QStringLiteral("photo.jpg"), "new picture");
    fake->addFile(QStringLiteral("later.jpg"), "later");
    folder.write(QStringLiteral("in/photo.jpg"), QByteArray("old picture"));
    const auto hold = fake->holdOn(Operation::download, QStringLiteral("photo.jpg"));
    downloadInto({QStringLiteral("photo.jpg"), QStringLiteral("later.jpg")}, local(QStringLiteral("in")));
    ASSERT_TRUE(Support::spinUntil([&] { return manager->pendingConflict() != nullptr; }));
    manager->pendingConflict()->respond(ConflictDecision::replace);
    waitFor(hold);
    // Ends photo.jpg's held download in the case's own way.
    GetParam().end(*manager, *hold);
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(states(), GetParam().states);
    // Either way no part name remains in in/, and the local photo.jpg, whose Replace was answered,
    // still holds its old content.
    for (const QString& name : folder.names(QStringLiteral("in")))
        EXPECT_FALSE(PartFile::hasPartName(name)) << name.toStdString();
    EXPECT_EQ(folder.read(QStringLiteral("in/photo.jpg")), QByteArray("old picture"));
}

// A failure fails photo.jpg and lets later.jpg finish; a cancel leaves photo.jpg active and
// later.jpg pending.
INSTANTIATE_TEST_SUITE_P(
    Downloads, DownloadEnd,
    ::testing::Values(DownloadEndCase{"Failure",
                                      [](TransferManager&, Support::FakeBackend::Hold& hold) {
                                          hold.fail(usbError("pipe stalled"));
                                      },
                                      {"failed: pipe stalled", "finished"}},
                      DownloadEndCase{"Cancel",
                                      [](TransferManager& manager, Support::FakeBackend::Hold& hold) {
                                          manager.cancel();
                                          hold.release();
                                      },
                                      {"active", "pending"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferManagerTest, SomethingThatAppearsAtTheTargetMeanwhileIsNeverReplaced)
{
    fake->addFile(QStringLiteral("photo.jpg"), "from the phone");
    const auto hold = fake->holdOn(Operation::download);
    downloadInto({QStringLiteral("photo.jpg")}, local(QStringLiteral("in")));
    waitFor(hold);
    // No question was asked since in/photo.jpg did not exist when the batch was planned; it
    // appears only now, mid-download.
    folder.write(QStringLiteral("in/photo.jpg"), QByteArray("made meanwhile"));
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    ASSERT_EQ(states().size(), 1);
    // The final move refuses to overwrite it: the entry fails with a Can't move message and the
    // new file stays.
    EXPECT_TRUE(states()[0].startsWith(QStringLiteral("failed: Can't move"))) << states()[0].toStdString();
    EXPECT_EQ(folder.read(QStringLiteral("in/photo.jpg")), QByteArray("made meanwhile"));
    // Its part file goes with the download: hidden, it would only take room.
    EXPECT_EQ(folder.names(QStringLiteral("in")), QStringList{"photo.jpg"});
}

TEST_F(TransferManagerTest, ADownloadSkippedAtItsQuestionCountsAndTheNextRuns)
{
    fake->addFile(QStringLiteral("a"), "12345");
    fake->addFile(QStringLiteral("b"), "1");
    folder.write(QStringLiteral("in/a"), QByteArray("mine"));
    downloadInto({QStringLiteral("a"), QStringLiteral("b")}, local(QStringLiteral("in")));
    // Skip answers a's clash; b needs no question.
    runAnswering({ConflictDecision::skip});
    EXPECT_EQ(states(), (QStringList{"skipped", "finished"}));
    // A skipped item counts its size: 5 bytes of a plus 1 of b make 6, though only b was
    // downloaded.
    EXPECT_EQ(manager->bytesDone(), 6u);
    EXPECT_EQ(folder.read(QStringLiteral("in/a")), QByteArray("mine"));
    EXPECT_EQ(fake->log(), QStringList{"download /b"});
}

// Names a device may report that must never become local paths.
class HostileName : public TransferManagerTest, public ::testing::WithParamInterface<QString> {};

TEST_P(HostileName, AsAFileNameCreatesNothingAndTheNextEntryRuns)
{
    const QString name = GetParam();
    // The hostile name goes straight onto a device file at the root.
    const std::uint32_t hostile = fake->addFile(Support::FakeBackend::root, name, "evil");
    fake->addFile(QStringLiteral("fine.txt"), "fine");
    runUntilDone(manager->enqueueDownload({fake->object(hostile), deviceObject(QStringLiteral("fine.txt"))},
                                          Support::FakeBackend::storageID, local(QStringLiteral("in"))));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    ASSERT_EQ(states().size(), 2);
    // The hostile entry fails, fine.txt still downloads, and nothing else appears in in/,
    // elsewhere in the virtual folder or outside it.
    EXPECT_TRUE(states()[0].startsWith(QStringLiteral("failed: "))) << states()[0].toStdString();
    EXPECT_EQ(states()[1], QStringLiteral("finished"));
    EXPECT_EQ(folder.names(QStringLiteral("in")), QStringList{"fine.txt"});
    EXPECT_EQ(folder.names(), QStringList{"in"});
    EXPECT_TRUE(folder.outside().isEmpty()) << folder.outside().join(u',').toStdString();
    // The hostile file is never even downloaded.
    EXPECT_EQ(fake->log(), QStringList{"download /fine.txt"});
}

TEST_P(HostileName, AsAFolderNameCreatesNothingAndTheNextEntryRuns)
{
    // Two placements: nested inside the safe Top, and as a top-level folder requested on its own.
    const std::uint32_t top = fake->addFolder(Support::FakeBackend::root, QStringLiteral("Top"));
    const std::uint32_t hostile = fake->addFolder(top, GetParam());
    fake->addFile(hostile, QStringLiteral("inside.txt"), "evil");
    fake->addFile(top, QStringLiteral("fine.txt"), "fine");
    const std::uint32_t outer = fake->addFolder(Support::FakeBackend::root, GetParam());
    fake->addFile(outer, QStringLiteral("inside.txt"), "evil");
    // Top goes through downloadInto; the hostile top-level folder is a second request made right
    // after Top's planning.
    downloadInto({QStringLiteral("Top")}, local(QStringLiteral("in")));
    runUntilDone(manager->enqueueDownload({fake->object(outer)}, Support::FakeBackend::storageID,
                                          local(QStringLiteral("in"))));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // Only Top and its fine.txt reach in/; nothing of either hostile folder appears in or beside
    // the destination.
    EXPECT_EQ(folder.names(QStringLiteral("in")), QStringList{"Top"});
    EXPECT_EQ(folder.names(QStringLiteral("in/Top")), QStringList{"fine.txt"});
    EXPECT_TRUE(folder.outside().isEmpty()) << folder.outside().join(u',').toStdString();
}

std::string hostileLabel(const ::testing::TestParamInfo<QString>& info)
{
    // Indexed by the parameter's position, so the order must match the Values list below.
    static const char* const labels[] = {"Empty", "Dot", "DotDot", "UpAndAway", "Slash", "OnlySlash", "Nul"};
    return labels[info.index];
}

// A default QString is the empty name; the last name has an embedded NUL character.
INSTANTIATE_TEST_SUITE_P(Names, HostileName,
                         ::testing::Values(QString(), QStringLiteral("."), QStringLiteral(".."),
                                           QStringLiteral("../escape"), QStringLiteral("a/b"), QStringLiteral("/"),
                                           QStringLiteral("nul\u0000inside")),
                         hostileLabel);

TEST_F(TransferManagerTest, ALinkInTheDestinationThatLeadsAwayIsNotFollowed)
{
    QTemporaryDir elsewhere;
    folder.makeFolder(QStringLiteral("in"));
    // in/Music is a symbolic link to a directory outside the virtual folder, and the device also
    // has a Music folder to download there.
    ASSERT_TRUE(QFile::link(elsewhere.path(), local(QStringLiteral("in/Music"))));
    fake->addFile(QStringLiteral("Music/song.mp3"), "la");
    fake->addFile(QStringLiteral("Other/fine.mp3"), "la");
    runUntilDone(manager->enqueueDownload({deviceObject("Music"), deviceObject("Other")},
                                          Support::FakeBackend::storageID, local(QStringLiteral("in"))));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    ASSERT_EQ(states().size(), 2);
    // Music's entry fails naming the destination boundary, Other still finishes, and the linked
    // directory stays empty.
    EXPECT_TRUE(states()[0].contains(QStringLiteral("outside the destination"))) << states()[0].toStdString();
    EXPECT_EQ(states()[1], QStringLiteral("finished"));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

// Objects without a handle

TEST_F(TransferManagerTest, ANewFolderReportedWithoutAHandleIsFoundByName)
{
    // The fake no longer returns handles for created objects, so the manager must look each new
    // folder up by listing its parent.
    fake->setReportsNewHandles(false);
    folder.write(QStringLiteral("A/B/a.txt"), QByteArray("a"));
    uploadInto({QStringLiteral("A")});
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(states(), QStringList{"finished"});
    // Each ensureFolder is followed by a listing of its parent, / for A and /A for B, then /A/B is
    // listed once for clashes before the upload.
    EXPECT_EQ(fake->log(), (QStringList{"ensureFolder /A", "list /", "ensureFolder /A/B", "list /A", "list /A/B",
                                        "upload /A/B/a.txt"}));
    EXPECT_EQ(fake->paths(), (QStringList{"/A/", "/A/B/", "/A/B/a.txt"}));
}

TEST_F(TransferManagerTest, ANewFolderThatCannotBeFoundFailsItsEntryAndIsNeverAParent)
{
    fake->setReportsNewHandles(false);
    // A new A is made but hidden from listings, so the lookup by name fails.
    fake->hideFromListings(QStringLiteral("A"));
    folder.write(QStringLiteral("A/a.txt"), QByteArray("a"));
    folder.write(QStringLiteral("A/b.txt"), QByteArray("b"));
    folder.write(QStringLiteral("c.txt"), QByteArray("c"));
    uploadInto({QStringLiteral("A"), QStringLiteral("c.txt")});
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    const QString notFound = QStringLiteral("failed: ") + MTPError::notFound(QStringLiteral("A")).errorDescription();
    // Both files of A fail with notFound for A; c.txt, outside A, finishes.
    EXPECT_EQ(states(), (QStringList{notFound, notFound, "finished"}));
    // A new folder that was never found must not serve as the handle of any later operation.
    for (const QString& line : fake->log())
        EXPECT_FALSE(line.contains(u'#')) << "operation on a handle that is not there: " << line.toStdString();
    // The second entry tried the folder again, and the device made another.
    EXPECT_EQ(fake->paths(), (QStringList{"/A/", "/A/", "/c.txt"}));
}

TEST_F(TransferManagerTest, AnUploadIntoAFolderWithoutAHandleFailsWithoutListingTheStorage)
{
    folder.write(QStringLiteral("a.txt"), QByteArray("a"));
    // A folder whose handle is 0 stands as the location's last folder.
    const MTPObject handleless(0, Support::FakeBackend::storageID, Ferrolan::MTPFormat::association, 0, 0xFFFFFFFF,
                               QStringLiteral("Broken"), {});
    uploadInto({QStringLiteral("a.txt")}, Location{Support::FakeBackend::storageID, {handleless}});
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // The entry fails with notFound naming the folder, and the manager does not list the storage
    // root instead: the log stays empty.
    EXPECT_EQ(states(), QStringList{QStringLiteral("failed: ") +
                                    MTPError::notFound(QStringLiteral("Broken")).errorDescription()});
    EXPECT_TRUE(fake->log().isEmpty());
}

TEST_F(TransferManagerTest, DeletingTheRootOrAHandlelessObjectIsRefused)
{
    const std::uint32_t real = fake->addFile(Support::FakeBackend::root, QStringLiteral("real"), "x");
    // The first two objects are refused before any device call; only real is deleted.
    std::vector<MTPObject> objects{
        MTPObject(0xFFFFFFFF, Support::FakeBackend::storageID, Ferrolan::MTPFormat::association, 0, 0, "all", {}),
        MTPObject(0, Support::FakeBackend::storageID, Ferrolan::MTPFormat::undefined, 1, 0xFFFFFFFF, "nothing", {}),
        fake->object(real)};
    manager->enqueueDelete(objects, Support::FakeBackend::storageID, QStringLiteral("Phone"));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_TRUE(states().value(0).startsWith(QStringLiteral("failed: ")));
    EXPECT_TRUE(states().value(1).startsWith(QStringLiteral("failed: ")));
    EXPECT_EQ(states().value(2), QStringLiteral("finished"));
    EXPECT_EQ(fake->log(), QStringList{"delete /real"});
}

// Requests

TEST_F(TransferManagerTest, AnUploadTargetsTheLastFolderOfItsLocationOrTheStorage)
{
    const std::uint32_t music = fake->addFolder(Support::FakeBackend::root, QStringLiteral("Music"));
    const std::uint32_t rock = fake->addFolder(music, QStringLiteral("Rock"));
    folder.write(QStringLiteral("a.mp3"), QByteArray("a"));
    // Location path [Music, Rock]: the last folder is the target, and its name becomes the label.
    uploadInto({QStringLiteral("a.mp3")},
               Location{Support::FakeBackend::storageID, {fake->object(music), fake->object(rock)}});
    EXPECT_EQ(manager->destinationLabel(), QStringLiteral("Rock"));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(fake->log(), (QStringList{"list /Music/Rock", "upload /Music/Rock/a.mp3"}));

    // A second request once the first batch ended; without a folder path it targets the storage
    // root.
    uploadInto({QStringLiteral("a.mp3")});
    EXPECT_EQ(manager->destinationLabel(), QStringLiteral("Internal storage"));
    runAnswering();
    // mid(2) skips the first batch's two lines.
    EXPECT_EQ(fake->log().mid(2), (QStringList{"list /", "upload /a.mp3"}));
}

TEST_F(TransferManagerTest, AnEmptyPlanChangesNothing)
{
    folder.write(QStringLiteral(".DS_Store"), QByteArray("x"));
    QSignalSpy announced(manager.get(), &TransferManager::changed);
    // ".DS_Store" plans no entry and "missing" does not exist, so this upload plans nothing; the
    // empty delete plans nothing either.
    uploadInto({QStringLiteral(".DS_Store"), QStringLiteral("missing")});
    manager->enqueueDelete({}, Support::FakeBackend::storageID, QStringLiteral("Phone"));
    // An empty plan neither announces, presents the sheet nor starts a batch.
    EXPECT_EQ(announced.count(), 0);
    EXPECT_FALSE(manager->isPresented());
    EXPECT_FALSE(manager->isRunning());
}

TEST_F(TransferManagerTest, AFolderThatCannotBeListedIsAFailedEntryOfADownload)
{
    fake->addFile(QStringLiteral("Broken/x"), "x");
    fake->addFile(QStringLiteral("fine"), "f");
    // Flattening Broken fails with a USB error; fine is a plain file.
    fake->failOn(Operation::flatten, usbError("no listing"), QStringLiteral("Broken"));
    downloadInto({QStringLiteral("Broken"), QStringLiteral("fine")}, local(QStringLiteral("in")));
    // Planning keeps the folder it could not list as an entry, in request order, so the sheet
    // shows it.
    ASSERT_EQ(manager->entries().size(), 2u);
    EXPECT_EQ(manager->entries()[0].name, QStringLiteral("Broken"));
    EXPECT_EQ(manager->entries()[1].name, QStringLiteral("fine"));
    runAnswering();
    EXPECT_EQ(states(), (QStringList{"failed: no listing", "finished"}));
    // The failed folder entry still brings the counters level.
    EXPECT_EQ(manager->bytesDone(), manager->bytesTotal());
    EXPECT_EQ(folder.names(QStringLiteral("in")), QStringList{"fine"});
}

TEST_F(TransferManagerTest, RequestsMadeWhileABatchRunsAreDroppedWhole)
{
    const std::uint32_t a = fake->addFile(Support::FakeBackend::root, QStringLiteral("a"), "1");
    const std::uint32_t b = fake->addFile(Support::FakeBackend::root, QStringLiteral("b"), "2");
    folder.write(QStringLiteral("up.txt"), QByteArray("u"));
    const auto hold = fake->holdOn(Operation::deleteObject);
    manager->enqueueDelete({fake->object(a)}, Support::FakeBackend::storageID, QStringLiteral("Phone"));
    waitFor(hold);
    // Snapshot of the running batch's entries, compared after the dropped requests.
    const std::vector<TransferEntry> before = manager->entries();

    QSignalSpy announced(manager.get(), &TransferManager::changed);
    // Upload, download, delete and drag requests all come while the deletion is held.
    uploadInto({QStringLiteral("up.txt")});
    runUntilDone(manager->enqueueDownload({fake->object(b)}, Support::FakeBackend::storageID, local("in")));
    manager->enqueueDelete({fake->object(b)}, Support::FakeBackend::storageID, QStringLiteral("Other"));
    Task<QString> drag = manager->materializeForDrag(fake->object(b), Support::FakeBackend::storageID, local("drag"));
    try {
        runUntilDone(drag);
        ADD_FAILURE() << "the drag export started";
    } catch (const MTPError& error) {
        // The drag export alone reports the refusal, as an MTPError; the other requests are
        // dropped silently.
        EXPECT_EQ(error.errorDescription(), QStringLiteral("A transfer is already running"));
    }
    // No announcement and no change to kind, label or entries: each request is dropped whole.
    EXPECT_EQ(announced.count(), 0);
    EXPECT_EQ(manager->kind(), BatchKind::deletion);
    EXPECT_EQ(manager->destinationLabel(), QStringLiteral("Phone"));
    EXPECT_EQ(manager->entries(), before);

    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // After the release only the first batch's delete happened; b stays and no download folder was
    // made.
    EXPECT_EQ(fake->log(), QStringList{"delete /a"});
    EXPECT_EQ(fake->paths(), QStringList{"/b"});
    EXPECT_FALSE(folder.exists(QStringLiteral("in")));
}

TEST_F(TransferManagerTest, ABatchAcceptedWhileADownloadWasPlannedWins)
{
    fake->addFile(QStringLiteral("Folder/x"), "x");
    const std::uint32_t other = fake->addFile(Support::FakeBackend::root, QStringLiteral("other"), "o");
    // One hold pauses the download's planning at flatten, the other the deletion batch.
    const auto flattening = fake->holdOn(Operation::flatten);
    const auto deleting = fake->holdOn(Operation::deleteObject);
    Task<void> planning = manager->enqueueDownload({deviceObject("Folder")}, Support::FakeBackend::storageID,
                                                   local(QStringLiteral("in")));
    waitFor(flattening);
    // The deletion is accepted while the download is still being planned.
    manager->enqueueDelete({fake->object(other)}, Support::FakeBackend::storageID, QStringLiteral("Phone"));
    flattening->release();
    // Planning completes, but its plan is discarded: the deletion keeps the sheet with its one
    // entry.
    runUntilDone(planning);
    EXPECT_EQ(manager->kind(), BatchKind::deletion);
    ASSERT_EQ(manager->entries().size(), 1u);
    deleting->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_FALSE(folder.exists(QStringLiteral("in")));
}

TEST_F(TransferManagerTest, AcceptingABatchIsOneAnnouncementWithEveryFieldSet)
{
    const std::uint32_t a = fake->addFile(Support::FakeBackend::root, QStringLiteral("a"), "1");
    const std::uint32_t b = fake->addFile(Support::FakeBackend::root, QStringLiteral("b"), "2");
    std::vector<QString> seen;
    // Goes with the test: a test stopped early leaves its batch to end in the
    // fixture's teardown, which must not reach the vector that is gone by then.
    const QObject watching;
    // Each announcement records running, presented, entry count, bytes total and label.
    QObject::connect(manager.get(), &TransferManager::changed, &watching, [&] {
        seen.push_back(QStringLiteral("%1 %2 %3 %4 %5")
                           .arg(manager->isRunning())
                           .arg(manager->isPresented())
                           .arg(manager->entries().size())
                           .arg(manager->bytesTotal())
                           .arg(manager->destinationLabel()));
    });
    manager->enqueueDelete({fake->object(a), fake->object(b)}, Support::FakeBackend::storageID,
                           QStringLiteral("Phone"));
    // One announcement, already showing a running, presented batch of two items, total 2, labelled
    // Phone.
    EXPECT_EQ(seen, std::vector<QString>{"1 1 2 2 Phone"});
    EXPECT_FALSE(manager->activeIndex().has_value()) << "the request returns before the first item";
    // Nothing has reached the device when the request returns.
    EXPECT_TRUE(fake->log().isEmpty());
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // The last announcement has running false, the rest unchanged.
    EXPECT_EQ(seen.back(), QStringLiteral("0 1 2 2 Phone"));
}

TEST_F(TransferManagerTest, DismissingHidesTheSheetOnlyAfterTheBatch)
{
    const std::uint32_t a = fake->addFile(Support::FakeBackend::root, QStringLiteral("a"), "1");
    manager->enqueueDelete({fake->object(a)}, Support::FakeBackend::storageID, QStringLiteral("Phone"));
    // Dismiss is refused while the batch runs, and the sheet stays.
    EXPECT_FALSE(manager->dismiss());
    EXPECT_TRUE(manager->isPresented());
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_TRUE(manager->dismiss());
    EXPECT_FALSE(manager->isPresented());
    // The summary stays readable until the next batch.
    EXPECT_EQ(manager->entries().size(), 1u);
    EXPECT_EQ(manager->bytesDone(), 1u);
}

// Progress and rate

TEST_F(TransferManagerTest, ProgressReportsMoveTheCountersAndTheRateOnTheClock)
{
    // small is 1000 bytes and big 20000, so the total is 21000.
    folder.write(QStringLiteral("small"), QByteArray(1000, 's'));
    folder.write(QStringLiteral("big"), QByteArray(20000, 'b'));
    const auto hold = fake->holdOn(Operation::upload, QStringLiteral("big"));
    clock.set(1000s);
    uploadInto({QStringLiteral("small"), QStringLiteral("big")});
    waitFor(hold);
    EXPECT_EQ(manager->bytesDone(), 1000u);
    EXPECT_EQ(manager->bytesPerSecond(), 0.0) << "the first item ended before half a second had passed";

    struct Step {
        std::chrono::milliseconds at; // since the batch started
        std::int64_t bytes;           // of the big file
        std::uint64_t done;           // the batch's counter afterwards
        // Expected bytesPerSecond afterwards.
        double rate;
    };
    // Each done is 1000 for the small file plus the big file's accepted count: 500 gives 1500,
    // while 700 at 320 ms is held back. A new rate sample needs more than half a second since the
    // last: at 1100 ms, exactly 0.5 s after the 600 ms sample, the rate 2000 / 0.6 stays; at 1200
    // ms, 9000 - 2000 = 7000 bytes in 0.6 s. At 1900 ms the -5 counts as 0, done drops to 1000,
    // and the negative rate shows as 0.
    const std::vector<Step> steps{
        {300ms, 500, 1500, 0},         // passes the throttle; the rate waits for half a second
        {320ms, 700, 1500, 0},         // held back by the throttle
        {600ms, 1000, 2000, 2000 / 0.6}, // first sample: 2000 bytes in 0.6 s
        {1100ms, 2000, 3000, 2000 / 0.6}, // exactly 0.5 s after the sample: kept
        {1200ms, 8000, 9000, 7000 / 0.6}, // 7000 bytes more in 0.6 s
        {1900ms, -5, 1000, 0},         // a negative count counts 0, and a rate below 0 is 0
    };
    for (const Step& step : steps) {
        // Sets the clock absolutely, from the 1000 s the batch started at.
        clock.set(1000s + step.at);
        EXPECT_TRUE(hold->report(step.bytes));
        // Reports reach the counters through the event loop, so events are drained before reading.
        Support::drainEvents();
        EXPECT_EQ(manager->bytesDone(), step.done) << "at " << step.at.count() << " ms";
        EXPECT_DOUBLE_EQ(manager->bytesPerSecond(), step.rate) << "at " << step.at.count() << " ms";
    }
    // The entry's own count shows the -5 as 0 too.
    EXPECT_EQ(manager->entries()[1].bytesDone, 0u);

    EXPECT_TRUE(hold->report(50000)) << "more than the item's size";
    Support::drainEvents();
    EXPECT_EQ(manager->bytesDone(), 1000u) << "the throttle held that one back";
    // 600 ms after the report accepted at 1900 ms, this one passes the throttle.
    clock.set(1000s + 2500ms);
    EXPECT_TRUE(hold->report(50000));
    Support::drainEvents();
    // The batch counts the big file only up to its 20000 bytes, 21000 in all, while the entry
    // keeps the raw 50000.
    EXPECT_EQ(manager->bytesDone(), 21000u) << "an item never counts beyond its size";
    EXPECT_EQ(manager->entries()[1].bytesDone, 50000u);
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_EQ(manager->bytesDone(), 21000u);
}

TEST_F(TransferManagerTest, EachItemsFirstReportPassesItsOwnThrottle)
{
    folder.write(QStringLiteral("a"), QByteArray(10, 'a'));
    folder.write(QStringLiteral("b"), QByteArray(10, 'b'));
    const auto holdA = fake->holdOn(Operation::upload, QStringLiteral("a"));
    const auto holdB = fake->holdOn(Operation::upload, QStringLiteral("b"));
    uploadInto({QStringLiteral("a"), QStringLiteral("b")});
    waitFor(holdA);
    EXPECT_TRUE(holdA->report(4));
    holdA->release();
    waitFor(holdB);
    // The clock has not moved: only a new throttle lets this one through.
    EXPECT_TRUE(holdB->report(3));
    Support::drainEvents();
    // 10 for a, finished, plus b's 3.
    EXPECT_EQ(manager->bytesDone(), 13u);
    holdB->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
}

namespace {

struct LateReportCase {
    const char* name;
    bool itemFails;  // the reporting item fails instead of finishing
    bool batchEnds;  // the next item finishes too before the report arrives
};

// Lets Google Test print a case by its name in failure messages.
void PrintTo(const LateReportCase& c, std::ostream* out)
{
    *out << c.name;
}

class LateReport : public TransferManagerTest, public ::testing::WithParamInterface<LateReportCase> {
protected:
    // Everything the sheet shows of the batch's progress.
    QStringList counters() const
    {
        // Done and total, rate, then each entry's name, state and own byte count: any effect of a
        // late report shows up as a difference.
        QStringList result{QStringLiteral("done %1 of %2").arg(manager->bytesDone()).arg(manager->bytesTotal()),
                           QStringLiteral("rate %1").arg(manager->bytesPerSecond())};
        for (const TransferEntry& entry : manager->entries())
            result.append(
                QStringLiteral("%1: %2, %3 bytes").arg(entry.name, describe(entry.state)).arg(entry.bytesDone));
        return result;
    }
};

} // namespace

TEST_P(LateReport, OfAnItemThatEndedLeavesTheCountersAlone)
{
    const LateReportCase& c = GetParam();
    folder.write(QStringLiteral("a"), QByteArray(10, 'a'));
    folder.write(QStringLiteral("b"), QByteArray(20, 'b'));
    const auto holdA = fake->holdOn(Operation::upload, QStringLiteral("a"));
    const auto holdB = fake->holdOn(Operation::upload, QStringLiteral("b"));
    uploadInto({QStringLiteral("a"), QStringLiteral("b")});
    waitFor(holdA);
    // Keeps a's progress callback past the end of a's upload, to call it late.
    const Ferrolan::ProgressCallback late = holdA->progress();
    ASSERT_TRUE(late);
    if (c.itemFails)
        holdA->fail(usbError("cable"));
    else
        holdA->release();
    waitFor(holdB);
    // b reports a second later so its report passes the throttle and the counters move before the
    // snapshot.
    clock.advance(1s);
    EXPECT_TRUE(holdB->report(5));
    Support::drainEvents();
    if (c.batchEnds) {
        holdB->release();
        ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    }
    // Snapshot and spy are taken only now, after every expected change.
    const QStringList before = counters();
    QSignalSpy changed(manager.get(), &TransferManager::changed);

    // Past the item's throttle, with a count below what it had reached.
    clock.advance(1s);
    // 4 is below a's 10 bytes, so counting it would lower the counters.
    late(4, std::nullopt);
    Support::drainEvents();
    EXPECT_EQ(counters(), before);
    EXPECT_EQ(changed.count(), 0);
    // Releases b so the batch can end when it was still running.
    if (!c.batchEnds)
        holdB->release();
}

INSTANTIATE_TEST_SUITE_P(Progress, LateReport,
                         ::testing::Values(LateReportCase{"AfterItFinishedWhileTheNextRuns", false, false},
                                           LateReportCase{"AfterItFailedWhileTheNextRuns", true, false},
                                           LateReportCase{"AfterTheBatchEnded", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferManagerTest, TheRateIsSampledWhenAnItemFinishes)
{
    std::vector<MTPObject> objects;
    for (const char* name : {"a", "b", "c"})
        objects.push_back(fake->object(fake->addFile(Support::FakeBackend::root, QString::fromUtf8(name), "x")));
    // a's deletion runs at once; b and c are held.
    const auto holdB = fake->holdOn(Operation::deleteObject, QStringLiteral("b"));
    const auto holdC = fake->holdOn(Operation::deleteObject, QStringLiteral("c"));
    manager->enqueueDelete(objects, Support::FakeBackend::storageID, QStringLiteral("Phone"));
    waitFor(holdB);
    // a finished with no time passed, so there is no rate yet.
    EXPECT_EQ(manager->bytesPerSecond(), 0.0);
    clock.advance(2s);
    holdB->release();
    waitFor(holdC);
    // b finishing takes the sample: a and b, 2 items, over the 2 s advanced.
    EXPECT_DOUBLE_EQ(manager->bytesPerSecond(), 1.0) << "two items in two seconds";
    EXPECT_EQ(manager->timeRemaining(), QStringLiteral("Estimating time remaining\u2026")) << "a rate of 1 is no rate";
    clock.advance(250ms);
    holdC->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    EXPECT_DOUBLE_EQ(manager->bytesPerSecond(), 1.0) << "a quarter second is too short for a new sample";
}

// The drag export

TEST_F(TransferManagerTest, DragExportGivesThePathOfTheLocalCopy)
{
    fake->addFile(QStringLiteral("Album/one.jpg"), "1");
    fake->addFile(QStringLiteral("Album/two.jpg"), "2");
    Task<QString> drag =
        manager->materializeForDrag(deviceObject("Album"), Support::FakeBackend::storageID, local("drag"));
    // The drag export runs as a batch, and its task yields the local path of the copied item,
    // drag/Album.
    EXPECT_EQ(runUntilDone(drag), local(QStringLiteral("drag/Album")));
    EXPECT_EQ(folder.names(QStringLiteral("drag/Album")), (QStringList{"one.jpg", "two.jpg"}));
    // The sheet stays shown for the finished export, which is no longer running.
    EXPECT_EQ(manager->destinationLabel(), QString()) << "the sheet named the scratch folder";
    EXPECT_TRUE(manager->isPresented());
    EXPECT_FALSE(manager->isRunning());
}

TEST_F(TransferManagerTest, ADragTakenBackCountsNothingAsCopied)
{
    using Case = TransferEntry::State::Case;
    const QString reason = QStringLiteral("gone");
    fake->addFile(QStringLiteral("Album/one.jpg"), "1");
    fake->addFile(QStringLiteral("Album/two.jpg"), "2");

    // While the file is downloaded: the batch stops, and its items fail.
    auto hold = fake->holdOn(Operation::download, QStringLiteral("two.jpg"));
    Task<QString> drag =
        manager->materializeForDrag(deviceObject("Album"), Support::FakeBackend::storageID, local("running"));
    waitFor(hold);
    // Retracting the running drag's folder stops the batch; both items fail with the given reason.
    manager->retractDrag(local("running"), reason);
    hold->release();
    // The drag task reports a cancellation instead of a path.
    EXPECT_THROW(runUntilDone(drag), Ferrolan::MTPCancelled);
    ASSERT_EQ(manager->entries().size(), 2u);
    for (const TransferEntry& entry : manager->entries())
        EXPECT_EQ(entry.state, TransferEntry::State::failed(reason)) << entry.name.toStdString();

    // After the batch ended: its finished items fail.
    drag = manager->materializeForDrag(deviceObject("Album"), Support::FakeBackend::storageID, local("ended"));
    runUntilDone(drag);
    // A different folder matches nothing, so the finished items stay finished.
    manager->retractDrag(local("other"), reason);
    EXPECT_EQ(manager->entries()[0].state.kind(), Case::finished) << "another drag's folder changed this batch";
    manager->retractDrag(local("ended"), reason);
    for (const TransferEntry& entry : manager->entries())
        EXPECT_EQ(entry.state, TransferEntry::State::failed(reason)) << entry.name.toStdString();

    // Once another batch has the sheet, the drag's is history.
    manager->enqueueDelete({deviceObject("Album/one.jpg")}, Support::FakeBackend::storageID, QStringLiteral("Album"));
    ASSERT_TRUE(Support::spinUntil([&] { return !manager->isRunning(); }));
    // The deletion batch now holds the sheet; retracting the old drag's folder leaves its finished
    // entry alone.
    manager->retractDrag(local("ended"), reason);
    EXPECT_EQ(manager->entries()[0].state.kind(), Case::finished);
}

TEST_F(TransferManagerTest, DragExportFailsWithTheFirstFailedItemsMessage)
{
    fake->addFile(QStringLiteral("photo.jpg"), "1");
    // Every download fails with a USB error.
    fake->failOn(Operation::download, usbError("stalled"));
    Task<QString> drag =
        manager->materializeForDrag(deviceObject("photo.jpg"), Support::FakeBackend::storageID, local("drag"));
    try {
        runUntilDone(drag);
        ADD_FAILURE() << "no failure";
    } catch (const MTPError& error) {
        // The task rethrows that error as it was: USB kind, its message, no wrapped cause.
        EXPECT_EQ(error.kind(), MTPError::Case::usb);
        EXPECT_EQ(error.errorDescription(), QStringLiteral("stalled"));
        EXPECT_EQ(error.underlying(), nullptr);
    }
}

TEST_F(TransferManagerTest, DragExportFailsWithCancelledWhenTheBatchWasCancelled)
{
    fake->addFile(QStringLiteral("photo.jpg"), "1");
    const auto hold = fake->holdOn(Operation::download);
    Task<QString> drag =
        manager->materializeForDrag(deviceObject("photo.jpg"), Support::FakeBackend::storageID, local("drag"));
    waitFor(hold);
    EXPECT_TRUE(manager->isRunning());
    // Cancel while the drag's download is held: the task throws MTPCancelled and no copy, not even
    // a part file, stays in drag/.
    manager->cancel();
    hold->release();
    EXPECT_THROW(runUntilDone(drag), Ferrolan::MTPCancelled);
    EXPECT_EQ(folder.names(QStringLiteral("drag")), QStringList());
}

TEST_F(TransferManagerTest, DragExportOfAFolderThatCannotBeListedFailsWithThatError)
{
    fake->addFile(QStringLiteral("Album/one.jpg"), "1");
    // Flattening Album is denied.
    fake->failOn(Operation::flatten, std::make_exception_ptr(MTPError::device(Ferrolan::MTPResponse::accessDenied)));
    Task<QString> drag =
        manager->materializeForDrag(deviceObject("Album"), Support::FakeBackend::storageID, local("drag"));
    try {
        runUntilDone(drag);
        ADD_FAILURE() << "no failure";
    } catch (const MTPError& error) {
        // The drag fails with exactly that device error, and since planning produced nothing the
        // sheet is never shown.
        EXPECT_EQ(error, MTPError::device(Ferrolan::MTPResponse::accessDenied));
    }
    EXPECT_FALSE(manager->isPresented());
}

TEST_F(TransferManagerTest, DragExportOfAHostileNameCreatesNothing)
{
    // A device folder named "..": the drag export throws before any device call and shows no
    // sheet.
    const std::uint32_t hostile = fake->addFolder(Support::FakeBackend::root, QStringLiteral(".."));
    Task<QString> drag =
        manager->materializeForDrag(fake->object(hostile), Support::FakeBackend::storageID, local("drag"));
    EXPECT_THROW(runUntilDone(drag), MTPError);
    EXPECT_FALSE(manager->isPresented());
    EXPECT_TRUE(fake->log().isEmpty());
}

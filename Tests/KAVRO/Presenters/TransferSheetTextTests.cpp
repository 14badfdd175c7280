/*
 * Checks the English text the transfer sheet shows for a batch: titles while it runs and after it
 * ends, the progress line, the speed summary, the outcome counts, failure rows and the wording of
 * a replace conflict. Entries are built from short descriptions by entry() and wrapped by state()
 * into a TransferSheetState, whose counts come from TransferSheetState::counted. The fixture pins
 * the default locale to US English so that numbers and sizes format the same on every machine, and
 * it restores the earlier default afterwards. The last test reads the state from a TransferManager
 * deleting over a FakeBackend and checks that it matches the counted form.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Presenters/TransferSheetText.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include "Support/BackendDrain.h"
#include "Support/FakeBackend.h"
#include "Support/SpinUntil.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace KAVRO;
using Ferrolan::MTPObject;
using State = TransferEntry::State;

namespace {

// An entry described as "name" (pending), "name=finished", "name=skipped",
// "name=active" or "name=failed:why".
TransferEntry entry(const char* description)
{
    const QString text = QString::fromUtf8(description);
    // With no '=', equals is -1 and QString::left(-1) returns the whole text, so "photo.jpg"
    // becomes the name and the state text is empty.
    const qsizetype equals = text.indexOf(u'=');
    // Every entry is a 10-byte upload from the same local path; only the name and the state differ
    // between entries.
    TransferEntry made = TransferEntry::upload(QStringLiteral("/tmp/x"), text.left(equals), 10, {});
    const QString state = equals < 0 ? QString() : text.mid(equals + 1);
    // An empty or unrecognised state text matches no branch, so the entry keeps the state upload()
    // gave it, which is the pending case.
    if (state == u"finished")
        made.state = State::finished();
    else if (state == u"skipped")
        made.state = State::skipped();
    else if (state == u"active")
        made.state = State::active();
    else if (state.startsWith(u"failed:"))
        made.state = State::failed(state.mid(7));
    return made;
}

std::vector<TransferEntry> entries(std::initializer_list<const char*> descriptions)
{
    std::vector<TransferEntry> made;
    for (const char* description : descriptions)
        made.push_back(entry(description));
    return made;
}

// Builds count entries that share one name, for cases where only the number of items reaches the
// text.
std::vector<TransferEntry> unnamed(int count)
{
    std::vector<TransferEntry> made;
    for (int i = 0; i < count; ++i)
        made.push_back(entry("item"));
    return made;
}

// The outcome counts come from counted(); isRunning chooses between running titles and summary
// titles, and an empty label means no destination folder is named.
TransferSheetState state(BatchKind kind, std::vector<TransferEntry> items, bool running, QString label = QString())
{
    TransferSheetState made = TransferSheetState::counted(kind, items);
    made.isRunning = running;
    made.destinationLabel = std::move(label);
    return made;
}

class TransferSheetTextTest : public ::testing::Test {
protected:
    // m_previous is initialised before this body runs, so it holds the default that was in force
    // before the override.
    TransferSheetTextTest() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~TransferSheetTextTest() override { QLocale::setDefault(m_previous); }

private:
    QLocale m_previous;
};

struct TitleCase {
    const char* what;
    TransferSheetState state;
    const char* title;
};

TEST_F(TransferSheetTextTest, Titles)
{
    // A running batch of one item names it in curly quotes, and more items give a count. A copy
    // adds "to" and the label only when a label is set, and %1 or %2 in names and labels must come
    // out literally.
    const TitleCase cases[] = {
        {"one deletion", state(BatchKind::deletion, entries({"photo.jpg"}), true), "Deleting “photo.jpg”"},
        {"twelve deletions", state(BatchKind::deletion, unnamed(12), true), "Deleting 12 items"},
        {"one copy", state(BatchKind::copy, entries({"a.txt"}), true, QStringLiteral("DCIM")),
         "Copying “a.txt” to “DCIM”"},
        {"three copies", state(BatchKind::copy, unnamed(3), true, QStringLiteral("Downloads")),
         "Copying 3 items to “Downloads”"},
        {"placeholders in the names", state(BatchKind::copy, entries({"50%1 %2.txt"}), true, QStringLiteral("%2 %1")),
         "Copying “50%1 %2.txt” to “%2 %1”"},
        {"placeholders in the folder", state(BatchKind::copy, unnamed(2), true, QStringLiteral("%1")),
         "Copying 2 items to “%1”"},
        {"one copy with no folder to name (a drag's)", state(BatchKind::copy, entries({"a.txt"}), true),
         "Copying “a.txt”"},
        {"copies with no folder to name", state(BatchKind::copy, unnamed(2), true), "Copying 2 items"},
        {"a placeholder in a deleted name", state(BatchKind::deletion, entries({"%1"}), true), "Deleting “%1”"},
        {"ended", state(BatchKind::copy, entries({"a=finished", "b=finished"}), false, QStringLiteral("DCIM")),
         "2 copied"},
    };
    // Each case's description is streamed into the failure message, so a mismatch says which case
    // broke.
    for (const TitleCase& c : cases)
        EXPECT_EQ(TransferSheetText::title(c.state), QString::fromUtf8(c.title)) << c.what;
}

struct CountCase {
    BatchKind kind;
    std::uint64_t done;
    std::uint64_t total;
    const char* line;
};

TEST_F(TransferSheetTextTest, ByteLinesCountItemsOfDeletionsAndBytesOfCopies)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Deletions count items, and "item" is singular when the total is one; the largest 64-bit
    // value prints in full with no group separators. Copies use 1024 steps with one decimal, so
    // 1,048,576 is 1.0 MB and 3,145,728 is 3.0 MB, while zero prints in bytes.
    const CountCase cases[] = {
        {BatchKind::deletion, 5, 12, "5 of 12 items"},
        {BatchKind::deletion, 0, 1, "0 of 1 item"},
        {BatchKind::deletion, most, most, "18446744073709551615 of 18446744073709551615 items"},
        {BatchKind::copy, 1'048'576, 3'145'728, "1.0 MB of 3.0 MB"},
        {BatchKind::copy, 0, 0, "0 bytes of 0 bytes"},
    };
    for (const CountCase& c : cases) {
        // The entry list is empty, so only the kind and the two byte fields can shape byteLine.
        TransferSheetState s = state(c.kind, {}, true);
        s.bytesDone = c.done;
        s.bytesTotal = c.total;
        EXPECT_EQ(TransferSheetText::byteLine(s), QString::fromUtf8(c.line)) << c.line;
    }
}

struct SpeedCase {
    BatchKind kind;
    double rate;
    const char* summary;
};

TEST_F(TransferSheetTextTest, SummaryShowsTheLastSpeedOfACopyOnly)
{
    // 2,097,152.9 truncates to 2,097,152, which is 2 × 1,048,576 and so "2.0 MB/s". A zero or
    // negative rate, or any deletion, gives an empty summary, but 0.5 still shows as 0 bytes/s.
    // 1e30 exceeds 64 bits, and 16384 PB is 2^64 bytes over 2^50, so the expected text holds the
    // rate at the top of the 64-bit range.
    const SpeedCase cases[] = {
        {BatchKind::copy, 2'097'152.9, "2.0 MB/s"},
        // The fraction is dropped before the size is chosen.
        {BatchKind::copy, 1023.99, "1023 bytes/s"},
        {BatchKind::copy, 0.5, "0 bytes/s"},
        {BatchKind::copy, 1e30, "16384.000 PB/s"},
        {BatchKind::copy, 0, ""},
        {BatchKind::copy, -3, ""},
        {BatchKind::deletion, 5, ""},
    };
    for (const SpeedCase& c : cases) {
        // A single finished entry in an ended batch, so only the rate and the kind change from
        // case to case.
        TransferSheetState s = state(c.kind, entries({"a=finished"}), false);
        s.bytesPerSecond = c.rate;
        EXPECT_EQ(TransferSheetText::summary(s), QString::fromUtf8(c.summary)) << c.rate;
    }
}

struct SummaryCase {
    const char* what;
    TransferSheetState state;
    const char* title;
};

TEST_F(TransferSheetTextTest, SummaryTitlesNameOnlyTheCountsThatHappened)
{
    // The copied or deleted count always appears, even when it is 0, while skipped and failed
    // appear only when nonzero and are joined by " · ". Active and pending entries of a cancelled
    // batch are counted under none of them.
    const SummaryCase cases[] = {
        {"copied and skipped",
         state(BatchKind::copy, entries({"a=finished", "b=skipped", "c=finished", "d=finished"}), false),
         "3 copied · 1 skipped"},
        {"all failed", state(BatchKind::copy, entries({"a=failed:gone", "b=failed:gone"}), false), "0 copied · 2 failed"},
        {"deleted", state(BatchKind::deletion, entries({"a=finished", "b=finished"}), false), "2 deleted"},
        {"every outcome",
         state(BatchKind::deletion, entries({"a=failed:busy", "b=skipped", "c=finished"}), false),
         "1 deleted · 1 skipped · 1 failed"},
        {"cancelled", state(BatchKind::copy, entries({"a=finished", "b=active", "c", "d"}), false), "1 copied"},
        {"nothing", state(BatchKind::copy, {}, false), "0 copied"},
    };
    for (const SummaryCase& c : cases)
        EXPECT_EQ(TransferSheetText::summaryTitle(c.state), QString::fromUtf8(c.title)) << c.what;
}

TEST_F(TransferSheetTextTest, FailuresAreListedInEntryOrderWithTheirMessages)
{
    const std::vector<TransferEntry> s =
        entries({"a=finished", "b=failed:The device is gone", "c=skipped", "d=failed:%1 is full"});
    QStringList rows;
    // failures() keeps only failed entries in their original order; finished and skipped entries
    // give no row.
    for (const TransferEntry& failed : TransferSheetText::failures(s))
        rows.append(TransferSheetText::failureRow(failed));
    // A row is the name, an em dash, then the message, with %1 in the message kept as written.
    EXPECT_EQ(rows, (QStringList{QStringLiteral("b — The device is gone"), QStringLiteral("d — %1 is full")}));
}

TEST_F(TransferSheetTextTest, AFailedDeletionSaysInWordsWhatWasNotDoneAndThenTheDevicesReason)
{
    // A deletion entry takes its name from the MTPObject; the %2 checks that the name is not
    // treated as a placeholder.
    TransferEntry refused = TransferEntry::deletion(
        MTPObject(7, 0x00010001, 0x3000, 1, 0xFFFFFFFF, QStringLiteral("%2 notes.txt"), {}));
    refused.state = State::failed(QStringLiteral("MTP error: storeReadOnly (during 0x100B)"));
    // A plain failure puts the quoted name and "could not be deleted:" before the device's own
    // message.
    EXPECT_EQ(TransferSheetText::failureRow(refused),
              QString::fromUtf8("\u201C%2 notes.txt\u201D could not be deleted: MTP error: storeReadOnly (during 0x100B)"));
}

TEST_F(TransferSheetTextTest, ADeletionTheDeviceRefusedSaysSoBeforeTheDevicesReason)
{
    TransferEntry refused = TransferEntry::deletion(
        MTPObject(7, 0x00010001, 0x3000, 1, 0xFFFFFFFF, QStringLiteral("%1 notes.txt"), {}));
    refused.state = State::refused(QStringLiteral("MTP error: storeReadOnly (during 0x100B)"));
    // The refused state differs from failed only by the added sentence "the device refused it."
    // placed before the device's message.
    EXPECT_EQ(TransferSheetText::failureRow(refused),
              QString::fromUtf8("\u201C%1 notes.txt\u201D could not be deleted: the device refused it. "
                                "MTP error: storeReadOnly (during 0x100B)"));
}

// A folder in the way is named a folder, and replacing it is said to take
// what it holds; the name is shown as it is.
TEST_F(TransferSheetTextTest, ConflictTextsSayWhatIsInTheWayAndShowTheNameAsItIs)
{
    // A clashing file and a clashing folder give different headline nouns and questions, and the
    // folder question warns that its contents go too.
    const struct {
        ClashingItem existing;
        const char* headline;
        const char* question;
    } cases[] = {
        {ClashingItem::file, "An item named “IMG_%1 %2.jpg” already exists in this folder.",
         "Would you like to replace the existing item with the one being copied?"},
        {ClashingItem::folder, "A folder named “IMG_%1 %2.jpg” already exists in this folder.",
         "Would you like to replace the folder with the file being copied? Replacing it removes everything the "
         "folder holds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headline);
        EXPECT_EQ(TransferSheetText::conflictHeadline(QStringLiteral("IMG_%1 %2.jpg"), c.existing),
                  QString::fromUtf8(c.headline));
        EXPECT_EQ(TransferSheetText::conflictQuestion(c.existing), QString::fromUtf8(c.question));
    }
}

TEST_F(TransferSheetTextTest, TheStateIsTakenFromTheManager)
{
    const auto fake = std::make_shared<Support::FakeBackend>();
    const MTPObject a = fake->object(fake->addFile(Support::FakeBackend::root, QStringLiteral("a"), "1"));
    const MTPObject b = fake->object(fake->addFile(Support::FakeBackend::root, QStringLiteral("b"), "2"));
    // Only the deletion of "b" throws, so the batch ends with one success and one failure.
    fake->failOn(Support::FakeBackend::Operation::deleteObject,
                 std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("busy"))), QStringLiteral("b"));
    TransferManager manager(fake);
    manager.enqueueDelete({a, b}, Support::FakeBackend::storageID, QStringLiteral("Camera"));

    // The state is read right after enqueueing, while the batch still reports running, so the
    // title is the running form.
    const TransferSheetState running = TransferSheetState::of(manager);
    EXPECT_TRUE(running.isRunning);
    EXPECT_EQ(TransferSheetText::title(running), QStringLiteral("Deleting 2 items"));

    // If spinUntil reports false the manager never stopped, and the test ends here.
    ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning(); }));
    const TransferSheetState ended = TransferSheetState::of(manager);
    EXPECT_EQ(ended.kind, BatchKind::deletion);
    EXPECT_FALSE(ended.isRunning);
    EXPECT_EQ(ended.destinationLabel, QStringLiteral("Camera"));
    // For a deletion the byte fields count items: a and b were both processed, the failed one
    // included, so 2 of 2.
    EXPECT_EQ(ended.bytesDone, 2u);
    EXPECT_EQ(ended.bytesTotal, 2u);
    // Rebuilding the state with counted() from the manager's entries and copying over the fields
    // counted() does not set must give an equal state, which shows of() derives its counts the
    // same way.
    TransferSheetState counted = TransferSheetState::counted(BatchKind::deletion, manager.entries());
    counted.destinationLabel = ended.destinationLabel;
    counted.bytesDone = ended.bytesDone;
    counted.bytesTotal = ended.bytesTotal;
    counted.bytesPerSecond = ended.bytesPerSecond;
    EXPECT_EQ(ended, counted);
    // Once the batch has ended, the title falls back to the summary form.
    EXPECT_EQ(TransferSheetText::title(ended), QStringLiteral("1 deleted · 1 failed"));
    EXPECT_EQ(TransferSheetText::byteLine(ended), QStringLiteral("2 of 2 items"));
    // The batch's caller is resumed after it stops running.
    Support::finishBackendWork(*fake);
}

} // namespace

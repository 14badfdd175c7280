/*
 * Tests that the tally a TransferManager keeps, changed one item at a time, always equals a tally
 * counted afresh from the whole entry list. They also check that failure rows followed a few at a
 * time equal rows built from scratch. A table of cases drives TransferTally directly, comparing
 * the counts and whether the rewrite counter moved with each step's flag. TransferTallyOfABatch
 * connects check() to every changed signal of a manager running on a fake back end. That way each
 * scenario (name clashes, held items, an unplug, a drag) is checked at every change the manager
 * announces.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Presenters/TransferSheetText.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Transfers/TransferTally.h"

#include "Ferrolan/MTPError.h"

#include "Support/FakeBackend.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace KAVRO;
using Ferrolan::MTPError;
using Ferrolan::MTPObject;
using Operation = Support::FakeBackend::Operation;
using State = TransferEntry::State;
using Case = State::Case;

namespace {

// What a tally holds, counted afresh from the whole list.
TransferTally counted(const std::vector<TransferEntry>& entries)
{
    TransferTally tally;
    tally.reset(entries);
    return tally;
}

// Builds `count` upload entries of 10 bytes from the same local path, differing only in their
// names: item0, item1 and so on.
std::vector<TransferEntry> pending(std::size_t count)
{
    std::vector<TransferEntry> entries;
    for (std::size_t i = 0; i < count; ++i)
        entries.push_back(TransferEntry::upload(QStringLiteral("/tmp/x"), QStringLiteral("item%1").arg(i), 10, {}));
    return entries;
}

// One change to a list: the entry at `index` takes `state`.
struct Step {
    std::size_t index;
    State state;
    // Whether rows shown before this step must be shown again.
    bool rewritesRows;
};

// A named list of `entries` entries and the steps applied to it in order.
struct TallyCase {
    const char* what;
    std::size_t entries;
    std::vector<Step> steps;
};

TEST(TransferTally, EachChangeLeavesWhatCountingTheWholeListGives)
{
    // The rewrite flags follow when failure rows already shown go stale. In "a failure before the
    // last one", entry 2 fails first and its row is shown, then entry 0 fails and its row belongs
    // above it, so the rows must be shown again. The same words said again change nothing. More
    // words, a refusal in place of a failure, or a failure that ends skipped all alter a row
    // already shown.
    const TallyCase cases[] = {
        {"items end in order",
         4,
         {{0, State::active(), false},
          {0, State::finished(), false},
          {1, State::active(), false},
          {1, State::failed(QStringLiteral("gone")), false},
          {2, State::skipped(), false},
          {3, State::failed(QStringLiteral("full")), false}}},
        {"a failure before the last one",
         3,
         {{2, State::failed(QStringLiteral("late")), false}, {0, State::failed(QStringLiteral("early")), true}}},
        {"a failure said again in the same words",
         2,
         {{0, State::failed(QStringLiteral("planned")), false}, {0, State::failed(QStringLiteral("planned")), false}}},
        {"a failure that gets more words",
         2,
         {{0, State::failed(QStringLiteral("cut")), false},
          {1, State::failed(QStringLiteral("cut")), false},
          {0, State::failed(QStringLiteral("cut. The incomplete copy was removed.")), true}}},
        {"a refusal is another failure than the same words without it",
         1,
         {{0, State::failed(QStringLiteral("no")), false}, {0, State::refused(QStringLiteral("no")), true}}},
        {"a failure that ends otherwise",
         3,
         {{0, State::failed(QStringLiteral("x")), false},
          {1, State::failed(QStringLiteral("y")), false},
          {0, State::skipped(), true}}},
    };
    for (const TallyCase& c : cases) {
        std::vector<TransferEntry> entries = pending(c.entries);
        TransferTally tally;
        tally.reset(entries);
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step& step = c.steps[k];
            // Read before the change, so the step's flag is compared with this step's effect
            // alone.
            const std::uint64_t rewrites = tally.rewrites();
            // The tally is given the old and new state, and the list is updated only after,
            // matching the order in which a manager would report a change.
            tally.change(step.index, entries[step.index].state, step.state);
            entries[step.index].state = step.state;
            const std::string where = std::string(c.what) + ", step " + std::to_string(k);
            EXPECT_EQ(tally, counted(entries)) << where;
            // Compared state by state as well as whole, so a failure names the count that drifted.
            for (const Case state : {Case::pending, Case::active, Case::finished, Case::skipped, Case::failed})
                EXPECT_EQ(tally.count(state), counted(entries).count(state)) << where;
            EXPECT_EQ(tally.rewrites() != rewrites, step.rewritesRows) << where;
        }
    }
}

// The failure rows as the transfer sheet keeps them: grown by the rows
// added, all shown again after a rewrite.
struct ShownRows {
    // The failure rows shown so far, in list order.
    QStringList rows;
    // The tally's rewrite count when the rows were last cleared; a different value means the rows
    // held may no longer be right.
    std::uint64_t rewrites = 0;

    // The new rows, `most` at a time as a sheet takes thousands of them.
    void follow(const TransferManager& transfers, std::size_t most = std::numeric_limits<std::size_t>::max())
    {
        // A changed rewrite count drops every row, so the loop below fetches again from the first
        // failure.
        if (transfers.tally().rewrites() != rewrites) {
            rows.clear();
            rewrites = transfers.tally().rewrites();
        }
        for (;;) {
            // Asks for at most `most` rows after those already held, using their number as the
            // offset. With `most` 2 and five failures it takes 2, 2, 1 and then an empty group,
            // which ends the loop.
            const QStringList group =
                TransferSheetText::failureRows(transfers, static_cast<std::size_t>(rows.size()), most);
            EXPECT_LE(static_cast<std::size_t>(group.size()), most);
            if (group.isEmpty())
                return;
            rows.append(group);
        }
    }
};

// The reference: every failure row built from the whole list at once.
QStringList rowsCountedAfresh(const std::vector<TransferEntry>& entries)
{
    QStringList rows;
    for (const TransferEntry& failed : TransferSheetText::failures(entries))
        rows.append(TransferSheetText::failureRow(failed));
    return rows;
}

class TransferTallyOfABatch : public ::testing::Test {
protected:
    TransferTallyOfABatch()
    {
        // A fixed locale keeps the numbers in the sheet's text the same on every machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // At every change the manager announces, what the sheet is given is
        // what counting the whole list gives.
        QObject::connect(&manager, &TransferManager::changed, &manager, [this] { check(); });
    }

    ~TransferTallyOfABatch() override
    {
        manager.cancel();
        // Released after the cancel, so items parked inside the fake back end can return and the
        // manager can stop before the spin times out.
        for (const auto& hold : holds)
            hold->release();
        Support::spinUntil([&] { return !manager.isRunning(); }, 10);
        Support::drainEvents();
        QLocale::setDefault(m_previousLocale);
    }

    // counted() gives only what the entries hold, so the live fields (running, bytes, speed,
    // destination) are copied from the manager before comparing. The rows are then followed both
    // all at once and two at a time.
    void check()
    {
        ++changes;
        const std::vector<TransferEntry>& entries = manager.entries();
        TransferSheetState expected = TransferSheetState::counted(manager.kind(), entries);
        expected.isRunning = manager.isRunning();
        expected.bytesDone = manager.bytesDone();
        expected.bytesTotal = manager.bytesTotal();
        expected.bytesPerSecond = manager.bytesPerSecond();
        expected.destinationLabel = manager.destinationLabel();
        EXPECT_EQ(TransferSheetState::of(manager), expected) << "change " << changes;
        EXPECT_EQ(manager.tally(), counted(entries)) << "change " << changes;
        shown.follow(manager);
        EXPECT_EQ(shown.rows, rowsCountedAfresh(entries)) << "change " << changes;
        shownInPairs.follow(manager, 2);
        EXPECT_EQ(shownInPairs.rows, rowsCountedAfresh(entries)) << "change " << changes;
    }

    void upload(const QStringList& names)
    {
        QStringList paths;
        for (const QString& name : names) {
            local.write(name, name.toUtf8());
            paths.append(local.absolute(name));
        }
        manager.enqueueUpload(paths, Location{Support::FakeBackend::storageID, {}}, QStringLiteral("Internal storage"));
    }

    std::shared_ptr<Support::FakeBackend::Hold> hold(Operation operation, const QString& name)
    {
        // Kept in `holds` so the destructor can release any hold a test leaves waiting.
        holds.push_back(fake->holdOn(operation, name));
        return holds.back();
    }

    void waitFor(const std::shared_ptr<Support::FakeBackend::Hold>& held)
    {
        ASSERT_TRUE(Support::spinUntil([&] { return held->isWaiting(); }));
    }

    // Runs the batch to its end, answering each name clash with the next answer.
    bool runToEnd(std::vector<ConflictDecision> answers = {})
    {
        // The predicate runs many times while one prompt is pending; remembering the prompt
        // already answered keeps each prompt to one answer.
        std::shared_ptr<ConflictPrompt> answered;
        return Support::spinUntil([&] {
            const std::shared_ptr<ConflictPrompt> prompt = manager.pendingConflict();
            if (prompt && prompt != answered && !answers.empty()) {
                answered = prompt;
                prompt->respond(answers.front());
                answers.erase(answers.begin());
            }
            return !manager.isRunning();
        });
    }

    std::shared_ptr<Support::FakeBackend> fake = std::make_shared<Support::FakeBackend>();
    TransferManager manager{fake};
    Support::VirtualFolder local;
    std::vector<std::shared_ptr<Support::FakeBackend::Hold>> holds;
    ShownRows shown;
    ShownRows shownInPairs;
    int changes = 0;

private:
    QLocale m_previousLocale;
};

TEST_F(TransferTallyOfABatch, ItemsThatFinishFailAndAreSkippedOrReplaced)
{
    // c.txt and d.txt already exist, so their uploads clash: the first clash is skipped and the
    // second replaced. Together with b and e failing, that gives 2 copied (a, d), 1 skipped and 2
    // failed.
    fake->addFile(Support::FakeBackend::root, QStringLiteral("c.txt"), "old c");
    fake->addFile(Support::FakeBackend::root, QStringLiteral("d.txt"), "old d");
    fake->failOn(Operation::upload, std::make_exception_ptr(MTPError::usb(QStringLiteral("Disk full"))),
                 QStringLiteral("b.txt"));
    fake->failOn(Operation::upload, std::make_exception_ptr(MTPError::usb(QStringLiteral("Cable"))),
                 QStringLiteral("e.txt"));
    upload({QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt"), QStringLiteral("d.txt"),
            QStringLiteral("e.txt")});
    ASSERT_TRUE(runToEnd({ConflictDecision::skip, ConflictDecision::replace}));
    EXPECT_EQ(TransferSheetText::summaryTitle(TransferSheetState::of(manager)),
              QStringLiteral("2 copied · 1 skipped · 2 failed"));
    EXPECT_EQ(shown.rows, (QStringList{QStringLiteral("b.txt — Disk full"), QStringLiteral("e.txt — Cable")}));
}

TEST_F(TransferTallyOfABatch, AReportThatCameLateAndACancelledBatch)
{
    fake->failOn(Operation::upload, std::make_exception_ptr(MTPError::usb(QStringLiteral("Disk full"))),
                 QStringLiteral("b.txt"));
    // Holding a.txt and c.txt lets the test act while each is mid-transfer.
    const auto first = hold(Operation::upload, QStringLiteral("a.txt"));
    const auto third = hold(Operation::upload, QStringLiteral("c.txt"));
    upload({QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt"), QStringLiteral("d.txt")});
    waitFor(first);
    // The first item's progress callback, kept so it can be called after that item has ended.
    const Ferrolan::ProgressCallback late = first->progress();
    ASSERT_TRUE(late);
    first->release();
    waitFor(third);
    // The library's last report of the first item, handled after it ended.
    EXPECT_TRUE(late(5, std::nullopt));
    // A progress report for the third item while it is still held.
    EXPECT_TRUE(third->report(3));
    Support::drainEvents();
    // Cancelled while c.txt is held. The title then counts only a.txt copied and b.txt failed; the
    // items the cancel stopped appear in neither count.
    manager.cancel();
    third->release();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(manager.entries()[0].state.kind(), Case::finished);
    EXPECT_EQ(TransferSheetText::summaryTitle(TransferSheetState::of(manager)), QStringLiteral("1 copied · 1 failed"));
    EXPECT_EQ(shown.rows, QStringList{QStringLiteral("b.txt — Disk full")});
}

TEST_F(TransferTallyOfABatch, APhoneUnpluggedMidBatchFailsTheRest)
{
    const auto held = hold(Operation::upload, QStringLiteral("b.txt"));
    upload({QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt"), QStringLiteral("d.txt")});
    waitFor(held);
    // Unplugged while b.txt is held, so b, c and d all fail: three failures and three rows.
    fake->unplug();
    held->release();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(TransferSheetState::of(manager).failed, 3u);
    EXPECT_EQ(shown.rows.size(), 3);
}

TEST_F(TransferTallyOfABatch, AFolderThatCouldNotBeListedAndADragTakenBackAfterItsEnd)
{
    // Planned as a failure, and failed again in the same words when its turn comes.
    fake->addFile(QStringLiteral("Broken/x"), "x");
    fake->addFile(QStringLiteral("fine"), "f");
    // The failing listing makes "Broken" a failure when the batch is planned, before its turn
    // comes.
    fake->failOn(Operation::flatten, std::make_exception_ptr(MTPError::usb(QStringLiteral("no listing"))),
                 QStringLiteral("Broken"));
    std::vector<MTPObject> objects;
    for (const char* path : {"Broken", "fine"})
        objects.push_back(fake->object(*fake->find(QString::fromUtf8(path))));
    runUntilDone(manager.enqueueDownload(objects, Support::FakeBackend::storageID, local.absolute(QStringLiteral("in"))));
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(shown.rows, QStringList{QStringLiteral("Broken — no listing")});

    // A drag's copy that reached no drop target: every item fails, the
    // finished ones before and after the one that had failed already.
    fake->addFile(QStringLiteral("Album/one.jpg"), "1");
    fake->addFile(QStringLiteral("Album/two.jpg"), "2");
    fake->addFile(QStringLiteral("Album/three.jpg"), "3");
    // The third file's failure makes the drag's copy throw; by then three entries exist.
    fake->failOn(Operation::download, std::make_exception_ptr(MTPError::usb(QStringLiteral("Cable"))),
                 QStringLiteral("three.jpg"));
    const QString drag = local.absolute(QStringLiteral("drag"));
    Task<QString> copy =
        manager.materializeForDrag(fake->object(*fake->find(QStringLiteral("Album"))), Support::FakeBackend::storageID, drag);
    EXPECT_THROW(runUntilDone(copy), MTPError);
    ASSERT_EQ(manager.entries().size(), 3u);
    // Taking the drag back after its end fails all three entries, including those already
    // finished. The followed rows must still end up matching the list.
    manager.retractDrag(drag, QStringLiteral("gone"));
    EXPECT_EQ(TransferSheetState::of(manager).failed, 3u);
    EXPECT_EQ(shown.rows.size(), 3);
}

} // namespace

/*
 * Drives a TransferManager fed by a FakeBackend and checks what the TransferSheet built on it
 * shows, finding widgets by object name. The fixture owns the backend, the manager, a shown parent
 * window, the sheet and a local folder. upload() writes any missing local file and enqueues it.
 * hold() pauses the fake's upload of one named file so a test can inspect the sheet mid-batch.
 * Tests cover appearing, pacing and centring, closing and keys, conflict answers, the failure list
 * and how names are shown.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Presenters/TransferSheetPacer.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Widgets/ConflictPanel.h"
#include "KAVRO/Widgets/TransferSheet.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include "Support/FakeBackend.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace KAVRO;
using Operation = Support::FakeBackend::Operation;
using Case = TransferEntry::State::Case;

namespace {

class TransferSheetTest : public ::testing::Test {
protected:
    TransferSheetTest()
    {
        // English (United States) makes the wording and byte counts match the literal strings
        // compared below.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        window.resize(640, 480);
        // The sheet is window-modal over this window, so the window is shown first for the sheet
        // to become visible.
        window.show();
    }

    // Releasing every hold lets an upload blocked in the fake backend return, so the cancelled
    // manager can stop. The wait is capped, so a stuck batch cannot hang teardown.
    ~TransferSheetTest() override
    {
        // Whatever a test left waiting ends before the manager goes.
        manager.cancel();
        for (const auto& hold : holds)
            hold->release();
        Support::spinUntil([&] { return !manager.isRunning(); }, 5);
        Support::drainEvents();
        QLocale::setDefault(m_previousLocale);
    }

    void upload(const QStringList& names)
    {
        QStringList paths;
        for (const QString& name : names) {
            // A missing file gets the content "new " plus its name. For example, "a.txt" is 9
            // bytes, the size the byte line reports, and a replaced file on the device then reads
            // "new b.txt".
            if (!local.exists(name))
                local.write(name, QByteArray("new ") + name.toUtf8());
            paths.append(local.absolute(name));
        }
        // An empty path in the Location puts everything at the fake storage's root. The display
        // name is the one the title quotes.
        manager.enqueueUpload(paths, Location{Support::FakeBackend::storageID, {}}, QStringLiteral("Internal storage"));
    }

    std::shared_ptr<Support::FakeBackend::Hold> hold(const QString& name)
    {
        // Kept in holds so the destructor can release any hold a test left.
        holds.push_back(fake->holdOn(Operation::upload, name));
        return holds.back();
    }

    template <typename Widget = QWidget>
    Widget* part(const char* name)
    {
        // Finds any descendant of the sheet with that object name. A missing one is recorded as a
        // failure naming it, and nullptr is returned.
        auto* found = sheet.findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    QString text(const char* label) { return part<QLabel>(label)->text(); }
    // The failure rows as the list holds them, in the role asked.
    QStringList failureRows(int role = Qt::DisplayRole)
    {
        QStringList rows;
        // Reads column 0 of the failures list's model, one string per row in the given role, so
        // tests check what the model holds rather than what is painted.
        const QAbstractItemModel* model = part<QListView>("failures")->model();
        for (int row = 0; row < model->rowCount(); ++row)
            rows.append(model->index(row, 0).data(role).toString());
        return rows;
    }
    bool shown(const char* name) { return part(name)->isVisible(); }

    // A key as the user types it: to the widget with focus, which passes on what it does not use.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        // With focus elsewhere or in another window, the key goes to the sheet itself.
        if (!target || target->window() != &sheet)
            target = &sheet;
        QTest::keyClick(target, key, modifiers);
    }

    bool runToEnd() { return Support::spinUntil([&] { return !manager.isRunning(); }); }
    bool asked(const QString& name)
    {
        // True once the manager's pending conflict is about the given name, which is also how
        // tests wait for the next question.
        return Support::spinUntil([&] { return manager.pendingConflict() && manager.pendingConflict()->name() == name; });
    }

    // Declaration order matters. The backend exists before the manager that uses it, and the
    // sheet, built on the manager, is destroyed before the window and the manager.
    std::shared_ptr<Support::FakeBackend> fake = std::make_shared<Support::FakeBackend>();
    TransferManager manager{fake};
    QWidget window;
    TransferSheet sheet{manager, &window};
    Support::VirtualFolder local;
    std::vector<std::shared_ptr<Support::FakeBackend::Hold>> holds;

private:
    // Default-constructed before the constructor's body changed the default, so it holds the
    // locale in force before the test.
    QLocale m_previousLocale;
};

TEST_F(TransferSheetTest, AppearsOverItsWindowWhenABatchIsAccepted)
{
    EXPECT_FALSE(sheet.isVisible());
    // Held before the upload starts, so the single item stops inside its upload and the running
    // state can be read.
    const auto slow = hold(QStringLiteral("a.txt"));
    upload({QStringLiteral("a.txt")});

    ASSERT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet.parentWidget(), &window);
    EXPECT_EQ(part("progressPanel")->width(), TransferSheet::contentWidth);
    EXPECT_EQ(text("sheetTitle"), QStringLiteral("Copying “a.txt” to “Internal storage”"));
    // Plain text, so a file name is shown as typed and never read as markup.
    EXPECT_EQ(part<QLabel>("sheetTitle")->textFormat(), Qt::PlainText);
    EXPECT_EQ(text("byteLine"), QStringLiteral("0 bytes of 9 bytes"));
    EXPECT_TRUE(shown("cancel"));
    EXPECT_FALSE(shown("done"));
    EXPECT_FALSE(shown("conflictPanel"));

    ASSERT_TRUE(Support::spinUntil([&] { return slow->isWaiting(); }));
    EXPECT_EQ(text("activeItem"), QStringLiteral("a.txt"));
    EXPECT_EQ(text("remaining"), QStringLiteral("Estimating time remaining…"));
    slow->release();
    ASSERT_TRUE(runToEnd());

    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(text("sheetTitle"), QStringLiteral("1 copied"));
    EXPECT_EQ(text("byteLine"), QStringLiteral("9 bytes of 9 bytes"));
    EXPECT_EQ(part<QProgressBar>("progress")->value(), part<QProgressBar>("progress")->maximum());
    EXPECT_FALSE(shown("activeItem"));
    EXPECT_FALSE(shown("failures"));
    EXPECT_FALSE(shown("cancel"));
    EXPECT_TRUE(shown("done"));
}

TEST_F(TransferSheetTest, AFastBatchIsDrawnAtAPaceAPersonCanReadAndTheLastChangeIsAlwaysDrawn)
{
    QStringList names;
    for (int i = 0; i < 60; ++i)
        names.append(QStringLiteral("file%1.txt").arg(i, 2, 10, QLatin1Char('0')));
    // Sixty 14-byte files are queued with the last one held. The first 59 finish quickly, and each
    // would move the bar; valueChanged counts the redraws actually made.
    const auto slow = hold(names.back());
    int drawn = 0;
    QObject::connect(part<QProgressBar>("progress"), &QProgressBar::valueChanged, &sheet, [&] { ++drawn; });
    QElapsedTimer clock;
    clock.start();
    upload(names);
    ASSERT_TRUE(Support::spinUntil([&] { return slow->isWaiting(); }));
    // The bound is the pacer's burst, plus 2 as slack, plus the number of intervals that fit in
    // the elapsed time: seconds × 1000 ms divided by the interval in ms.
    const double seconds = clock.elapsed() / 1000.0;
    // Every item before the last moved the bar; about ten redraws a second
    // show it, after a short burst.
    EXPECT_LE(drawn, TransferSheetPacer::burst + 2 + static_cast<int>(seconds * 1000 / TransferSheetPacer::interval.count()))
        << "in " << seconds << " s";

    // While the batch waits, the sheet comes to show where it stands.
    const QString shown = QStringLiteral("826 bytes of 840 bytes");
    // Each file holds "new fileNN.txt", 14 bytes, so the batch is 60 × 14 = 840 bytes and the 59
    // finished items make 826. Pacing may drop redraws in between, but this last state must reach
    // the screen while nothing else changes.
    EXPECT_TRUE(Support::spinUntil([&] { return text("byteLine") == shown; }, 5)) << text("byteLine").toStdString();
    EXPECT_EQ(text("activeItem"), names.back());
    slow->release();
}

TEST_F(TransferSheetTest, StaysCentredOnItsWindowAlsoWhenItsContentResizesIt)
{
    window.move(120, 90);
    Support::drainEvents();
    const auto centred = [&] {
        const QPoint offset = sheet.frameGeometry().center() - window.frameGeometry().center();
        // A one-pixel tolerance allows for the integer centre of a rectangle with an even width or
        // height.
        return std::abs(offset.x()) <= 1 && std::abs(offset.y()) <= 1;
    };
    const auto where = [&] {
        const auto text = [](const QRect& r) { return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); };
        return ("sheet " + text(sheet.frameGeometry()) + ", window " + text(window.frameGeometry())).toStdString();
    };
    const auto slow = hold(QStringLiteral("b.txt"));
    // b.txt is held and a.txt fails after it, so the failure row appears only once the hold is
    // released and the sheet's height changes.
    fake->failOn(Operation::upload, std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("Disk full"))),
                 QStringLiteral("a.txt"));
    upload({QStringLiteral("b.txt"), QStringLiteral("a.txt")});
    ASSERT_TRUE(sheet.isVisible());
    ASSERT_TRUE(Support::spinUntil([&] { return slow->isWaiting(); }));
    Support::drainEvents();
    const int shownHeight = sheet.height();
    EXPECT_TRUE(centred()) << where();

    slow->release();
    ASSERT_TRUE(runToEnd());
    Support::drainEvents();
    ASSERT_EQ(failureRows().size(), 1);
    // The height must change, or the second centring check would prove nothing about resizing.
    EXPECT_NE(sheet.height(), shownHeight) << "resized by the failure row";
    EXPECT_TRUE(centred()) << where();
}

TEST_F(TransferSheetTest, ClosingIsIgnoredWhileTheBatchRuns)
{
    const auto slow = hold(QStringLiteral("a.txt"));
    upload({QStringLiteral("a.txt")});
    ASSERT_TRUE(Support::spinUntil([&] { return slow->isWaiting(); }));

    // QWidget::close() returns false when the close is refused. reject() must be refused too while
    // the batch runs.
    EXPECT_FALSE(sheet.close());
    sheet.reject();
    Support::drainEvents();
    EXPECT_TRUE(sheet.isVisible());
    // isPresented() stays true while the sheet is up. After a close it turns false, as the next
    // test checks.
    EXPECT_TRUE(manager.isPresented());

    slow->release();
    ASSERT_TRUE(runToEnd());
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(text("sheetTitle"), QStringLiteral("1 copied"));
}

TEST_F(TransferSheetTest, EscapeWhileTheBatchRunsCancelsItButLeavesTheSheetUp)
{
    const auto slow = hold(QStringLiteral("a.txt"));
    upload({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    ASSERT_TRUE(Support::spinUntil([&] { return slow->isWaiting(); }));

    press(Qt::Key_Escape);
    EXPECT_TRUE(sheet.isVisible());
    // A false report(1) from the held upload is the sign that the batch was cancelled.
    EXPECT_FALSE(slow->report(1)) << "the batch was not cancelled";
    slow->release();
    ASSERT_TRUE(runToEnd());

    EXPECT_TRUE(sheet.isVisible());
    // b.txt never started, so it stays pending. a.txt did not finish, so the title reads 0 copied.
    EXPECT_EQ(manager.entries().at(1).state.kind(), Case::pending);
    EXPECT_EQ(text("sheetTitle"), QStringLiteral("0 copied"));
    EXPECT_TRUE(shown("done"));
}

TEST_F(TransferSheetTest, AfterTheBatchDoneReturnAndEscapeCloseTheSheetAndKeepItsEntries)
{
    // Each way is tried on a fresh one-file batch, and each closes the sheet only once that batch
    // is done, unlike Escape in the previous test.
    const std::vector<std::function<void()>> ways = {
        [&] { part<QPushButton>("done")->click(); },
        [&] { press(Qt::Key_Return); },
        // Enter on the keypad, as X11 sends it.
        [&] { press(Qt::Key_Enter, Qt::KeypadModifier); },
        [&] { press(Qt::Key_Escape); },
    };
    int batch = 0;
    for (const auto& close : ways) {
        // A new name for every batch, because a name uploaded in an earlier batch already exists
        // on the fake and would raise a conflict.
        const QString name = QStringLiteral("file%1.txt").arg(++batch);
        upload({name});
        ASSERT_TRUE(runToEnd());
        ASSERT_TRUE(sheet.isVisible()) << batch;
        const std::vector<TransferEntry> entries = manager.entries();

        close();
        Support::drainEvents();
        EXPECT_FALSE(sheet.isVisible()) << batch;
        EXPECT_FALSE(manager.isPresented()) << batch;
        // Closing hides the sheet but leaves the manager's entries as they were, and the title
        // keeps the last batch's result.
        EXPECT_EQ(manager.entries(), entries) << batch;
        EXPECT_EQ(text("sheetTitle"), QStringLiteral("1 copied")) << batch;
    }
}

TEST_F(TransferSheetTest, AClashShowsTheConflictPanelWhereEscapeSkipsAndReturnReplaces)
{
    // The name carries %1 and %2, so the headline check catches any QString::arg() that
    // substitutes into it.
    fake->addFile(Support::FakeBackend::root, QStringLiteral("a %1 %2.txt"), "old a");
    fake->addFile(Support::FakeBackend::root, QStringLiteral("b.txt"), "old b");
    fake->addFile(Support::FakeBackend::root, QStringLiteral("c.txt"), "old c");
    // A folder named d.bin holding one file. Skipping it must leave "kept" in place.
    fake->addFile(fake->addFolder(Support::FakeBackend::root, QStringLiteral("d.bin")), QStringLiteral("inside"), "kept");
    // Conflicts are asked in upload order (a, d.bin, b, c), which is also the order of the entries
    // checked at the end.
    upload({QStringLiteral("a %1 %2.txt"), QStringLiteral("d.bin"), QStringLiteral("b.txt"), QStringLiteral("c.txt")});

    ASSERT_TRUE(asked(QStringLiteral("a %1 %2.txt")));
    EXPECT_TRUE(shown("conflictPanel"));
    EXPECT_FALSE(shown("progressPanel"));
    EXPECT_EQ(text("headline"), QStringLiteral("An item named “a %1 %2.txt” already exists in this folder."));
    EXPECT_EQ(part<QLabel>("headline")->textFormat(), Qt::PlainText);
    EXPECT_EQ(text("question"), QStringLiteral("Would you like to replace the existing item with the one being copied?"));
    press(Qt::Key_Escape);

    // A folder in the way is named, with what a Replace takes; the answers stay as they are.
    ASSERT_TRUE(asked(QStringLiteral("d.bin")));
    EXPECT_EQ(text("headline"), QStringLiteral("A folder named “d.bin” already exists in this folder."));
    EXPECT_EQ(text("question"), QStringLiteral("Would you like to replace the folder with the file being copied? "
                                               "Replacing it removes everything the folder holds."));
    // Replace is the default button, which is why Return and keypad Enter below replace.
    EXPECT_TRUE(part<QPushButton>("replace")->isDefault());
    press(Qt::Key_Escape);

    ASSERT_TRUE(asked(QStringLiteral("b.txt")));
    EXPECT_EQ(text("headline"), QStringLiteral("An item named “b.txt” already exists in this folder."));
    EXPECT_EQ(text("question"), QStringLiteral("Would you like to replace the existing item with the one being copied?"));
    press(Qt::Key_Return);
    // Enter on the keypad, as X11 sends it, replaces too.
    ASSERT_TRUE(asked(QStringLiteral("c.txt")));
    press(Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(runToEnd());

    EXPECT_EQ(manager.entries().at(0).state.kind(), Case::skipped);
    EXPECT_EQ(manager.entries().at(1).state.kind(), Case::skipped);
    EXPECT_EQ(manager.entries().at(2).state.kind(), Case::finished);
    EXPECT_EQ(manager.entries().at(3).state.kind(), Case::finished);
    // Skipped items keep the device's old content, and replaced ones now hold the local "new …"
    // content.
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("a %1 %2.txt"))), QByteArray("old a"));
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("d.bin/inside"))), QByteArray("kept"));
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("b.txt"))), QByteArray("new b.txt"));
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("c.txt"))), QByteArray("new c.txt"));
    EXPECT_FALSE(shown("conflictPanel"));
    EXPECT_TRUE(shown("progressPanel"));
    EXPECT_EQ(text("sheetTitle"), QStringLiteral("2 copied · 2 skipped"));
}

TEST_F(TransferSheetTest, ClickingReplaceTwiceAnswersOnlyTheQuestionShown)
{
    fake->addFile(Support::FakeBackend::root, QStringLiteral("a.txt"), "old a");
    fake->addFile(Support::FakeBackend::root, QStringLiteral("b.txt"), "old b");
    upload({QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    ASSERT_TRUE(asked(QStringLiteral("a.txt")));

    // Two clicks come in a row before any event processing. The second must not be taken as the
    // answer to b.txt's question.
    QPushButton* replace = part<QPushButton>("replace");
    replace->click();
    replace->click();
    // The second click did not answer the next question: it is still asked.
    ASSERT_TRUE(asked(QStringLiteral("b.txt")));
    part<QPushButton>("skip")->click();
    ASSERT_TRUE(runToEnd());

    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("a.txt"))), QByteArray("new a.txt"));
    EXPECT_EQ(fake->content(*fake->find(QStringLiteral("b.txt"))), QByteArray("old b"));
}

TEST(ConflictPanel, EachButtonGivesItsAnswerOnce)
{
    const std::pair<const char*, ConflictDecision> buttons[] = {
        {"skip", ConflictDecision::skip},
        {"replaceAll", ConflictDecision::replaceAll},
        {"replace", ConflictDecision::replace},
    };
    // Each button is tried on a fresh panel, and a second click must not send a second answer to
    // the same prompt.
    for (const auto& [name, decision] : buttons) {
        std::vector<ConflictDecision> answers;
        ConflictPanel panel(nullptr);
        // The callback records every answer it receives, so a duplicate would show in the vector.
        panel.setPrompt(std::make_shared<ConflictPrompt>(QStringLiteral("a"), [&](ConflictDecision answer) {
            answers.push_back(answer);
        }));
        auto* button = panel.findChild<QPushButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        button->click();
        button->click();
        EXPECT_EQ(answers, std::vector<ConflictDecision>{decision}) << name;
    }
}

TEST_F(TransferSheetTest, FailuresAreListedInRedAndScrollPastTheirHeight)
{
    // With no name given, every upload fails.
    fake->failOn(Operation::upload, std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("Disk full"))));
    QStringList names;
    for (int i = 0; i < 12; ++i)
        names.append(QStringLiteral("file%1.txt").arg(i, 2, 10, QLatin1Char('0')));
    upload(names);
    ASSERT_TRUE(runToEnd());
    Support::drainEvents();

    EXPECT_EQ(text("sheetTitle"), QStringLiteral("0 copied · 12 failed"));
    // Rows read "name — reason", in upload order.
    const QStringList rows = failureRows();
    ASSERT_EQ(rows.size(), 12);
    EXPECT_EQ(rows.front(), QStringLiteral("file00.txt — Disk full"));
    EXPECT_EQ(rows.back(), QStringLiteral("file11.txt — Disk full"));
    auto* area = part<QListView>("failures");
    EXPECT_EQ(area->model()->index(0, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    EXPECT_TRUE(area->isVisible());
    EXPECT_LE(area->height(), TransferSheet::failureAreaHeight);
    // Twelve rows exceed the area's height limit, so the list scrolls.
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);
}

TEST_F(TransferSheetTest, MoreFailuresThanAGroupAllArriveInTheirOrder)
{
    fake->failOn(Operation::upload, std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("Disk full"))));
    // More than twice rowsAtOnce, so the rows arrive in at least three groups. All of them must be
    // there, in upload order.
    const int count = 2 * static_cast<int>(TransferSheet::rowsAtOnce) + 50;
    QStringList names;
    QStringList expected;
    for (int i = 0; i < count; ++i) {
        names.append(QStringLiteral("file%1.txt").arg(i, 3, 10, QLatin1Char('0')));
        expected.append(names.back() + QStringLiteral(" — Disk full"));
    }
    upload(names);
    ASSERT_TRUE(runToEnd());
    // Rows may still be arriving after the batch ends, so the test waits for the count.
    EXPECT_TRUE(Support::spinUntil([&] { return failureRows().size() == count; }))
        << failureRows().size() << " rows";
    EXPECT_EQ(failureRows(), expected);
}

TEST_F(TransferSheetTest, ADeletionThePhoneRefusesSaysSoInWordsBeforeItsReason)
{
    // Three files go on the device. notes.txt is refused by the device, photo.jpg fails with a USB
    // error, and song.mp3 is deleted.
    std::vector<Ferrolan::MTPObject> objects;
    for (const char* name : {"notes.txt", "photo.jpg", "song.mp3"})
        objects.push_back(fake->object(fake->addFile(Support::FakeBackend::root, QString::fromUtf8(name), "x")));
    fake->failOn(Operation::deleteObject,
                 std::make_exception_ptr(Ferrolan::MTPError::device(Ferrolan::MTPResponse::storeReadOnly,
                                                                    Ferrolan::MTPOperation::deleteObject)),
                 QStringLiteral("notes.txt"));
    fake->failOn(Operation::deleteObject, std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("Cable pulled"))),
                 QStringLiteral("photo.jpg"));
    manager.enqueueDelete(objects, Support::FakeBackend::storageID, QStringLiteral("Internal storage"));
    ASSERT_TRUE(runToEnd());
    Support::drainEvents();

    EXPECT_EQ(text("sheetTitle"), QStringLiteral("1 deleted · 2 failed"));
    // A row may be broken into two lines; what it says is read whole.
    QStringList rows;
    // Newlines become spaces, so the check is on the wording alone.
    for (QString row : failureRows())
        rows.append(row.replace(QLatin1Char('\n'), QLatin1Char(' ')));
    // A device refusal is put in words before the MTP error it came with. A USB failure shows only
    // its message.
    EXPECT_EQ(rows, (QStringList{
                        QStringLiteral("“notes.txt” could not be deleted: the device refused it. MTP error: "
                                       "storeReadOnly (during 0x100B)"),
                        QStringLiteral("“photo.jpg” could not be deleted: Cable pulled"),
                    }));
}

struct FailureCase {
    const char* name;
    int copied;
    int failed;
    const char* title;
};

class FailureRowsOnScreen : public TransferSheetTest, public ::testing::WithParamInterface<FailureCase> {};

// Seen in the window as it is drawn, not only present among the children.
TEST_P(FailureRowsOnScreen, EachFailureIsARowOnScreenWithItsReason)
{
    const FailureCase& c = GetParam();
    QStringList names;
    for (int i = 0; i < c.copied + c.failed; ++i) {
        const QString name = QStringLiteral("file%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        names.append(name);
        // The first c.copied items succeed and the rest fail. ThreeFailuresAfterACopy copies
        // file00 and fails file01 to file03, so the first row is file01.
        if (i >= c.copied)
            fake->failOn(Operation::upload,
                         std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("Disk full"))), name);
    }
    upload(names);
    ASSERT_TRUE(runToEnd());
    Support::drainEvents();
    // Waits until the sheet is exposed, so row geometry comes from a real layout.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));

    EXPECT_EQ(text("sheetTitle"), QString::fromUtf8(c.title));
    auto* area = part<QListView>("failures");
    ASSERT_TRUE(area->isVisible());
    const QStringList rows = failureRows();
    ASSERT_EQ(rows.size(), c.failed);
    // Laid out in batches between turns of the event loop: wait for the last.
    ASSERT_TRUE(Support::spinUntil([&] { return area->visualRect(area->model()->index(c.failed - 1, 0)).isValid(); }));
    const QRect viewport = area->viewport()->rect();
    const QModelIndex first = area->model()->index(0, 0);
    EXPECT_EQ(rows.front(), QStringLiteral("file%1.txt — Disk full").arg(c.copied, 2, 10, QLatin1Char('0')));
    const QRect firstOnScreen = area->visualRect(first);
    // A row shorter than a line of text would be clipped.
    EXPECT_GE(firstOnScreen.height(), area->fontMetrics().height()) << "a row is at least a line high";
    EXPECT_GE(area->height(), firstOnScreen.height()) << "the area is at least one row high";
    EXPECT_LE(area->height(), TransferSheet::failureAreaHeight);
    EXPECT_TRUE(viewport.contains(firstOnScreen)) << "the first row lies wholly in the visible area";

    // Rows that fit are all seen; beyond the limit the rest scroll into view.
    QScrollBar* scroll = area->verticalScrollBar();
    const QModelIndex last = area->model()->index(c.failed - 1, 0);
    // The bottom of the last row in viewport coordinates, plus one, is the height the rows need
    // when unscrolled.
    const int needed = area->visualRect(last).bottom() + 1;
    if (needed <= TransferSheet::failureAreaHeight) {
        EXPECT_EQ(scroll->maximum(), 0);
        for (int row = 0; row < c.failed; ++row)
            EXPECT_TRUE(viewport.contains(area->visualRect(area->model()->index(row, 0)))) << rows[row].toStdString();
    } else {
        EXPECT_GT(scroll->maximum(), 0);
        // Scrolled to the end, the last row must come fully into view.
        scroll->setValue(scroll->maximum());
        Support::drainEvents();
        EXPECT_TRUE(viewport.contains(area->visualRect(last)));
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, FailureRowsOnScreen,
                         ::testing::Values(FailureCase{"OneFailure", 0, 1, "0 copied · 1 failed"},
                                           FailureCase{"ThreeFailuresAfterACopy", 1, 3, "1 copied · 3 failed"},
                                           FailureCase{"MoreFailuresThanFit", 0, 12, "0 copied · 12 failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a tooltip shows: Qt reads it as markup when it looks like markup.
QString shownAsToolTip(const QString& tip)
{
    // Qt::mightBeRichText decides, as Qt does for tooltips, whether the text is laid out as HTML.
    // The plain text of the result is what a user would read.
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    return shown.toPlainText();
}

TEST_F(TransferSheetTest, NamesInTooltipsAreNeverMarkup)
{
    // Both names start with tags. If either reached a tooltip unchanged, Qt would read it as
    // markup, and the shown text would lose "<b>" or "<i>".
    const QString failing = QStringLiteral("<b>draft.txt");
    const QString slowName = QStringLiteral("<i>slow.txt");
    fake->failOn(Operation::upload, std::make_exception_ptr(Ferrolan::MTPError::usb(QStringLiteral("Disk full"))),
                 failing);
    const auto slow = hold(slowName);
    upload({failing, slowName});
    ASSERT_TRUE(Support::spinUntil([&] { return slow->isWaiting(); }));
    Support::drainEvents();

    EXPECT_EQ(shownAsToolTip(part<QLabel>("activeItem")->toolTip()), slowName);
    const QStringList tips = failureRows(Qt::ToolTipRole);
    ASSERT_EQ(tips.size(), 1);
    // The reason follows the name in the tooltip, as it does in the row.
    EXPECT_EQ(shownAsToolTip(tips.front()), QStringLiteral("<b>draft.txt — Disk full"));
    slow->release();
}

TEST_F(TransferSheetTest, LongNamesAreShortened)
{
    // Twenty times "holiday " plus "photos.zip" gives a 170-character name.
    QString name;
    for (int i = 0; i < 20; ++i)
        name += QStringLiteral("holiday ");
    name += QStringLiteral("photos.zip");
    const auto slow = hold(name);
    upload({name});
    ASSERT_TRUE(Support::spinUntil([&] { return slow->isWaiting(); }));

    const QString title = text("sheetTitle");
    // The title may wrap to two lines at most and must end in an ellipsis.
    EXPECT_LE(title.count(u'\n'), 1) << title.toStdString();
    EXPECT_TRUE(title.endsWith(u'…')) << title.toStdString();
    const QString active = text("activeItem");
    // The active item is shortened in the middle, keeping its start and its extension.
    EXPECT_TRUE(active.startsWith(QStringLiteral("holiday"))) << active.toStdString();
    EXPECT_TRUE(active.endsWith(QStringLiteral("photos.zip"))) << active.toStdString();
    EXPECT_TRUE(active.contains(u'…')) << active.toStdString();
    slow->release();
}

} // namespace

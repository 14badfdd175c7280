/*
 * Drives DeviceModel over a FakeBackend holding a small tree: folders A and C at the root, B
 * inside A, and one file in C. The tests cover navigation history, listings overtaken by newer
 * navigation, vanished storages, sorting and search, and status and breadcrumb text. They also
 * cover edits and how their failures are reported, and deletion through the transfer engine. The
 * Browsing fixture connects the model in its constructor. Each location change is followed by
 * drainEvents so that queued listing results reach the model before anything is checked.
 */
#include "KAVRO/Device/DeviceModel.h"

#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPError.h"
#include "Support/FakeBackend.h"
#include "Support/ModelFacilities.h"
#include "Support/SpinUntil.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace KAVRO;
using Ferrolan::MTPError;
using Phase = DeviceModel::Phase;
using Operation = Support::FakeBackend::Operation;

namespace {

// GCC destroys the awaited storages too early when the fake's own connect
// builds its answer in one braced expression; this one builds it in steps.
class BrowsingBackend : public Support::FakeBackend {
public:
    Task<DeviceConnection> connect(std::optional<std::uint32_t>) override
    {
        // Only the storages are filled in; every other field of the returned DeviceConnection
        // keeps its default value.
        std::vector<Ferrolan::MTPStorage> storages = co_await this->storages();
        DeviceConnection connection;
        connection.storages = std::move(storages);
        co_return connection;
    }
};

class Browsing : public ::testing::Test {
protected:
    Browsing()
    {
        // The tree is built before connecting, so the first listing of the root already holds A
        // and C.
        const std::uint32_t a = fake->addFolder(Support::FakeBackend::root, QStringLiteral("A"));
        fake->addFolder(a, QStringLiteral("B"));
        const std::uint32_t c = fake->addFolder(Support::FakeBackend::root, QStringLiteral("C"));
        fake->addFile(c, QStringLiteral("in-c.txt"), "c");
        runUntilDone(model.connect(false));
        Support::drainEvents();
    }

    // Joins the folder names of the current location's trail with '/', which gives an empty string
    // at a storage root, the form the Step table uses.
    QString trail() const
    {
        QStringList names;
        for (const auto& folder : model.location().trail)
            names.append(folder.name);
        return names.join(QLatin1Char('/'));
    }

    // Reads visibleItems, so search text hides items from this list while items() still holds
    // them.
    QStringList names() const
    {
        QStringList result;
        for (const auto& item : model.visibleItems())
            result.append(item.name);
        return result;
    }

    // Looks the name up in items(), so a folder hidden by search can still be opened; a missing
    // name fails the test and lists what was shown.
    void open(const QString& name)
    {
        for (const auto& item : model.items()) {
            if (item.name == name) {
                model.go(model.location().child(item), true);
                Support::drainEvents();
                return;
            }
        }
        ADD_FAILURE() << "no " << name.toStdString() << " in " << names().join(',').toStdString();
    }

    Support::ModelFacilities facilities;
    std::shared_ptr<BrowsingBackend> fake = std::make_shared<BrowsingBackend>();
    DeviceModel model{fake, [] { return std::vector<Ferrolan::USBDeviceInfo>(); }};
};

// One scripted navigation and what must hold after it: the slash-joined trail, empty at the root,
// and whether back and forward are possible.
struct Step {
    const char* action; // "open X", "back", "forward", "up"
    const char* trail;
    bool canGoBack;
    bool canGoForward;
};

TEST_F(Browsing, HistoryFollowsTheScript)
{
    // After open A, open B and back, a forward entry exists; opening B again drops it. up from A/B
    // to A adds a new entry, so back returns to A/B. back and up at the root change nothing.
    // forward then walks A, A/B, A and stops.
    const Step script[] = {
        {"open A", "A", true, false},   {"open B", "A/B", true, false}, {"back", "A", true, true},
        {"open B", "A/B", true, false}, {"up", "A", true, false},       {"back", "A/B", true, true},
        {"back", "A", true, true},      {"back", "", false, true},      {"back", "", false, true},
        {"up", "", false, true},        {"forward", "A", true, true},   {"forward", "A/B", true, true},
        {"forward", "A", true, false},  {"forward", "A", true, false},
    };
    for (const Step& step : script) {
        const QString action = QString::fromUtf8(step.action);
        if (action.startsWith(QStringLiteral("open ")))
            open(action.mid(5));
        else if (action == QStringLiteral("back"))
            model.goBack();
        else if (action == QStringLiteral("forward"))
            model.goForward();
        else
            model.goUp();
        Support::drainEvents();
        EXPECT_EQ(trail(), QString::fromUtf8(step.trail)) << step.action;
        EXPECT_EQ(model.canGoBack(), step.canGoBack) << step.action;
        EXPECT_EQ(model.canGoForward(), step.canGoForward) << step.action;
    }
}

TEST_F(Browsing, AListingOvertakenByANewerNavigationIsDroppedWithItsError)
{
    // holdOn keeps the listing of A pending until the test fails it, so navigation can move on
    // while that listing waits.
    const auto slowA = fake->holdOn(Operation::list, QStringLiteral("A"));
    open(QStringLiteral("A"));
    ASSERT_TRUE(slowA->isWaiting());
    model.goBack();
    open(QStringLiteral("C"));
    EXPECT_EQ(names(), QStringList{QStringLiteral("in-c.txt")});
    // This failure belongs to a navigation that is no longer current, so it must neither change
    // the phase nor replace C's items.
    slowA->fail(std::make_exception_ptr(MTPError::usb(QStringLiteral("lost"))));
    Support::drainEvents();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(names(), QStringList{QStringLiteral("in-c.txt")});
}

TEST_F(Browsing, AShownStorageThatWentGivesTheFirstStorageRootWithoutHistory)
{
    open(QStringLiteral("A"));
    open(QStringLiteral("B"));
    model.goBack();
    Support::drainEvents();
    ASSERT_TRUE(model.canGoBack() && model.canGoForward());

    // Neither new storage is the one being shown, so reload must fall back to the first listed
    // storage at its root and clear history both ways.
    const Ferrolan::MTPStorage card(0x00020001, 2000, 1000, QStringLiteral("SD card"), QString());
    const Ferrolan::MTPStorage usb(0x00030001, 2000, 1000, QStringLiteral("USB stick"), QString());
    fake->setStorages({card, usb});
    runUntilDone(model.reload());
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.storages(), (std::vector<Ferrolan::MTPStorage>{card, usb}));
    EXPECT_EQ(model.location(), (Location{card.id, {}}));
    EXPECT_FALSE(model.canGoBack());
    EXPECT_FALSE(model.canGoForward());
    EXPECT_EQ(names(), (QStringList{"A", "C"})) << "the root is listed";
    EXPECT_EQ(model.breadcrumb(), QStringLiteral("SD card"));

    // With no storage at all, reload ends in a failed phase instead of at a location.
    fake->setStorages({});
    runUntilDone(model.reload());
    EXPECT_EQ(model.phase(), Phase::failed(QStringLiteral("Can't access device storage")));
}

TEST_F(Browsing, SortIsNumericAndIgnoresCaseAndSearchFilters)
{
    // These files join folders A and C at the root, which gives seven items in all.
    for (const char* name : {"file10", "file2", "beta", "Alpha", "DCIM"})
        fake->addFile(Support::FakeBackend::root, QString::fromUtf8(name), "x");
    runUntilDone(model.reload());
    // Folders and files are sorted together, case is ignored, and digit runs compare as numbers,
    // so file2 comes before file10.
    EXPECT_EQ(names(), (QStringList{"A", "Alpha", "beta", "C", "DCIM", "file2", "file10"}));
    // The false in the comparator reverses the name order, as the expected list shows.
    model.setSortOrder({SortComparator{SortComparator::Key::name, false}});
    EXPECT_EQ(names(), (QStringList{"file10", "file2", "DCIM", "C", "beta", "Alpha", "A"}));
    // The search matches part of a name regardless of case, so dc finds only DCIM.
    model.setSearchText(QStringLiteral("dc"));
    EXPECT_EQ(names(), QStringList{QStringLiteral("DCIM")});
    model.setSearchText(QString());
    EXPECT_EQ(names().size(), 7);
}

TEST_F(Browsing, StatusTextCountsShownItemsAndSelection)
{
    runUntilDone(model.reload());
    const std::uint32_t a = *fake->find(QStringLiteral("A"));
    const std::uint32_t c = *fake->find(QStringLiteral("C"));
    struct Case {
        std::set<std::uint32_t> selection;
        QString search;
        QString text;
    };
    // The selected count is the size of the selection as given, including the unlisted handle 999
    // or items hidden by search. The total counts only shown items, so search C with A and C
    // selected gives 2 of 1.
    const Case cases[] = {
        {{}, {}, QStringLiteral("2 items, 16.00 GB available")},
        {{a}, {}, QStringLiteral("1 of 2 selected, 16.00 GB available")},
        {{a, c, 999}, {}, QStringLiteral("3 of 2 selected, 16.00 GB available")},
        {{a, c}, QStringLiteral("C"), QStringLiteral("2 of 1 selected, 16.00 GB available")},
        {{}, QStringLiteral("C"), QStringLiteral("1 item, 16.00 GB available")},
    };
    for (const Case& c : cases) {
        model.setSelection(c.selection);
        model.setSearchText(c.search);
        EXPECT_EQ(model.statusText(), c.text);
    }
    // A fresh model that was never connected has no storage, and its status text is empty.
    EXPECT_EQ(DeviceModel(fake).statusText(), QString()) << "no storage, no status";
}

TEST_F(Browsing, BreadcrumbJoinsStorageAndFolders)
{
    open(QStringLiteral("A"));
    open(QStringLiteral("B"));
    EXPECT_EQ(model.breadcrumb(), QString::fromUtf8("Internal storage \u203A A \u203A B"));
}

TEST_F(Browsing, EditsReload)
{
    runUntilDone(model.createFolder(QStringLiteral("New")));
    EXPECT_TRUE(names().contains(QStringLiteral("New")));
    // Renaming to an empty name leaves the object as it was.
    runUntilDone(model.rename(*fake->find(QStringLiteral("New")), QString()));
    EXPECT_TRUE(names().contains(QStringLiteral("New"))) << "an empty name renames nothing";
    runUntilDone(model.rename(*fake->find(QStringLiteral("New")), QStringLiteral("Newer")));
    EXPECT_TRUE(names().contains(QStringLiteral("Newer")));
}

// A command the device refuses is told and leaves the folder shown; an error
// that says the device or its session is lost, or that it answered nonsense,
// still ends in the phase.
TEST_F(Browsing, ARefusedEditIsAnnouncedAndOtherFailuresEndInThePhase)
{
    using Command = EditRefusal::Command;
    struct Case {
        const char* what;
        Operation operation;
        std::exception_ptr error;
        std::optional<Command> refused; // none: the phase tells
        Phase phase;
    };
    // These errors are thrown through the fake; sessionGone and nonsense also supply the expected
    // text of the failed phase.
    const MTPError readOnly = MTPError::device(Ferrolan::MTPResponse::storeReadOnly, Ferrolan::MTPOperation::setObjectPropValue);
    const MTPError existing = MTPError::device(Ferrolan::MTPResponse::generalError, Ferrolan::MTPOperation::sendObjectInfo);
    const MTPError sessionGone = MTPError::device(Ferrolan::MTPResponse::sessionNotOpen, Ferrolan::MTPOperation::setObjectPropValue);
    const MTPError nonsense = MTPError::truncated(12, 4);
    // Cases with a Command expect one refused signal and an unchanged folder. The rest expect no
    // signal and the given phase, and a lost USB connection sends the model back to searching.
    const Case cases[] = {
        {"rename on a read-only storage", Operation::rename, std::make_exception_ptr(readOnly), Command::rename, Phase::ready()},
        {"rename to a name in use", Operation::rename, std::make_exception_ptr(MTPError::alreadyExists(QStringLiteral("C"))),
         Command::rename, Phase::ready()},
        {"rename to a response code unknown", Operation::rename,
         std::make_exception_ptr(MTPError::unknownResponse(0xA801, Ferrolan::MTPOperation::setObjectPropValue)),
         Command::rename, Phase::ready()},
        {"new folder of a name in use", Operation::createFolder, std::make_exception_ptr(existing), Command::createFolder,
         Phase::ready()},
        {"new folder of a refused name", Operation::createFolder,
         std::make_exception_ptr(MTPError::invalidName(QStringLiteral("X"), QStringLiteral("no"))), Command::createFolder,
         Phase::ready()},
        {"rename in a closed session", Operation::rename, std::make_exception_ptr(sessionGone), std::nullopt,
         Phase::failed(sessionGone.errorDescription())},
        {"new folder answered with nonsense", Operation::createFolder, std::make_exception_ptr(nonsense), std::nullopt,
         Phase::failed(nonsense.errorDescription())},
        {"new folder on a phone gone", Operation::createFolder, std::make_exception_ptr(MTPError::usb(QStringLiteral("gone"))),
         std::nullopt, Phase::searching()},
    };
    for (const Case& c : cases) {
        // A previous case may have left the model failed or searching, so it reconnects before
        // each case.
        if (model.phase() != Phase::ready())
            runUntilDone(model.connect(false));
        ASSERT_EQ(model.phase(), Phase::ready()) << c.what;
        const QStringList shown = names();
        model.setSelection({*fake->find(QStringLiteral("C"))});
        QSignalSpy refusals(&model, &DeviceModel::refused);
        QSignalSpy changes(&model, &DeviceModel::changed);
        // The fake is set to throw c.error on the operation under test, so the edit below meets
        // that error.
        fake->failOn(c.operation, c.error, std::nullopt, 1);
        if (c.operation == Operation::rename)
            runUntilDone(model.rename(*fake->find(QStringLiteral("C")), QStringLiteral("A")));
        else
            runUntilDone(model.createFolder(QStringLiteral("A")));
        Support::drainEvents();

        EXPECT_EQ(model.phase(), c.phase) << c.what;
        ASSERT_EQ(refusals.size(), c.refused ? 1 : 0) << c.what;
        if (!c.refused)
            continue;
        const auto refusal = refusals.front().front().value<EditRefusal>();
        EXPECT_EQ(refusal.command, *c.refused) << c.what;
        // A refused rename names the object being renamed, C; a refused new folder names the
        // folder it would have made, A.
        EXPECT_EQ(refusal.name, QString::fromLatin1(c.operation == Operation::rename ? "C" : "A")) << c.what;
        // The reason must equal the localized description of the exception exactly as it was
        // thrown.
        EXPECT_EQ(refusal.reason, Ferrolan::localizedDescription(c.error)) << c.what;
        EXPECT_EQ(changes.size(), 0) << c.what << ": the folder stays as it was shown";
        EXPECT_EQ(names(), shown) << c.what;
        EXPECT_EQ(model.selection(), std::set<std::uint32_t>{*fake->find(QStringLiteral("C"))}) << c.what;
    }
}

TEST_F(Browsing, ListedItemsOfAHandleSetComeInListingOrderHiddenOrNot)
{
    fake->addFile(Support::FakeBackend::root, QStringLiteral("photo.jpg"), "p");
    runUntilDone(model.reload());
    const std::uint32_t a = *fake->find(QStringLiteral("A"));
    const std::uint32_t c = *fake->find(QStringLiteral("C"));
    const std::uint32_t photo = *fake->find(QStringLiteral("photo.jpg"));
    model.setSearchText(QStringLiteral("photo"));
    ASSERT_EQ(names(), QStringList{QStringLiteral("photo.jpg")});

    // Collects A, C and photo.jpg in the order items() holds them, whatever the search hides.
    std::vector<std::uint32_t> listingOrder;
    for (const Ferrolan::MTPObject& item : model.items()) {
        if (item.handle == a || item.handle == c || item.handle == photo)
            listingOrder.push_back(item.handle);
    }
    std::vector<std::uint32_t> found;
    // The handles are asked for in another order and with the unlisted 12345, yet the result must
    // follow items() order and skip the unknown handle.
    for (const Ferrolan::MTPObject& item : model.listedItems({photo, c, a, 12345}))
        found.push_back(item.handle);
    EXPECT_EQ(found, listingOrder) << "every listed one, the hidden ones too, and nothing for a handle not listed";
    EXPECT_TRUE(model.listedItems({12345}).empty());
    EXPECT_TRUE(model.listedItems({}).empty());
}

TEST_F(Browsing, DeleteHandsListedObjectsToTheTransferEngine)
{
    // No listed object has this handle, so nothing is handed to the transfer engine.
    model.deleteItems({12345});
    EXPECT_FALSE(model.transfers().isPresented()) << "nothing listed matches";
    open(QStringLiteral("C"));
    model.deleteItems({*fake->find(QStringLiteral("C/in-c.txt"))});
    EXPECT_TRUE(model.transfers().isPresented());
    EXPECT_EQ(model.transfers().destinationLabel(), QStringLiteral("C"));
    // The deletion runs in the transfer engine, so the test waits for it to stop before checking
    // the fake.
    ASSERT_TRUE(Support::spinUntil([&] { return !model.transfers().isRunning(); }));
    EXPECT_FALSE(fake->find(QStringLiteral("C/in-c.txt")));
}

} // namespace

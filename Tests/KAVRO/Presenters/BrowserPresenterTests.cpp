/*
 * Checks the presenter functions that turn a BrowserState into toolbar and menu flags, a window
 * title and a subtitle. It also checks how dropped URLs are filtered, which objects can be opened
 * as folders, how new names are validated and how device refusals are worded. Most tests build
 * states by hand through stateOf, so the presenter rules are tested apart from any device. The
 * last state test reads a live DeviceModel over a FakeBackend and pauses a delete so that a
 * running batch can be seen. The PrintTo overloads let gtest show readable flags when a comparison
 * fails.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Presenters/BrowserPresenter.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/USBHolder.h"
#include "Support/FakeBackend.h"
#include "Support/ModelFacilities.h"
#include "Support/SpinUntil.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace KAVRO;
using Ferrolan::MTPObject;

namespace KAVRO {

// Declared in namespace KAVRO so that gtest finds it by argument-dependent lookup when an
// EXPECT_EQ on ToolbarState fails; labels follow the toolbar order listed above Expected.
void PrintTo(const ToolbarState& t, std::ostream* out)
{
    *out << "{back " << t.back << ", forward " << t.forward << ", up " << t.enclosingFolder << ", newFolder "
         << t.newFolder << ", delete " << t.deleteItems << ", toComputer " << t.copyToComputer << ", toDevice " << t.copyToDevice
         << ", devicePicker " << t.showsDevicePicker << ", storagePicker " << t.showsStoragePicker << "}";
}

// Same purpose for MenuState, printed in the menu order listed above Expected.
void PrintTo(const MenuState& m, std::ostream* out)
{
    *out << "{toDevice " << m.copyToDevice << ", toComputer " << m.copyToComputer << ", back " << m.back << ", forward "
         << m.forward << ", up " << m.enclosingFolder << ", refresh " << m.refresh << "}";
}

} // namespace KAVRO

namespace {

// Title the presenter is given for every phase; the table expects it back whenever the phase is
// not ready.
const QString appName = QStringLiteral("KAVRO");
// Contains %1 %2 so the ready cases prove the device name reaches the title verbatim, with no
// placeholder substitution.
const QString phoneName = QStringLiteral("Pixel %1 %2");
// Breadcrumb with a U+203A separator; expected back unchanged as the subtitle, and only in the
// ready phase.
const QString crumb = QString::fromUtf8("Internal shared storage \u203A DCIM");

// Inputs of one table row, copied into a BrowserState by stateOf; devices and storages default to
// 1 so most rows give only the first seven fields.
struct Situation {
    const char* name;
    DevicePhase phase;
    bool selected;
    bool running;
    bool back;
    bool forward;
    bool inFolder;
    std::size_t devices = 1;
    std::size_t storages = 1;
};

// Toolbar: back, forward, up, new folder, delete, to computer, to device, device picker, storage picker.
// Menu: to device, to computer, back, forward, up, refresh.
struct Expected {
    // Nine flags, written positionally in the toolbar order from the comment above.
    ToolbarState toolbar;
    MenuState menu;
    QString title;
    // Expected empty in every non-ready row.
    QString subtitle;
};

struct Case {
    Situation situation;
    Expected expected;
};

// Inverts two flags: inFolder becomes trailEmpty and selected becomes selectionEmpty, so "in DCIM"
// is written as true in the rows.
BrowserState stateOf(const Situation& s)
{
    BrowserState state;
    state.phase = s.phase;
    state.deviceName = phoneName;
    state.breadcrumb = crumb;
    state.canGoBack = s.back;
    state.canGoForward = s.forward;
    state.trailEmpty = !s.inFolder;
    state.selectionEmpty = !s.selected;
    state.isRunning = s.running;
    state.deviceCount = s.devices;
    state.storageCount = s.storages;
    return state;
}

// The rows show these rules: new folder and copy-to-device are on only when ready and no batch
// runs; copy-to-computer also needs a selection; delete follows the selection even while a batch
// runs; pickers appear only for counts above one (2 shows, 1 and 0 do not). In the menu,
// copy-to-device and refresh stay on in every row.
TEST(BrowserPresenter, ControlsTitleAndSubtitleFollowPhaseSelectionBatchAndHistory)
{
    const DevicePhase ready = DevicePhase::ready();
    // A blocked phase with one holder; the presenter flags here depend only on the phase kind and
    // the Situation fields.
    const DevicePhase blocked = DevicePhase::blocked({Ferrolan::USBHolder{42, QStringLiteral("gvfsd-mtp"), {}}});
    const Case cases[] = {
        {{"searching, nothing else", DevicePhase::searching(), false, false, false, false, false, 0, 0},
         {{false, false, false, false, false, false, false, false, false},
          {true, false, false, false, false, true},
          appName,
          {}}},
        {{"loading keeps history, trail and selection rules", DevicePhase::loading(), true, false, true, true, true},
         {{true, true, true, false, true, true, false, false, false},
          {true, true, true, true, true, true},
          appName,
          {}}},
        {{"failed while a batch runs", DevicePhase::failed(QStringLiteral("lost")), true, true, false, false, false},
         {{false, false, false, false, true, false, false, false, false},
          {true, true, false, false, false, true},
          appName,
          {}}},
        {{"blocked with pickers", blocked, false, false, false, true, true, 2, 2},
         {{false, true, true, false, false, false, false, true, true},
          {true, false, false, true, true, true},
          appName,
          {}}},
        {{"blocked by photo import", DevicePhase::blockedByPhotoImport(), false, true, true, false, false},
         {{true, false, false, false, false, false, false, false, false},
          {true, false, true, false, false, true},
          appName,
          {}}},
        {{"ready at the root, nothing selected", ready, false, false, false, false, false},
         {{false, false, false, true, false, false, true, false, false},
          {true, false, false, false, false, true},
          phoneName,
          crumb}},
        {{"ready in a folder with a selection", ready, true, false, true, false, true},
         {{true, false, true, true, true, true, true, false, false},
          {true, true, true, false, true, true},
          phoneName,
          crumb}},
        {{"ready while a batch runs", ready, true, true, true, true, true},
         {{true, true, true, true, true, false, false, false, false},
          {true, true, true, true, true, true},
          phoneName,
          crumb}},
        {{"ready, batch running, nothing selected", ready, false, true, false, false, false},
         {{false, false, false, true, false, false, false, false, false},
          {true, false, false, false, false, true},
          phoneName,
          crumb}},
        {{"ready with two phones, one storage", ready, false, false, false, false, false, 2, 1},
         {{false, false, false, true, false, false, true, true, false},
          {true, false, false, false, false, true},
          phoneName,
          crumb}},
        {{"ready with one phone, three storages", ready, false, false, false, false, false, 1, 3},
         {{false, false, false, true, false, false, true, false, true},
          {true, false, false, false, false, true},
          phoneName,
          crumb}},
    };
    // Each failure is tagged with the row name, so a broken row can be told apart from the others.
    for (const Case& c : cases) {
        const BrowserState state = stateOf(c.situation);
        EXPECT_EQ(toolbarState(state), c.expected.toolbar) << c.situation.name;
        EXPECT_EQ(menuState(state), c.expected.menu) << c.situation.name;
        EXPECT_EQ(windowTitle(state, appName), c.expected.title) << c.situation.name;
        EXPECT_EQ(windowSubtitle(state), c.expected.subtitle) << c.situation.name;
    }
}

// A state left at its defaults with an empty app name gives an empty title.
TEST(BrowserPresenter, TitleShowsEvenAnEmptyNameAsItIs)
{
    BrowserState state;
    EXPECT_EQ(windowTitle(state, QString()), QString());
    state.phase = DevicePhase::ready();
    // Once ready, an empty device name is shown as empty and does not fall back to appName.
    EXPECT_EQ(windowTitle(state, appName), QString()) << "a ready device without a name";
}

// acceptedDrop keeps only URLs with a file scheme, in their given order, and returns nullopt when
// none remain or a batch runs. For example, {b, web, a, mail} becomes {b, a}.
TEST(BrowserPresenter, DropsKeepFileURLsInOrderAndAreRefusedWithoutAnyOrWhileABatchRuns)
{
    const QUrl a = QUrl::fromLocalFile(QStringLiteral("/home/me/a.jpg"));
    const QUrl b = QUrl::fromLocalFile(QStringLiteral("/home/me/b folder"));
    const QUrl web(QStringLiteral("https://example.org/a.jpg"));
    const QUrl mail(QStringLiteral("mailto:me@example.org"));
    // No scheme at all, so the path is not treated as a local file and is refused.
    const QUrl bare(QStringLiteral("/home/me/no-scheme"));
    struct DropCase {
        const char* name;
        QList<QUrl> urls;
        bool running;
        std::optional<QList<QUrl>> accepted;
    };
    const DropCase cases[] = {
        {"nothing", {}, false, std::nullopt},
        {"web links only", {web, mail}, false, std::nullopt},
        {"a path without a scheme", {bare}, false, std::nullopt},
        {"a mix keeps the files in order", {b, web, a, mail}, false, QList<QUrl>{b, a}},
        {"files while a batch runs", {a, b}, true, std::nullopt},
        {"web links while a batch runs", {web}, true, std::nullopt},
    };
    // Running rows include only files and only web links, showing that a batch refuses the drop
    // whatever it holds.
    for (const DropCase& c : cases)
        EXPECT_EQ(acceptedDrop(c.urls, c.running), c.accepted) << c.name;
}

// openTarget appends the object to the location's trail only when its format is association.
// Anything else gives nullopt, whatever the name suggests.
TEST(BrowserPresenter, OpeningEntersFoldersOnly)
{
    const MTPObject dcim(7, 0x00010001, Ferrolan::MTPFormat::association, 0, 0xFFFFFFFF, QStringLiteral("DCIM"), {});
    const MTPObject camera(8, 0x00010001, Ferrolan::MTPFormat::association, 0, 7, QStringLiteral("Camera"), {});
    const MTPObject photo(9, 0x00010001, 0x3801, 1234, 8, QStringLiteral("a.jpg"), {});
    // Its name looks like a folder but its format is not association, so it must not be entered.
    const MTPObject folderByName(10, 0x00010001, 0x3000, 0, 8, QStringLiteral("Looks Like A Folder"), {});
    const Location root{0x00010001, {}};
    const Location inDCIM{0x00010001, {dcim}};

    EXPECT_EQ(openTarget(dcim, root), inDCIM);
    // Opening Camera inside DCIM extends the trail to {dcim, camera} on the same storage id.
    EXPECT_EQ(openTarget(camera, inDCIM), (Location{0x00010001, {dcim, camera}}));
    EXPECT_EQ(openTarget(photo, inDCIM), std::nullopt);
    EXPECT_EQ(openTarget(folderByName, inDCIM), std::nullopt);
}

// The backend holds DCIM/a.jpg, and the enumerator lambda reports no USB devices, so deviceCount
// stays 0 even after connecting.
TEST(BrowserPresenter, StateIsReadFromTheModelAndItsTransfers)
{
    Support::ModelFacilities facilities;
    const auto fake = std::make_shared<Support::FakeBackend>();
    const std::uint32_t dcim = fake->addFolder(Support::FakeBackend::root, QStringLiteral("DCIM"));
    fake->addFile(dcim, QStringLiteral("a.jpg"), "a");
    DeviceModel model(fake, [] { return std::vector<Ferrolan::USBDeviceInfo>(); });

    // Before connect the model reports searching, no history, no selection and no storages.
    const BrowserState before = BrowserState::of(model);
    EXPECT_EQ(before.phase, DevicePhase::searching());
    EXPECT_TRUE(before.trailEmpty && before.selectionEmpty);
    EXPECT_FALSE(before.canGoBack || before.canGoForward || before.isRunning);
    EXPECT_EQ(before.storageCount, 0u);

    runUntilDone(model.connect(false));
    Support::drainEvents();
    // After entering DCIM from the root, the trail is non-empty and canGoBack is true.
    model.go(model.location().child(fake->object(dcim)), true);
    // Listing is asynchronous; ASSERT stops the test if a.jpg never appears rather than reading an
    // empty list.
    ASSERT_TRUE(Support::spinUntil([&] { return model.items().size() == 1; }));
    const std::uint32_t photo = model.items().front().handle;
    // Holds the fake's deleteObject so the delete batch stays running while the state is sampled.
    const auto hold = fake->holdOn(Support::FakeBackend::Operation::deleteObject);
    model.deleteItems({photo});
    ASSERT_TRUE(Support::spinUntil([&] { return hold->isWaiting(); }));
    // Selection is set after the delete has started, so selectionEmpty is false in the sample
    // taken while the batch runs.
    model.setSelection({photo});

    const BrowserState during = BrowserState::of(model);
    EXPECT_EQ(during.phase, DevicePhase::ready());
    EXPECT_EQ(during.deviceName, model.deviceName());
    EXPECT_EQ(during.breadcrumb, model.breadcrumb());
    EXPECT_TRUE(during.breadcrumb.endsWith(QStringLiteral("DCIM")));
    EXPECT_TRUE(during.canGoBack);
    EXPECT_FALSE(during.canGoForward);
    EXPECT_FALSE(during.trailEmpty);
    EXPECT_FALSE(during.selectionEmpty);
    EXPECT_TRUE(during.isRunning);
    EXPECT_EQ(during.deviceCount, 0u);
    EXPECT_EQ(during.storageCount, 1u);

    // Releases the held delete; the test then waits for the transfers to stop and drains queued
    // events before isRunning is read again.
    hold->release();
    ASSERT_TRUE(Support::spinUntil([&] { return !model.transfers().isRunning(); }));
    Support::drainEvents();
    EXPECT_FALSE(BrowserState::of(model).isRunning);
}

// Refuses ".", "..", any name containing "/" and the empty name. Names that only contain dots,
// such as "..." or "x..", are accepted.
TEST(BrowserPresenter, NamesThatOnlyStandForAFolderOfThePathAreRefusedWithTheLibrarysRules)
{
    const QString dots = QString::fromUtf8("A name can't be \u201C.\u201D or \u201C..\u201D.");
    const struct {
        QString name;
        std::optional<QString> problem;
    } cases[] = {
        {QStringLiteral("."), dots},
        {QStringLiteral(".."), dots},
        {QStringLiteral("../x"), QStringLiteral("A name can't contain: /")},
        {QString(), QStringLiteral("The name can't be empty.")},
        {QStringLiteral("..."), std::nullopt},
        {QStringLiteral(".nomedia"), std::nullopt},
        {QStringLiteral("x.."), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nameProblem(c.name), c.problem) << c.name.toStdString();
}

// refusalMessage puts the quoted item name and the verb of its command into text, and passes the
// device's reason through unchanged as detail.
TEST(BrowserPresenter, ARefusalSaysInWordsWhatCouldNotBeDoneAndThenTheDevicesReason)
{
    using Command = EditRefusal::Command;
    const QString reason = QStringLiteral("MTP error: storeReadOnly (during 0x9804)");
    const struct {
        Command command;
        QString name;
        const char* text;
    } cases[] = {
        {Command::rename, QStringLiteral("notes.txt"), "\u201Cnotes.txt\u201D could not be renamed: the device refused it."},
        {Command::createFolder, QStringLiteral("Trip %1"), "\u201CTrip %1\u201D could not be created: the device refused it."},
        {Command::deleteItem, QStringLiteral("DCIM"), "\u201CDCIM\u201D could not be deleted: the device refused it."},
    };
    for (const auto& c : cases) {
        const RefusalMessage message = refusalMessage(EditRefusal{c.command, c.name, reason});
        EXPECT_EQ(message.text, QString::fromUtf8(c.text));
        EXPECT_EQ(message.detail, reason);
    }
}

} // namespace

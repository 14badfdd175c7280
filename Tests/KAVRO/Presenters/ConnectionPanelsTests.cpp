/*
 * Checks how connection panels are built from a device phase. panelFor gives the symbol, title,
 * message and action for each phase, and blockedMessage and blockedTitle build the text when other
 * programs hold the USB device. The parameterized suites name each instance after its case.
 * MarkingTranslator brackets every text looked up in the "ConnectionPanels" context, which shows
 * what gets translated. ScopedListLocale changes how lists of program names are joined.
 */
#include "Support/QtPrinters.h"

#include "KAVRO/Presenters/ConnectionPanels.h"

#include "Ferrolan/Text.h"
#include "Ferrolan/USBHolder.h"

#include "Support/MarkingTranslator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <ostream>

using namespace KAVRO;
using Ferrolan::USBHolder;
using Kind = PanelContent::Kind;
using Action = PanelContent::Action;

namespace KAVRO {

// Kind and action are printed as integers so a failing comparison still shows which enum value
// differed.
void PrintTo(const PanelContent& panel, std::ostream* out)
{
    *out << "{kind " << int(panel.kind) << ", symbol " << panel.symbol.toStdString() << ", title \""
         << panel.title.toStdString() << "\", message \"" << panel.message.toStdString() << "\", action "
         << int(panel.action) << "}";
}

} // namespace KAVRO

namespace {

// Reported under gvfsd-mtp, the file manager's MTP service; expected to produce mtpAdvice, not a
// quit request.
const USBHolder gvfs{4242, QStringLiteral("gvfsd-mtp"), std::nullopt};
const USBHolder agent{77, QStringLiteral("Android File Transfer Agent"), std::nullopt};
const USBHolder transfer{78, QStringLiteral("Android File Transfer"), std::nullopt};
// The only holder with an application identifier; used for the photo import case and in lists of
// programs to quit.
const USBHolder photos{79, QStringLiteral("Photos"), QStringLiteral("com.apple.Photos")};
// Named like Photos, but not the application the advice is about.
const USBHolder notPhotos{80, QStringLiteral("Photos"), QStringLiteral("org.example.Photos")};

// A second gvfs service, expected to produce its own advice with the gphoto2 scheme.
const USBHolder camera{81, QStringLiteral("gvfsd-gphoto2"), std::nullopt};

// First paragraph of every blocked message, present even with no holders.
const QString base = QString::fromUtf8("Only one program at a time can talk to a USB device. Kavro connects by "
                                       "itself once the device is free.");
// Builds the advice for a gvfs service: its name, and the scheme for "gio mount -s".
QString gvfsAdvice(const char* service, const char* scheme)
{
    return QString::fromUtf8("%1 opens the phone for the file manager. Close the file manager windows that show the "
                             "phone, or eject it in the file manager\u2019s side bar, or run \u201Cgio mount -s %2\u201D "
                             "in a terminal.")
        .arg(QLatin1String(service), QLatin1String(scheme));
}
const QString mtpAdvice = gvfsAdvice("gvfsd-mtp", "mtp");
const QString cameraAdvice = gvfsAdvice("gvfsd-gphoto2", "gphoto2");
// Takes the already joined list of program names, as blockedMessage is expected to join them.
QString quitAdvice(const char* names)
{
    return QString::fromUtf8("Quit %1, or close the window that shows the phone.").arg(QString::fromUtf8(names));
}

// Sets the preferred localization for one test and clears it on destruction, so the list style
// does not leak into later tests.
class ScopedListLocale {
public:
    explicit ScopedListLocale(const QString& name) { Ferrolan::setPreferredLocalization(name); }
    ~ScopedListLocale() { Ferrolan::setPreferredLocalization(QString()); }
};

} // namespace

// viaCameraDaemon is the second argument to panelFor.
struct PhaseCase {
    const char* name;
    DevicePhase phase;
    bool viaCameraDaemon;
    PanelContent expected;
};

class PanelForPhase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(PanelForPhase, GivesThePanelOfThePhase)
{
    // Compares whole PanelContent values, so symbol and action are checked along with the texts.
    EXPECT_EQ(panelFor(GetParam().phase, GetParam().viaCameraDaemon), GetParam().expected);
}

// The rows show that a failure reason (with its %1) is passed through untouched and offers
// tryAgain. Photo import is offered for blockedByPhotoImport with either flag value, and for
// Photos holding the device with the flag set. Ready gives a default PanelContent.
INSTANTIATE_TEST_SUITE_P(
    ConnectionPanels, PanelForPhase,
    ::testing::Values(
        PhaseCase{"searching", DevicePhase::searching(), false,
                  {Kind::message, QStringLiteral("cable.connector"), QStringLiteral("No Android device found"),
                   QStringLiteral("Please connect your Android device with a USB cable to get started, and set its "
                                  "USB mode to File Transfer."),
                   Action::none}},
        PhaseCase{"loading", DevicePhase::loading(), true,
                  {Kind::progress, QString(), QString::fromUtf8("Connecting\u2026"), QString(), Action::none}},
        PhaseCase{"failed", DevicePhase::failed(QStringLiteral("Zugriff verweigert (%1)")), false,
                  {Kind::message, QStringLiteral("exclamationmark.triangle"),
                   QStringLiteral("Can't access device storage"), QStringLiteral("Zugriff verweigert (%1)"),
                   Action::tryAgain}},
        PhaseCase{"blockedByOthers", DevicePhase::blocked({gvfs}), false,
                  {Kind::blocked, QStringLiteral("lock.circle"), QStringLiteral("This device is in use by gvfsd-mtp"),
                   base + QStringLiteral("\n\n") + mtpAdvice, Action::none}},
        PhaseCase{"blockedViaCameraDaemon", DevicePhase::blocked({photos}), true,
                  {Kind::blocked, QStringLiteral("lock.circle"), QStringLiteral("This device is in use by Photos"),
                   base + QStringLiteral("\n\n") + quitAdvice("Photos"), Action::photoImportOption}},
        PhaseCase{"blockedByPhotoImport", DevicePhase::blockedByPhotoImport(), false,
                  {Kind::message, QStringLiteral("lock.circle"),
                   QString::fromUtf8("This device is in use by the system\u2019s photo import"),
                   QStringLiteral("An app that imports photos from cameras, such as Shotwell, is keeping the device "
                                  "open. Quit it and Kavro connects by itself."),
                   Action::photoImportOption}},
        PhaseCase{"blockedByPhotoImportFlagSet", DevicePhase::blockedByPhotoImport(), true,
                  {Kind::message, QStringLiteral("lock.circle"),
                   QString::fromUtf8("This device is in use by the system\u2019s photo import"),
                   QStringLiteral("An app that imports photos from cameras, such as Shotwell, is keeping the device "
                                  "open. Quit it and Kavro connects by itself."),
                   Action::photoImportOption}},
        PhaseCase{"ready", DevicePhase::ready(), false, PanelContent{}}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

// The paragraphs are joined with blank lines, as blockedMessage is expected to join them.
struct MessageCase {
    const char* name;
    std::vector<USBHolder> holders;
    QStringList paragraphs;
};

class BlockedMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(BlockedMessage, AddsEachAdviceOnceInItsPlace)
{
    EXPECT_EQ(blockedMessage(GetParam().holders), GetParam().paragraphs.join(QStringLiteral("\n\n")));
}

// Advice for each distinct service comes after the base paragraph, in order of first appearance,
// and duplicates are dropped. All programs to quit are gathered into one final paragraph, even
// when one came first. notPhotos shares the name Photos, so "Photos" appears once.
INSTANTIATE_TEST_SUITE_P(
    ConnectionPanels, BlockedMessage,
    ::testing::Values(MessageCase{"theFileManagersService", {gvfs}, {base, mtpAdvice}},
                      MessageCase{"noHolders", {}, {base}},
                      MessageCase{"theServiceTwice", {gvfs, gvfs}, {base, mtpAdvice}},
                      MessageCase{"twoServices", {camera, gvfs}, {base, cameraAdvice, mtpAdvice}},
                      MessageCase{"anotherProgram", {agent}, {base, quitAdvice("Android File Transfer Agent")}},
                      MessageCase{"programsAfterTheService", {photos, gvfs, notPhotos, transfer},
                                  {base, mtpAdvice, quitAdvice("Photos and Android File Transfer")}}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// Each paragraph is bracketed on its own, which proves every paragraph is looked up separately and
// the blank-line joins are not.
TEST(BlockedMessage, LooksUpEachParagraphOnItsOwn)
{
    // Marks every text of the panels' context as looked up: "[English]".
    const Support::MarkingTranslator translator{"ConnectionPanels"};
    EXPECT_EQ(blockedMessage({transfer, gvfs}),
              QLatin1Char('[') + base + QStringLiteral("]\n\n[") + mtpAdvice + QStringLiteral("]\n\n[")
                  + quitAdvice("Android File Transfer") + QLatin1Char(']'));
}

// listLocale sets the joining style only; no translator is installed, so the sentence itself stays
// English.
struct TitleCase {
    const char* name;
    const char* listLocale;
    std::vector<USBHolder> holders;
    const char* title;
};

class BlockedTitle : public ::testing::TestWithParam<TitleCase> {};

// Shown by the rows: names are compared by text (two holders named Photos appear once), three
// names get a serial comma in English, "de" joins with "und", and a %1 in a name is kept
// literally.
TEST_P(BlockedTitle, NamesEachApplicationOnceInTheListStyleOfTheLanguage)
{
    const ScopedListLocale locale(QString::fromUtf8(GetParam().listLocale));
    EXPECT_EQ(blockedTitle(GetParam().holders), QString::fromUtf8(GetParam().title));
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionPanels, BlockedTitle,
    ::testing::Values(
        TitleCase{"one", "en", {gvfs}, "This device is in use by gvfsd-mtp"},
        TitleCase{"oneNamedTwice", "en", {photos, USBHolder{90, QStringLiteral("Photos"), std::nullopt}},
                  "This device is in use by Photos"},
        TitleCase{"two", "en", {gvfs, photos}, "This device is in use by gvfsd-mtp and Photos"},
        TitleCase{"three", "en", {gvfs, photos, agent},
                  "This device is in use by gvfsd-mtp, Photos, and Android File Transfer Agent"},
        TitleCase{"twoInGerman", "de", {gvfs, photos}, "This device is in use by gvfsd-mtp und Photos"},
        TitleCase{"placeholderInAName", "en", {USBHolder{1, QStringLiteral("%1 %2 tool"), std::nullopt}},
                  "This device is in use by %1 %2 tool"}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

// The failure reason is shown as given and is never looked up, while the title and the photo
// import explanation go through the translator.
TEST(ConnectionPanels, LooksUpItsOwnTextsButNotTheFailureMessage)
{
    // Marks every text of the panels' context as looked up: "[English]".
    const Support::MarkingTranslator translator{"ConnectionPanels"};
    // A failure text that happens to be one of the panels' own English texts still stands as it came.
    const QString failure = QStringLiteral("No Android device found");
    const PanelContent failed = panelFor(DevicePhase::failed(failure), false);
    EXPECT_EQ(failed.title, QStringLiteral("[Can't access device storage]"));
    EXPECT_EQ(failed.message, failure);
    EXPECT_EQ(failed.symbol, QStringLiteral("exclamationmark.triangle"));

    EXPECT_EQ(blockedTitle({gvfs}), QStringLiteral("[This device is in use by gvfsd-mtp]"));
    EXPECT_EQ(photoImportExplanation(),
              QString::fromUtf8("[Kavro can share the device through the system\u2019s photo import instead. The "
                                "first time, the system asks whether Kavro may access removable volumes.]"));
}

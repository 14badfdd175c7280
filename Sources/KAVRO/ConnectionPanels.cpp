/*
 * Turns the device's connection phase into the content of the panel shown in its place: kind,
 * symbol name, title, message and offered action. All texts share the translation context
 * "ConnectionPanels". In the blocked case the title names the holders' apps, and the message gains
 * one extra paragraph for each kind of holder it recognizes.
 */
#include "KAVRO/ConnectionPanels.h"

#include "Ferrolan/Text.h"

#include <QCoreApplication>

#include <algorithm>

using Ferrolan::USBHolder;

namespace KAVRO {

namespace {

// Every text in this file goes through this one context, whatever calls it.
QString tr(const char* english)
{
    return QCoreApplication::translate("ConnectionPanels", english);
}

const QString paragraphBreak = QStringLiteral("\n\n");

} // namespace

// blockedViaCameraDaemon matters only in the blocked case, where it decides whether the photo
// import option is offered; other phases ignore it.
PanelContent panelFor(const DevicePhase& phase, bool blockedViaCameraDaemon)
{
    using Case = DevicePhase::Case;
    using Kind = PanelContent::Kind;
    using Action = PanelContent::Action;

    switch (phase.kind()) {
    case Case::searching:
        return {Kind::message, QStringLiteral("cable.connector"), tr("No Android device found"),
                tr("Please connect your Android device with a USB cable to get started, and set its USB mode to "
                   "File Transfer."),
                Action::none};
    case Case::loading:
        return {Kind::progress, QString(), tr("Connecting\u2026"), QString(), Action::none};
    // The body is phase.message() untranslated, so it can be in another language than the title.
    case Case::failed:
        // The message comes as the error gave it, already in whatever language that was.
        return {Kind::message, QStringLiteral("exclamationmark.triangle"), tr("Can't access device storage"),
                phase.message(), Action::tryAgain};
    case Case::blocked:
        return {Kind::blocked, QStringLiteral("lock.circle"), blockedTitle(phase.holders()),
                blockedMessage(phase.holders()), blockedViaCameraDaemon ? Action::photoImportOption : Action::none};
    case Case::blockedByPhotoImport:
        return {Kind::message, QStringLiteral("lock.circle"), tr("This device is in use by macOS photo import"),
                tr("An app that imports photos from cameras, such as Lightroom, is keeping the device open. Quit it "
                   "and Kavro connects by itself."),
                Action::photoImportOption};
    // ready, like any case not listed, ends in the default-constructed panel returned below.
    case Case::ready:
        break;
    }
    return {};
}

// %1 gets the holders' app names joined by Ferrolan::localizedList.
QString blockedTitle(const std::vector<USBHolder>& holders)
{
    //: %1 is one or more app names
    return tr("This device is in use by %1").arg(Ferrolan::localizedList(Ferrolan::appNames(holders)));
}

QString blockedMessage(const std::vector<USBHolder>& holders)
{
    QString message = tr("macOS lets only one app talk to a USB device at a time. Kavro connects by itself once the "
                         "device is free.");
    // Each extra paragraph is added once, however many holders match, after a blank line; when
    // none match, the message is the base text alone.
    if (std::any_of(holders.begin(), holders.end(), [](const USBHolder& h) { return h.isAndroidFileTransfer(); })) {
        message += paragraphBreak;
        message += tr("Google\u2019s Android File Transfer installs a background agent that takes the phone as soon "
                      "as it\u2019s plugged in. To stop it, remove Android File Transfer Agent in System Settings "
                      "\u203A General \u203A Login Items & Extensions.");
    }
    if (std::any_of(holders.begin(), holders.end(), [](const USBHolder& h) { return h.isPhotos(); })) {
        message += paragraphBreak;
        //: Quote the checkbox exactly as Photos shows it in this language
        message += tr("If Photos opens every time you connect the phone, select the phone in the Photos sidebar, "
                      "then deselect \u201COpen Photos for this device\u201D.");
    }
    return message;
}

// Not used by panelFor; callers show it separately.
QString photoImportExplanation()
{
    return tr("Kavro can share the device through macOS photo import instead. The first time, macOS asks whether "
              "Kavro may access removable volumes.");
}

} // namespace KAVRO

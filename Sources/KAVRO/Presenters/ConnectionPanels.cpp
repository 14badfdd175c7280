/*
 * Turns the device's connection phase into the panel that replaces the file list: its symbol,
 * title, message and the one action offered. panelFor chooses the panel by phase. For a blocked
 * device it builds the title and message with blockedTitle and blockedMessage. These give each
 * desktop file-system service that holds the device its own unmount advice, and name every other
 * holder together in one paragraph.
 */
#include "KAVRO/Presenters/ConnectionPanels.h"

#include "Ferrolan/Text.h"

#include <QCoreApplication>

#include <QStringList>

#include <algorithm>

using Ferrolan::USBHolder;

namespace KAVRO {

namespace {

QString tr(const char* english)
{
    // Every text here is looked up under the "ConnectionPanels" translation context.
    return QCoreApplication::translate("ConnectionPanels", english);
}

const QString paragraphBreak = QStringLiteral("\n\n");

} // namespace

PanelContent panelFor(const DevicePhase& phase, bool blockedViaCameraDaemon)
{
    using Case = DevicePhase::Case;
    using Kind = PanelContent::Kind;
    using Action = PanelContent::Action;

    // Every phase but ready returns from its own case. Ready breaks out to the empty default panel
    // below, as does any value outside the enum.
    switch (phase.kind()) {
    case Case::searching:
        return {Kind::message, QStringLiteral("cable.connector"), tr("No Android device found"),
                tr("Please connect your Android device with a USB cable to get started, and set its USB mode to "
                   "File Transfer."),
                Action::none};
    case Case::loading:
        return {Kind::progress, QString(), tr("Connecting\u2026"), QString(), Action::none};
    case Case::failed:
        // The message comes as the error gave it, already in whatever language that was.
        return {Kind::message, QStringLiteral("exclamationmark.triangle"), tr("Can't access device storage"),
                phase.message(), Action::tryAgain};
    case Case::blocked:
        // The photo import option is offered only when the caller says the device is held through
        // the camera daemon; otherwise the blocked panel has no action.
        return {Kind::blocked, QStringLiteral("lock.circle"), blockedTitle(phase.holders()),
                blockedMessage(phase.holders()), blockedViaCameraDaemon ? Action::photoImportOption : Action::none};
    case Case::blockedByPhotoImport:
        return {Kind::message, QStringLiteral("lock.circle"), tr("This device is in use by the system\u2019s photo import"),
                tr("An app that imports photos from cameras, such as Shotwell, is keeping the device open. Quit it "
                   "and Kavro connects by itself."),
                Action::photoImportOption};
    case Case::ready:
        break;
    }
    return {};
}

QString blockedTitle(const std::vector<USBHolder>& holders)
{
    //: %1 is one or more app names
    return tr("This device is in use by %1").arg(Ferrolan::localizedList(Ferrolan::appNames(holders)));
}

QString blockedMessage(const std::vector<USBHolder>& holders)
{
    QString message = tr("Only one program at a time can talk to a USB device. Kavro connects by itself once the "
                         "device is free.");
    // The desktop's virtual file system opens phones for the file manager
    // as soon as they are plugged in: by far the usual holder.
    QStringList services;
    std::vector<USBHolder> others;
    for (const USBHolder& holder : holders) {
        // Holders named with the "gvfsd-" prefix count as services, and a service name seen twice
        // still gets one paragraph. Every other holder is kept for the shared paragraph at the
        // end.
        if (holder.name.startsWith(QStringLiteral("gvfsd-"))) {
            if (!services.contains(holder.name))
                services.append(holder.name);
        } else {
            others.push_back(holder);
        }
    }
    for (const QString& service : services) {
        message += paragraphBreak;
        //: %1 is the service's program name (gvfsd-mtp), %2 the command that unmounts the phone
        message += tr("%1 opens the phone for the file manager. Close the file manager windows that show the phone, "
                      "or eject it in the file manager\u2019s side bar, or run \u201C%2\u201D in a terminal.")
                       .arg(service, QStringLiteral("gio mount -s ") + service.mid(6));
    }
    // Without other holders the message ends after the service advice, or after the first
    // paragraph when the list was empty.
    if (!others.empty()) {
        message += paragraphBreak;
        //: %1 is one or more program names
        message += tr("Quit %1, or close the window that shows the phone.")
                       .arg(Ferrolan::localizedList(Ferrolan::appNames(others)));
    }
    return message;
}

QString photoImportExplanation()
{
    return tr("Kavro can share the device through the system\u2019s photo import instead. The first time, the "
              "system asks whether Kavro may access removable volumes.");
}

} // namespace KAVRO

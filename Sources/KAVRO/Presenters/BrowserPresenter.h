#pragma once

#include "KAVRO/Device/DevicePhase.h"
#include "KAVRO/Device/EditRefusal.h"
#include "KAVRO/Device/Location.h"

#include "Ferrolan/MTPObject.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <optional>

namespace KAVRO {

class DeviceModel;

// What the browser window shows around the file list, as plain values of the
// device model and its transfer engine, so that the rules can be tested
// without a window.
struct BrowserState {
    DevicePhase phase;
    QString deviceName;
    QString breadcrumb;
    bool canGoBack = false;
    bool canGoForward = false;
    bool trailEmpty = true;
    bool selectionEmpty = true;
    bool isRunning = false;
    std::size_t deviceCount = 0;
    std::size_t storageCount = 0;

    static BrowserState of(const DeviceModel& model);
};

// Which toolbar controls can be used, and which pickers are there at all.
struct ToolbarState {
    bool back = false;
    bool forward = false;
    bool enclosingFolder = false;
    bool newFolder = false;
    bool deleteItems = false;
    bool copyToComputer = false;
    bool copyToDevice = false;
    bool showsDevicePicker = false;
    bool showsStoragePicker = false;

    friend bool operator==(const ToolbarState&, const ToolbarState&) = default;
};

// Which menu commands can be used. The copy commands stay usable while a
// batch runs: the transfer engine drops what they ask for then.
struct MenuState {
    bool copyToDevice = true;
    bool copyToComputer = false;
    bool back = false;
    bool forward = false;
    bool enclosingFolder = false;
    bool refresh = true;

    friend bool operator==(const MenuState&, const MenuState&) = default;
};

// The device's name once it is ready, else the app's name; both as they are.
QString windowTitle(const BrowserState& state, const QString& displayName);
// Where in the device the window is; empty until a device is ready.
QString windowSubtitle(const BrowserState& state);
ToolbarState toolbarState(const BrowserState& state);
MenuState menuState(const BrowserState& state);

// The file URLs among dropped ones, in their order; none when there are none
// or a batch runs, which refuses the drop.
std::optional<QList<QUrl>> acceptedDrop(const QList<QUrl>& urls, bool isRunning);

// Why a name typed for a new folder or a rename cannot be used, as the user
// reads it under the field; none when it can. The library's naming rules,
// and "." and "..", which name folders of the path and no item.
std::optional<QString> nameProblem(const QString& name);

// What the window says about a command the device refused: what could not be
// done, in words, and the device's reason after it.
struct RefusalMessage {
    QString text;   // "“x” could not be renamed: the device refused it."
    QString detail; // "MTP error: storeReadOnly (during 0x9804)"

    friend bool operator==(const RefusalMessage&, const RefusalMessage&) = default;
};
RefusalMessage refusalMessage(const EditRefusal& refusal);

// Where opening an object leads: into a folder, one level down from
// `location`; nowhere for anything else.
std::optional<Location> openTarget(const Ferrolan::MTPObject& object, const Location& location);

} // namespace KAVRO

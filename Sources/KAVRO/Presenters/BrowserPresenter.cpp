/*
 * Copies what the browser window needs from a DeviceModel into a plain BrowserState snapshot. Free
 * functions then derive from that snapshot the window title, toolbar and menu enablement, accepted
 * drops, name problems, refusal texts and which objects open as folders. None of them touch the
 * model again.
 */
#include "KAVRO/Presenters/BrowserPresenter.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPNaming.h"

#include <QCoreApplication>

namespace KAVRO {

BrowserState BrowserState::of(const DeviceModel& model)
{
    BrowserState state;
    state.phase = model.phase();
    state.deviceName = model.deviceName();
    state.breadcrumb = model.breadcrumb();
    state.canGoBack = model.canGoBack();
    state.canGoForward = model.canGoForward();
    state.trailEmpty = model.location().trail.empty();
    state.selectionEmpty = model.selection().empty();
    state.isRunning = model.transfers().isRunning();
    state.deviceCount = model.devices().size();
    state.storageCount = model.storages().size();
    return state;
}

namespace {

QString tr(const char* english)
{
    // Translated under the "BrowserWindow" context.
    return QCoreApplication::translate("BrowserWindow", english);
}

bool isReady(const BrowserState& state)
{
    return state.phase.is(DevicePhase::Case::ready);
}

} // namespace

QString windowTitle(const BrowserState& state, const QString& displayName)
{
    // The device name shows only in the ready phase; in every other phase the caller's displayName
    // is used.
    return isReady(state) ? state.deviceName : displayName;
}

QString windowSubtitle(const BrowserState& state)
{
    return isReady(state) ? state.breadcrumb : QString();
}

// Copy actions need no transfer running: to the computer it also needs a selection, to the device
// the ready phase. A picker appears only when there are two or more devices or storages.
ToolbarState toolbarState(const BrowserState& state)
{
    ToolbarState toolbar;
    toolbar.back = state.canGoBack;
    toolbar.forward = state.canGoForward;
    toolbar.enclosingFolder = !state.trailEmpty;
    toolbar.newFolder = isReady(state);
    toolbar.deleteItems = !state.selectionEmpty;
    toolbar.copyToComputer = !state.selectionEmpty && !state.isRunning;
    toolbar.copyToDevice = isReady(state) && !state.isRunning;
    toolbar.showsDevicePicker = state.deviceCount >= 2;
    toolbar.showsStoragePicker = state.storageCount >= 2;
    return toolbar;
}

// Copy to computer here depends only on the selection, not on a running transfer.
MenuState menuState(const BrowserState& state)
{
    MenuState menu;
    menu.copyToComputer = !state.selectionEmpty;
    menu.back = state.canGoBack;
    menu.forward = state.canGoForward;
    menu.enclosingFolder = !state.trailEmpty;
    return menu;
}

// URLs that are not local files are dropped. The drop is refused when none remain or a transfer is
// running; one web URL plus one file URL gives just the file URL.
std::optional<QList<QUrl>> acceptedDrop(const QList<QUrl>& urls, bool isRunning)
{
    QList<QUrl> files;
    for (const QUrl& url : urls) {
        if (url.isLocalFile())
            files.append(url);
    }
    if (files.isEmpty() || isRunning)
        return std::nullopt;
    return files;
}

std::optional<QString> nameProblem(const QString& name)
{
    // "." and ".." are refused here, before the library's own validation runs.
    if (name == QStringLiteral(".") || name == QStringLiteral(".."))
        return tr("A name can't be \u201C.\u201D or \u201C..\u201D.");
    return Ferrolan::MTPNaming::validationError(name);
}

RefusalMessage refusalMessage(const EditRefusal& refusal)
{
    QString text;
    switch (refusal.command) {
    case EditRefusal::Command::createFolder:
        text = tr("\u201C%1\u201D could not be created: the device refused it.");
        break;
    case EditRefusal::Command::rename:
        text = tr("\u201C%1\u201D could not be renamed: the device refused it.");
        break;
    case EditRefusal::Command::deleteItem:
        text = tr("\u201C%1\u201D could not be deleted: the device refused it.");
        break;
    }
    // The object's name fills %1; the device's reason is passed through as it came.
    return {text.arg(refusal.name), refusal.reason};
}

std::optional<Location> openTarget(const Ferrolan::MTPObject& object, const Location& location)
{
    // Only folders open, as a child location; a file gives nullopt.
    if (!object.isDirectory())
        return std::nullopt;
    return location.child(object);
}

} // namespace KAVRO

#include "KAVRO/Presenters/BrowserPresenter.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Transfers/TransferManager.h"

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

bool isReady(const BrowserState& state)
{
    return state.phase.is(DevicePhase::Case::ready);
}

} // namespace

QString windowTitle(const BrowserState& state, const QString& displayName)
{
    return isReady(state) ? state.deviceName : displayName;
}

QString windowSubtitle(const BrowserState& state)
{
    return isReady(state) ? state.breadcrumb : QString();
}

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

MenuState menuState(const BrowserState& state)
{
    MenuState menu;
    menu.copyToComputer = !state.selectionEmpty;
    menu.back = state.canGoBack;
    menu.forward = state.canGoForward;
    menu.enclosingFolder = !state.trailEmpty;
    return menu;
}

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

std::optional<Location> openTarget(const Ferrolan::MTPObject& object, const Location& location)
{
    if (!object.isDirectory())
        return std::nullopt;
    return location.child(object);
}

} // namespace KAVRO

// The device model as the browser's model: navigation with history, the
// listing as shown, the window's texts and the editing commands.

#include "KAVRO/Device/DeviceModel.h"

#include "KAVRO/Presenters/Formatting.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <QLocale>

#include <algorithm>
#include <iterator>

using Ferrolan::MTPObject;
using Ferrolan::MTPStorage;

namespace KAVRO {

namespace {

// The listed items the search shows: names that hold the search text,
// compared in the locale's lower case; every item when there is no text.
class SearchFilter {
public:
    explicit SearchFilter(const QString& text) : m_wanted(m_locale.toLower(text)) {}
    bool operator()(const MTPObject& item) const
    {
        return m_wanted.isEmpty() || m_locale.toLower(item.name).contains(m_wanted);
    }

private:
    QLocale m_locale;
    QString m_wanted;
};

} // namespace

void DeviceModel::setSelection(std::set<std::uint32_t> selection)
{
    assign(m_selection, std::move(selection));
}

void DeviceModel::setSearchText(QString text)
{
    assign(m_searchText, std::move(text));
}

void DeviceModel::setSortOrder(std::vector<SortComparator> order)
{
    assign(m_sortOrder, std::move(order));
}

std::optional<MTPStorage> DeviceModel::currentStorage() const
{
    const auto found = std::find_if(m_storages.begin(), m_storages.end(),
                                    [this](const MTPStorage& storage) { return storage.id == m_location.storageID; });
    if (found == m_storages.end())
        return std::nullopt;
    return *found;
}

std::vector<MTPObject> DeviceModel::visibleItems() const
{
    std::vector<MTPObject> visible;
    std::copy_if(m_items.begin(), m_items.end(), std::back_inserter(visible), SearchFilter(m_searchText));
    std::stable_sort(visible.begin(), visible.end(), [this](const MTPObject& a, const MTPObject& b) {
        for (const SortComparator& comparator : m_sortOrder) {
            if (const int order = comparator.compare(a, b))
                return order < 0;
        }
        return false;
    });
    return visible;
}

QString DeviceModel::breadcrumb() const
{
    QStringList parts;
    if (const std::optional<MTPStorage> storage = currentStorage())
        parts.append(displayName(*storage));
    for (const MTPObject& folder : m_location.trail)
        parts.append(folder.name);
    parts.removeAll(QString());
    return parts.join(QStringLiteral(" \u203A "));
}

QString DeviceModel::statusText() const
{
    const std::optional<MTPStorage> storage = currentStorage();
    if (!storage)
        return {};
    const QString free = Format::size(storage->freeSpace);
    // Counted without sorting what the table sorts anyway.
    const qlonglong shown = static_cast<qlonglong>(std::count_if(m_items.begin(), m_items.end(), SearchFilter(m_searchText)));
    const qlonglong selected = static_cast<qlonglong>(m_selection.size());
    //: Status bar; %2 is free space on the device
    if (selected == 0 && shown == 1)
        return tr("1 item, %1 available").arg(free);
    //: Status bar; %2 is free space on the device
    if (selected == 0)
        return tr("%1 items, %2 available").arg(shown).arg(free);
    //: Status bar; %2 is free space on the device
    if (selected == 1)
        return tr("1 of %1 selected, %2 available").arg(shown).arg(free);
    //: Status bar, two or more selected; %3 is free space on the device
    return tr("%1 of %2 selected, %3 available").arg(selected).arg(shown).arg(free);
}

void DeviceModel::navigate(Place to)
{
    // A place of an earlier session is found by its names once the phone is
    // ready; until then it keeps its session, and the adoption finds it.
    if (to.session != m_backend->session().number && !to.location.trail.empty() && m_phase.is(Phase::Case::ready)) {
        navigateByNames(std::move(to)).detach();
        return;
    }
    {
        const ChangeGroup group(*this);
        assign(m_location, std::move(to.location));
        m_shownSession = to.session;
        ++m_navigationGeneration;
    }
    reload().detach();
}

Task<void> DeviceModel::navigateByNames(Place remembered)
{
    // Whatever was on its way is overtaken.
    const std::int64_t generation = ++m_navigationGeneration;
    std::optional<Location> found;
    std::exception_ptr failure;
    try {
        found = co_await findAgain(remembered.location);
    } catch (...) {
        failure = std::current_exception();
    }
    if (generation != m_navigationGeneration)
        co_return;
    if (failure) {
        // The place is shown as not yet found; the poll's next adoption looks again.
        {
            const ChangeGroup group(*this);
            assign(m_location, std::move(remembered.location));
            m_shownSession = remembered.session;
        }
        if (m_phase.is(Phase::Case::ready)) {
            report(failure);
            m_listingFailed = true;
        }
        co_return;
    }
    // Where a folder of the way went, the deepest one still there is shown.
    navigate(Place{std::move(*found), m_backend->session().number});
}

void DeviceModel::go(Location to, bool recordHistory)
{
    if (recordHistory) {
        m_back.push_back(Place{m_location, m_shownSession});
        m_forward.clear();
    }
    navigate(Place{std::move(to), m_shownSession});
}

// Back and Forward are mirror images: take the last place of one history and
// leave the current place on the other.
void DeviceModel::stepThroughHistory(std::vector<Place>& from, std::vector<Place>& to)
{
    if (from.empty())
        return;
    Place target = std::move(from.back());
    from.pop_back();
    to.push_back(Place{m_location, m_shownSession});
    navigate(std::move(target));
}

void DeviceModel::goBack()
{
    stepThroughHistory(m_back, m_forward);
}

void DeviceModel::goForward()
{
    stepThroughHistory(m_forward, m_back);
}

void DeviceModel::goUp()
{
    if (m_location.trail.empty())
        return;
    go(m_location.enclosing(), true);
}

void DeviceModel::switchStorage(std::uint32_t storageID)
{
    if (storageID == m_location.storageID
        || std::none_of(m_storages.begin(), m_storages.end(),
                        [storageID](const MTPStorage& storage) { return storage.id == storageID; }))
        return;
    go(Location{storageID, {}}, true);
}

template <typename T>
Task<void> DeviceModel::reloadAfter(Task<T> edit, EditRefusal refusal)
{
    std::exception_ptr failure;
    try {
        co_await edit;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A refusal leaves the folder as it is shown: the phone is still
        // there and the next tick would only show the same listing again.
        if (!EditRefusal::isRefusal(failure)) {
            report(failure);
            co_return;
        }
        refusal.reason = Ferrolan::localizedDescription(failure);
        emit refused(refusal);
        co_return;
    }
    co_await reload();
}

Task<void> DeviceModel::createFolder(QString name)
{
    // The library judges the name.
    const EditRefusal refusal{EditRefusal::Command::createFolder, name, {}};
    return reloadAfter(m_backend->createFolder(m_location.storageID, m_location.parentHandle(), std::move(name)),
                       refusal);
}

Task<void> DeviceModel::rename(std::uint32_t handle, QString newName)
{
    if (newName.isEmpty())
        co_return;
    const std::vector<MTPObject> listed = listedItems({handle});
    const EditRefusal refusal{EditRefusal::Command::rename, listed.empty() ? newName : listed.front().name, {}};
    // Named before it is awaited, clear of a compiler fault with temporaries in co_await.
    Task<void> renaming = reloadAfter(m_backend->rename(handle, std::move(newName)), refusal);
    co_await renaming;
}

std::vector<MTPObject> DeviceModel::listedItems(const std::set<std::uint32_t>& handles) const
{
    std::vector<MTPObject> listed;
    for (const MTPObject& item : m_items) {
        if (handles.contains(item.handle))
            listed.push_back(item);
    }
    return listed;
}

void DeviceModel::deleteItems(const std::set<std::uint32_t>& handles)
{
    std::vector<MTPObject> objects = listedItems(handles);
    if (objects.empty())
        return;
    QString label;
    if (const std::optional<QString> folder = m_location.folderName())
        label = *folder;
    else if (const std::optional<MTPStorage> storage = currentStorage())
        label = displayName(*storage);
    // The window lists the folder again when the batch ends.
    m_transfers->enqueueDelete(std::move(objects), m_location.storageID, label);
}

} // namespace KAVRO

#include "KAVRO/Presenters/TransferSheetText.h"

#include "KAVRO/Presenters/BrowserPresenter.h"
#include "KAVRO/Presenters/Formatting.h"
#include "KAVRO/Transfers/TransferManager.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

namespace KAVRO {

namespace {

QString tr(const char* english)
{
    return QCoreApplication::translate("TransferSheet", english);
}

using Case = TransferEntry::State::Case;

qlonglong count(const std::vector<TransferEntry>& entries, Case state)
{
    return static_cast<qlonglong>(std::count_if(entries.begin(), entries.end(),
                                                [state](const TransferEntry& entry) { return entry.state.kind() == state; }));
}

} // namespace

TransferSheetState TransferSheetState::of(const TransferManager& transfers)
{
    TransferSheetState state;
    state.kind = transfers.kind();
    state.entries = transfers.entries();
    state.isRunning = transfers.isRunning();
    state.bytesDone = transfers.bytesDone();
    state.bytesTotal = transfers.bytesTotal();
    state.bytesPerSecond = transfers.bytesPerSecond();
    state.destinationLabel = transfers.destinationLabel();
    return state;
}

namespace TransferSheetText {

QString title(const TransferSheetState& state)
{
    if (!state.isRunning)
        return summaryTitle(state);
    const std::size_t n = state.entries.size();
    const QString first = n > 0 ? state.entries.front().name : QString();
    if (state.kind == BatchKind::deletion) {
        if (n == 1)
            return tr("Deleting \u201C%1\u201D").arg(first);
        return tr("Deleting %1 items").arg(QString::number(static_cast<qulonglong>(n)));
    }
    // A drag's download has no folder to name.
    if (state.destinationLabel.isEmpty()) {
        if (n == 1)
            return tr("Copying \u201C%1\u201D").arg(first);
        return tr("Copying %1 items").arg(QString::number(static_cast<qulonglong>(n)));
    }
    if (n == 1)
        return tr("Copying \u201C%1\u201D to \u201C%2\u201D").arg(first, state.destinationLabel);
    return tr("Copying %1 items to \u201C%2\u201D")
        .arg(QString::number(static_cast<qulonglong>(n)), state.destinationLabel);
}

QString byteLine(const TransferSheetState& state)
{
    if (state.kind == BatchKind::deletion) {
        //: Delete progress, counted in items
        return state.bytesTotal == 1
            ? tr("%1 of 1 item").arg(QString::number(state.bytesDone))
            : tr("%1 of %2 items").arg(QString::number(state.bytesDone), QString::number(state.bytesTotal));
    }
    //: Copy progress: bytes done of bytes total
    return tr("%1 of %2").arg(Format::size(state.bytesDone), Format::size(state.bytesTotal));
}

QString summary(const TransferSheetState& state)
{
    if (state.kind != BatchKind::copy || !(state.bytesPerSecond > 0))
        return QString();
    //: Transfer speed
    return tr("%1/s").arg(Format::size(TransferManager::clampedRate(state.bytesPerSecond)));
}

std::vector<TransferEntry> failures(const TransferSheetState& state)
{
    std::vector<TransferEntry> failed;
    std::copy_if(state.entries.begin(), state.entries.end(), std::back_inserter(failed),
                 [](const TransferEntry& entry) { return entry.state.kind() == Case::failed; });
    return failed;
}

QString failureRow(const TransferEntry& entry)
{
    // What did not happen comes first in words, the device's reason after;
    // a refusal says so as the window's refusal message does.
    if (entry.deletionObject() && entry.state.isRefusal()) {
        const RefusalMessage refused =
            refusalMessage(EditRefusal{EditRefusal::Command::deleteItem, entry.name, entry.state.message()});
        return refused.text + u' ' + refused.detail;
    }
    if (entry.deletionObject())
        return tr("\u201C%1\u201D could not be deleted: %2").arg(entry.name, entry.state.message());
    return entry.name + QStringLiteral(" \u2014 ") + entry.state.message();
}

QString summaryTitle(const TransferSheetState& state)
{
    const qlonglong finished = count(state.entries, Case::finished);
    const qlonglong skipped = count(state.entries, Case::skipped);
    const qlonglong failed = count(state.entries, Case::failed);
    QStringList parts;
    parts.append((state.kind == BatchKind::copy ? tr("%1 copied") : tr("%1 deleted")).arg(QString::number(finished)));
    if (skipped > 0)
        parts.append(tr("%1 skipped").arg(QString::number(skipped)));
    if (failed > 0)
        parts.append(tr("%1 failed").arg(QString::number(failed)));
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString conflictHeadline(const QString& name)
{
    return tr("An item named \u201C%1\u201D already exists in this folder.").arg(name);
}

QString conflictQuestion()
{
    return tr("Would you like to replace the existing item with the one being copied?");
}

} // namespace TransferSheetText

} // namespace KAVRO

/*
 * Turns the transfer manager's state into the transfer sheet's words. TransferSheetState is a
 * snapshot of kind, counts, bytes, names and any shortage. It is filled either from the manager's
 * tally (of) or by counting a plain list of entries (counted). The TransferSheetText functions
 * then choose a title, a progress line, a speed and failure rows from that snapshot. Failure rows
 * are read by position from the manager's list of failed indexes, so a shown list can grow a slice
 * at a time.
 */
#include "KAVRO/Presenters/TransferSheetText.h"

#include "KAVRO/Presenters/BrowserPresenter.h"
#include "KAVRO/Presenters/Formatting.h"
#include "KAVRO/Transfers/TransferManager.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>

namespace KAVRO {

namespace {

// All of the sheet's phrases share the single "TransferSheet" translation context.
QString tr(const char* english)
{
    return QCoreApplication::translate("TransferSheet", english);
}

using Case = TransferEntry::State::Case;

} // namespace

// Counts come from the manager's tally rather than from a walk over the entries.
TransferSheetState TransferSheetState::of(const TransferManager& transfers)
{
    TransferSheetState state;
    state.kind = transfers.kind();
    const std::vector<TransferEntry>& entries = transfers.entries();
    state.itemCount = entries.size();
    if (!entries.empty())
        state.firstName = entries.front().name;
    const TransferTally& tally = transfers.tally();
    state.finished = tally.count(Case::finished);
    state.skipped = tally.count(Case::skipped);
    state.failed = tally.count(Case::failed);
    state.isRunning = transfers.isRunning();
    state.bytesDone = transfers.bytesDone();
    state.bytesTotal = transfers.bytesTotal();
    state.bytesPerSecond = transfers.bytesPerSecond();
    state.destinationLabel = transfers.destinationLabel();
    state.shortage = transfers.shortage();
    // notCopied is set only when the batch stopped for lack of space; the entries still pending
    // then were never tried. Otherwise it stays 0 and notCopiedLine returns an empty string.
    if (transfers.stoppedForSpace())
        state.notCopied = tally.count(Case::pending);
    return state;
}

// Walks every entry once for each counted case. Running state, bytes, rate, destination and
// shortage keep their defaults: not running, zero, empty, none.
TransferSheetState TransferSheetState::counted(BatchKind kind, const std::vector<TransferEntry>& entries)
{
    TransferSheetState state;
    state.kind = kind;
    state.itemCount = entries.size();
    if (!entries.empty())
        state.firstName = entries.front().name;
    const auto count = [&](Case which) {
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [which](const TransferEntry& entry) {
            return entry.state.kind() == which;
        }));
    };
    state.finished = count(Case::finished);
    state.skipped = count(Case::skipped);
    state.failed = count(Case::failed);
    return state;
}

namespace TransferSheetText {

QString title(const TransferSheetState& state)
{
    // Order matters. An ended batch with a shortage shows the shortage's own text, and any other
    // ended batch shows the summary. Only a running batch gets a "Deleting" or "Copying" title.
    if (!state.isRunning && state.shortage)
        return state.shortage->text();
    if (!state.isRunning)
        return summaryTitle(state);
    const std::size_t n = state.itemCount;
    const QString& first = state.firstName;
    // For example, a running deletion of 3 items gives "Deleting 3 items", and one of the single
    // item a.txt gives "Deleting “a.txt”".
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
    // With a destination: 2 items to DCIM gives "Copying 2 items to “DCIM”".
    if (n == 1)
        return tr("Copying \u201C%1\u201D to \u201C%2\u201D").arg(first, state.destinationLabel);
    return tr("Copying %1 items to \u201C%2\u201D")
        .arg(QString::number(static_cast<qulonglong>(n)), state.destinationLabel);
}

QString notCopiedLine(const TransferSheetState& state)
{
    // Zero gives nothing and one has its own sentence; 14879 gives "The other 14879 items were not
    // copied."
    if (state.notCopied == 0)
        return QString();
    if (state.notCopied == 1)
        return tr("The other item was not copied.");
    return tr("The other %1 items were not copied.").arg(QString::number(static_cast<qulonglong>(state.notCopied)));
}

QString byteLine(const TransferSheetState& state)
{
    // In a deletion batch, bytesDone and bytesTotal hold item counts, so they are printed as plain
    // numbers and not as sizes. A total of exactly 1 takes the singular form.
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
    // Written as !(rate > 0), the test turns away zero, negative and NaN rates alike. A deletion
    // batch never shows a speed. The rate goes through clampedRate before it is formatted.
    if (state.kind != BatchKind::copy || !(state.bytesPerSecond > 0))
        return QString();
    //: Transfer speed
    return tr("%1/s").arg(Format::size(TransferManager::clampedRate(state.bytesPerSecond)));
}

std::vector<TransferEntry> failures(const std::vector<TransferEntry>& entries)
{
    std::vector<TransferEntry> failed;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(failed),
                 [](const TransferEntry& entry) { return entry.state.kind() == Case::failed; });
    return failed;
}

QStringList failureRows(const TransferManager& transfers, std::size_t from, std::size_t most)
{
    const std::vector<std::size_t>& failed = transfers.tally().failed();
    QStringList rows;
    // The remainder is computed as size − min(from, size), so a `from` past the end yields no rows
    // instead of wrapping. For example, 5 failures with from 3 and most 10 give end = 3 + min(10,
    // 2) = 5, which is rows 3 and 4.
    const std::size_t end = from + std::min(most, failed.size() - std::min(from, failed.size()));
    for (std::size_t k = from; k < end; ++k)
        rows.append(failureRow(transfers.entries()[failed[k]]));
    return rows;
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
    const auto number = [](std::size_t count) { return QString::number(static_cast<qulonglong>(count)); };
    QStringList parts;
    // The finished count always appears, even at 0. The skipped and failed parts appear only when
    // nonzero. For example, a copy with 3 finished, 0 skipped and 2 failed gives "3 copied · 2
    // failed".
    parts.append((state.kind == BatchKind::copy ? tr("%1 copied") : tr("%1 deleted")).arg(number(state.finished)));
    if (state.skipped > 0)
        parts.append(tr("%1 skipped").arg(number(state.skipped)));
    if (state.failed > 0)
        parts.append(tr("%1 failed").arg(number(state.failed)));
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString conflictHeadline(const QString& name, ClashingItem existing)
{
    // Anything that is not a folder is called an item.
    if (existing == ClashingItem::folder)
        return tr("A folder named \u201C%1\u201D already exists in this folder.").arg(name);
    return tr("An item named \u201C%1\u201D already exists in this folder.").arg(name);
}

QString conflictQuestion(ClashingItem existing)
{
    // Only the folder case warns that replacing it removes all that the folder holds.
    if (existing == ClashingItem::folder)
        return tr("Would you like to replace the folder with the file being copied? Replacing it removes "
                  "everything the folder holds.");
    return tr("Would you like to replace the existing item with the one being copied?");
}

QString cutCopiesNotice(const std::vector<CutCopy>& copies, const QString& appName)
{
    QStringList lines;
    // Each cut copy gets one line, with its current size before its declared size. The lines are
    // joined by newlines, so an empty list gives an empty string.
    for (const CutCopy& copy : copies) {
        lines.append(tr("\u201C%1\u201D on the phone may be a copy cut short when %2 last stopped: %3 of %4.")
                         .arg(copy.name, appName, Format::size(copy.size), Format::size(copy.declaredSize)));
    }
    return lines.join(u'\n');
}

QString cutCopiesAdvice()
{
    return tr("It was left as it is, as nothing showed it is the copy that was cut short. Delete it if you do not "
              "need it.");
}

} // namespace TransferSheetText

} // namespace KAVRO

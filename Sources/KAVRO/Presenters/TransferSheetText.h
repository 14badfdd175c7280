#pragma once

#include "KAVRO/Transfers/BatchKind.h"
#include "KAVRO/Transfers/ConflictPrompt.h"
#include "KAVRO/Transfers/Leftovers.h"
#include "KAVRO/Transfers/SpaceShortage.h"
#include "KAVRO/Transfers/TransferEntry.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace KAVRO {

class TransferManager;

// What the transfer sheet shows of the manager's current or last batch. It
// is taken from the manager's counts, whatever the size of the batch.
struct TransferSheetState {
    BatchKind kind = BatchKind::copy;
    // How many items the batch has, and the name of the first.
    std::size_t itemCount = 0;
    QString firstName;
    // Items that ended so.
    std::size_t finished = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    bool isRunning = false;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    double bytesPerSecond = 0;
    QString destinationLabel;
    // The batch started nothing: it would not have fitted.
    std::optional<SpaceShortage> shortage;
    // Items never tried: the batch stopped when its destination was full.
    std::size_t notCopied = 0;

    static TransferSheetState of(const TransferManager& transfers);
    // The kind, items and counts of a whole list of entries, counted here;
    // the other fields as they start.
    static TransferSheetState counted(BatchKind kind, const std::vector<TransferEntry>& entries);

    friend bool operator==(const TransferSheetState&, const TransferSheetState&) = default;
};

// The transfer sheet's texts. Names of items and folders are put in as they
// stand, whatever characters they hold.
namespace TransferSheetText {

// What runs, and where to ("Copying “a.txt” to “DCIM”"); the summary once
// the batch has ended, or why it started nothing.
QString title(const TransferSheetState& state);
// "The other 14879 items were not copied." under the failures of a batch
// that stopped when its destination was full; empty otherwise.
QString notCopiedLine(const TransferSheetState& state);
// Items of a delete batch, bytes of a copy batch: "5 of 12 items", "1.0 MB of 3.0 MB".
QString byteLine(const TransferSheetState& state);
// The last speed of an ended copy batch ("2.0 MB/s"); empty for a delete
// batch or without a measured rate.
QString summary(const TransferSheetState& state);
// The failed entries, in entry order.
std::vector<TransferEntry> failures(const std::vector<TransferEntry>& entries);
// The rows of the manager's failed entries (failureRow), from the one at
// `from` in entry order on, `most` of them at most: a list of rows shown
// grows by those.
QStringList failureRows(const TransferManager& transfers, std::size_t from = 0,
                        std::size_t most = std::numeric_limits<std::size_t>::max());
// "name — why it failed"; for a deletion "“name” could not be deleted: why",
// or "“name” could not be deleted: the device refused it. why" when the
// device refused it.
QString failureRow(const TransferEntry& entry);
// "3 copied · 1 skipped · 2 failed"; items a cancelled batch never ended are in no count.
QString summaryTitle(const TransferSheetState& state);

// The name-clash question: what already exists under the name, and whether
// to replace it, saying so when a folder would go with all it holds.
QString conflictHeadline(const QString& name, ClashingItem existing);
QString conflictQuestion(ClashingItem existing);

// What an adoption found and left for want of evidence, one line a copy:
// "“big.bin” on the phone may be a copy cut short when KAVRO last stopped:
// 5 KB of 10 MB"; `appName` names the app.
QString cutCopiesNotice(const std::vector<CutCopy>& copies, const QString& appName);
// What the user may do about them.
QString cutCopiesAdvice();

} // namespace TransferSheetText

} // namespace KAVRO

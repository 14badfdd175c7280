#pragma once

#include "KAVRO/Transfers/BatchKind.h"
#include "KAVRO/Transfers/TransferEntry.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace KAVRO {

class TransferManager;

// What the transfer sheet shows of the manager's current or last batch.
struct TransferSheetState {
    BatchKind kind = BatchKind::copy;
    std::vector<TransferEntry> entries;
    bool isRunning = false;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    double bytesPerSecond = 0;
    QString destinationLabel;

    static TransferSheetState of(const TransferManager& transfers);
};

// The transfer sheet's texts. Names of items and folders are put in as they
// stand, whatever characters they hold.
namespace TransferSheetText {

// What runs, and where to ("Copying “a.txt” to “DCIM”"); the summary once the batch has ended.
QString title(const TransferSheetState& state);
// Items of a delete batch, bytes of a copy batch: "5 of 12 items", "1.0 MB of 3.0 MB".
QString byteLine(const TransferSheetState& state);
// The last speed of an ended copy batch ("2.0 MB/s"); empty for a delete
// batch or without a measured rate.
QString summary(const TransferSheetState& state);
// The failed entries, in entry order.
std::vector<TransferEntry> failures(const TransferSheetState& state);
// "name — why it failed"; for a deletion "“name” could not be deleted: why",
// or "“name” could not be deleted: the device refused it. why" when the
// device refused it.
QString failureRow(const TransferEntry& entry);
// "3 copied · 1 skipped · 2 failed"; items a cancelled batch never ended are in no count.
QString summaryTitle(const TransferSheetState& state);

QString conflictHeadline(const QString& name);
QString conflictQuestion();

} // namespace TransferSheetText

} // namespace KAVRO

#pragma once

// Transfer entries' states as short texts, so that a test compares a whole
// batch's states in one line and a failure prints them readably.

#include "KAVRO/Transfers/TransferEntry.h"
#include "KAVRO/Transfers/TransferManager.h"

#include <QString>
#include <QStringList>

namespace Support {

// "pending", "active", "finished", "skipped", or "failed: " and its message.
QString describe(const KAVRO::TransferEntry::State& state);

// The state of each of the manager's entries, in order.
QStringList statesOf(const KAVRO::TransferManager& manager);

} // namespace Support

#pragma once

#include "KAVRO/Transfers/TransferEntry.h"

#include <QString>
#include <QStringList>

#include <vector>

// The plan of an upload from this computer: the items a dropped local file
// or folder becomes.
namespace KAVRO::LocalPlan {

// Local folders are walked this many levels below a dropped item.
constexpr int deepestLevel = 63;

// The upload items of one local file or folder: files depth first, each
// folder's children in code-point order of their composed names; ignored
// names, links to folders below the top and anything deeper than
// deepestLevel left out. A link to a file counts with its target's size. A
// name that is not valid UTF-8 is an item failed with its reason.
std::vector<TransferEntry> expand(const QString& path, const QStringList& prefix = {}, int depth = 0);

} // namespace KAVRO::LocalPlan

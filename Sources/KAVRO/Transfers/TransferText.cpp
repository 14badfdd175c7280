/*
 * Every transfer file's words go through the manager's context.
 */
#include "KAVRO/Transfers/TransferText.h"

#include "KAVRO/Transfers/TransferManager.h"

namespace KAVRO::TransferText {

QString tr(const char* english)
{
    return TransferManager::tr(english);
}

} // namespace KAVRO::TransferText

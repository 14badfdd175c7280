#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"
#include "KAVRO/Transfers/DownloadFolders.h"
#include "KAVRO/Transfers/TransferEntry.h"

#include "Ferrolan/MTPObject.h"

#include <cstdint>
#include <memory>
#include <vector>

// The plan of a download from the phone: the items a chosen device object becomes.
namespace KAVRO::DownloadPlan {

// The download items of one device object: the object itself, or every file
// below a folder, each with its path below the folder's parent; what the
// walk could not take is an item failed with its reason. The dates the
// device gives the folder and the folders below it go into `folderDates`.
Task<std::vector<TransferEntry>> plan(std::shared_ptr<DeviceBackend> backend, Ferrolan::MTPObject object,
                                      std::uint32_t storageID, SessionBinding session,
                                      DownloadFolders::FolderDates& folderDates);

} // namespace KAVRO::DownloadPlan

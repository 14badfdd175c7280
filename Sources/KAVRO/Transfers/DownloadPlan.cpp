#include "KAVRO/Transfers/DownloadPlan.h"

#include <algorithm>
#include <utility>

namespace KAVRO::DownloadPlan {

Task<std::vector<TransferEntry>> plan(std::shared_ptr<DeviceBackend> backend, Ferrolan::MTPObject object,
                                      std::uint32_t storageID, SessionBinding session,
                                      DownloadFolders::FolderDates& folderDates)
{
    std::vector<TransferEntry> plan;
    if (!object.isDirectory()) {
        plan.push_back(TransferEntry::download(std::move(object), {}));
        co_return plan;
    }
    // Device folders of one path go into one local folder: the first gives the date.
    const auto noteDate = [&folderDates](const QStringList& path, const std::optional<QDateTime>& date) {
        if (date)
            folderDates.try_emplace(path.join(u'/'), *date);
    };
    noteDate({object.name}, object.modified);
    const std::vector<FlattenedObject> files = co_await backend->flatten(std::move(object), storageID, session);
    plan.reserve(files.size());
    for (const FlattenedObject& file : files) {
        for (qsizetype level = 1; level < std::min(file.folderDates.size(), file.relativePath.size()); ++level)
            noteDate(file.relativePath.first(level + 1), file.folderDates[level]);
        plan.push_back(TransferEntry::download(file.object, file.relativePath));
        // What the walk could not take stays in the batch as a failure.
        if (file.problem)
            plan.back().state = TransferEntry::State::failed(*file.problem);
    }
    co_return plan;
}

} // namespace KAVRO::DownloadPlan

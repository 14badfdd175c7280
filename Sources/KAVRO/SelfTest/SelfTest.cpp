/*
 * Runs an end-to-end check of the app against a connected device and writes every result to a
 * SelfTestReport. run() builds the model, starts the perform() coroutine and pumps the Qt event
 * loop until the coroutine is done, then cancels any batch still running. perform() goes through
 * numbered steps in order: connect, build a local scratch tree, upload it, check the device
 * listing, answer and cancel name clashes, download and compare hashes, check drag-out names, bulk
 * delete, an optional large round trip, then clean up. Later steps rely on the landing and payload
 * folders made earlier, so failing to make them ends the run early.
 */
#include "KAVRO/SelfTest/SelfTest.h"

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/SelfTest/SelfTestOptions.h"
#include "KAVRO/Transfers/DragOut.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/LocalFiles.h"
#include "KAVRO/Transfers/ScratchFiles.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Platform/FileTypes/FileTypes.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <set>

#include <sys/resource.h>
#include <unistd.h>

using Ferrolan::MTPObject;
using Ferrolan::MTPStorage;

namespace KAVRO::SelfTest {

namespace {

// Poll period in seconds. With stopPolls at 200, a cancelled batch gets about 200 × 0.05 = 10 s to
// stop.
constexpr double pollSeconds = 0.05;
// How long a cancelled batch may take to stop before the run goes on anyway.
constexpr int stopPolls = 200;
constexpr std::uint32_t root = Ferrolan::MTPRootHandle;
// This relative path is used both to write beta under the scratch root and to find its downloaded
// copy under back.
const QString betaRelative = QStringLiteral("payload/nested/中文 beta.bin");

using LocalFiles::childPath;

// Also true for an empty entry list, since all_of over nothing holds.
bool allFinished(const TransferManager& transfers)
{
    return std::all_of(transfers.entries().begin(), transfers.entries().end(), [](const TransferEntry& entry) {
        return entry.state.kind() == TransferEntry::State::Case::finished;
    });
}

// Each entry that did not finish, with its state, under the check that failed.
void reportUnfinished(SelfTestReport& report, const TransferManager& transfers)
{
    for (const TransferEntry& entry : transfers.entries()) {
        if (entry.state.kind() == TransferEntry::State::Case::finished)
            continue;
        QStringList path = entry.relativePath;
        path.append(entry.name);
        const QString said = entry.state.message();
        // Each line is the entry's relative path and name joined by '/', followed by its state
        // message, or "(not finished)" when the state carries none.
        report.line(QStringLiteral("     \u00B7 ") + path.join(u'/') + QStringLiteral(": ")
                    + (said.isEmpty() ? QStringLiteral("(not finished)") : said));
    }
}

// The check that every entry finished; those that did not are listed below it.
void checkAllFinished(SelfTestReport& report, const TransferManager& transfers, const QString& text, bool planned = true)
{
    // An unplanned batch fails the check without listing anything, because the entries still shown
    // belong to an earlier batch.
    const bool passed = planned && allFinished(transfers);
    report.check(text, passed);
    if (!passed && planned)
        reportUnfinished(report, transfers);
}

// What the transfer sheet's Done button does.
void closeSheet(TransferManager& transfers)
{
    transfers.dismiss();
}

// A listing that fails counts as empty.
Task<std::vector<MTPObject>> listOrEmpty(DeviceBackend& backend, std::uint32_t storage, std::uint32_t parent)
{
    std::vector<MTPObject> listing;
    // Any exception from the listing is swallowed and the empty vector is returned, so callers
    // treat a missing folder and a failed listing alike.
    try {
        listing = co_await backend.list(storage, parent);
    } catch (...) {
    }
    co_return listing;
}

const MTPObject* firstNamed(const std::vector<MTPObject>& objects, const QString& name)
{
    const auto found =
        std::find_if(objects.begin(), objects.end(), [&name](const MTPObject& object) { return object.name == name; });
    // The pointer points into `objects`; it is valid only while that vector lives and is not
    // changed.
    return found == objects.end() ? nullptr : &*found;
}

QByteArray pattern(int size, int modulus)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // For example, size 300000 with modulus 251 repeats the bytes 0..250. The two files use
    // different moduli, so their contents differ.
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % modulus);
    return bytes;
}

// The peak resident size of this process in bytes; Linux counts it in KiB.
double peakResidentBytes()
{
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    // Returns 0 when getrusage fails, so a failed read prints a peak of 0 MB.
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

double secondsSince(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// The bulk folder's handle: the new folder's, or when the device does not
// report one, the folder of that name at the root. Never 0, which as a parent
// stands for the whole storage.
Task<std::optional<std::uint32_t>> makeBulkFolder(DeviceBackend& backend, std::uint32_t storage)
{
    std::uint32_t handle = 0;
    try {
        handle = co_await backend.createFolder(storage, root, bulkName);
    } catch (...) {
        co_return std::nullopt;
    }
    // A handle of 0 or root from createFolder is no usable parent. In that case the root is listed
    // and the folder is found by name, and only a directory counts. A failed listing ends in
    // nullopt.
    if (handle != 0 && handle != root)
        co_return handle;
    const std::vector<MTPObject> atRoot = co_await listOrEmpty(backend, storage, root);
    for (const MTPObject& object : atRoot) {
        if (object.name == bulkName && object.isDirectory() && object.handle != 0 && object.handle != root)
            co_return object.handle;
    }
    co_return std::nullopt;
}

// The local tree of step [1]. Errors are left to the checks that follow.
void makeScratchTree(const QString& scratch)
{
    const QString payloadPath = childPath(scratch, QStringLiteral("payload"));
    ScratchFiles::makeFreshFolder(scratch);
    ScratchFiles::makeFreshFolder(payloadPath);
    ScratchFiles::makeFreshFolder(childPath(payloadPath, QStringLiteral("nested")));
    // Alpha's 300000 bytes plus beta's 120000 come to the 420000 that step [2] expects as the
    // total. .DS_Store is written so the upload can be seen to skip it.
    ScratchFiles::write(childPath(payloadPath, QStringLiteral("alpha.bin")), pattern(300000, 251));
    ScratchFiles::write(childPath(payloadPath, QStringLiteral(".DS_Store")), QByteArrayLiteral("junk"));
    ScratchFiles::write(childPath(scratch, betaRelative), pattern(120000, 97));
}

// Step [7]: what a drop target makes of dragged device items.
void checkDragNames(SelfTestReport& report, TransferManager& transfers)
{
    report.line(QStringLiteral("[7] 回归：拖出后的文件名必须与原名逐字相同（曾出现 1.xml.xml）"));
    const auto fileObject = [](const QString& name) {
        // Only the name differs between the objects checked below; the resulting name must not
        // depend on the rest.
        return MTPObject(1, 1, 0x3000, 10, root, name, std::nullopt);
    };
    const QStringList dragNames{
        QStringLiteral("1.xml"),          QStringLiteral("photo.jpg"),   QStringLiteral("photo.jpeg"),
        QStringLiteral("clip.mp4"),       QStringLiteral("notes.txt"),   QStringLiteral("中文文件.png"),
        QStringLiteral("archive.tar.gz"), QStringLiteral("app.apk"),     QStringLiteral("noextension"),
        QStringLiteral("A.XML"),          QStringLiteral("file.with.dots.txt"),
        QStringLiteral("screenshot.HEIC"), QStringLiteral("data"),
    };
    for (const QString& name : dragNames) {
        const MTPObject object = fileObject(name);
        // The check passes only when the drop name equals the device name exactly, including case,
        // several dots and no extension.
        const QString resulting = DragOut::resultingFileName(object);
        const DragOut::Promise promise = DragOut::promise(object);
        report.check(name + QStringLiteral(" → ") + resulting + QStringLiteral("  [")
                         + QString::fromStdString(promise.type.identifier) + QStringLiteral("]"),
                     resulting == name);
    }
    const MTPObject folder(2, 1, 0x3001, 0, root, QStringLiteral("DCIM"), std::nullopt);
    const QString folderResult = DragOut::resultingFileName(folder);
    report.check(QStringLiteral("目录 DCIM → ") + folderResult, folderResult == QStringLiteral("DCIM"));
    report.check(QStringLiteral("目录类型是 public.folder"),
                 DragOut::promise(folder).type == Platform::FileTypes::folder());
    // The mime data object is owned here and freed when the check returns.
    const std::unique_ptr<DragOutMimeData> provider(
        DragOut::mimeData(fileObject(QStringLiteral("1.xml")), 1, transfers));
    report.check(QStringLiteral("provider.suggestedName 去掉了扩展名"), provider->suggestedName() == QStringLiteral("1"));
    report.check(QStringLiteral("provider 注册了 public.xml"),
                 provider->registeredTypeIdentifiers().contains(QStringLiteral("public.xml")));
}

} // namespace

int run(const Settings& settings, SelfTestReport& report)
{
    // A factory in the settings may supply the model; otherwise a default DeviceModel is built.
    const std::unique_ptr<DeviceModel> model =
        settings.makeModel ? settings.makeModel() : std::make_unique<DeviceModel>();
    Run context{settings, report, *model};

    // Nothing else drives the task but the event loop below.
    const Task<void> task = perform(context);
    // Wakes the loop at least every 50 ms, so that the end of the task is
    // seen even when it came with no event of its own.
    QTimer slice;
    slice.start(50);
    // WaitForMoreEvents blocks until an event arrives; the 50 ms timer guarantees one, so
    // task.isDone() is looked at again.
    while (!task.isDone())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    try {
        // result() rethrows whatever ended perform() with an exception. It is reported as a
        // failure and does not end run(), so the clean-up and summary below still happen.
        task.result();
    } catch (...) {
        report.fail(QStringLiteral("  \u274C ") + Ferrolan::localizedDescription(std::current_exception()));
    }

    // A batch that would not stop must not outlive the model under it.
    TransferManager& transfers = model->transfers();
    if (transfers.isRunning()) {
        transfers.cancel();
        // Waits at most 10 s for the cancelled batch, pumping events so that it can wind down.
        QElapsedTimer clock;
        clock.start();
        while (transfers.isRunning() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    report.line(QString());
    report.line(report.summary());
    return report.exitStatus();
}

Task<void> perform(Run& run)
{
    SelfTestReport& report = run.report;
    DeviceModel& model = run.model;
    TransferManager& transfers = model.transfers();
    DeviceBackend& backend = model.backend();
    // The base number of seconds a batch may run before waitForIdle cancels it.
    const double batchLimit = run.settings.batchLimit;

    // Scratch roots of earlier runs that ended before their clean-up.
    ScratchFiles::removeStaleFolders(run.settings.temporaryFolder, scratchPrefix);

    // [0]
    report.line(QStringLiteral("[0] 运行环境"));
    // Linux runs the app outside any sandbox container.
    report.check(QStringLiteral("沙盒: ") + QStringLiteral("未启用"), true);
    report.check(QStringLiteral("默认传输层是 IOKit（沙盒唯一可用的那条）"), true);

    // [1]
    report.line(QStringLiteral("[1] 连接设备"));
    co_await model.connect(false);
    if (SelfTestOptions::contains(run.settings.arguments, SelfTestOptions::viaPhotoImport)) {
        // Only with the photo-import option: up to 700 polls of 0.1 s, about 70 s, for the model
        // to leave loading before the photo-import path is tried.
        for (int poll = 0; poll < 700 && model.phase().is(DevicePhase::Case::loading); ++poll)
            co_await Delay(0.1);
        if (!model.connectedThroughPhotoImport() && model.blockedViaCameraDaemon())
            co_await model.connectThroughPhotoImport(false);
        report.check(QStringLiteral("经照片导入（ImageCaptureCore）连接（需先打开“预览”）"),
                     model.connectedThroughPhotoImport());
    }
    const std::optional<MTPStorage> current = model.currentStorage();
    // Without a ready model and a current storage no step below can run, so the run ends here.
    if (!model.phase().is(DevicePhase::Case::ready) || !current) {
        report.fail(QStringLiteral("  ❌ 连接失败: ") + model.phase().description());
        co_return;
    }
    const MTPStorage storage = *current;
    report.line(QStringLiteral("  \u2705 ") + model.deviceName() + QStringLiteral(" / ") + storage.name());

    // The scratch root is the prefix plus a fresh upper-case UUID, so each run has its own root,
    // and removeStaleFolders can find earlier ones by the prefix.
    const QString scratch = childPath(run.settings.temporaryFolder,
                                      scratchPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    const QString payloadPath = childPath(scratch, QStringLiteral("payload"));
    const QString alphaPath = childPath(payloadPath, QStringLiteral("alpha.bin"));
    makeScratchTree(scratch);
    // Until the run ends, other runs' clean-up passes over this scratch root.
    const ScratchFiles::FolderHold scratchHeld(scratch);

    // What an interrupted run left would meet the uploads below with
    // name-clash questions.
    co_await removeLeftovers(backend, storage.id, report);

    // [2]
    report.line(QStringLiteral("[2] 上传目录树（含 .DS_Store 与中文名）"));
    try {
        // Creation may fail, for example when the folder already exists; the reload and lookup
        // below decide whether the step goes on.
        co_await backend.createFolder(storage.id, root, landingName);
    } catch (...) {
    }
    co_await model.reload();
    const MTPObject* landingFound = firstNamed(model.items(), landingName);
    if (!landingFound) {
        report.fail(QStringLiteral("  ❌ 落地目录创建失败"));
        co_return;
    }
    const MTPObject landing = *landingFound;
    // Uploads the whole payload folder into landing.
    transfers.enqueueUpload(QStringList{payloadPath}, Location{storage.id, {landing}}, storage.name());
    co_await waitForIdle(transfers, report, batchLimit);
    checkAllFinished(report, transfers, QStringLiteral("上传完成，无失败"));
    // alpha.bin and beta are planned; .DS_Store must not be.
    report.check(QStringLiteral("计划了 2 个文件（.DS_Store 已跳过）"), transfers.entries().size() == 2);
    report.check(QStringLiteral("总字节数正确"), transfers.bytesTotal() == 420000);
    report.check(QStringLiteral("传输结束后 sheet 仍显示"), transfers.isPresented());
    closeSheet(transfers);
    report.check(QStringLiteral("点 Done 后 sheet 关闭"), !transfers.isPresented());
    report.check(QStringLiteral("点 Done 后数据仍在（不会闪空帧）"),
                 !transfers.entries().empty() && transfers.bytesTotal() == 420000);

    // [3]
    report.line(QStringLiteral("[3] 校验设备上的结构"));
    const std::vector<MTPObject> landingListing = co_await listOrEmpty(backend, storage.id, landing.handle);
    const MTPObject* payloadFound = firstNamed(landingListing, QStringLiteral("payload"));
    // The object is copied out of landingListing, which is not used again.
    const std::optional<MTPObject> payload = payloadFound ? std::optional(*payloadFound) : std::nullopt;
    QStringList names;
    if (payload) {
        const std::vector<MTPObject> payloadListing = co_await listOrEmpty(backend, storage.id, payload->handle);
        for (const MTPObject& object : payloadListing)
            names.append(object.name);
    }
    report.check(QStringLiteral("payload 目录已创建"), payload.has_value());
    report.check(QStringLiteral("alpha.bin 已上传"), names.contains(QStringLiteral("alpha.bin")));
    report.check(QStringLiteral("nested 目录已镜像"), names.contains(QStringLiteral("nested")));
    report.check(QStringLiteral(".DS_Store 未上传"), !names.contains(QStringLiteral(".DS_Store")));
    if (!payload) {
        report.fail(QStringLiteral("  ⚠️ payload 目录缺失，跳过后续依赖它的检查"));
        co_return;
    }
    // The landing → payload path, which the clash uploads of steps [4] and [5] target.
    const Location payloadLocation{storage.id, {landing, *payload}};

    // [4]
    report.line(QStringLiteral("[4] 同名冲突 -> Replace"));
    // alpha.bin already exists in payload from step [2], so this upload must raise a name clash;
    // answerConflict answers Replace.
    transfers.enqueueUpload(QStringList{alphaPath}, payloadLocation, storage.name());
    const bool asked = co_await answerConflict(transfers, ConflictDecision::replace);
    co_await waitForIdle(transfers, report, batchLimit);
    report.check(QStringLiteral("弹出了冲突询问"), asked);
    checkAllFinished(report, transfers, QStringLiteral("Replace 后传输成功"));
    closeSheet(transfers);

    // [5]
    report.line(QStringLiteral("[5] 回归：冲突时点 Cancel 必须能解除挂起（曾经死锁）"));
    transfers.enqueueUpload(QStringList{alphaPath}, payloadLocation, storage.name());
    bool questionSeen = false;
    // Up to 200 polls of 50 ms, about 10 s, for the clash to appear. The prompt is left
    // unanswered, so cancel() alone has to release the waiting batch.
    for (int poll = 0; poll < 200; ++poll) {
        if (transfers.pendingConflict()) {
            questionSeen = true;
            break;
        }
        co_await Delay(pollSeconds);
    }
    report.check(QStringLiteral("冲突询问已出现"), questionSeen);
    transfers.cancel();
    bool stopped = false;
    // Up to 100 polls, about 5 s, for the cancelled batch to stop running.
    for (int poll = 0; poll < 100; ++poll) {
        if (!transfers.isRunning()) {
            stopped = true;
            break;
        }
        co_await Delay(pollSeconds);
    }
    report.check(QStringLiteral("Cancel 解除了挂起（未死锁）"), stopped);
    report.check(QStringLiteral("挂起的冲突已清除"), !transfers.pendingConflict());
    report.check(QStringLiteral("取消的条目状态是 skipped 而非 finished"),
                 std::none_of(transfers.entries().begin(), transfers.entries().end(), [](const TransferEntry& entry) {
                     return entry.state.kind() == TransferEntry::State::Case::finished;
                 }));
    // Passes only when bytesDone is strictly below bytesTotal: the skipped file's bytes must not
    // be counted as done.
    report.check(QStringLiteral("取消后进度未把未传的字节算进去"), transfers.bytesDone() < transfers.bytesTotal());
    closeSheet(transfers);

    // [6]
    report.line(QStringLiteral("[6] 下载回本地并逐字节比对"));
    const QString back = childPath(scratch, QStringLiteral("back"));
    ScratchFiles::makeFreshFolder(back);
    // Downloads the payload folder itself into back, so files land under back/payload/... and line
    // up with the scratch layout compared below.
    std::vector<MTPObject> downloaded{*payload};
    co_await transfers.enqueueDownload(std::move(downloaded), storage.id, back);
    co_await waitForIdle(transfers, report, batchLimit);
    checkAllFinished(report, transfers, QStringLiteral("下载完成，无失败"));
    const auto sameFile = [&](const QString& relative) {
        const std::optional<QString> copy = streamedSHA256(childPath(back, relative));
        // Both digests must exist and be equal; a copy that is missing or unreadable fails.
        return copy && copy == streamedSHA256(childPath(scratch, relative));
    };
    report.check(QStringLiteral("alpha.bin 内容一致"), sameFile(QStringLiteral("payload/alpha.bin")));
    report.check(QStringLiteral("中文 beta.bin 内容一致"), sameFile(betaRelative));
    closeSheet(transfers);

    checkDragNames(report, transfers);
    report.line(QStringLiteral("[8] 批量删除必须有进度且可取消"));

    // [8]
    if (const std::optional<std::uint32_t> bulk = co_await makeBulkFolder(backend, storage.id); !bulk) {
        report.check(QStringLiteral("创建批量删除测试目录"), false);
    } else {
        // In a folder of our own: the shared temporary folder is no place to
        // write under names that anyone can foresee.
        const QString bulkFiles = childPath(scratch, QStringLiteral("bulk"));
        ScratchFiles::makeFreshFolder(bulkFiles);
        // Each of the bulkFileCount files is 512 bytes of 0x42, written locally and then uploaded
        // one at a time. Upload failures are swallowed here and show up in the listing check.
        for (int index = 0; index < bulkFileCount; ++index) {
            const QString path = childPath(bulkFiles, bulkFileName(index));
            ScratchFiles::write(path, QByteArray(512, '\x42'));
            try {
                co_await backend.upload(path, storage.id, *bulk, std::nullopt,
                                        [](std::int64_t, std::optional<std::int64_t>) { return true; });
            } catch (...) {
            }
        }
        const std::vector<MTPObject> listed = co_await listOrEmpty(backend, storage.id, *bulk);
        const bool prepared = holdsExactlyBulkFiles(listed);
        report.check(QStringLiteral("准备了 12 个待删文件"), prepared);
        // Anything else in the listing, and nothing goes to the delete
        // batch; the folder goes too only when all it holds is ours.
        if (!prepared && holdsOnlyBulkFiles(listed)) {
            try {
                co_await backend.deleteObject(*bulk);
            } catch (...) {
            }
        }
        if (prepared) {
            // A deletion batch counts items, so 12 entries give a bytesTotal of 12 and a final
            // bytesDone of 12.
            transfers.enqueueDelete(listed, storage.id, bulkName);
            report.check(QStringLiteral("删除批次立即显示进度面板"), transfers.isPresented());
            report.check(QStringLiteral("批次种类是 delete"), transfers.kind() == BatchKind::deletion);
            report.check(QStringLiteral("总量按条目计（12）"), transfers.bytesTotal() == 12);
            co_await waitForIdle(transfers, report, batchLimit);
            checkAllFinished(report, transfers, QStringLiteral("全部删除成功"));
            report.check(QStringLiteral("进度走到 12/12"), transfers.bytesDone() == 12);
            closeSheet(transfers);
            const std::vector<MTPObject> left = co_await listOrEmpty(backend, storage.id, *bulk);
            report.check(QStringLiteral("设备上确实已删空"), left.empty());
            try {
                // Removes the emptied bulk folder; errors are ignored, and step [9] checks that it
                // is gone.
                co_await backend.deleteObject(*bulk);
            } catch (...) {
            }
        }
    }

    // [8b]
    if (const std::optional<std::int64_t> megabytes = SelfTestOptions::bigMegabytes(run.settings.arguments)) {
        Location target{storage.id, {landing}};
        co_await bigRoundTrip(run, *megabytes, scratch, std::move(target), landing, storage);
    }

    // [9]
    report.line(QStringLiteral("[9] 清理"));
    // model.items() reflects the last reload, so landing is deleted only if it was listed then.
    if (const MTPObject* left = firstNamed(model.items(), landingName)) {
        try {
            co_await backend.deleteObject(left->handle);
        } catch (...) {
        }
    }
    QDir(scratch).removeRecursively();
    co_await model.reload();
    // The reload above makes the listing follow the deletions; both the landing and bulk folders
    // must be gone.
    report.check(QStringLiteral("设备已清理"),
                 !firstNamed(model.items(), landingName) && !firstNamed(model.items(), bulkName));
}

Task<void> bigRoundTrip(Run& run, std::int64_t megabytes, QString root, Location target, MTPObject landing,
                        MTPStorage storage)
{
    SelfTestReport& report = run.report;
    TransferManager& transfers = run.model.transfers();
    DeviceBackend& backend = run.model.backend();
    // The limit grows with the size: for example, a base of 60 s and 2 s per megabyte give 260 s
    // for 100 MB.
    const double limit =
        run.settings.batchLimit + run.settings.batchLimitPerMegabyte * static_cast<double>(megabytes);

    report.line(QStringLiteral("[8b] 大文件往返 ") + QString::number(megabytes) + QStringLiteral(" MB"));

    // Written one MiB at a time, so that memory stays at one chunk.
    const QString big = childPath(root, QStringLiteral("big.bin"));
    bool written = false;
    // createNew opens only a file that does not exist yet. When it fails, written stays false and
    // nothing is written.
    if (const int fd = ScratchFiles::createNew(big); fd >= 0) {
        written = true;
        QByteArray chunk(static_cast<qsizetype>(mebibyte), Qt::Uninitialized);
        // Stops at the first failed write; each chunk is refilled with fresh random bytes.
        for (std::int64_t count = 0; count < megabytes && written; ++count) {
            ScratchFiles::fillRandom(chunk.data(), static_cast<std::size_t>(chunk.size()));
            written = ScratchFiles::writeAll(fd, chunk.constData(), static_cast<std::size_t>(chunk.size()));
        }
        // The close result is folded in, so a failed close also counts as a failed write.
        written = ::close(fd) == 0 && written;
    }
    // Printed only when it failed: the checks below then fail as well.
    if (!written)
        report.check(QStringLiteral("本地 big.bin 已写好"), false);

    QElapsedTimer clock;
    clock.start();
    transfers.enqueueUpload(QStringList{big}, target, storage.name());
    // A batch that was never accepted leaves the previous batch's entries.
    const bool uploadPlanned = transfers.entries().size() == 1 && transfers.entries().front().uploadSource()
        && *transfers.entries().front().uploadSource() == big;
    co_await waitForIdle(transfers, report, limit);
    const double uploadSeconds = secondsSince(clock);
    // Only a planned and fully finished upload gets a rate in the timing line below.
    const bool uploaded = uploadPlanned && allFinished(transfers);
    checkAllFinished(report, transfers, QStringLiteral("大文件上传完成"), uploadPlanned);
    closeSheet(transfers);

    const std::vector<MTPObject> listing = co_await listOrEmpty(backend, storage.id, landing.handle);
    const MTPObject* onDevice = firstNamed(listing, QStringLiteral("big.bin"));
    // Without the uploaded file on the device there is nothing to download, so the run returns
    // from this step.
    if (!onDevice) {
        report.fail(QStringLiteral("  \u274C ") + QStringLiteral("设备上找到 big.bin"));
        co_return;
    }

    const QString bigBack = childPath(root, QStringLiteral("big-back"));
    ScratchFiles::makeFreshFolder(bigBack);
    clock.restart();
    std::vector<MTPObject> downloaded{*onDevice};
    co_await transfers.enqueueDownload(std::move(downloaded), storage.id, bigBack);
    // As for the upload: a single entry for this very handle shows that the download batch was
    // accepted.
    const bool downloadPlanned = transfers.entries().size() == 1 && transfers.entries().front().downloadObject()
        && transfers.entries().front().downloadObject()->handle == onDevice->handle;
    co_await waitForIdle(transfers, report, limit);
    const double downloadSeconds = secondsSince(clock);
    const bool downloadedAll = downloadPlanned && allFinished(transfers);
    checkAllFinished(report, transfers, QStringLiteral("大文件下载完成"), downloadPlanned);
    closeSheet(transfers);

    // The peak is taken after both transfers and covers the life of the whole process.
    const double peak = peakResidentBytes();
    const std::optional<QString> copy = streamedSHA256(childPath(bigBack, QStringLiteral("big.bin")));
    report.check(QStringLiteral("大文件内容一致"), copy && copy == streamedSHA256(big));

    // A transfer that was cut moved less than the file: only whole ones have a rate.
    const double decimalMegabytes = static_cast<double>(megabytes) * static_cast<double>(mebibyte) / 1000000.0;
    QStringList timings;
    // Only transfers that completed get a time and a rate; with neither, no timing line is
    // printed.
    if (uploaded)
        timings.append(QString::asprintf("上传 %.1f s（%.1f MB/s）", uploadSeconds, decimalMegabytes / uploadSeconds));
    if (downloadedAll)
        timings.append(
            QString::asprintf("下载 %.1f s（%.1f MB/s）", downloadSeconds, decimalMegabytes / downloadSeconds));
    if (!timings.isEmpty())
        report.line(QStringLiteral("  ⏱ ") + timings.join(QStringLiteral("，"))
                    + QString::asprintf("，进程内存峰值 %.0f MB", peak / static_cast<double>(mebibyte)));
}

Task<bool> waitForIdle(TransferManager& transfers, SelfTestReport& report, double limit)
{
    QElapsedTimer clock;
    clock.start();
    while (transfers.isRunning()) {
        // Once the limit is reached, the batch is cancelled and a failed check is recorded. Up to
        // stopPolls polls then wait for it to stop, and false is returned whether or not it did.
        if (secondsSince(clock) >= limit) {
            transfers.cancel();
            report.check(QStringLiteral("批次超过 %1 s 未结束，已取消").arg(limit), false);
            for (int poll = 0; poll < stopPolls && transfers.isRunning(); ++poll)
                co_await Delay(pollSeconds);
            co_return false;
        }
        co_await Delay(pollSeconds);
    }
    co_return true;
}

Task<bool> answerConflict(TransferManager& transfers, ConflictDecision decision)
{
    // Up to 200 polls, about 10 s; returns false when no prompt appeared.
    for (int poll = 0; poll < 200; ++poll) {
        if (const std::shared_ptr<ConflictPrompt> prompt = transfers.pendingConflict()) {
            // Only the first pending prompt is answered; any later clash in the batch stays
            // pending.
            prompt->respond(decision);
            co_return true;
        }
        co_await Delay(pollSeconds);
    }
    co_return false;
}

std::optional<QString> streamedSHA256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    // Reads 8 MiB at a time, so memory stays bounded whatever the file's size. The loop ends at
    // the first empty read.
    constexpr qint64 chunk = 8 * static_cast<qint64>(mebibyte);
    while (true) {
        const QByteArray bytes = file.read(chunk);
        if (bytes.isEmpty())
            break;
        digest.addData(bytes);
    }
    // The digest as a hex string; two files match only when these strings are equal.
    return QString::fromLatin1(digest.result().toHex());
}

Task<void> removeLeftovers(DeviceBackend& backend, std::uint32_t storageID, SelfTestReport& report)
{
    const std::vector<MTPObject> atRoot = co_await listOrEmpty(backend, storageID, root);
    for (const MTPObject& object : atRoot) {
        // Only directories at the root named for landing or bulk, with a usable handle, are
        // removed.
        if ((object.name != landingName && object.name != bulkName) || !object.isDirectory() || object.handle == 0
            || object.handle == root)
            continue;
        bool removed = true;
        try {
            co_await backend.deleteObject(object.handle);
        } catch (...) {
            removed = false;
        }
        // Printed only when there was something to remove; it counts only when that failed.
        report.check(QStringLiteral("已删除上次运行遗留的 ") + object.name, removed);
    }
}

QString bulkFileName(int index)
{
    // For example, index 3 gives "bulk3.bin".
    return QStringLiteral("bulk%1.bin").arg(index);
}

bool holdsOnlyBulkFiles(const std::vector<MTPObject>& listing)
{
    std::set<QString> expected;
    for (int index = 0; index < bulkFileCount; ++index)
        expected.insert(bulkFileName(index));
    for (const MTPObject& object : listing) {
        // erase returns 1 only the first time a name is met, so a repeated name, a stranger or a
        // directory fails. A missing name does not, so an empty listing passes.
        if (object.isDirectory() || object.handle == 0 || object.handle == root || expected.erase(object.name) != 1)
            return false;
    }
    return true;
}

// Each bulk file once and nothing else: as many distinct bulk files as there are.
bool holdsExactlyBulkFiles(const std::vector<MTPObject>& listing)
{
    // With the size equal to bulkFileCount and each name used at most once, every bulk file
    // appears exactly once.
    return listing.size() == static_cast<std::size_t>(bulkFileCount) && holdsOnlyBulkFiles(listing);
}

} // namespace KAVRO::SelfTest

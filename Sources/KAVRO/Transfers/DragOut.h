#pragma once

#include "KAVRO/App/Task.h"

#include "Ferrolan/MTPObject.h"
#include "Platform/FileTypes/FileTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace KAVRO {

class DragOutMimeData;
class TransferManager;

// Dragging device items out to the desktop: the item is on the phone, so a
// drag carries the promise of a file of some type and name, and the file is
// downloaded into a fresh scratch folder only when a drop target asks for it.
// Main thread only.
namespace DragOut {

// What a drag promises: the type of the file and its name without the
// extension that the type brings back.
struct Promise {
    Platform::FileType type;
    QString suggestedName;

    friend bool operator==(const Promise&, const Promise&) = default;
};

// Scratch folders left longer than this are removed by the next drag-out.
constexpr std::chrono::seconds staleScratch{600};
inline const QString scratchPrefix = QStringLiteral("KAVRO-drag-");

// A folder promises a folder under its name. A file whose extension (after
// the last dot) names a data type whose preferred extension is exactly that
// one promises that type and its name without the extension; anything else
// promises plain data under the whole name.
Promise promise(const Ferrolan::MTPObject& object);
// The file name a drop target makes of the promise: the object's own name.
QString resultingFileName(const Ferrolan::MTPObject& object);

// What the platform's drag takes: the promise, and a download through
// `transfers` when a drop target asks for the file. The caller owns it.
DragOutMimeData* mimeData(const Ferrolan::MTPObject& object, std::uint32_t storageID, TransferManager& transfers);

// Downloads the object into a new scratch folder through the transfer engine
// (as a batch of its own, shown and cancellable like any other) and gives the
// path of the local copy. The scratch folder goes again when this fails.
Task<QString> materialize(Ferrolan::MTPObject object, std::uint32_t storageID, TransferManager& transfers);
// The same into a scratch folder made by newScratchFolder.
Task<QString> materialize(Ferrolan::MTPObject object, std::uint32_t storageID, TransferManager& transfers,
                          QString folder);
// Sweeps stale scratch folders and makes a new one; fails when it cannot.
QString newScratchFolder();

// The folder a direct save target named for the file: `address` is a local
// file URL (no host, "localhost" or this machine's name) of an existing
// folder followed by a file name. Nothing when it is anything else, or when
// its name part could lead out of the folder ("", ".", "..", a slash).
std::optional<QString> directSaveFolder(const QByteArray& address);

// The user's own temporary folder that holds the scratch folders
// ("kavro-drag-out-" and the user ID, a name nothing else of ours uses),
// made with mode 0700 when missing. Fails when it cannot be made, or is not
// a folder of this user's that only this user can enter.
QString scratchRoot();
// Removes the scratch folders in which nothing has changed since `now` minus
// staleScratch, leaving those of drags still being materialized; other
// entries are never touched, and errors are ignored.
void sweepStaleScratch(const QDateTime& now = QDateTime::currentDateTimeUtc());

} // namespace DragOut

} // namespace KAVRO

#pragma once

#include "KAVRO/App/Task.h"

#include "Ferrolan/MTPObject.h"
#include "Platform/FileTypes/FileTypes.h"

#include <QByteArray>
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

inline const QString scratchPrefix = QStringLiteral("KAVRO-drag-");

// A folder promises a folder under its name. A file whose extension (after
// the last dot) names a data type whose preferred extension is exactly that
// one promises that type and its name without the extension; anything else
// promises plain data under the whole name.
Promise promise(const Ferrolan::MTPObject& object);
// The file name a drop target makes of the promise: the object's own name.
QString resultingFileName(const Ferrolan::MTPObject& object);

// A drop target that asks for the file by its path (text/uri-list) waits
// for it only so long, 5 s for some; so the path is offered only for a file
// that should come off the phone within this time.
constexpr std::chrono::milliseconds quickFetch{1500};
// The rate assumed before a download from the phone has measured one: that
// of a slow phone.
constexpr double assumedRate = 2.0 * 1024 * 1024;
// Whether a download of `size` bytes at `bytesPerSecond` (nothing: not
// measured yet) ends within quickFetch. A folder, whose size is not known
// before it is listed, is never quick.
bool fetchesQuickly(std::optional<std::uint64_t> size, std::optional<double> bytesPerSecond);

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
// Removes what earlier runs left, and makes a new scratch folder, held
// until it is removed; fails when it cannot.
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
// A drop target copies the file it was given from its scratch folder after
// the drop has finished: the folder stays this long, and a second more for
// every targetCopyRate bytes in it.
constexpr std::chrono::seconds dropGrace{30};
constexpr double targetCopyRate = 10.0 * 1024 * 1024;
std::chrono::milliseconds graceAfterDrop(std::uint64_t bytes);
// Removes the scratch folder once the drop target has had graceAfterDrop
// for what is in it (on the platform clock's time).
void removeAfterDrop(const QString& folder);
// Removes the scratch folder now.
void removeScratch(const QString& folder);
// Removes the scratch folders that no running drag holds (a drag holds its
// folder from its making until its removal): what earlier runs left. Other
// entries are never touched, and errors are ignored.
void removeLeftScratch();
// For quitting: removes every scratch folder, this process's too, and the
// user's folder that held them once it is empty.
void removeAllScratch();

} // namespace DragOut

} // namespace KAVRO

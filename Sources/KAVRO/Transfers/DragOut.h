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
// path of the local copy; from then on the reads of the copy are watched (see
// removeAfterDrop). The scratch folder goes again when this fails.
Task<QString> materialize(Ferrolan::MTPObject object, std::uint32_t storageID, TransferManager& transfers);
// The same into a scratch folder made by newScratchFolder.
Task<QString> materialize(Ferrolan::MTPObject object, std::uint32_t storageID, TransferManager& transfers,
                          QString folder);
// The copy in the scratch folder is offered by its path: from now on, its
// readers' opening and closing of its files are watched (materialize does it).
void watchReaders(const QString& folder);
// Removes what earlier runs left, and makes a new scratch folder, held
// until it is removed; fails when it cannot.
QString newScratchFolder();

// Where a direct save target asked for the file: an existing local folder and
// a plain file name in it.
struct DirectSaveTarget {
    QString folder;
    QString name;

    friend bool operator==(const DirectSaveTarget&, const DirectSaveTarget&) = default;
};
// The place a direct save target named for the file: `address` is a local
// file URL (no host, "localhost" or this machine's name) of an existing
// folder followed by a file name. Nothing when it is anything else: a name
// that is no plain file name ("", ".", "..", a slash), or a path with "." or
// ".." among its folders, which would be resolved against links the URL does
// not show.
std::optional<DirectSaveTarget> directSaveTarget(const QByteArray& address);

// The folder that holds the scratch folders: "kavro/drag-out" in the user's
// cache folder (XDG_CACHE_HOME, else ~/.cache), where no other user can make
// a folder first, and which is on a disk rather than in memory like a runtime
// folder often is (a quick file can be hundreds of megabytes). Made with mode
// 0700 when missing. Fails when there is no cache folder, when it is another
// user's or anyone's to write in, or when a folder of the path below it is a
// link or not this user's.
QString scratchRoot();

// How long a scratch copy offered by path stays after its drop has ended. A
// drop target reads the file when it likes, e.g. once its user has answered a
// question of its own ("Replace?"), and a close of the file by a reader is
// all the kernel tells; but other programs open it too as it arrives (the
// file manager's thumbnailer does, before its question is even answered), and
// a close does not say who read how much. So:
// - it stays this long after the drop, read or not, time for a person to
//   answer a question;
constexpr std::chrono::minutes shortestStay{2};
// - after that, it goes this long after a reader last closed it (and none has
//   opened it since);
constexpr std::chrono::seconds readGrace{30};
// - in any case, read or not, it goes this long after the drop.
constexpr std::chrono::minutes unreadLimit{10};
// - What all the copies kept after their drops hold together stays within
//   this; beyond it the oldest unread copies go first, then the oldest read
//   ones, never the one just dropped.
constexpr std::uint64_t keptBytesLimit = 2ULL * 1024 * 1024 * 1024;
// The drop of the scratch folder's copy has ended: it goes as said above (on
// the platform clock's time), at the latest at the quit.
void removeAfterDrop(const QString& folder);
// Removes the scratch folder now.
void removeScratch(const QString& folder);
// Removes the scratch folders that no running drag holds (a drag holds its
// folder from its making until its removal): what earlier runs left. Other
// entries are never touched, and errors are ignored.
void removeLeftScratch();
// For quitting: removes every scratch folder, this process's too, and the
// folders that held them once they are empty.
void removeAllScratch();

} // namespace DragOut

} // namespace KAVRO

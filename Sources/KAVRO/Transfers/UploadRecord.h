#pragma once

#include "KAVRO/Device/DeviceBackend.h"

#include "Ferrolan/USBDeviceInfo.h"

#include "Platform/StateFiles/StateFiles.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace KAVRO {

// The local file an upload sends, as it was when the upload began.
struct LocalSource {
    QString path;
    // Its modification time, in nanoseconds since the epoch.
    std::int64_t modified = 0;

    friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

// An upload that may have left an object of ours on a phone, as it is kept
// across processes.
struct RecordedUpload {
    // The phone as DeviceSession::samePhone tells it: its vendor and product,
    // and its serial number, else its port. Nothing else of it is kept.
    Ferrolan::USBDeviceInfo phone;
    // With its folderPath: the parent's handle means nothing to a later session.
    LeftoverUpload upload;
    // What was sent: a later process compares the object's bytes with it.
    // None in a record of an earlier version, which did not keep it.
    std::optional<LocalSource> local;

    friend bool operator==(const RecordedUpload&, const RecordedUpload&) = default;
};

// The part file of a download in flight (PartFile), as it is kept across
// processes: what a later process needs to know the very file again.
struct RecordedPart {
    // An absolute path, and a name of the part files' pattern in it.
    QString folder;
    QString name;
    // The object's size: the part file never grows beyond it.
    std::uint64_t declaredSize = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const RecordedPart&, const RecordedPart&) = default;
};

// The record of the transfers in flight, a small file in the user's state
// folder (Platform::StateFiles), so that what an upload cut by a crash, a
// forced logout or a power cut left on a phone is known at the phone's next
// adoption as if the process had lived on, and the part file of a download
// so cut at the next start. Leftovers writes it before each upload sends its
// object's description, when a download's part file is made, and whenever
// one of them is no longer remembered, and reads it at start.
//
// A file that is not a whole record as written here (torn, unreadable, too
// large, of another format, or with any upload that does not read back as
// one) is ignored as a whole and logged: nothing is removed on its word.
class UploadRecord {
public:
    static constexpr const char* fileName = "uploads-in-flight.json";
    // Beyond these the oldest uploads are dropped, so that the record of a
    // phone that never comes back does not grow without bound.
    static constexpr std::size_t mostUploads = 64;
    static constexpr std::size_t largestFile = 256 * 1024;
    // From this declared size on, an upload is in the record on the disk
    // before it starts (StateFiles::Durability::onDisk); a smaller one is in
    // it whole, which a crash or a forced logout cannot undo, without a wait
    // for the disk before each of many small files.
    static constexpr std::uint64_t onDiskFrom = 1024 * 1024;

    // Everything a record holds.
    struct Content {
        std::vector<RecordedUpload> uploads;
        std::vector<RecordedPart> parts;

        friend bool operator==(const Content&, const Content&) = default;
    };
    struct Saved {
        // The oldest uploads there was no room for.
        std::size_t dropped = 0;
        // The file holds what was asked (or is gone, when that was nothing).
        bool written = false;
    };

    static QByteArray encode(const std::vector<RecordedUpload>& uploads, const std::vector<RecordedPart>& parts = {});
    // None, with the reason in `problem`, for content encode() did not write.
    static std::optional<Content> decodeContent(const QByteArray& content, QString* problem = nullptr);
    // Its uploads alone.
    static std::optional<std::vector<RecordedUpload>> decode(const QByteArray& content, QString* problem = nullptr);

    // What the current state files hold; nothing (logged) from a file that
    // cannot be trusted.
    static Content load();
    // Writes the uploads, oldest first, and the part files, or removes the
    // file when there are none. Beyond mostUploads, or largestFile once
    // encoded, the oldest uploads are dropped with a log line. A write that
    // fails is logged.
    static Saved save(const Content& content, Platform::StateFiles::Durability durability);

    // The part files of downloads in flight are kept apart from the
    // uploads, in a file that grows by a line a part file, so that a batch
    // of many small files adds a line to a file for each rather than making
    // a whole record anew: a line is one JSON object as a record keeps a
    // part file, ended by a line feed. A last line without its line feed is
    // one that the end of a process or a power cut cut short, and is
    // ignored alone; any other line that does not read back as a part file
    // makes the whole file ignored, logged, as for the record.
    static constexpr const char* partsFileName = "part-files-in-flight.jsonl";
    static QByteArray encodePart(const RecordedPart& part);
    // None, with the reason in `problem`, for content that encodePart()'s
    // lines, the last perhaps cut, do not make up.
    static std::optional<std::vector<RecordedPart>> decodeParts(const QByteArray& content,
                                                                QString* problem = nullptr);
    // What the current state files hold; nothing (logged) from a file that
    // cannot be trusted.
    static std::vector<RecordedPart> loadParts();
    // Adds a part file's line, as encodePart() gives it, at the end of the
    // file; false (logged) when that failed, perhaps after some of its bytes.
    static bool addPart(const QByteArray& line);
    // Writes exactly these part files, or removes the file when there are
    // none; gives the bytes it then holds, none (logged) when that failed.
    static std::optional<std::size_t> saveParts(const std::vector<RecordedPart>& parts,
                                                Platform::StateFiles::Durability durability);

    // A new name to send an upload under until it can take its own:
    // "kavro-incoming-" and eight upper-case hexadecimal digits.
    static QString temporaryName();
    // Whether the name has that form: no other program names an object so.
    static bool isTemporaryName(const QString& name);
};

} // namespace KAVRO

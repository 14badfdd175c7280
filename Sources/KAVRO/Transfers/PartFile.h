#pragma once

#include "KAVRO/Transfers/OpenFile.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>

namespace KAVRO {

// The file a download is written into before it takes its final name. It
// lies beside the final file, so the final move stays on one file system,
// under a short hidden name of its own (".kavro-part-" and 16 random
// hexadecimal digits), so it never meets an item the user or the device
// named, and fits the length limit whatever the final name is.
//
// The file is made new, never taken over, and readable by this user alone
// until it has its final name; it is marked as ours with an extended
// attribute and locked for as long as this object lives. A part file left
// behind (a crash) is recognised by all of these at once: our name pattern, a
// plain file of this user, our mark, and no live lock; removeStale() removes
// only such files. Where the file system keeps no
// extended attributes nothing is recognised, and nothing is removed.
class PartFile {
public:
    // Gives the random part of the next name to try.
    using NameSource = std::function<std::uint64_t()>;

    // Makes a new part file beside `target`, under the first name from
    // `names` (the system's random numbers when empty) that nothing has
    // taken. Throws MTPError::usb naming the target and the system's reason
    // when it cannot.
    static PartFile create(const QString& target, const NameSource& names = {});

    // Removes the part files that earlier downloads left in the folder; gives
    // how many. Anything else, whatever its name, stays.
    static int removeStale(const QString& folder);

    // Whether the name has the form of a part file's name.
    static bool hasPartName(const QString& name);

    PartFile(PartFile&& other) noexcept;
    PartFile& operator=(PartFile&&) = delete;
    // Releases the lock; the file itself stays unless removed or moved.
    ~PartFile();

    const QString& path() const { return m_path; }

    // Removes the file, which is ours; should its name have come to hold
    // anything else, that stays, and ours is emptied wherever it is. Once
    // removed or moved, nothing is left to remove.
    void remove();

    // The file held open for writing through a descriptor of its own, so
    // that the bytes reach this file whatever its name comes to hold. Throws
    // MTPError::usb with the system's reason when there is none to give.
    OpenFile forWriting() const;

    // Dates the file as the device dated its object; false when the system refuses.
    bool setModified(const QDateTime& date);

    // Gives the file its final name, where nothing may be, and the
    // permissions of a new file: throws MTPError::usb with the reason when
    // its name no longer holds the file itself, or with the system's when it
    // cannot; the file then stays a part file.
    void moveTo(const QString& target);

private:
    PartFile(QString path, int fd) : m_path(std::move(path)), m_fd(fd) {}

    QString m_path;
    int m_fd = -1;
};

} // namespace KAVRO

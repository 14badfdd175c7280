#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// The local file operations of the transfer engine. Names that come from a
// device are untrusted: everything here keeps what it creates, moves and
// removes below a folder the user chose.
namespace KAVRO::LocalFiles {

// `name` inside `folder`, with one slash between them whether or not the
// folder ends with one ("/" gives "/name").
QString childPath(const QString& folder, const QString& name);

// The path's last component, slashes at its end ignored: "b" for "/a/b/";
// "/" for the root itself; the path as it is when it has no slash.
QString lastPathComponent(const QString& path);

// Why a device name cannot be one path component here (empty, "." or "..",
// or holding "/" or U+0000), already localized; none when it can.
std::optional<QString> unusableNameReason(const QString& name);

// Whether anything, a dangling symbolic link too, is at the path.
bool exists(const QString& path);

// Whether a folder is at the path; a symbolic link to one is a link, not a
// folder, and removing it leaves the folder's contents alone.
bool isFolder(const QString& path);

// Removes whatever is at the path, a folder with its contents; a symbolic
// link is removed itself, never followed. Gives the system's reason when
// something stays.
std::optional<QString> removeItem(const QString& path);

// Makes the folder `root`/`components` with the levels that are missing and
// returns its resolved path. Throws MTPError::usb when a level cannot be made
// or resolves outside `root` (a symbolic link that leads away); a level that
// would escape is never created.
QString makeFolderBelow(const QString& root, const QStringList& components);

// Gives the open file, or the file or folder at the path (a symbolic link
// itself, never followed), the modification date; false when the system
// refuses it or the date is not valid.
bool setModified(int fd, const QDateTime& date);
bool setModified(const QString& path, const QDateTime& date);

// Moves a file to a path where nothing is; never replaces what is there.
// Throws MTPError::usb with the system's reason.
void moveWithoutReplacing(const QString& from, const QString& to);

} // namespace KAVRO::LocalFiles

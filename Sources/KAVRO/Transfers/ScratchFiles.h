#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace KAVRO {

// Files the self-test and the drags out make on this machine. The self-test's
// lie in the shared temporary folder, where anyone can put a link under a name
// we are about to use; so folders are made new (never taken over) and only
// for this user, and files are never opened through a link.
namespace ScratchFiles {

// Makes the folder with mode 0700. False when anything, a link included,
// already has that name, or the folder cannot be made.
bool makeFreshFolder(const QString& path);

// Writes the file whole, replacing one of ours of the same name; a link in
// its place is refused. False when the file could not be written.
bool write(const QString& path, const QByteArray& content);

// Creates a new, empty file (nothing may have its name) and opens it for
// writing; -1 when it cannot. The caller closes it.
int createNew(const QString& path);

// Writes all the bytes to the open file; false on an error.
bool writeAll(int fd, const char* data, std::size_t size);

// Fills the buffer with random bytes from the kernel's generator.
void fillRandom(char* data, std::size_t size);

// The temporary folder: TMPDIR when it names an existing folder by an
// absolute path, otherwise /tmp. Never empty, so a name joined to it never
// lands in the file system's root.
QString temporaryFolder();

// Marks a folder of ours as in use for as long as it lives (a lock that ends
// with the process, also when it crashes), so that removeStaleFolders passes
// over it.
class FolderHold {
public:
    explicit FolderHold(const QString& path);
    ~FolderHold();
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;

private:
    int m_fd = -1;
};

// Removes the folders in `parent` that earlier runs left: named `prefix`
// followed by an upper-case UUID, plain folders (not links) of this user,
// held by no running process, and not made within the last minute. Gives
// how many were removed.
int removeStaleFolders(const QString& parent, const QString& prefix);

} // namespace ScratchFiles

} // namespace KAVRO

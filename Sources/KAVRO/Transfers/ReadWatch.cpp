/*
 * Turns the kernel's inotify events into handler calls, one for each open or close of a file in a
 * watched tree. One inotify descriptor is made non-blocking at construction, and readEvents reads
 * it whenever the socket notifier says it is readable. m_folders maps each watch descriptor to the
 * top folder it was added under, so every folder of a tree reports as its top. watch fills that
 * map, while forget and IN_IGNORED events empty it. When the descriptor could not be made, watch
 * returns false and no events arrive.
 */
#include "KAVRO/Transfers/ReadWatch.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace KAVRO {

namespace {

// The handler hears only of opens and the two kinds of close. IN_ONLYDIR and IN_DONT_FOLLOW make a
// watch fail on anything but a real folder, and IN_EXCL_UNLINK drops events for files already
// unlinked from it.
constexpr std::uint32_t watchedEvents = IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW
    | IN_EXCL_UNLINK;

} // namespace

ReadWatch::ReadWatch(Handler handler, QObject* parent) : QObject(parent), m_handler(std::move(handler))
{
    // Non-blocking, so readEvents can read until the queue is drained (EAGAIN) without stalling
    // the event loop.
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    // The notifier is a child of this object; with no descriptor, none is made and readEvents is
    // never called.
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ReadWatch::readEvents);
}

ReadWatch::~ReadWatch()
{
    // Disabled before the descriptor is closed, so the notifier is not left on a closed descriptor
    // number.
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ReadWatch::watch(const QString& folder)
{
    if (m_fd < 0)
        return false;
    const std::filesystem::path top(QFile::encodeName(folder).toStdString());
    const int topWatch = ::inotify_add_watch(m_fd, top.c_str(), watchedEvents);
    if (topWatch < 0)
        return false;
    m_folders[topWatch] = folder;
    // The iterator never enters a link to a folder.
    std::error_code error;
    // The error code keeps the walk from throwing. An unreadable entry ends the walk early, but
    // the top stays watched and the call still returns true.
    for (std::filesystem::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            const int below = ::inotify_add_watch(m_fd, it->path().c_str(), watchedEvents);
            // A subfolder the kernel refuses stays unwatched, and the call does not fail.
            if (below >= 0)
                m_folders[below] = folder;
        }
    }
    return true;
}

void ReadWatch::forget(const QString& folder)
{
    // Every watch of one tree carries the same top folder, so a single pass removes them all.
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        if (it->second == folder) {
            ::inotify_rm_watch(m_fd, it->first);
            it = m_folders.erase(it);
        } else {
            ++it;
        }
    }
}

void ReadWatch::readEvents()
{
    std::vector<std::pair<QString, Event>> told;
    // Aligned for inotify_event and large enough for many events per read.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // Both EAGAIN (queue drained) and a zero-length read leave the loop.
        if (got <= 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event {};
            // The event is copied out rather than cast, and adding event.len skips the name stored
            // after the fixed part.
            std::memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_IGNORED) {
                // The folder went, or was forgotten.
                m_folders.erase(event.wd);
                continue;
            }
            // A listing of a folder is no reading of a file. Events lost to an
            // overflowing queue (no watch named) are let go: what keeps a copy
            // has a limit in time of its own.
            if (event.wd < 0 || (event.mask & IN_ISDIR))
                continue;
            const auto folder = m_folders.find(event.wd);
            if (folder == m_folders.end())
                continue;
            if (event.mask & IN_OPEN)
                told.emplace_back(folder->second, Event::opened);
            if (event.mask & (IN_CLOSE_NOWRITE | IN_CLOSE_WRITE))
                told.emplace_back(folder->second, Event::closed);
        }
    }
    // After the reading: a handler may forget folders.
    for (const auto& [folder, event] : told)
        m_handler(folder, event);
}

} // namespace KAVRO

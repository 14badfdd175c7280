/*
 * Holds registry IDs sent before start() and, once a handler arrives, posts each to the
 * application's event loop; sends after that call the handler directly.
 */
#include "Platform/MatchEvents/VirtualMatchEventSource.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace Platform {

void VirtualMatchEventSource::start(Handler handler)
{
    m_handler = std::move(handler);
    // The queue is emptied before posting, and each posted call keeps its own copy of the handler.
    for (const std::uint64_t registryID : std::exchange(m_waiting, {})) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handler = m_handler, registryID] { handler(registryID); },
            Qt::QueuedConnection);
    }
}

void VirtualMatchEventSource::send(std::uint64_t registryID)
{
    if (m_handler)
        m_handler(registryID);
    else
        m_waiting.push_back(registryID);
}

} // namespace Platform

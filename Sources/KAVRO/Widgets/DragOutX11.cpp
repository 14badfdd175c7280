/*
 * Lets a drag out of the table offer XdndDirectSave0 on X11 through the XCB connection that Qt
 * exposes. offerDirectSave looks up the protocol's atoms into a shared DragWindow, gives the
 * drag's data a callback that reads the property back, installs a FinishWatch, and queues a
 * zero-delay timer. Once the drag's own event loop runs, that timer finds the XdndSelection owner
 * and writes the file name into its XdndDirectSave0 property. Until the timer has set the window,
 * the callback and the filter both do nothing, so the order is: call before the drag starts, fill
 * the window later.
 */
#include "KAVRO/Widgets/DragOutX11.h"

#include "KAVRO/Transfers/DragOutMimeData.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace KAVRO::DragOutX11 {

namespace {

// The reply of an XCB request, freed with it.
template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, decltype(&std::free)>;

// Asks the server for the atom of `name`, creating it if needed (only_if_exists is 0); a failed
// request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    const ReplyPointer<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The window the drag speaks from, the XdndSelection's owner, and the atoms
// of the protocol, found once the drag has started.
struct DragWindow {
    xcb_connection_t* connection = nullptr;
    // Stays XCB_WINDOW_NONE until the timer finds the selection owner; the callback and the filter
    // both check this first.
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_atom_t directSave = XCB_ATOM_NONE;
    xcb_atom_t textPlain = XCB_ATOM_NONE;
    xcb_atom_t finished = XCB_ATOM_NONE;
};

// Passes the drop target's XdndFinished to the drag's data; lives as long as the data.
class FinishWatch : public QObject, public QAbstractNativeEventFilter {
public:
    // Parented to the data, so it is deleted with it, and its destructor removes the filter again.
    FinishWatch(DragOutMimeData& data, std::shared_ptr<const DragWindow> window)
        : QObject(&data), m_data(&data), m_window(std::move(window))
    {
        qApp->installNativeEventFilter(this);
    }
    ~FinishWatch() override { qApp->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        // Only XCB events matter, and only once the drag window is known.
        if (type != "xcb_generic_event_t" || m_window->window == XCB_WINDOW_NONE)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The mask drops the bit that marks an event delivered by SendEvent, which is how client
        // messages such as XdndFinished arrive.
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        if (client->type == m_window->finished && client->window == m_window->window) {
            // After Qt has handled the message too, outside its handling.
            QMetaObject::invokeMethod(
                m_data.data(), [data = m_data] { if (data) data->dropFinished(); }, Qt::QueuedConnection);
        }
        return false; // Qt ends its side of the drag as always
    }

private:
    // A QPointer, because the queued call can run after the data is gone; the lambda checks it
    // before use.
    QPointer<DragOutMimeData> m_data;
    std::shared_ptr<const DragWindow> m_window;
};

} // namespace

void offerDirectSave(DragOutMimeData& data)
{
    // Null away from the xcb platform, which makes the whole function do nothing.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    const auto window = std::make_shared<DragWindow>();
    window->connection = connection;
    window->directSave = atom(connection, "XdndDirectSave0");
    window->textPlain = atom(connection, "text/plain");
    window->finished = atom(connection, "XdndFinished");
    const xcb_atom_t selection = atom(connection, "XdndSelection");
    // Without these atoms the data is left as it was and no watch or timer is set up.
    if (window->directSave == XCB_ATOM_NONE || window->textPlain == XCB_ATOM_NONE || selection == XCB_ATOM_NONE)
        return;

    // The callback returns the property's current value, which per the protocol is what the drop
    // target wrote there, or nothing before the window is known.
    data.offerDirectSave([window]() -> std::optional<QByteArray> {
        if (window->window == XCB_WINDOW_NONE)
            return std::nullopt;
        const ReplyPointer<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(window->connection,
                                   xcb_get_property(window->connection, 0, window->window, window->directSave,
                                                    window->textPlain, 0, 4096),
                                   nullptr),
            &std::free);
        // The length is counted in four-byte units, so 4096 reads at most 16384 bytes; a longer
        // value leaves bytes_after nonzero and is refused, as is anything not 8-bit text/plain.
        if (!reply || reply->format != 8 || reply->type != window->textPlain || reply->bytes_after != 0)
            return std::nullopt;
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    });
    new FinishWatch(data, window);

    // Runs inside the drag's own event loop, which begins once the drag owns the selection.
    const QByteArray name = data.object().name.toUtf8();
    // Parented to the data, so the timer is dropped if the data dies first; the window is shared
    // with the callback and the watch.
    QTimer::singleShot(0, &data, [window, selection, name] {
        const ReplyPointer<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(window->connection,
                                          xcb_get_selection_owner(window->connection, selection), nullptr),
            &std::free);
        // With no owner the window stays unset, and the callback and watch stay idle for this
        // drag.
        if (!owner || owner->owner == XCB_WINDOW_NONE)
            return;
        window->window = owner->owner;
        // Replaces any earlier value with the name as 8-bit text/plain; the flush sends it now,
        // since no reply is awaited.
        xcb_change_property(window->connection, XCB_PROP_MODE_REPLACE, window->window, window->directSave,
                            window->textPlain, 8, name.size(), name.constData());
        xcb_flush(window->connection);
    });
}

} // namespace KAVRO::DragOutX11

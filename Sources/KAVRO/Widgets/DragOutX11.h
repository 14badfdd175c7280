#pragma once

namespace KAVRO {

class DragOutMimeData;

// The X11 side of dragging rows out (through the X server's XCB connection
// that Qt's xcb platform exposes): direct save, the freedesktop.org protocol
// by which a file manager names the folder a dragged file goes to
// (XdndDirectSave0). Qt's drags do not speak it themselves, but they answer
// a drop target's request for any offered type from the drag's data.
namespace DragOutX11 {

// Call just before the drag starts. Once it has (the drag's window owns the
// XdndSelection), the drag window's XdndDirectSave0 property holds the file's
// name as text/plain and the data offers XdndDirectSave0; a target puts the
// file's address there before asking for it. The drop target's XdndFinished
// is passed on to the data. Nothing happens away from X11.
void offerDirectSave(DragOutMimeData& data);

} // namespace DragOutX11

} // namespace KAVRO

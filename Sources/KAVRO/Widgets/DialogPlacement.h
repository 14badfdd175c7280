#pragma once

#include <QObject>

class QWidget;

namespace KAVRO {

// Keeps a dialog centred on the window it belongs to: when it is shown, and
// when a dialog whose size follows its content changes size on screen, the
// dialog is placed by its frame in the middle of the window's frame, within
// the screen. Qt's own
// placement happens once and takes the positions it knows at that moment,
// which under X11 window managers may still be the window's first, at the
// screen's top-left corner; a dialog that grows afterwards (the transfer
// sheet, when failures or a question appear) is then sent there.
class DialogPlacement : public QObject {
    Q_OBJECT

public:
    // Follows `dialog` for as long as it lives.
    static void keepCentred(QWidget* dialog);

    // Where the frame of `dialog` goes: centred on its parent's window, or
    // on its screen without one, and moved back inside the screen.
    static void centre(QWidget* dialog);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};

} // namespace KAVRO

#include "KAVRO/Widgets/DialogPlacement.h"

#include <QEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace KAVRO {

namespace {

// The frame around a window's contents; none until the window manager has
// framed it once.
QMargins frameMargins(const QWidget* window)
{
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

// A dialog the user can resize by its edges is left where the user has it;
// one whose size follows its content only is placed again when it grows.
bool isUserSizable(const QWidget* dialog)
{
    return dialog->minimumSize() != dialog->maximumSize();
}

} // namespace

void DialogPlacement::keepCentred(QWidget* dialog)
{
    dialog->installEventFilter(new DialogPlacement(dialog));
}

void DialogPlacement::centre(QWidget* dialog)
{
    const QWidget* window = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    const QScreen* screen = window ? window->screen() : dialog->screen();
    QRect screenArea = screen ? screen->availableGeometry() : QRect();
    if (screenArea.isEmpty() && screen)
        screenArea = screen->geometry();
    const QRect around = window && window->isVisible() ? window->frameGeometry() : screenArea;
    if (around.isEmpty())
        return;

    // A dialog not yet framed is expected to get a frame like its window's.
    QMargins margins = frameMargins(dialog);
    if (margins.isNull() && window)
        margins = frameMargins(window);
    const QSize frame = dialog->size().grownBy(margins);

    QPoint topLeft = around.center() - QPoint(frame.width() / 2, frame.height() / 2);
    if (!screenArea.isEmpty()) {
        topLeft.setX(std::clamp(topLeft.x(), screenArea.left(), std::max(screenArea.left(), screenArea.right() + 1 - frame.width())));
        topLeft.setY(std::clamp(topLeft.y(), screenArea.top(), std::max(screenArea.top(), screenArea.bottom() + 1 - frame.height())));
    }
    // For a window, move() places its frame; it also tells Qt that the
    // dialog has its place, so that its own placement leaves it there.
    dialog->move(topLeft);
}

bool DialogPlacement::eventFilter(QObject* watched, QEvent* event)
{
    auto* dialog = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Show && !event->spontaneous())
        centre(dialog);
    else if (event->type() == QEvent::Resize && dialog->isVisible() && !isUserSizable(dialog)
             && static_cast<QResizeEvent*>(event)->oldSize() != static_cast<QResizeEvent*>(event)->size())
        centre(dialog);
    return QObject::eventFilter(watched, event);
}

} // namespace KAVRO

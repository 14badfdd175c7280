// The other programs of the end-to-end test (Tests/EndToEnd/run-end-to-end.sh):
// a desktop window that files are dragged onto, one that files are dragged
// from, and looks at the screen. The windows are programs of their own, so
// that drags go through the X server as they do between real programs. They
// leave marker files in their folder at each step of a drag, which the test
// waits for instead of waiting for a while.
//
// Usage:
//   kavro-e2e-helper target <x> <y> <folder>          copies dropped files into <folder>;
//                                                     markers: entered, dropped (the count of URLs),
//                                                     refused (a drag without URLs: the types it offers);
//                                                     while <folder>/read-after holds a number of
//                                                     seconds, it finishes the drop at once and copies
//                                                     that long after it, as a file manager does after
//                                                     a question to its user; marker: read
//   kavro-e2e-helper direct-save <x> <y> <folder>     takes drops by direct save (XdndDirectSave0)
//                                                     into <folder>/saved; markers: entered,
//                                                     dropped (the source's answer: S, F or E)
//   kavro-e2e-helper source <x> <y> <folder> <file>... drags the files when pressed;
//                                                     markers: dragging, accepted, ended (copied|refused)
//   kavro-e2e-helper highlight <x> <y> <w> <h>        prints "x y w h" of the selection colour there
//   kavro-e2e-helper red <x> <y> <w> <h>              prints the red text lines there
//   kavro-e2e-helper grab <png>                       saves the screen

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>

namespace {

constexpr int side = 260;

void mark(const QString& folder, const QString& name, const QByteArray& content = {})
{
    QFile marker(QDir(folder).filePath(name));
    if (marker.open(QIODevice::WriteOnly))
        marker.write(content);
}

class DropTarget : public QLabel {
public:
    explicit DropTarget(QString folder) : m_folder(std::move(folder))
    {
        setWindowTitle(QStringLiteral("KAVRO end-to-end drop target"));
        setText(QStringLiteral("Drop here"));
        setAlignment(Qt::AlignCenter);
        setAcceptDrops(true);
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        if (!event->mimeData()->hasUrls()) {
            // Not taken: the pointer shows that nothing can be dropped here.
            mark(m_folder, QStringLiteral("refused"), event->mimeData()->formats().join(QLatin1Char(' ')).toUtf8());
            return;
        }
        event->acceptProposedAction();
        mark(m_folder, QStringLiteral("entered"));
    }
    void dragMoveEvent(QDragMoveEvent* event) override { event->acceptProposedAction(); }

    void dropEvent(QDropEvent* event) override
    {
        // Asked for only now: the drag's source downloads the file when a target wants it.
        const QList<QUrl> urls = event->mimeData()->urls();
        if (urls.isEmpty())
            std::printf("dropped nothing\n");
        QFile delay(QDir(m_folder).filePath(QStringLiteral("read-after")));
        bool late = false;
        const int seconds = delay.open(QIODevice::ReadOnly) ? delay.readAll().trimmed().toInt(&late) : 0;
        if (late) {
            std::printf("dropped %lld URLs, to be read in %d s\n", static_cast<long long>(urls.size()), seconds);
            QTimer::singleShot(seconds * 1000, this, [this, urls] {
                copy(urls);
                mark(m_folder, QStringLiteral("read"));
            });
        } else {
            copy(urls);
        }
        std::fflush(stdout);
        event->acceptProposedAction();
        mark(m_folder, QStringLiteral("dropped"), QByteArray::number(urls.size()));
    }

private:
    void copy(const QList<QUrl>& urls)
    {
        for (const QUrl& url : urls) {
            const QString path = url.toLocalFile();
            const QString copy = QDir(m_folder).filePath(QFileInfo(path).fileName());
            const bool copied = !path.isEmpty() && QFile::copy(path, copy);
            std::printf("copied %s: %s\n", qPrintable(url.toString()), copied ? "copied" : "not copied");
        }
        std::fflush(stdout);
    }

private:
    QString m_folder;
};

xcb_connection_t* xConnection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(const char* name)
{
    xcb_connection_t* connection = xConnection();
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

// The drag source's window, as the XdndEnter message names it.
class EnterWatch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        if (client->type == atom("XdndEnter"))
            source = client->data.data32[0];
        return false;
    }

    xcb_window_t source = XCB_WINDOW_NONE;
};

// A drop target of the direct save protocol (freedesktop.org's XDS): at the
// drop it reads the file name from the source window's XdndDirectSave0
// property, puts the address of its folder and that name there, and asks for
// the XdndDirectSave0 data; the source answers S (it writes the file there),
// F (fall back to another way) or E (an error). It then finishes the drop.
class DirectSaveTarget : public QLabel {
public:
    explicit DirectSaveTarget(QString folder) : m_folder(std::move(folder))
    {
        setWindowTitle(QStringLiteral("KAVRO end-to-end direct save target"));
        setText(QStringLiteral("Save here"));
        setAlignment(Qt::AlignCenter);
        setAcceptDrops(true);
        QDir(m_folder).mkpath(QStringLiteral("saved"));
        qApp->installNativeEventFilter(&m_enter);
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        if (!event->mimeData()->hasFormat(QStringLiteral("XdndDirectSave0")))
            return;
        event->acceptProposedAction();
        mark(m_folder, QStringLiteral("entered"));
    }
    void dragMoveEvent(QDragMoveEvent* event) override { event->acceptProposedAction(); }

    void dropEvent(QDropEvent* event) override
    {
        xcb_connection_t* connection = xConnection();
        const xcb_atom_t property = atom("XdndDirectSave0");
        const xcb_atom_t textPlain = atom("text/plain");
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, m_enter.source, property, textPlain, 0, 1024), nullptr);
        QByteArray name;
        if (reply && reply->format == 8)
            name = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                              xcb_get_property_value_length(reply));
        std::free(reply);
        QByteArray answer;
        if (!name.isEmpty()) {
            const QByteArray address =
                QUrl::fromLocalFile(QDir(m_folder).filePath(QStringLiteral("saved/") + QString::fromUtf8(name)))
                    .toEncoded();
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, m_enter.source, property, textPlain, 8,
                                address.size(), address.constData());
            xcb_flush(connection);
            answer = event->mimeData()->data(QStringLiteral("XdndDirectSave0"));
        }
        std::printf("direct save of \"%s\": answer \"%s\"\n", name.constData(), answer.constData());
        std::fflush(stdout);
        event->acceptProposedAction();
        mark(m_folder, QStringLiteral("dropped"), answer);
    }

private:
    QString m_folder;
    EnterWatch m_enter;
};

class DragSource : public QLabel {
public:
    DragSource(QString folder, QStringList files) : m_folder(std::move(folder)), m_files(std::move(files))
    {
        setWindowTitle(QStringLiteral("KAVRO end-to-end drag source"));
        setText(QStringLiteral("Drag from here"));
        setAlignment(Qt::AlignCenter);
    }

protected:
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!(event->buttons() & Qt::LeftButton) || m_dragging)
            return;
        m_dragging = true;
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const QString& file : m_files)
            urls.append(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()));
        data->setUrls(urls);
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        // The window under the pointer said it takes the files.
        QObject::connect(drag, &QDrag::actionChanged, this, [this](Qt::DropAction action) {
            if (action == Qt::CopyAction)
                mark(m_folder, QStringLiteral("accepted"));
        });
        mark(m_folder, QStringLiteral("dragging"));
        const Qt::DropAction done = drag->exec(Qt::CopyAction);
        const QByteArray result = done == Qt::CopyAction ? "copied" : "refused";
        std::printf("drag ended: %s\n", result.constData());
        std::fflush(stdout);
        mark(m_folder, QStringLiteral("ended"), result);
        m_dragging = false;
    }

private:
    QString m_folder;
    QStringList m_files;
    bool m_dragging = false;
};

QImage screenArea(const QStringList& arguments)
{
    const QRect area(arguments[1].toInt(), arguments[2].toInt(), arguments[3].toInt(), arguments[4].toInt());
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(area);
}

bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8
        && std::abs(a.blue() - b.blue()) <= 8;
}

// The bounding box of the selection colour of the style both programs draw with.
int printHighlight(const QStringList& arguments)
{
    const QImage image = screenArea(arguments);
    const QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (near(image.pixelColor(x, y), highlight))
                box |= QRect(x, y, 1, 1);
        }
    }
    if (box.width() < 40)
        return 1;
    box.translate(arguments[1].toInt(), arguments[2].toInt());
    std::printf("%d %d %d %d\n", box.x(), box.y(), box.width(), box.height());
    return 0;
}

// Lines of red text: runs of pixel rows holding red, each at least 30 pixels
// wide, separated by rows without red. Prints their count, then "y:width" of each.
int printRedLines(const QStringList& arguments)
{
    const QImage image = screenArea(arguments);
    QStringList lines;
    int top = -1;
    int left = image.width();
    int right = -1;
    const auto close = [&] {
        if (top >= 0 && right - left >= 30)
            lines.append(QStringLiteral("%1:%2").arg(arguments[2].toInt() + top).arg(right - left + 1));
        top = -1;
        left = image.width();
        right = -1;
    };
    for (int y = 0; y < image.height(); ++y) {
        bool red = false;
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.red() > 170 && pixel.green() < 110 && pixel.blue() < 110) {
                red = true;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        if (red && top < 0)
            top = y;
        else if (!red)
            close();
    }
    close();
    std::printf("%lld %s\n", static_cast<long long>(lines.size()), qPrintable(lines.join(QLatin1Char(' '))));
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: kavro-e2e-helper target|direct-save|source|highlight|red|grab ...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty())
        return usage();
    const QString mode = arguments.front();

    if (mode == QStringLiteral("highlight") && arguments.size() == 5)
        return printHighlight(arguments);
    if (mode == QStringLiteral("red") && arguments.size() == 5)
        return printRedLines(arguments);
    if (mode == QStringLiteral("grab") && arguments.size() == 2)
        return QGuiApplication::primaryScreen()->grabWindow(0).save(arguments[1]) ? 0 : 1;

    if (arguments.size() < 4)
        return usage();
    const QPoint at(arguments[1].toInt(), arguments[2].toInt());
    std::unique_ptr<QWidget> window;
    if (mode == QStringLiteral("target"))
        window = std::make_unique<DropTarget>(arguments[3]);
    else if (mode == QStringLiteral("direct-save"))
        window = std::make_unique<DirectSaveTarget>(arguments[3]);
    else if (mode == QStringLiteral("source") && arguments.size() >= 5)
        window = std::make_unique<DragSource>(arguments[3], arguments.mid(4));
    else
        return usage();
    window->setGeometry(QRect(at, QSize(side, side)));
    window->show();
    return application.exec();
}

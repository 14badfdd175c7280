#pragma once

#include "KAVRO/Transfers/DragOut.h"

#include "Ferrolan/MTPObject.h"

#include <QByteArray>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace KAVRO {

class TransferManager;

// The data of one drag out of the file table. Nothing is on the desktop when
// the drag starts, and nothing is fetched while it moves: the file behind
// "text/uri-list" is downloaded only when a drop target asks for it after the
// drop, into a scratch folder, and the same file is given to later requests
// of the same drop. The scratch copy stays after the drop while its target
// may still read it (DragOut::removeAfterDrop).
//
// Where the platform's drags speak direct save (XdndDirectSave0, X11), the
// drag offers that too: the drop target names its folder, and the file is
// downloaded there as a batch of its own, however long it takes. Since a
// drop target that is offered both asks for the path, and gives up waiting
// for it after a while, the path is offered only for a file that comes off
// the phone quickly (DragOut::fetchesQuickly).
class DragOutMimeData : public QMimeData {
    Q_OBJECT

public:
    // Reads the address a direct save target wrote for the file; nothing
    // when it cannot be read.
    using DirectSaveAddress = std::function<std::optional<QByteArray>()>;

    static inline const QString uriList = QStringLiteral("text/uri-list");
    static inline const QString directSave = QStringLiteral("XdndDirectSave0");

    // `bytesPerSecond`: the rate downloads from the phone reached, if one has.
    DragOutMimeData(Ferrolan::MTPObject object, std::uint32_t storageID, TransferManager& transfers,
                    std::optional<double> bytesPerSecond = std::nullopt);
    // A file still being fetched for a drop when the drag goes (the drop
    // target finished the drop without it) is taken back; one fetched goes
    // after the drop's grace.
    ~DragOutMimeData() override;

    // What the drag offers where it can offer direct save, for an object of
    // `size` bytes (nothing: a folder) and the rate downloads reached.
    static QStringList offeredFormats(std::optional<std::uint64_t> size, std::optional<double> bytesPerSecond);
    // Only a drop target that speaks direct save takes this drag.
    bool offersOnlyDirectSave() const;

    const DragOut::Promise& promise() const { return m_promise; }
    QString suggestedName() const { return m_promise.suggestedName; }
    const Ferrolan::MTPObject& object() const { return m_object; }
    // The type identifiers the drag offers ("public.xml").
    QStringList registeredTypeIdentifiers() const;

    // Offers direct save, with `address` to read where the target wants the file.
    void offerDirectSave(DirectSaveAddress address);

    // The drag is under way until it ends: a drop target that asks for the
    // file while the drag still moves (to see what a drop would be) is told
    // where the file will be, and nothing is fetched.
    void dragStarted();
    // The drag ended with the action given. Without a drop (Qt::IgnoreAction)
    // a download the drag started stops, its copy goes, and nothing of it
    // counts as copied.
    void dragEnded(Qt::DropAction result);
    void endedWithoutDrop();
    // The drop target said it has finished the drop. A file still being
    // fetched for it never reached it; one it got goes after the grace.
    void dropFinished();

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

    // What an item reads when the drop target gave up before its file was there.
    static QString stoppedWaitingText();
    static QString noDropText();
    // Why a drop whose direct save address was refused got nothing.
    static QString unusableAddressText();

signals:
    // A drop target asked for the file and got none: why, as the user reads
    // it. Not sent when the user cancelled the download.
    void loadFailed(const QString& reason);

protected:
    // "text/uri-list": turns the event loop while the file is downloaded (the
    // drop target waits, for as long as it is willing to); a request that
    // comes meanwhile gets nothing. "XdndDirectSave0": "S" when the download
    // into the target's folder, under the name it gave, has begun; "F" when
    // the address is unusable (the target may fall back to the path; when it
    // has not by the drop's end, loadFailed says so); "E" when it cannot begin.
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    // The file of the drop, shared with the download that fetches it, so
    // that either may end first.
    struct Fetch;

    QVariant fetchFile() const;
    QVariant promisedFile() const;
    QByteArray startDirectSave() const;
    void reportFailure(std::exception_ptr error) const;
    void retract(const QString& reason) const;
    // The drop is over: what its scratch folder holds goes, now or after the grace.
    void settle();

    Ferrolan::MTPObject m_object;
    std::uint32_t m_storageID;
    QPointer<TransferManager> m_transfers;
    std::optional<double> m_rate;
    DragOut::Promise m_promise;
    DirectSaveAddress m_directSaveAddress;
    mutable std::optional<QByteArray> m_directSaveAnswer;
    std::shared_ptr<Fetch> m_fetch;
    bool m_dragging = false;
};

} // namespace KAVRO

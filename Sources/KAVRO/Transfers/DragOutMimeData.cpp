#include "KAVRO/Transfers/DragOutMimeData.h"

#include "KAVRO/App/MainThread.h"
#include "KAVRO/Transfers/LocalFiles.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPError.h"

#include <QEventLoop>

#include <utility>

namespace KAVRO {

struct DragOutMimeData::Fetch {
    bool running = false;
    // The scratch folder, once made.
    QString folder;
    std::optional<QString> path;
    std::exception_ptr error;
    // Why the file reaches nobody, once it is known that it does not.
    std::optional<QString> retracted;
    // The request that waits for the file, while it waits.
    QEventLoop* waiting = nullptr;
    // The drop is over; nothing more is fetched.
    bool settled = false;
};

DragOutMimeData::DragOutMimeData(Ferrolan::MTPObject object, std::uint32_t storageID, TransferManager& transfers,
                                 std::optional<double> bytesPerSecond)
    : m_object(std::move(object))
    , m_storageID(storageID)
    , m_transfers(&transfers)
    , m_rate(bytesPerSecond)
    , m_promise(DragOut::promise(m_object))
    , m_fetch(std::make_shared<Fetch>())
{
}

DragOutMimeData::~DragOutMimeData()
{
    settle();
}

QString DragOutMimeData::stoppedWaitingText()
{
    return tr("The drop target stopped waiting; use Copy to Computer");
}

QString DragOutMimeData::unusableAddressText()
{
    return tr("The drop target asked for the file at a place that is not a plain file name in a folder of this computer.");
}

QString DragOutMimeData::noDropText()
{
    return tr("The drag ended without a drop.");
}

QStringList DragOutMimeData::registeredTypeIdentifiers() const
{
    return {QString::fromStdString(m_promise.type.identifier)};
}

void DragOutMimeData::offerDirectSave(DirectSaveAddress address)
{
    m_directSaveAddress = std::move(address);
}

void DragOutMimeData::dragStarted()
{
    m_dragging = true;
}

void DragOutMimeData::dragEnded(Qt::DropAction result)
{
    m_dragging = false;
    if (result == Qt::IgnoreAction)
        endedWithoutDrop();
}

void DragOutMimeData::endedWithoutDrop()
{
    retract(noDropText());
}

void DragOutMimeData::dropFinished()
{
    settle();
}

void DragOutMimeData::settle()
{
    Fetch& fetch = *m_fetch;
    if (std::exchange(fetch.settled, true))
        return;
    if (m_directSaveAnswer == QByteArrayLiteral("F") && !fetch.running && !fetch.path && !fetch.retracted) {
        // Refused, and not fetched by its path either: nothing reached the target.
        emit loadFailed(unusableAddressText());
    }
    if (fetch.running) {
        retract(stoppedWaitingText());
    } else if (fetch.path) {
        DragOut::removeAfterDrop(fetch.folder);
    } else if (!fetch.folder.isEmpty() && !fetch.retracted) {
        // Only promised while the drag moved, and never asked for.
        DragOut::removeScratch(fetch.folder);
    }
}

QStringList DragOutMimeData::offeredFormats(std::optional<std::uint64_t> size, std::optional<double> bytesPerSecond)
{
    if (DragOut::fetchesQuickly(size, bytesPerSecond))
        return {uriList, directSave};
    return {directSave};
}

bool DragOutMimeData::offersOnlyDirectSave() const
{
    return !formats().contains(uriList);
}

QStringList DragOutMimeData::formats() const
{
    if (!m_directSaveAddress)
        return {uriList};
    return offeredFormats(m_object.isDirectory() ? std::nullopt : std::optional<std::uint64_t>(m_object.size), m_rate);
}

bool DragOutMimeData::hasFormat(const QString& mimeType) const
{
    return formats().contains(mimeType);
}

QVariant DragOutMimeData::retrieveData(const QString& mimeType, QMetaType) const
{
    // A target may ask for a type the drag does not offer.
    if (mimeType == uriList && hasFormat(uriList))
        return m_dragging ? promisedFile() : fetchFile();
    if (mimeType == directSave && m_directSaveAddress)
        return startDirectSave();
    return {};
}

QVariant DragOutMimeData::promisedFile() const
{
    Fetch& fetch = *m_fetch;
    if (!fetch.path && !fetch.running) {
        if (LocalFiles::unusableNameReason(m_object.name) || fetch.settled)
            return {};
        // The folder the drop's download goes to, made now so the address holds.
        if (fetch.folder.isEmpty()) {
            try {
                fetch.folder = DragOut::newScratchFolder();
            } catch (const std::exception&) {
                return {};
            }
        }
    }
    const QString path = fetch.path ? *fetch.path : fetch.folder + QLatin1Char('/') + m_object.name;
    return QVariant(QList<QVariant>{QVariant(QUrl::fromLocalFile(path))});
}

QVariant DragOutMimeData::fetchFile() const
{
    // Shared with the download: the drag may go while it runs.
    const std::shared_ptr<Fetch> fetch = m_fetch;
    // A request made while the download runs (from inside the loop below) gets nothing.
    if (!fetch->path && !fetch->running && !fetch->retracted && !fetch->settled) {
        fetch->running = true;
        fetch->error = nullptr;
        QPointer<DragOutMimeData> self(const_cast<DragOutMimeData*>(this));
        [](std::shared_ptr<Fetch> fetch, Ferrolan::MTPObject object, std::uint32_t storageID,
           QPointer<TransferManager> transfers) -> Task<void> {
            try {
                if (!transfers)
                    throw Ferrolan::MTPError::noDevice();
                if (fetch->folder.isEmpty())
                    fetch->folder = DragOut::newScratchFolder();
                fetch->path = co_await DragOut::materialize(std::move(object), storageID, *transfers, fetch->folder);
            } catch (...) {
                fetch->error = std::current_exception();
            }
            fetch->running = false;
            if (fetch->retracted && fetch->path) {
                DragOut::removeScratch(fetch->folder);
                fetch->path.reset();
            }
            if (fetch->waiting)
                fetch->waiting->quit();
        }(fetch, m_object, m_storageID, m_transfers)
            .detach();
        if (fetch->running) {
            QEventLoop loop;
            fetch->waiting = &loop;
            loop.exec();
            fetch->waiting = nullptr;
        }
        // The drop target finished the drop meanwhile, and the drag went with it.
        if (!self)
            return {};
        if (!fetch->path && !fetch->retracted)
            reportFailure(fetch->error);
    }
    if (!fetch->path)
        return {};
    return QVariant(QList<QVariant>{QVariant(QUrl::fromLocalFile(*fetch->path))});
}

QByteArray DragOutMimeData::startDirectSave() const
{
    // A target may ask again; the download starts once.
    if (m_directSaveAnswer)
        return *m_directSaveAnswer;
    const std::optional<QByteArray> address = m_directSaveAddress();
    const std::optional<DragOut::DirectSaveTarget> target =
        address ? DragOut::directSaveTarget(*address) : std::nullopt;
    if (!target) {
        // The target may fall back to the path; when it does not, the drop says so as it ends.
        m_directSaveAnswer = QByteArrayLiteral("F");
        return *m_directSaveAnswer;
    }
    if (!m_transfers || m_transfers->isRunning()) {
        m_directSaveAnswer = QByteArrayLiteral("E");
        emit const_cast<DragOutMimeData*>(this)->loadFailed(
            m_transfers ? tr("A transfer is already running") : Ferrolan::MTPError::noDevice().errorDescription());
        return *m_directSaveAnswer;
    }
    // A download of its own into the target's folder under the name it gave,
    // with the sheet, its part file and its name-clash question; begun after
    // the answer is sent.
    Ferrolan::MTPObject named = m_object;
    named.name = target->name;
    postToMain([object = std::move(named), storageID = m_storageID, transfers = m_transfers, folder = target->folder] {
        if (transfers)
            transfers->enqueueDownload({object}, storageID, folder).detach();
    });
    m_directSaveAnswer = QByteArrayLiteral("S");
    return *m_directSaveAnswer;
}

void DragOutMimeData::retract(const QString& reason) const
{
    Fetch& fetch = *m_fetch;
    if (!fetch.running && !fetch.path) {
        // Only promised while the drag moved: the folder is still empty.
        if (!fetch.folder.isEmpty() && !fetch.retracted) {
            DragOut::removeScratch(fetch.folder);
            fetch.retracted = reason;
        }
        return;
    }
    fetch.retracted = reason;
    if (fetch.path) {
        DragOut::removeScratch(fetch.folder);
        fetch.path.reset();
    }
    if (m_transfers && !fetch.folder.isEmpty())
        m_transfers->retractDrag(fetch.folder, reason);
}

void DragOutMimeData::reportFailure(std::exception_ptr error) const
{
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const Ferrolan::MTPCancelled&) {
        return; // the user stopped it and knows
    } catch (...) {
    }
    emit const_cast<DragOutMimeData*>(this)->loadFailed(Ferrolan::localizedDescription(error));
}

} // namespace KAVRO

#include "KAVRO/Transfers/DragOutMimeData.h"

#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPError.h"

#include <QEventLoop>

namespace KAVRO {

namespace {

const QString uriList = QStringLiteral("text/uri-list");

Task<void> load(Ferrolan::MTPObject object, std::uint32_t storageID, QPointer<TransferManager> transfers,
                DragOutMimeData::Completion completion)
{
    std::optional<QString> path;
    std::exception_ptr failure;
    try {
        if (!transfers)
            throw Ferrolan::MTPError::noDevice();
        path = co_await DragOut::materialize(std::move(object), storageID, *transfers);
    } catch (...) {
        failure = std::current_exception();
    }
    completion(std::move(path), failure);
}

} // namespace

DragOutMimeData::DragOutMimeData(Ferrolan::MTPObject object, std::uint32_t storageID, TransferManager& transfers)
    : m_object(std::move(object))
    , m_storageID(storageID)
    , m_transfers(&transfers)
    , m_promise(DragOut::promise(m_object))
{
}

QStringList DragOutMimeData::registeredTypeIdentifiers() const
{
    return {QString::fromStdString(m_promise.type.identifier)};
}

void DragOutMimeData::loadFileRepresentation(Completion completion)
{
    // Started from the event loop, so that the caller has returned first.
    postToMain([object = m_object, storageID = m_storageID, transfers = m_transfers,
                completion = std::move(completion)]() mutable {
        load(std::move(object), storageID, transfers, std::move(completion)).detach();
    });
}

QStringList DragOutMimeData::formats() const
{
    return {uriList};
}

bool DragOutMimeData::hasFormat(const QString& mimeType) const
{
    return mimeType == uriList;
}

QVariant DragOutMimeData::retrieveData(const QString& mimeType, QMetaType) const
{
    if (mimeType != uriList)
        return {};
    // A request made while the download runs (from inside the loop below) gets nothing.
    if (!m_file && !m_loading) {
        m_loading = true;
        QEventLoop loop;
        bool finished = false;
        std::optional<QString> path;
        std::exception_ptr error;
        const_cast<DragOutMimeData*>(this)->loadFileRepresentation(
            [&loop, &finished, &path, &error](std::optional<QString> loaded, std::exception_ptr failure) {
                path = std::move(loaded);
                error = failure;
                finished = true;
                loop.quit();
            });
        if (!finished)
            loop.exec();
        m_loading = false;
        if (path)
            m_file = QUrl::fromLocalFile(*path);
        else
            reportFailure(error);
    }
    if (!m_file)
        return {};
    return QVariant(QList<QVariant>{QVariant(*m_file)});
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

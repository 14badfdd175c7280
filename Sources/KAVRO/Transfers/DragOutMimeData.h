#pragma once

#include "KAVRO/Transfers/DragOut.h"

#include "Ferrolan/MTPObject.h"

#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace KAVRO {

class TransferManager;

// The data of one drag out of the file table. Nothing is on the desktop when
// the drag starts: the file behind "text/uri-list" is downloaded only when a
// drop target first asks for it, and the same file is given to later
// requests of the same drop.
class DragOutMimeData : public QMimeData {
    Q_OBJECT

public:
    // Receives the local path, or the error that prevented it.
    using Completion = std::function<void(std::optional<QString> path, std::exception_ptr error)>;

    DragOutMimeData(Ferrolan::MTPObject object, std::uint32_t storageID, TransferManager& transfers);

    const DragOut::Promise& promise() const { return m_promise; }
    QString suggestedName() const { return m_promise.suggestedName; }
    // The type identifiers the drag offers ("public.xml").
    QStringList registeredTypeIdentifiers() const;

    // Starts the download into a new scratch folder and returns at once;
    // `completion` runs on the main thread once, with the file or the error.
    void loadFileRepresentation(Completion completion);

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

signals:
    // A drop target asked for the file and got none: why, as the user reads
    // it. Not sent when the user cancelled the download.
    void loadFailed(const QString& reason);

protected:
    // Turns the event loop while the file is downloaded; the drop target waits.
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    void reportFailure(std::exception_ptr error) const;

    Ferrolan::MTPObject m_object;
    std::uint32_t m_storageID;
    QPointer<TransferManager> m_transfers;
    DragOut::Promise m_promise;
    mutable std::optional<QUrl> m_file;
    mutable bool m_loading = false;
};

} // namespace KAVRO

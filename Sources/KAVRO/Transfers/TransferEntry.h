#pragma once

#include "Ferrolan/MTPObject.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <variant>

namespace KAVRO {

// One item of a batch: a file to upload, a device file to download or a
// device object to delete, with its progress. A value, copied freely.
struct TransferEntry {
    struct Upload {
        QString source; // path of the local file
        friend bool operator==(const Upload&, const Upload&) = default;
    };
    struct Download {
        Ferrolan::MTPObject object;
        friend bool operator==(const Download&, const Download&) = default;
    };
    struct Deletion {
        Ferrolan::MTPObject object;
        friend bool operator==(const Deletion&, const Deletion&) = default;
    };
    using Direction = std::variant<Upload, Download, Deletion>;

    class State {
    public:
        enum class Case { pending, active, finished, skipped, failed };

        static State pending() { return State(Case::pending); }
        static State active() { return State(Case::active); }
        static State finished() { return State(Case::finished); }
        static State skipped() { return State(Case::skipped); }
        static State failed(QString message) { return State(Case::failed, std::move(message)); }
        // Failed because the device refused the command (EditRefusal::isRefusal).
        static State refused(QString message)
        {
            State state(Case::failed, std::move(message));
            state.m_refused = true;
            return state;
        }

        State() = default;
        Case kind() const { return m_case; }
        // Why the item failed; empty in every other state.
        const QString& message() const { return m_message; }
        // Whether the device refused the item, rather than being lost or
        // failing otherwise; false in every other state.
        bool isRefusal() const { return m_refused; }

        friend bool operator==(const State& a, const State& b)
        {
            return a.m_case == b.m_case && a.m_message == b.m_message && a.m_refused == b.m_refused;
        }

    private:
        explicit State(Case c, QString message = QString()) : m_case(c), m_message(std::move(message)) {}
        // The flag beside the case, where it takes no room of its own.
        Case m_case = Case::pending;
        bool m_refused = false;
        QString m_message;
    };

    QUuid id;
    Direction direction;
    // The local file's name for an upload, the device object's for the others.
    QString name;
    // In bytes; 1 for a deletion, so that a delete batch counts items.
    std::uint64_t size = 0;
    // Folder names below the batch's destination, outermost first.
    QStringList relativePath;
    State state;
    std::uint64_t bytesDone = 0;

    static TransferEntry upload(QString source, QString name, std::uint64_t size, QStringList relativePath);
    static TransferEntry download(Ferrolan::MTPObject object, QStringList relativePath);
    static TransferEntry deletion(Ferrolan::MTPObject object);

    const QString* uploadSource() const;
    const Ferrolan::MTPObject* downloadObject() const;
    const Ferrolan::MTPObject* deletionObject() const;

    friend bool operator==(const TransferEntry&, const TransferEntry&) = default;
};

} // namespace KAVRO

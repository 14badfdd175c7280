/*
 * Builds TransferEntry values through one helper that gives each a fresh id, and reads the
 * direction variant back through typed accessors that return null for the other kinds.
 */
#include "KAVRO/Transfers/TransferEntry.h"

#include <utility>

namespace KAVRO {

namespace {

TransferEntry made(TransferEntry::Direction direction, QString name, std::uint64_t size, QStringList relativePath)
{
    TransferEntry entry;
    // A new random id on every call, so two entries made from the same file still compare unequal
    // under the defaulted operator==.
    entry.id = QUuid::createUuid();
    entry.direction = std::move(direction);
    entry.name = std::move(name);
    entry.size = size;
    entry.relativePath = std::move(relativePath);
    return entry;
}

} // namespace

TransferEntry TransferEntry::upload(QString source, QString name, std::uint64_t size, QStringList relativePath)
{
    return made(Upload{std::move(source)}, std::move(name), size, std::move(relativePath));
}

TransferEntry TransferEntry::download(Ferrolan::MTPObject object, QStringList relativePath)
{
    // The name and size are read from the object before it is moved into the Download.
    QString name = object.name;
    const std::uint64_t size = object.size;
    return made(Download{std::move(object)}, std::move(name), size, std::move(relativePath));
}

TransferEntry TransferEntry::deletion(Ferrolan::MTPObject object)
{
    QString name = object.name;
    // Size 1, so a delete batch's byte totals count its items; a deletion has no relative path.
    return made(Deletion{std::move(object)}, std::move(name), 1, {});
}

const QString* TransferEntry::uploadSource() const
{
    const auto* upload = std::get_if<Upload>(&direction);
    // The returned pointer points into this entry's variant and is valid only while the entry
    // lives and its direction is not reassigned.
    return upload ? &upload->source : nullptr;
}

const Ferrolan::MTPObject* TransferEntry::downloadObject() const
{
    const auto* download = std::get_if<Download>(&direction);
    return download ? &download->object : nullptr;
}

const Ferrolan::MTPObject* TransferEntry::deletionObject() const
{
    const auto* deletion = std::get_if<Deletion>(&direction);
    return deletion ? &deletion->object : nullptr;
}

} // namespace KAVRO

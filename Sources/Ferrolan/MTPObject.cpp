#include "Ferrolan/MTPObject.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/MTPCodes.h"

#include <QHash>

#include <ctime>

namespace Ferrolan {

namespace {

constexpr qsizetype dateLength = 15; // yyyyMMddTHHmmss

// The ASCII digits text[from ..< from + count] as a number; false when any is not one.
bool readDigits(const QChar* text, int from, int count, int& value)
{
    value = 0;
    for (int i = from; i < from + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
    }
    return true;
}

std::int64_t localOffsetAt(std::int64_t instant)
{
    const std::time_t t = static_cast<std::time_t>(instant);
    std::tm parts{};
    if (!localtime_r(&t, &parts))
        return 0;
    return parts.tm_gmtoff;
}

// The offset from UTC that local time has at this wall-clock time. Near a
// daylight-saving change, a time that exists twice is read as the first of
// the two and a time that does not exist takes the offset from before the change.
int localOffset(const QDate& date, const QTime& time)
{
    constexpr std::int64_t day = 86'400;
    const std::int64_t wall = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    const std::int64_t before = localOffsetAt(wall - day);
    const std::int64_t after = localOffsetAt(wall + day);
    const auto holds = [&](std::int64_t offset) { return localOffsetAt(wall - offset) == offset; };
    const std::int64_t offset = before != after && !holds(before) && holds(after) ? after : before;
    return static_cast<int>(offset);
}

} // namespace

MTPObject::MTPObject(std::uint32_t handle, std::uint32_t storageID, std::uint16_t format, std::uint64_t size,
                     std::uint32_t parent, QString name, std::optional<QDateTime> modified)
    : handle(handle)
    , storageID(storageID)
    , format(format)
    , size(size)
    , parent(parent)
    , name(std::move(name))
    , modified(std::move(modified))
{
}

MTPObject::MTPObject(std::uint32_t handle, ByteReader& reader)
    : handle(handle)
{
    storageID = reader.u32();
    format = reader.u16();
    reader.u16(); // ProtectionStatus
    size = reader.u32();
    reader.u16(); // ThumbFormat
    for (int i = 0; i < 6; ++i)
        reader.u32(); // ThumbCompressedSize, ThumbPixWidth/Height, ImagePixWidth/Height, ImageBitDepth
    parent = reader.u32();
    reader.u16(); // AssociationType
    reader.u32(); // AssociationDesc
    reader.u32(); // SequenceNumber
    name = reader.string();
    reader.string(); // CaptureDate
    modified = parseDate(reader.string());
}

bool MTPObject::isDirectory() const
{
    return format == MTPFormat::association;
}

std::optional<QDateTime> MTPObject::parseDate(const QString& text)
{
    // Listings parse one date per object, so this avoids a general date parser.
    if (text.size() < dateLength)
        return std::nullopt;
    const QChar* c = text.constData();
    int year, month, day, hour, minute, second;
    if (!readDigits(c, 0, 4, year) || !readDigits(c, 4, 2, month) || !readDigits(c, 6, 2, day) || c[8] != u'T'
        || !readDigits(c, 9, 2, hour) || !readDigits(c, 11, 2, minute) || !readDigits(c, 13, 2, second))
        return std::nullopt;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // A final "Z" means UTC even after tenths of seconds; a numeric offset is not honoured.
    if (text.endsWith(u'Z'))
        return QDateTime(date, time, Qt::UTC);
    // Local time, carried with its offset: a QDateTime in Qt::LocalTime would
    // consult the time-zone database again for every object of a listing.
    return QDateTime(date, time, Qt::OffsetFromUTC, localOffset(date, time));
}

QString MTPObject::formatDate(const QDateTime& date)
{
    const QDateTime local = date.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    return QString::asprintf("%04d%02d%02dT%02d%02d%02d", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                             t.second());
}

} // namespace Ferrolan

std::size_t std::hash<Ferrolan::MTPObject>::operator()(const Ferrolan::MTPObject& object) const noexcept
{
    // Dates compare by instant, so they hash by instant.
    const qint64 modified = object.modified ? object.modified->toMSecsSinceEpoch() : -1;
    return qHashMulti(0, object.handle, object.storageID, object.format, object.size, object.parent, object.name,
                      object.modified.has_value(), modified);
}

/*
 * Keeps, in state files, a record of uploads that may have left an object on a phone and of
 * downloads that may have left a local part file. The upload record is one compact JSON object
 * with a format number, a list of uploads and, when there are any, a list of part files; save()
 * rewrites it whole, dropping the oldest uploads when it is too large. Part files also have a file
 * of their own, one JSON object per line, appended to by addPart() and rewritten by saveParts().
 * Decoding refuses the whole content at the first entry not as encoding writes it, and the load
 * functions then log a warning and give nothing. Sizes, device and inode numbers and modification
 * times go as decimal text, so they stay exact.
 */
#include "KAVRO/Transfers/UploadRecord.h"

#include "Platform/StateFiles/StateFiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>

namespace KAVRO {

namespace {

Q_LOGGING_CATEGORY(uploadRecordLog, "UploadRecord")

constexpr int currentFormat = 1;

// Names a phone in log lines: vendor and product as four hex digits each, then the serial, or the
// port as eight hex digits when the serial is empty; vendor 0x1234 and product 0xab with serial
// "X" give "1234:00ab serial X".
QString phoneText(const Ferrolan::USBDeviceInfo& phone)
{
    const QString kind = QStringLiteral("%1:%2")
                             .arg(phone.vendorID, 4, 16, QLatin1Char('0'))
                             .arg(phone.productID, 4, 16, QLatin1Char('0'));
    return phone.serialNumber.isEmpty() ? kind + QStringLiteral(" at port %1").arg(phone.locationID, 8, 16, QLatin1Char('0'))
                                        : kind + QStringLiteral(" serial ") + phone.serialNumber;
}

// A whole number from 0 to `largest`, as JSON keeps it (exactly, below 2^53).
std::optional<std::uint64_t> wholeNumber(const QJsonValue& value, std::uint64_t largest)
{
    // Only a JSON number is taken; a string of digits is refused.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The negated comparison refuses NaN as well as negatives, and the floor check refuses
    // fractions: with largest 0xFFFF, 3.5 and 65536 fail and 65535 passes.
    if (!(number >= 0) || number > static_cast<double>(largest) || std::floor(number) != number)
        return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

// Sizes go as decimal text: a JSON number is exact only below 2^53.
std::optional<std::uint64_t> sizeText(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    // Only plain digits, 1 to 20 of them: the largest 64-bit count has 20, and any sign, space or
    // other character is refused.
    if (text.isEmpty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= u'0' && c <= u'9';
        }))
        return std::nullopt;
    bool ok = false;
    const std::uint64_t size = text.toULongLong(&ok);
    // Twenty digits above the largest 64-bit count fail here.
    if (!ok)
        return std::nullopt;
    return size;
}

// Signed as a modification time may be.
std::optional<std::int64_t> signedText(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    QString text = value.toString();
    // Only one leading minus is taken off: "--5" leaves "-5", which sizeText refuses.
    const bool negative = text.startsWith(u'-');
    const std::optional<std::uint64_t> magnitude = sizeText(negative ? text.mid(1) : text);
    // The magnitude is kept to the largest signed value, so negating it cannot overflow; the
    // smallest signed value, one beyond in magnitude, is therefore refused.
    if (!magnitude || *magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*magnitude) : static_cast<std::int64_t>(*magnitude);
}

QJsonObject encodedPart(const RecordedPart& part)
{
    // Size, device and inode go as text, read back by sizeText.
    return QJsonObject{
        {QStringLiteral("folder"), part.folder},
        {QStringLiteral("name"), part.name},
        {QStringLiteral("size"), QString::number(part.declaredSize)},
        {QStringLiteral("device"), QString::number(part.device)},
        {QStringLiteral("inode"), QString::number(part.inode)},
    };
}

std::optional<RecordedPart> decodedPart(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue folder = object.value(QStringLiteral("folder"));
    const QJsonValue name = object.value(QStringLiteral("name"));
    const auto size = sizeText(object.value(QStringLiteral("size")));
    const auto device = sizeText(object.value(QStringLiteral("device")));
    const auto inode = sizeText(object.value(QStringLiteral("inode")));
    // A part needs a folder starting with "/", a nonempty name with no "/", and all three numbers.
    if (!folder.isString() || !folder.toString().startsWith(u'/') || !name.isString() || name.toString().isEmpty()
        || name.toString().contains(u'/') || !size || !device || !inode)
        return std::nullopt;
    return RecordedPart{folder.toString(), name.toString(), *size, *device, *inode};
}

QJsonObject encoded(const RecordedUpload& recorded)
{
    QJsonArray folders;
    // No folder path is written as an empty list, and decoding always gives a path back, so the
    // two read back the same.
    for (const QString& folder : recorded.upload.folderPath.value_or(QStringList()))
        folders.append(folder);
    // The phone's, storage's and parent's numbers are at most 32 bits, so JSON numbers keep them
    // exactly; the size may not be and goes as text.
    QJsonObject object{
        {QStringLiteral("vendor"), static_cast<double>(recorded.phone.vendorID)},
        {QStringLiteral("product"), static_cast<double>(recorded.phone.productID)},
        {QStringLiteral("serial"), recorded.phone.serialNumber},
        {QStringLiteral("port"), static_cast<double>(recorded.phone.locationID)},
        {QStringLiteral("storage"), static_cast<double>(recorded.upload.storage)},
        {QStringLiteral("parent"), static_cast<double>(recorded.upload.parent)},
        {QStringLiteral("folders"), folders},
        {QStringLiteral("name"), recorded.upload.name},
        {QStringLiteral("size"), QString::number(recorded.upload.declaredSize)},
        {QStringLiteral("temporary"), recorded.upload.temporary},
    };
    // Written only when the upload has a local source.
    if (recorded.local)
        object.insert(QStringLiteral("local"), QJsonObject{{QStringLiteral("path"), recorded.local->path},
                                                           {QStringLiteral("modified"),
                                                            QString::number(recorded.local->modified)}});
    return object;
}

std::optional<RecordedUpload> decoded(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    constexpr std::uint64_t largest32 = std::numeric_limits<std::uint32_t>::max();
    // Vendor and product are bounded to 16 bits, port, storage and parent to 32, so the casts
    // below lose nothing.
    const auto vendor = wholeNumber(object.value(QStringLiteral("vendor")), 0xFFFF);
    const auto product = wholeNumber(object.value(QStringLiteral("product")), 0xFFFF);
    const QJsonValue serial = object.value(QStringLiteral("serial"));
    const auto port = wholeNumber(object.value(QStringLiteral("port")), largest32);
    const auto storage = wholeNumber(object.value(QStringLiteral("storage")), largest32);
    const auto parent = wholeNumber(object.value(QStringLiteral("parent")), largest32);
    const QJsonValue folders = object.value(QStringLiteral("folders"));
    const QJsonValue name = object.value(QStringLiteral("name"));
    const auto size = sizeText(object.value(QStringLiteral("size")));
    const QJsonValue temporary = object.value(QStringLiteral("temporary"));
    // Every field is required, of its type, and the name must not be empty; one missing refuses
    // the upload.
    if (!vendor || !product || !serial.isString() || !port || !storage || !parent || !folders.isArray()
        || !name.isString() || name.toString().isEmpty() || !size || !temporary.isBool())
        return std::nullopt;

    RecordedUpload recorded;
    recorded.phone.vendorID = static_cast<std::int64_t>(*vendor);
    recorded.phone.productID = static_cast<std::int64_t>(*product);
    recorded.phone.serialNumber = serial.toString();
    recorded.phone.locationID = static_cast<std::uint32_t>(*port);
    recorded.upload.storage = static_cast<std::uint32_t>(*storage);
    recorded.upload.parent = static_cast<std::uint32_t>(*parent);
    recorded.upload.name = name.toString();
    recorded.upload.declaredSize = *size;
    recorded.upload.temporary = temporary.toBool();
    // Only ours go under a temporary name, whatever their size.
    if (recorded.upload.temporary && !UploadRecord::isTemporaryName(recorded.upload.name))
        return std::nullopt;
    QStringList path;
    for (const QJsonValue& folder : folders.toArray()) {
        // An empty folder name, or one not a string, refuses the whole upload.
        if (!folder.isString() || folder.toString().isEmpty())
            return std::nullopt;
        path.append(folder.toString());
    }
    recorded.upload.folderPath = std::move(path);
    // Absent from the records of earlier versions.
    if (object.contains(QStringLiteral("local"))) {
        const QJsonValue local = object.value(QStringLiteral("local"));
        if (!local.isObject())
            return std::nullopt;
        const QJsonValue localPath = local.toObject().value(QStringLiteral("path"));
        const auto modified = signedText(local.toObject().value(QStringLiteral("modified")));
        // The local path must start with "/" and the time be signed decimal text.
        if (!localPath.isString() || !localPath.toString().startsWith(u'/') || !modified)
            return std::nullopt;
        recorded.local = LocalSource{localPath.toString(), *modified};
    }
    return recorded;
}

} // namespace

// The downloads key is left out when there are no parts, and decodeContent reads its absence as
// none.
QByteArray UploadRecord::encode(const std::vector<RecordedUpload>& uploads, const std::vector<RecordedPart>& parts)
{
    QJsonArray list;
    for (const RecordedUpload& recorded : uploads)
        list.append(encoded(recorded));
    QJsonObject root{{QStringLiteral("format"), currentFormat}, {QStringLiteral("uploads"), list}};
    if (!parts.empty()) {
        QJsonArray downloads;
        for (const RecordedPart& part : parts)
            downloads.append(encodedPart(part));
        root.insert(QStringLiteral("downloads"), downloads);
    }
    // Compact JSON puts the whole record on one line.
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

std::optional<std::vector<RecordedUpload>> UploadRecord::decode(const QByteArray& content, QString* problem)
{
    // Only the uploads are given back; any parts are decoded and checked but dropped.
    std::optional<Content> whole = decodeContent(content, problem);
    if (!whole)
        return std::nullopt;
    return std::move(whole->uploads);
}

std::optional<UploadRecord::Content> UploadRecord::decodeContent(const QByteArray& content, QString* problem)
{
    // Sets the reason when a place for it was given, and gives nullopt, which converts to the
    // optional returned.
    const auto refuse = [problem](const QString& reason) {
        if (problem)
            *problem = reason;
        return std::nullopt;
    };
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(QStringLiteral("not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        return refuse(QStringLiteral("not a record"));
    const QJsonObject root = document.object();
    // A missing, negative or fractional format gives nullopt, which differs from the current
    // format and is refused like another number.
    if (wholeNumber(root.value(QStringLiteral("format")), std::numeric_limits<std::uint32_t>::max())
        != std::optional<std::uint64_t>(currentFormat))
        return refuse(QStringLiteral("not of format %1").arg(currentFormat));
    const QJsonValue list = root.value(QStringLiteral("uploads"));
    if (!list.isArray())
        return refuse(QStringLiteral("no list of uploads"));
    const QJsonArray array = list.toArray();
    // The list's length is checked before any upload in it is decoded.
    if (static_cast<std::size_t>(array.size()) > mostUploads)
        return refuse(QStringLiteral("more than %1 uploads").arg(mostUploads));
    std::vector<RecordedUpload> uploads;
    for (qsizetype index = 0; index < array.size(); ++index) {
        std::optional<RecordedUpload> recorded = decoded(array.at(index));
        // Reported counting from 1, as a reader counts.
        if (!recorded)
            return refuse(QStringLiteral("upload %1 is not one as written").arg(index + 1));
        uploads.push_back(std::move(*recorded));
    }
    std::vector<RecordedPart> parts;
    // Absent from the records of earlier versions, and while no download is in flight.
    if (root.contains(QStringLiteral("downloads"))) {
        const QJsonValue downloads = root.value(QStringLiteral("downloads"));
        // The part files are bounded by the same count as the uploads.
        if (!downloads.isArray() || static_cast<std::size_t>(downloads.toArray().size()) > mostUploads)
            return refuse(QStringLiteral("no list of downloads"));
        for (qsizetype index = 0; index < downloads.toArray().size(); ++index) {
            std::optional<RecordedPart> part = decodedPart(downloads.toArray().at(index));
            if (!part)
                return refuse(QStringLiteral("download %1 is not one as written").arg(index + 1));
            parts.push_back(std::move(*part));
        }
    }
    return Content{std::move(uploads), std::move(parts)};
}

UploadRecord::Content UploadRecord::load()
{
    using Outcome = Platform::StateFiles::Read::Outcome;
    // The read is bounded by largestFile bytes.
    const Platform::StateFiles::Read read = Platform::StateFiles::current().read(fileName, largestFile);
    // No file means nothing was in flight: no warning.
    if (read.outcome == Outcome::absent)
        return {};
    // Starts as the read's reason; decodeContent replaces it when the read succeeded but the
    // content does not decode.
    QString problem = QString::fromStdString(read.problem);
    if (read.outcome == Outcome::read) {
        if (std::optional<Content> content = decodeContent(QByteArray::fromStdString(read.content), &problem)) {
            if (!content->uploads.empty())
                qCInfo(uploadRecordLog) << "Uploads that may have left an object on a phone:" << content->uploads.size();
            if (!content->parts.empty())
                qCInfo(uploadRecordLog) << "Downloads that may have left a part file:" << content->parts.size();
            return std::move(*content);
        }
    }
    // Any other outcome, or content that does not decode, is logged and treated as an empty
    // record.
    qCWarning(uploadRecordLog).noquote()
        << QStringLiteral("The record of uploads in flight is ignored (%1): what they left stays on the phones.")
               .arg(problem);
    return {};
}

UploadRecord::Saved UploadRecord::save(const Content& whole, Platform::StateFiles::Durability durability)
{
    const std::vector<RecordedUpload>& uploads = whole.uploads;
    Platform::StateFiles& files = Platform::StateFiles::current();
    std::size_t dropped = 0;
    QByteArray content;
    // Drops uploads from the front, oldest first, one at a time until those kept number at most
    // mostUploads and encode to at most largestFile bytes; with two uploads over the count, at
    // least two are dropped.
    while (true) {
        const std::vector<RecordedUpload> kept(uploads.begin() + static_cast<std::ptrdiff_t>(dropped), uploads.end());
        // Nothing left to keep: the file is removed below.
        if (kept.empty() && whole.parts.empty())
            break;
        content = encode(kept, whole.parts);
        // With no uploads left, the parts are written whatever their size, since the loop drops
        // uploads only.
        if (kept.empty())
            break;
        if (kept.size() <= mostUploads && static_cast<std::size_t>(content.size()) <= largestFile)
            break;
        qCWarning(uploadRecordLog).noquote()
            << QStringLiteral("The record of uploads in flight is full: the oldest, \u201C%1\u201D on %2, is "
                              "dropped; what it left stays on the phone.")
                   .arg(uploads[dropped].upload.name, phoneText(uploads[dropped].phone));
        ++dropped;
    }
    // Removed when every upload was dropped and no part remains; one upload too large alone, with
    // no parts, ends up here too.
    const std::optional<std::string> problem =
        dropped == uploads.size() && whole.parts.empty() ? files.remove(fileName, durability)
                                                         : files.replace(fileName, content.toStdString(), durability);
    if (problem)
        qCWarning(uploadRecordLog).noquote()
            << QStringLiteral("The record of uploads in flight could not be kept (%1): uploads go on, but what a "
                              "crash cuts short stays on the phone.")
                   .arg(QString::fromStdString(*problem));
    // Tells how many uploads were dropped and whether the file could be written or removed.
    return Saved{dropped, !problem};
}

QByteArray UploadRecord::encodePart(const RecordedPart& part)
{
    // Compact JSON escapes a line feed in a name: a line is one part file.
    return QJsonDocument(encodedPart(part)).toJson(QJsonDocument::Compact) + '\n';
}

// Decodes each line ending in a line feed; one bad line refuses them all. "A\nB\nC" gives A and B,
// with C left unread.
std::optional<std::vector<RecordedPart>> UploadRecord::decodeParts(const QByteArray& content, QString* problem)
{
    std::vector<RecordedPart> parts;
    qsizetype start = 0;
    for (int line = 1;; ++line) {
        const qsizetype end = content.indexOf('\n', start);
        // What follows the last line feed is a line cut short, or nothing.
        if (end < 0)
            break;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(content.mid(start, end - start), &error);
        std::optional<RecordedPart> part;
        // A line that is not JSON, or not an object, gives no part.
        if (error.error == QJsonParseError::NoError && document.isObject())
            part = decodedPart(document.object());
        if (!part) {
            if (problem)
                *problem = QStringLiteral("line %1 is not a part file as written").arg(line);
            return std::nullopt;
        }
        parts.push_back(std::move(*part));
        // The next line begins after the line feed.
        start = end + 1;
    }
    return parts;
}

std::vector<RecordedPart> UploadRecord::loadParts()
{
    using Outcome = Platform::StateFiles::Read::Outcome;
    // Read as the upload record is, bounded by largestFile bytes.
    const Platform::StateFiles::Read read = Platform::StateFiles::current().read(partsFileName, largestFile);
    if (read.outcome == Outcome::absent)
        return {};
    QString problem = QString::fromStdString(read.problem);
    if (read.outcome == Outcome::read) {
        if (std::optional<std::vector<RecordedPart>> parts =
                decodeParts(QByteArray::fromStdString(read.content), &problem)) {
            if (!parts->empty())
                qCInfo(uploadRecordLog) << "Downloads that may have left a part file:" << parts->size();
            return std::move(*parts);
        }
    }
    // A file that could not be read, or a bad line, leaves no parts: logged and treated as empty.
    qCWarning(uploadRecordLog).noquote()
        << QStringLiteral("The record of part files in flight is ignored (%1): what downloads left stays.")
               .arg(problem);
    return {};
}

bool UploadRecord::addPart(const QByteArray& line)
{
    // Appends the line as given, so it must end with a line feed, as encodePart's do, for
    // decodeParts to read it.
    const std::optional<std::string> problem =
        Platform::StateFiles::current().append(partsFileName, line.toStdString());
    if (problem)
        qCWarning(uploadRecordLog).noquote()
            << QStringLiteral("The record of part files in flight could not be added to (%1).")
                   .arg(QString::fromStdString(*problem));
    return !problem;
}

std::optional<std::size_t> UploadRecord::saveParts(const std::vector<RecordedPart>& parts,
                                                   Platform::StateFiles::Durability durability)
{
    Platform::StateFiles& files = Platform::StateFiles::current();
    QByteArray content;
    for (const RecordedPart& part : parts)
        content += encodePart(part);
    // An empty list removes the file; otherwise it is rewritten whole.
    const std::optional<std::string> problem = parts.empty() ? files.remove(partsFileName, durability)
                                                             : files.replace(partsFileName, content.toStdString(),
                                                                             durability);
    if (problem) {
        qCWarning(uploadRecordLog).noquote()
            << QStringLiteral("The record of part files in flight could not be kept (%1): downloads go on, but "
                              "what a crash cuts short stays.")
                   .arg(QString::fromStdString(*problem));
        return std::nullopt;
    }
    // Gives the bytes written, or nullopt when the file could not be kept.
    return static_cast<std::size_t>(content.size());
}

QString UploadRecord::temporaryName()
{
    // A random UUID's text, upper-cased, begins with eight hex digits; taking them gives a name
    // that isTemporaryName accepts.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QStringLiteral("kavro-incoming-") + uuid.left(8);
}

bool UploadRecord::isTemporaryName(const QString& name)
{
    static const QString prefix = QStringLiteral("kavro-incoming-");
    // Exactly the prefix and eight characters, each a digit or an upper-case A to F; lower case is
    // refused, which is why temporaryName upper-cases.
    if (name.size() != prefix.size() + 8 || !name.startsWith(prefix))
        return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); });
}

} // namespace KAVRO

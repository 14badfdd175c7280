/*
 * Maps file name extensions to file types through Qt's shared MIME database. dataTypeForExtension
 * asks the database which types fit a file name built from the extension. It keeps the best match
 * only when that match is data, then hands the MIME name to identifierForMimeType. That function
 * swaps in a well-known identifier from a fixed table, or passes the MIME name through unchanged.
 */
#include "Platform/FileTypes/LinuxFileTypes.h"

#include <QMimeDatabase>
#include <QString>

#include <map>

namespace Platform {

std::string LinuxFileTypes::identifierForMimeType(const std::string& mimeType)
{
    // Identifiers drop targets and scripts already know, for the types phones hold most.
    static const std::map<std::string, std::string> identifiers = {
        {"application/octet-stream", "public.data"},
        {"inode/directory", "public.folder"},
        {"application/xml", "public.xml"},
        {"text/xml", "public.xml"},
        {"text/plain", "public.plain-text"},
        {"text/html", "public.html"},
        {"text/csv", "public.comma-separated-values-text"},
        {"application/json", "public.json"},
        {"image/jpeg", "public.jpeg"},
        {"image/png", "public.png"},
        {"image/gif", "com.compuserve.gif"},
        {"image/heif", "public.heif"},
        {"image/heic", "public.heic"},
        {"image/tiff", "public.tiff"},
        {"image/webp", "org.webmproject.webp"},
        {"video/mp4", "public.mpeg-4"},
        {"video/quicktime", "com.apple.quicktime-movie"},
        {"audio/mpeg", "public.mp3"},
        {"audio/mp4", "public.mpeg-4-audio"},
        {"application/pdf", "com.adobe.pdf"},
        {"application/zip", "public.zip-archive"},
        {"application/gzip", "org.gnu.gnu-zip-archive"},
    };
    // The lookup is exact, so a name the table lacks comes back as it is: "image/jpeg" gives
    // "public.jpeg", and "image/bmp" gives "image/bmp".
    const auto found = identifiers.find(mimeType);
    return found == identifiers.end() ? mimeType : found->second;
}

std::optional<FileType> LinuxFileTypes::dataTypeForExtension(const std::string& extension) const
{
    // An empty extension names no type, and returning here keeps the database from being built for
    // it.
    if (extension.empty())
        return std::nullopt;
    // Built on the first call with a non-empty extension and shared by every later call.
    static const QMimeDatabase database;
    // The stem "x" only serves to make a file name, because the database matches whole names
    // against its glob patterns.
    const QList<QMimeType> matches = database.mimeTypesForFileName(QStringLiteral("x.") + QString::fromStdString(extension));
    if (matches.isEmpty())
        return std::nullopt;
    // Only the best match counts; a later match that is data is never tried.
    const QMimeType& type = matches.first();
    // Folders, mount points and the like are not data.
    if (type.name().startsWith(QLatin1String("inode/")) || !type.inherits(QStringLiteral("application/octet-stream")))
        return std::nullopt;
    const std::string mimeType = type.name().toStdString();
    // preferredSuffix is empty when the type lists no suffix, and then the type has no preferred
    // extension.
    const QString suffix = type.preferredSuffix();
    return FileType{identifierForMimeType(mimeType), mimeType,
                    suffix.isEmpty() ? std::nullopt : std::optional<std::string>(suffix.toStdString())};
}

} // namespace Platform

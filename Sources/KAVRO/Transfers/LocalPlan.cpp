#include "KAVRO/Transfers/LocalPlan.h"

#include "KAVRO/Transfers/LocalFiles.h"
#include "KAVRO/Transfers/TransferText.h"

#include "Ferrolan/MTPNaming.h"

#include <QFile>

#include <algorithm>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace KAVRO::LocalPlan {

using LocalFiles::childPath;
using LocalFiles::lastPathComponent;

namespace {

using TransferText::tr;

// Every name in the folder, hidden ones too; none when it cannot be read.
// Names that are not valid UTF-8 (shown with replacement characters) go to
// `unreadable`: no device can store them, and no path made from them leads
// back to the file.
QStringList folderNames(const QString& path, std::set<QString>& unreadable)
{
    QStringList names;
    DIR* folder = ::opendir(QFile::encodeName(path).constData());
    if (!folder)
        return names;
    while (const dirent* item = ::readdir(folder)) {
        const QByteArray raw(item->d_name);
        const QString name = QFile::decodeName(raw);
        if (name == u"." || name == u"..")
            continue;
        if (QFile::encodeName(name) != raw)
            unreadable.insert(name);
        names.append(name);
    }
    ::closedir(folder);
    return names;
}

// Code-point order of the composed names, case-sensitive; ties keep their order.
void sortByCodePoints(QStringList& names)
{
    std::vector<std::pair<QList<uint>, QString>> keyed;
    keyed.reserve(names.size());
    for (const QString& name : names)
        keyed.emplace_back(name.normalized(QString::NormalizationForm_C).toUcs4(), name);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
    });
    names.clear();
    for (auto& [key, name] : keyed)
        names.append(std::move(name));
}

void expandInto(std::vector<TransferEntry>& entries, const QString& path, const QStringList& prefix, int depth)
{
    if (depth > deepestLevel)
        return;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat target {};
    if (::stat(encoded.constData(), &target) != 0)
        return;
    const QString name = lastPathComponent(path);
    if (Ferrolan::MTPNaming::isIgnored(name))
        return;

    if (S_ISDIR(target.st_mode)) {
        // A link to a folder is followed only when the user gave it directly.
        struct stat link {};
        if (depth != 0 && ::lstat(encoded.constData(), &link) == 0 && S_ISLNK(link.st_mode))
            return;
        std::set<QString> unreadable;
        QStringList children = folderNames(path, unreadable);
        sortByCodePoints(children);
        QStringList inner = prefix;
        inner.append(name);
        for (const QString& child : children) {
            if (!unreadable.contains(child)) {
                expandInto(entries, childPath(path, child), inner, depth + 1);
                continue;
            }
            TransferEntry entry = TransferEntry::upload(childPath(path, child), child, 0, inner);
            entry.state = TransferEntry::State::failed(
                tr("\u201C%1\u201D was not copied: its name is not valid UTF-8 text.").arg(child));
            entries.push_back(std::move(entry));
        }
        return;
    }
    // A pipe or a device node would never end; only files are sent. The size
    // is the target's when the path is a link to a file, as its bytes are.
    if (!S_ISREG(target.st_mode))
        return;
    entries.push_back(TransferEntry::upload(path, name, static_cast<std::uint64_t>(target.st_size), prefix));
}

} // namespace

std::vector<TransferEntry> expand(const QString& path, const QStringList& prefix, int depth)
{
    std::vector<TransferEntry> entries;
    expandInto(entries, path, prefix, depth);
    return entries;
}

} // namespace KAVRO::LocalPlan

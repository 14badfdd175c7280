#include "Ferrolan/MTPNaming.h"

#include "Ferrolan/Text.h"

#include <QStringList>

namespace Ferrolan::MTPNaming {

namespace {

// With its terminating NUL a name fills at most the 255 units of an MTP string.
constexpr qsizetype maxNameUnits = 254;

} // namespace

const std::set<char16_t>& forbiddenCharacters()
{
    static const std::set<char16_t> characters{u':', u'*', u'?', u'"', u'<', u'>', u'|', u'/', u'\\'};
    return characters;
}

const std::set<QString>& ignoredNames()
{
    static const std::set<QString> names{
        QStringLiteral(".DS_Store"),       QStringLiteral("._.DS_Store"), QStringLiteral(".localized"),
        QStringLiteral(".Spotlight-V100"), QStringLiteral(".Trashes"),    QStringLiteral(".fseventsd"),
        QStringLiteral(".TemporaryItems"), QStringLiteral(".apDisk"),
    };
    return names;
}

std::optional<QString> validationError(const QString& name)
{
    const QString trimmed = trimmingSpacesAndTabs(name);
    if (trimmed.isEmpty())
        return tr("The name can't be empty.");

    std::set<char16_t> found; // ordered by code point
    for (QChar c : trimmed) {
        if (forbiddenCharacters().contains(c.unicode()))
            found.insert(c.unicode());
    }
    if (!found.empty()) {
        QStringList listed;
        for (char16_t c : found)
            listed.append(QString(QChar(c)));
        return tr("A name can't contain: %1").arg(listed.join(u' '));
    }

    // The name is sent as given, surrounding spaces included, so its whole
    // length must fit; checking the trimmed text would let the device cut it.
    if (name.size() > maxNameUnits)
        return tr("The name is too long.");
    return std::nullopt;
}

bool isValid(const QString& name)
{
    return !validationError(name).has_value();
}

bool isIgnored(const QString& name)
{
    return ignoredNames().contains(name) || name.startsWith(QStringLiteral("._"));
}

} // namespace Ferrolan::MTPNaming

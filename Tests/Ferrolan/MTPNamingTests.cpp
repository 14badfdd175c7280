/*
 * Checks the naming rules in MTPNaming. validationError gives a message for a name that is blank,
 * holds a forbidden character or is too long, and isValid must agree with it. isIgnored picks out
 * names that start with "._" and certain exact names.
 */
#include "Ferrolan/MTPNaming.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace Ferrolan;

namespace {

// With 252 or 253 'x' units before it, the total comes to 254, which is accepted, or 255, which is
// too long. So the limit counts UTF-16 units, not characters.
const QString astral = QString::fromUcs4(U"\U0001F4F7"); // two UTF-16 units

struct ValidationCase {
    const char* what;
    QString name;
    std::optional<QString> expected;
};

} // namespace

TEST(MTPNaming, Validation)
{
    const QString empty = QStringLiteral("The name can't be empty.");
    const QString tooLong = QStringLiteral("The name is too long.");
    // Spaces or a tab alone count as empty, but "\n" passes. Each forbidden character is listed
    // once, sorted by code point, however often and in whatever order it appears: "a:b:c:" reports
    // ":" only once.
    const ValidationCase cases[] = {
        {"empty", QString(), empty},
        {"spaces only", QStringLiteral("   "), empty},
        {"one tab", QStringLiteral("\t"), empty},
        {"letter with spaces", QStringLiteral(" a "), std::nullopt},
        {"solidus", QStringLiteral("a/b"), QStringLiteral("A name can't contain: /")},
        {"reverse solidus", QStringLiteral("a\\b"), QStringLiteral("A name can't contain: \\")},
        {"three colons", QStringLiteral("a:b:c:"), QStringLiteral("A name can't contain: :")},
        {"asterisk and colon", QStringLiteral("a:*"), QStringLiteral("A name can't contain: * :")},
        {"all nine in code-point order", QStringLiteral("|\\?></:*\""),
         QStringLiteral("A name can't contain: \" * / : < > ? \\ |")},
        {"254 units", QString(254, u'x'), std::nullopt},
        {"255 units", QString(255, u'x'), tooLong},
        {"astral counts two", QString(252, u'x') + astral, std::nullopt},
        {"astral over the limit", QString(253, u'x') + astral, tooLong},
        // The name is sent untrimmed, so surrounding spaces count.
        {"fits only when trimmed", QStringLiteral(" ") + QString(254, u'x'), tooLong},
        {"line break is not trimmed", QStringLiteral("\n"), std::nullopt},
    };
    for (const ValidationCase& c : cases) {
        EXPECT_EQ(MTPNaming::validationError(c.name), c.expected) << c.what;
        // isValid must be exactly the absence of a message.
        EXPECT_EQ(MTPNaming::isValid(c.name), !c.expected.has_value()) << c.what;
    }
}

TEST(MTPNaming, IgnoredNames)
{
    const struct {
        QString name;
        bool ignored;
    } cases[] = {
        {QStringLiteral("._photo.jpg"), true},
        {QStringLiteral("._"), true},
        {QStringLiteral(".DS_Store"), true},
        {QStringLiteral(".Trashes"), true},
        {QStringLiteral(".ds_store"), false},
        {QStringLiteral(".DS_Store "), false},
        {QStringLiteral("a._b"), false},
        {QStringLiteral("photo.jpg"), false},
    };
    // ".ds_store" and ".DS_Store " are kept, so matching is exact and case-sensitive. "a._b" shows
    // that "._" counts only at the start.
    for (const auto& c : cases)
        EXPECT_EQ(MTPNaming::isIgnored(c.name), c.ignored) << c.name.toStdString();
    // The nine forbidden characters are the nine in the code-point-order row of the validation
    // test.
    EXPECT_EQ(MTPNaming::ignoredNames().size(), 8u);
    EXPECT_EQ(MTPNaming::forbiddenCharacters().size(), 9u);
}

#include "Support/QtPrinters.h"

#include "KAVRO/Transfers/SpaceShortage.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Transfers/TransferProgress.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include "Support/MarkingTranslator.h"
#include "Support/VirtualFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <vector>

// The transfer engine's texts, whichever of its files words them, are looked
// up in the context of the manager's own tr(), so that one context of the
// translation covers the whole engine.

using namespace KAVRO;

namespace {

struct TextCase {
    const char* name;
    std::function<QString()> text;
};

// A local folder with a file whose name is not UTF-8 text: the one item
// planned for it fails with a text of the engine's.
QString notUTF8Failure()
{
    Support::VirtualFolder local;
    local.makeFolder(QStringLiteral("U"));
    const QByteArray bad = QFile::encodeName(local.absolute(QStringLiteral("U"))) + "/bad\xff.txt";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return QStringLiteral("could not make the file");
    ::close(fd);
    const std::vector<TransferEntry> planned = TransferManager::expandLocal(local.absolute(QStringLiteral("U")));
    // Removed here: a name Qt cannot decode is left behind by the folder's own removal.
    ::unlink(bad.constData());
    return planned.size() == 1 ? planned[0].state.message() : QStringLiteral("planned %1 items").arg(planned.size());
}

} // namespace

TEST(TransferTexts, AreLookedUpInTheContextOfTheManager)
{
    const std::vector<TextCase> cases{
        {"a shortage in a folder",
         [] { return SpaceShortage{QStringLiteral("Downloads"), 2'100'000, 1'500'000}.text(); }},
        {"a shortage on a destination without a name", [] { return SpaceShortage{QString(), 2'100'000, 0}.text(); }},
        {"a phone that is full",
         [] {
             return SpaceShortage::reason(std::make_exception_ptr(Ferrolan::MTPError::device(
                 Ferrolan::MTPResponse::storeFull, Ferrolan::MTPOperation::sendObject)));
         }},
        {"the time left", [] { return TransferProgress::timeRemaining(0, 100, 0); }},
        {"a local name that is not UTF-8 text", notUTF8Failure},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString english = c.text();
        const Support::MarkingTranslator translator{TransferManager::staticMetaObject.className()};
        EXPECT_EQ(c.text(), QLatin1Char('[') + english + QLatin1Char(']'));
    }
}

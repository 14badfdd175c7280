/*
 * Reads a failed item's exception by rethrowing it and catching it by type, then chooses the words
 * the item's row shows. A ReplacementNotSent carries its own message and disconnection and
 * out-of-space flags, so metDisconnection, ranOutOfSpace and failureText check it before the
 * general Ferrolan or SpaceShortage tests. withSentence joins one more sentence onto those words.
 */
#include "KAVRO/Transfers/TransferFailure.h"

#include "KAVRO/Transfers/SpaceShortage.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <optional>

namespace KAVRO::TransferFailure {

using Ferrolan::MTPError;

namespace {

// A replace's own story, when the failure is one.
std::optional<ReplacementNotSent> replacementNotSent(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ReplacementNotSent& notSent) {
        // The caught object is copied out, so its message and flags outlive the catch.
        return notSent;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

bool isCancellation(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Ferrolan::MTPCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool refusedItsDescription(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MTPError& error) {
        // Only a failure of SendObjectInfo counts, answered by the device or with an unknown
        // response, so no object exists under that name.
        return (error.kind() == MTPError::Case::device || error.kind() == MTPError::Case::unknownResponse)
            && error.operation() == Ferrolan::MTPOperation::sendObjectInfo;
    } catch (...) {
        return false;
    }
}

bool metDisconnection(const std::exception_ptr& failure)
{
    // A replace carries its send's flags, which take precedence over the general disconnection
    // test.
    if (const std::optional<ReplacementNotSent> notSent = replacementNotSent(failure))
        return notSent->disconnected;
    return Ferrolan::isDisconnection(failure);
}

bool ranOutOfSpace(const std::exception_ptr& failure)
{
    if (const std::optional<ReplacementNotSent> notSent = replacementNotSent(failure))
        return notSent->outOfSpace;
    return SpaceShortage::isOutOfSpace(failure);
}

bool isReplacementNotSent(const std::exception_ptr& failure)
{
    return replacementNotSent(failure).has_value();
}

QString noDeviceText()
{
    return MTPError::noDevice().errorDescription();
}

QString failureText(const std::exception_ptr& failure, bool deviceLost)
{
    if (const std::optional<ReplacementNotSent> notSent = replacementNotSent(failure))
        return notSent->message;
    // A transfer that met the unplug and one the poll stopped say the same.
    if (deviceLost || Ferrolan::isDisconnection(failure))
        return noDeviceText();
    // An empty reason means the failure was not a lack of room, so it falls through to the
    // failure's own description.
    if (QString noRoom = SpaceShortage::reason(failure); !noRoom.isEmpty())
        return noRoom;
    return Ferrolan::localizedDescription(failure);
}

QString withSentence(const QString& text, const QString& sentence)
{
    // Empty text gives the sentence alone, with no stray leading ". ".
    if (text.isEmpty())
        return sentence;
    const QChar last = text.back();
    const bool closed = last == u'.' || last == u'!' || last == u'?' || last == u'\u2026';
    // "No Android device found" becomes "No Android device found. " plus the sentence, while
    // "Done." or text ending in an ellipsis gets only a space.
    return text + (closed ? QStringLiteral(" ") : QStringLiteral(". ")) + sentence;
}

} // namespace KAVRO::TransferFailure

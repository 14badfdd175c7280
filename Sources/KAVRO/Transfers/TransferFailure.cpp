#include "KAVRO/Transfers/TransferFailure.h"

#include "KAVRO/Transfers/SpaceShortage.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

namespace KAVRO::TransferFailure {

using Ferrolan::MTPError;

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
        return (error.kind() == MTPError::Case::device || error.kind() == MTPError::Case::unknownResponse)
            && error.operation() == Ferrolan::MTPOperation::sendObjectInfo;
    } catch (...) {
        return false;
    }
}

bool metDisconnection(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ReplacementNotSent& notSent) {
        return notSent.disconnected;
    } catch (...) {
    }
    return Ferrolan::isDisconnection(failure);
}

bool ranOutOfSpace(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ReplacementNotSent& notSent) {
        return notSent.outOfSpace;
    } catch (...) {
    }
    return SpaceShortage::isOutOfSpace(failure);
}

bool isReplacementNotSent(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ReplacementNotSent&) {
        return true;
    } catch (...) {
    }
    return false;
}

QString noDeviceText()
{
    return MTPError::noDevice().errorDescription();
}

QString failureText(const std::exception_ptr& failure, bool deviceLost)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ReplacementNotSent& notSent) {
        return notSent.message;
    } catch (...) {
    }
    // A transfer that met the unplug and one the poll stopped say the same.
    if (deviceLost || Ferrolan::isDisconnection(failure))
        return noDeviceText();
    if (QString noRoom = SpaceShortage::reason(failure); !noRoom.isEmpty())
        return noRoom;
    return Ferrolan::localizedDescription(failure);
}

QString withSentence(const QString& text, const QString& sentence)
{
    if (text.isEmpty())
        return sentence;
    const QChar last = text.back();
    const bool closed = last == u'.' || last == u'!' || last == u'?' || last == u'\u2026';
    return text + (closed ? QStringLiteral(" ") : QStringLiteral(". ")) + sentence;
}

} // namespace KAVRO::TransferFailure

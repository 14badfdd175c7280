/*
 * Sorts a caught error into a refusal of the command or a sign of a lost device or session by
 * rethrowing it and matching its type and case.
 */
#include "KAVRO/Device/EditRefusal.h"

#include "Ferrolan/MTPError.h"

using Ferrolan::MTPError;
using Ferrolan::MTPResponse;

namespace KAVRO {

bool EditRefusal::isRefusal(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const MTPError& mtpError) {
        switch (mtpError.kind()) {
        case MTPError::Case::device:
            // These say the session is gone, not that the command was refused.
            return mtpError.response() != MTPResponse::sessionNotOpen
                && mtpError.response() != MTPResponse::invalidTransactionID;
        case MTPError::Case::unknownResponse:
        case MTPError::Case::invalidName:
        case MTPError::Case::alreadyExists:
        case MTPError::Case::notFound:
        case MTPError::Case::notADirectory:
            return true;
        default:
            return false;
        }
    } catch (...) {
        // Errors of any other type never count as refusals, so reloadAfter reports them instead of
        // emitting refused.
        return false;
    }
}

} // namespace KAVRO

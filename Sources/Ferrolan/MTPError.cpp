/*
 * Builds and describes the library's error values. Each factory makes an error of one case, fills
 * only the payload fields that case uses, and then calls finished(). finished() stores the
 * user-facing text, so what() returns the description as it stood when the error was made.
 * errorDescription composes that text per case from the payload. The free functions accept an
 * exception_ptr and rethrow it to inspect the error inside.
 */
#include "Ferrolan/MTPError.h"

#include "Ferrolan/Text.h"

#include <algorithm>

namespace Ferrolan {

namespace {

QString operationSuffix(std::optional<MTPOperation> operation)
{
    if (!operation)
        return QString();
    // The operation's raw code is printed as four hex digits, so a raw value of 0x100B reads "
    // (during 0x100B)".
    return QString::asprintf(" (during 0x%04X)", static_cast<unsigned>(rawValue(*operation)));
}

} // namespace

// finished() can only be called on an rvalue, as in std::move(error).finished(). It must come
// after every payload field is set, because it freezes the description into m_what. A field
// changed afterwards would not appear in what().
MTPError&& MTPError::finished() &&
{
    m_what = errorDescription().toStdString();
    return std::move(*this);
}

MTPError MTPError::device(MTPResponse response, std::optional<MTPOperation> operation)
{
    MTPError error(Case::device);
    error.m_response = response;
    error.m_operation = operation;
    return std::move(error).finished();
}

MTPError MTPError::unknownResponse(std::uint16_t code, std::optional<MTPOperation> operation)
{
    MTPError error(Case::unknownResponse);
    error.m_code = code;
    error.m_operation = operation;
    return std::move(error).finished();
}

// The code is kept as a typed MTPResponse when mtpResponse knows it. Otherwise the raw number is
// kept, so the text still shows it in hex.
MTPError MTPError::response(std::uint16_t code, std::optional<MTPOperation> operation)
{
    if (const auto known = mtpResponse(code))
        return device(*known, operation);
    return unknownResponse(code, operation);
}

MTPError MTPError::truncated(std::int64_t need, std::int64_t have)
{
    MTPError error(Case::truncated);
    error.m_need = need;
    error.m_have = have;
    return std::move(error).finished();
}

MTPError MTPError::unexpectedContainer(std::uint16_t type)
{
    MTPError error(Case::unexpectedContainer);
    error.m_code = type;
    return std::move(error).finished();
}

// The expected ID goes into need and the received ID into have. With expected 7 and received 5,
// the text reads "transaction 5 arrived during transaction 7".
MTPError MTPError::foreignTransaction(std::uint32_t expected, std::uint32_t received)
{
    MTPError error(Case::foreignTransaction);
    error.m_need = expected;
    error.m_have = received;
    return std::move(error).finished();
}

// Parameters and fields are crossed here: the limit goes into need and the announced size into
// have, matching the accessors' notes.
MTPError MTPError::dataTooLarge(std::int64_t announced, std::int64_t limit)
{
    MTPError error(Case::dataTooLarge);
    error.m_need = limit;
    error.m_have = announced;
    return std::move(error).finished();
}

MTPError MTPError::missingData(MTPOperation operation)
{
    MTPError error(Case::missingData);
    error.m_operation = operation;
    return std::move(error).finished();
}

MTPError MTPError::wrongDataLength(std::int64_t expected, std::int64_t received)
{
    MTPError error(Case::wrongDataLength);
    error.m_need = expected;
    error.m_have = received;
    return std::move(error).finished();
}

MTPError MTPError::noStorage(const QString& deviceName)
{
    MTPError error(Case::noStorage);
    error.m_text = deviceName;
    return std::move(error).finished();
}

MTPError MTPError::interfaceBusy(std::vector<USBHolder> holders, std::exception_ptr underlying)
{
    MTPError error(Case::interfaceBusy);
    error.m_holders = std::move(holders);
    error.m_underlying = underlying;
    return std::move(error).finished();
}

MTPError MTPError::usb(const QString& message, std::exception_ptr underlying)
{
    MTPError error(Case::usb);
    error.m_text = message;
    error.m_underlying = underlying;
    return std::move(error).finished();
}

// This is the only factory that sets a cause. An error made by usb() keeps the unknown cause, so
// isDisconnection is true only for transfer(disconnected, …). Example: cause unknown, what
// "Reading" and no stack name give "Reading failed".
MTPError MTPError::transfer(USBCause cause, const QString& what, const QString& stackName)
{
    MTPError error(Case::usb);
    error.m_cause = cause;
    switch (cause) {
    case USBCause::disconnected:
        error.m_text = tr("The device was disconnected.");
        break;
    case USBCause::timedOut:
        error.m_text = tr("The device did not answer in time.");
        break;
    case USBCause::stalled:
        error.m_text = tr("The device stalled the transfer.");
        break;
    case USBCause::accessRefused:
        error.m_text = tr("Access to the device was refused.");
        break;
    case USBCause::unknown:
        error.m_text = tr("%1 failed").arg(what);
        break;
    }
    if (!stackName.isEmpty())
        error.m_text += QStringLiteral(" (") + stackName + u')';
    return std::move(error).finished();
}

MTPError MTPError::notFound(const QString& pathOrName)
{
    MTPError error(Case::notFound);
    error.m_text = pathOrName;
    return std::move(error).finished();
}

MTPError MTPError::notADirectory(const QString& path)
{
    MTPError error(Case::notADirectory);
    error.m_text = path;
    return std::move(error).finished();
}

MTPError MTPError::alreadyExists(const QString& name)
{
    MTPError error(Case::alreadyExists);
    error.m_text = name;
    return std::move(error).finished();
}

MTPError MTPError::invalidName(const QString& name, const QString& reason)
{
    MTPError error(Case::invalidName);
    error.m_text = name;
    error.m_reason = reason;
    return std::move(error).finished();
}

MTPError MTPError::noDevice()
{
    // With no payload, the temporary goes straight to finished().
    return MTPError(Case::noDevice).finished();
}

MTPError MTPError::missingEndpoints()
{
    return MTPError(Case::missingEndpoints).finished();
}

QString MTPError::errorDescription() const
{
    // Every case returns inside the switch. The final empty string is reached only by a value
    // outside the enum.
    switch (m_case) {
    case Case::device:
        return QStringLiteral("MTP error: ") + caseName(m_response) + operationSuffix(m_operation);
    case Case::unknownResponse:
        return QString::asprintf("MTP error 0x%04X", static_cast<unsigned>(m_code)) + operationSuffix(m_operation);
    case Case::truncated:
        return QStringLiteral("Truncated MTP container: needed %1 bytes, had %2").arg(m_need).arg(m_have);
    case Case::unexpectedContainer:
        return QStringLiteral("Unexpected MTP container type %1").arg(m_code);
    case Case::foreignTransaction:
        return QStringLiteral("MTP container of transaction %1 arrived during transaction %2").arg(m_have).arg(m_need);
    case Case::dataTooLarge:
        return QStringLiteral("The device announced %1 bytes of data, more than the %2 that are taken in at once")
            .arg(m_have)
            .arg(m_need);
    case Case::missingData:
        return QStringLiteral("The device answered without sending the data asked for") + operationSuffix(m_operation);
    case Case::wrongDataLength:
        return QStringLiteral("The device sent %1 bytes of data where %2 were due").arg(m_have).arg(m_need);
    case Case::noStorage:
        return tr("%1 has no storage to show. Unlock it and set its USB mode to file transfer.").arg(m_text);
    // A hold by the camera daemon is checked first, even when other holders are listed. After that
    // come the named holders, and with none known, the underlying error's text.
    case Case::interfaceBusy: {
        const bool cameraDaemonHolds = std::any_of(m_holders.begin(), m_holders.end(),
                                                   [](const USBHolder& holder) { return holder.name == cameraDaemon; });
        if (cameraDaemonHolds)
            return tr("This device is held by ptpcamerad for an app that imports photos, such as Preview, Photos or "
                      "Image Capture. Quit that app and try again.");
        if (!m_holders.empty())
            return tr("This device is in use by %1. Quit and try again.").arg(localizedList(appNames(m_holders)));
        return tr("Another app is using the device (%1).").arg(localizedDescription(m_underlying));
    }
    case Case::usb:
        // A usb error's own message comes first, followed by the underlying error's description
        // after ": ".
        if (m_underlying)
            return m_text + QStringLiteral(": ") + localizedDescription(m_underlying);
        return m_text;
    case Case::notFound:
        return tr("Not found on the device: %1").arg(m_text);
    case Case::notADirectory:
        return tr("Not a folder: %1").arg(m_text);
    case Case::alreadyExists:
        return tr("An item named \u201C%1\u201D already exists.").arg(m_text);
    case Case::invalidName:
        // Only the reason is shown; the rejected name stays in text.
        return m_reason;
    case Case::noDevice:
        return tr("No Android device found");
    case Case::missingEndpoints:
        return QStringLiteral("The MTP interface has no bulk endpoint pair");
    }
    return QString();
}

bool operator==(const MTPError& a, const MTPError& b)
{
    // m_what is left out because it follows from the other fields. Two distinct underlying
    // exceptions with the same description compare equal.
    return a.m_case == b.m_case && a.m_response == b.m_response && a.m_operation == b.m_operation
        && a.m_code == b.m_code && a.m_need == b.m_need && a.m_have == b.m_have && a.m_text == b.m_text
        && a.m_reason == b.m_reason && a.m_holders == b.m_holders && a.m_cause == b.m_cause
        && localizedDescription(a.m_underlying) == localizedDescription(b.m_underlying);
}

QString localizedDescription(const std::exception& error)
{
    // For an MTPError the QString description is rebuilt directly rather than read back from the
    // std::string that what() returns.
    if (const auto* mtpError = dynamic_cast<const MTPError*>(&error))
        return mtpError->errorDescription();
    return QString::fromUtf8(error.what());
}

QString localizedDescription(std::exception_ptr error)
{
    // A null pointer gives an empty string. A thrown value that is not a std::exception gives
    // "Unknown error".
    if (!error)
        return QString();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return localizedDescription(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

bool isDisconnection(std::exception_ptr error)
{
    // A null pointer, a standard exception or any other thrown value counts as no disconnection.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const MTPError& mtpError) {
        return mtpError.isDisconnection();
    } catch (...) {
        return false;
    }
}

} // namespace Ferrolan

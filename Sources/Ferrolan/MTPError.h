#pragma once

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/USBHolder.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace Ferrolan {

// The library's one error type. Its description is the text shown to the user.
class MTPError : public std::exception {
public:
    enum class Case {
        device,              // the device answered a known response other than OK
        unknownResponse,     // the response code has no MTPResponse case
        truncated,           // a container or dataset ended before a field it must hold
        unexpectedContainer, // a container of another type than expected arrived
        foreignTransaction,  // containers that are not the transaction's answer kept coming
        dataTooLarge,        // a data phase to be held in memory announced more than may be held
        missingData,         // an operation that must bring data was answered without a data phase
        wrongDataLength,     // a data phase brought other than the bytes it was to bring
        noStorage,           // devices were found, but none showed a storage
        interfaceBusy,       // opening the USB interface failed; holders may be empty
        usb,                 // a USB transfer or transport step failed
        notFound,
        notADirectory,
        alreadyExists,
        invalidName,
        noDevice,
        missingEndpoints,
    };

    // Why a USB transfer failed, as far as the USB stack tells.
    enum class USBCause {
        unknown,
        disconnected,  // the device left the bus
        timedOut,
        stalled,       // the device halted the endpoint
        accessRefused, // the system refused this user the device
    };

    static MTPError device(MTPResponse response, std::optional<MTPOperation> operation = std::nullopt);
    static MTPError unknownResponse(std::uint16_t code, std::optional<MTPOperation> operation = std::nullopt);
    // A response code other than OK: device() for a known code, unknownResponse() otherwise.
    static MTPError response(std::uint16_t code, std::optional<MTPOperation> operation = std::nullopt);
    static MTPError truncated(std::int64_t need, std::int64_t have);
    static MTPError unexpectedContainer(std::uint16_t type);
    // `received` is the transaction ID the container carried, `expected` the current one's.
    static MTPError foreignTransaction(std::uint32_t expected, std::uint32_t received);
    static MTPError dataTooLarge(std::int64_t announced, std::int64_t limit);
    static MTPError missingData(MTPOperation operation);
    static MTPError wrongDataLength(std::int64_t expected, std::int64_t received);
    static MTPError noStorage(const QString& deviceName);
    static MTPError interfaceBusy(std::vector<USBHolder> holders, std::exception_ptr underlying);
    static MTPError usb(const QString& message, std::exception_ptr underlying = nullptr);
    // A usb error that tells its cause ("The device was disconnected."), then
    // the USB stack's name of the outcome in parentheses when there is one. An
    // unknown cause reads "<what> failed".
    static MTPError transfer(USBCause cause, const QString& what, const QString& stackName = {});
    static MTPError notFound(const QString& pathOrName);
    static MTPError notADirectory(const QString& path);
    static MTPError alreadyExists(const QString& name);
    static MTPError invalidName(const QString& name, const QString& reason);
    static MTPError noDevice();
    static MTPError missingEndpoints();

    Case kind() const { return m_case; }

    // Payloads; each is meaningful only for the cases that carry it.
    MTPResponse response() const { return m_response; }             // device
    std::optional<MTPOperation> operation() const { return m_operation; } // device, unknownResponse, missingData
    std::uint16_t code() const { return m_code; }                   // unknownResponse; container type of unexpectedContainer
    // truncated; the expected ID of foreignTransaction; the limit of dataTooLarge; the bytes due of wrongDataLength
    std::int64_t need() const { return m_need; }
    // truncated; the received ID of foreignTransaction; the size of dataTooLarge; the bytes sent of wrongDataLength
    std::int64_t have() const { return m_have; }
    const QString& text() const { return m_text; } // noStorage device name, usb message, path or name of the others
    const QString& reason() const { return m_reason; }              // invalidName
    const std::vector<USBHolder>& holders() const { return m_holders; } // interfaceBusy
    std::exception_ptr underlying() const { return m_underlying; }  // interfaceBusy, usb
    USBCause cause() const { return m_cause; }                      // usb
    // The device went away: what an unplug looks like from here.
    bool isDisconnection() const { return m_case == Case::usb && m_cause == USBCause::disconnected; }

    // The user-facing text.
    QString errorDescription() const;
    const char* what() const noexcept override { return m_what.c_str(); }

    // Same case and payload; underlying errors compare by their descriptions.
    friend bool operator==(const MTPError& a, const MTPError& b);

private:
    explicit MTPError(Case c) : m_case(c) {}
    MTPError&& finished() &&;

    Case m_case;
    MTPResponse m_response = MTPResponse::ok;
    std::optional<MTPOperation> m_operation;
    std::uint16_t m_code = 0;
    std::int64_t m_need = 0;
    std::int64_t m_have = 0;
    QString m_text;
    QString m_reason;
    std::vector<USBHolder> m_holders;
    std::exception_ptr m_underlying;
    USBCause m_cause = USBCause::unknown;
    std::string m_what;
};

// The user-facing text of any error: an MTPError's description, otherwise
// what() of the standard exception.
QString localizedDescription(const std::exception& error);
QString localizedDescription(std::exception_ptr error);

// Whether the error is an MTPError that says the device went away.
bool isDisconnection(std::exception_ptr error);

} // namespace Ferrolan

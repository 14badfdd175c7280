/*
 * Checks the messages, equality and disconnection test of MTPError, together with the list joining
 * and USB device naming that those messages rely on. Each case is built through one of MTPError's
 * factory functions and compared word for word with errorDescription(), what() and
 * localizedDescription(), so the three must agree. USB failures go through usbFailure, which turns
 * a status kind and the USB stack's error name into a sentence. The preferred localization is a
 * global setting, so the test that changes it puts back the default before it ends.
 */
#include "Ferrolan/MTPError.h"
#include "Ferrolan/Text.h"
#include "Ferrolan/USBDeviceInfo.h"
#include "Ferrolan/USBFailure.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Ferrolan;

namespace {

// Wraps a USB MTPError as an exception_ptr, so that a case can pass it as the underlying cause of
// another error.
std::exception_ptr underlyingUSB(const char* message)
{
    return std::make_exception_ptr(MTPError::usb(QString::fromUtf8(message)));
}

// The holder's optional third field is left empty, so these cases show that the busy message is
// built from the pid and name alone.
USBHolder holder(std::int32_t pid, const char* name)
{
    return USBHolder{pid, QString::fromUtf8(name), std::nullopt};
}

} // namespace

TEST(MTPError, Descriptions)
{
    // Each case pairs an error with its exact English text. Operations are shown as four-digit hex
    // codes, so unknownResponse(0x12) reads 0x0012. A USB error with a cause appends ": " and the
    // cause's message, whether that cause is an MTPError or a std::runtime_error. invalidName
    // shows only its reason, not the name.
    const struct {
        MTPError error;
        const char* expected;
    } cases[] = {
        {MTPError::device(MTPResponse::invalidObjectHandle, MTPOperation::getObjectInfo),
         "MTP error: invalidObjectHandle (during 0x1008)"},
        {MTPError::device(MTPResponse::invalidObjectHandle), "MTP error: invalidObjectHandle"},
        {MTPError::unknownResponse(0xA801, MTPOperation::sendObject), "MTP error 0xA801 (during 0x100D)"},
        {MTPError::unknownResponse(0x12), "MTP error 0x0012"},
        {MTPError::truncated(4, 0), "Truncated MTP container: needed 4 bytes, had 0"},
        {MTPError::unexpectedContainer(4), "Unexpected MTP container type 4"},
        {MTPError::foreignTransaction(7, 9), "MTP container of transaction 9 arrived during transaction 7"},
        {MTPError::dataTooLarge(4'294'967'283, 67'108'864),
         "The device announced 4294967283 bytes of data, more than the 67108864 that are taken in at once"},
        {MTPError::missingData(MTPOperation::getObjectHandles),
         "The device answered without sending the data asked for (during 0x1007)"},
        {MTPError::wrongDataLength(5'000'000'000, 4'999'999'488),
         "The device sent 4999999488 bytes of data where 5000000000 were due"},
        {MTPError::noStorage(QStringLiteral("Pixel 7")),
         "Pixel 7 has no storage to show. Unlock it and set its USB mode to file transfer."},
        {MTPError::usb(QStringLiteral("Bulk write failed")), "Bulk write failed"},
        {MTPError::usb(QStringLiteral("Open failed"), underlyingUSB("Bulk read failed (timeout)")),
         "Open failed: Bulk read failed (timeout)"},
        {MTPError::usb(QStringLiteral("Open failed"), std::make_exception_ptr(std::runtime_error("boom"))),
         "Open failed: boom"},
        {MTPError::notFound(QStringLiteral("/DCIM/x")), "Not found on the device: /DCIM/x"},
        {MTPError::notADirectory(QStringLiteral("/a")), "Not a folder: /a"},
        {MTPError::alreadyExists(QStringLiteral("a.jpg")), "An item named \u201Ca.jpg\u201D already exists."},
        {MTPError::invalidName(QStringLiteral("a/b"), QStringLiteral("A name can't contain: /")),
         "A name can't contain: /"},
        {MTPError::noDevice(), "No Android device found"},
        {MTPError::missingEndpoints(), "The MTP interface has no bulk endpoint pair"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), QString::fromUtf8(c.expected));
        // what() must give the same text as UTF-8, so standard exception handlers see the same
        // words.
        EXPECT_STREQ(c.error.what(), c.expected);
        EXPECT_EQ(localizedDescription(c.error), QString::fromUtf8(c.expected));
    }
}

TEST(MTPError, AFailedUSBCallTellsItsCauseWithTheStacksNameAfterIt)
{
    using Kind = Platform::USBStatus::Kind;
    const struct {
        Kind kind;
        const char* name;
        const char* expected;
        bool disconnection;
    } cases[] = {
        {Kind::noDevice, "LIBUSB_ERROR_NO_DEVICE", "The device was disconnected. (LIBUSB_ERROR_NO_DEVICE)", true},
        {Kind::notFound, "LIBUSB_ERROR_NOT_FOUND", "The device was disconnected. (LIBUSB_ERROR_NOT_FOUND)", true},
        {Kind::timeout, "LIBUSB_ERROR_TIMEOUT", "The device did not answer in time. (LIBUSB_ERROR_TIMEOUT)", false},
        {Kind::stall, "LIBUSB_ERROR_PIPE", "The device stalled the transfer. (LIBUSB_ERROR_PIPE)", false},
        {Kind::accessDenied, "LIBUSB_ERROR_ACCESS", "Access to the device was refused. (LIBUSB_ERROR_ACCESS)", false},
        {Kind::other, "LIBUSB_ERROR_IO", "Bulk write failed (LIBUSB_ERROR_IO)", false},
        {Kind::busy, "LIBUSB_ERROR_BUSY", "Bulk write failed (LIBUSB_ERROR_BUSY)", false},
        {Kind::noDevice, "", "The device was disconnected.", true},
        {Kind::other, "", "Bulk write failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Kinds with a sentence of their own replace the operation's words. other and busy fall
        // back to "Bulk write failed", which is the operation name with " failed" added. An empty
        // stack name drops the part in parentheses.
        const MTPError error = usbFailure(QStringLiteral("Bulk write"), Platform::USBStatus::failure(c.kind, c.name));
        EXPECT_EQ(error.kind(), MTPError::Case::usb);
        EXPECT_EQ(error.errorDescription(), QString::fromUtf8(c.expected));
        EXPECT_STREQ(error.what(), c.expected);
        // Only noDevice and notFound count as a disconnection, both on the error itself and
        // through an exception_ptr that holds it.
        EXPECT_EQ(error.isDisconnection(), c.disconnection);
        EXPECT_EQ(isDisconnection(std::make_exception_ptr(error)), c.disconnection);
    }
    // Only the library's own error says so; the same words from elsewhere do not.
    EXPECT_FALSE(MTPError::usb(QStringLiteral("The device was disconnected.")).isDisconnection());
    // The check looks at the exception's type and case, not its text. A null exception_ptr is also
    // not a disconnection.
    EXPECT_FALSE(isDisconnection(std::make_exception_ptr(std::runtime_error("The device was disconnected."))));
    EXPECT_FALSE(isDisconnection(nullptr));
}

TEST(MTPError, InterfaceBusyNamesTheHolders)
{
    const auto underlying = underlyingUSB("USBInterfaceOpen failed (0x10)");
    const QString daemonText = QStringLiteral(
        "This device is held by ptpcamerad for an app that imports photos, such as Preview, Photos or Image "
        "Capture. Quit that app and try again.");
    // A holder named ptpcamerad selects the text about photo import apps, whatever other holders
    // are listed.
    EXPECT_EQ(MTPError::interfaceBusy({holder(1, "Photos"), holder(2, "ptpcamerad")}, underlying).errorDescription(),
              daemonText);
    // Repeated names are listed once: three holders give "gphoto2 and Shotwell", joined by
    // localizedList.
    EXPECT_EQ(MTPError::interfaceBusy({holder(1, "gphoto2"), holder(2, "Shotwell"), holder(3, "gphoto2")}, underlying)
                  .errorDescription(),
              QStringLiteral("This device is in use by gphoto2 and Shotwell. Quit and try again."));
    // With no holders, the message falls back to the underlying error's text in parentheses.
    EXPECT_EQ(MTPError::interfaceBusy({}, underlying).errorDescription(),
              QStringLiteral("Another app is using the device (USBInterfaceOpen failed (0x10))."));
}

TEST(MTPError, EqualityLooksAtCaseAndPayload)
{
    EXPECT_EQ(MTPError::truncated(4, 0), MTPError::truncated(4, 0));
    EXPECT_FALSE(MTPError::truncated(4, 0) == MTPError::truncated(4, 1));
    EXPECT_FALSE(MTPError::notFound(QStringLiteral("a")) == MTPError::notADirectory(QStringLiteral("a")));
    // The operation is part of the payload, so the same response with and without an operation
    // compares unequal.
    EXPECT_FALSE(MTPError::device(MTPResponse::accessDenied, MTPOperation::getObject)
                 == MTPError::device(MTPResponse::accessDenied));
}

TEST(LocalizedList, JoinsWithTheLocaleOrEnglish)
{
    // An empty localization resets the preference to "en".
    setPreferredLocalization(QString());
    EXPECT_EQ(preferredLocalization(), QStringLiteral("en"));
    EXPECT_EQ(localizedList({QStringLiteral("A")}), QStringLiteral("A"));
    // In English, three items are joined with a comma before "and".
    EXPECT_EQ(localizedList({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}),
              QStringLiteral("A, B, and C"));
    setPreferredLocalization(QStringLiteral("de"));
    EXPECT_EQ(localizedList({QStringLiteral("A"), QStringLiteral("B")}), QStringLiteral("A und B"));
    // The preference is global, so it is reset here to keep later tests in English.
    setPreferredLocalization(QString());
}

TEST(USBDeviceInfo, DisplayNameAndIdentity)
{
    USBDeviceInfo info;
    info.vendorID = 0x1234;
    info.productID = 0x00AB;
    // With no product name, the display name is "USB" followed by the vendor and product IDs as
    // four-digit uppercase hex.
    EXPECT_EQ(info.displayName(), QStringLiteral("USB 1234:00AB"));
    info.productName = QStringLiteral("   ");
    // A name made only of whitespace counts as no name. Otherwise the name is shown trimmed.
    EXPECT_EQ(info.displayName(), QStringLiteral("USB 1234:00AB"));
    info.productName = QStringLiteral(" \tPixel 7 ");
    EXPECT_EQ(info.displayName(), QStringLiteral("Pixel 7"));

    USBDeviceInfo again = info;
    again.registryID = info.registryID + 1;
    EXPECT_FALSE(again == info);
    // registryID takes part in == but not in id(), so the same device seen under another registry
    // entry keeps its identity.
    EXPECT_EQ(again.id(), info.id());
    // Hashing must be stable across copies for USBDeviceInfo to work as a hash key.
    EXPECT_EQ(std::hash<USBDeviceInfo>{}(info), std::hash<USBDeviceInfo>{}(USBDeviceInfo(info)));
}

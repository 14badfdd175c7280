#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/USBHolder.h"
#include "VirtualPhone/VirtualUSBError.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace Platform {

// Misbehaviour a test asks of a virtual device. Faults keyed by an operation
// code act on the device's answer to that operation.
struct VirtualFaults {
    // The transfer with this 1-based number, counting IN and OUT transfers (zero-
    // length packets included) since the count was last reset, fails. A stall
    // also halts the endpoint until the host clears it. Fires once.
    struct EndpointFault {
        std::uint64_t atTransfer = 1;
        VirtualUSBError::Kind kind = VirtualUSBError::Kind::stall;
    };
    std::optional<EndpointFault> endpointFault;

    // The first container of the answer (the data container when there is one,
    // else the response) claims 16 bytes more than the device sends. Fires once.
    std::optional<std::uint16_t> shortContainer;
    // The response's length field reads 8. Fires once.
    std::optional<std::uint16_t> malformedLength;
    // An event container (type 4) stands where the response is due. Fires once.
    std::optional<std::uint16_t> eventInsteadOfResponse;
    // The operation is carried out, but its answer comes only after the host
    // has given up on it: nothing answers the host's reads, no cancel or
    // recovery drops it, and it goes out as soon as the next command arrives,
    // ahead of that command's own answer. Fires once.
    std::optional<std::uint16_t> lateAnswer;

    // Operation code -> response code sent instead of carrying out the
    // operation (a data-out phase is still taken in). Lasts.
    std::map<std::uint16_t, std::uint16_t> responseFor;

    // Every data-in container says 0xFFFFFFFF in its length field.
    bool unknownDataLength = false;

    // How real devices number their answers, each lasting. Every data
    // container's header carries junk for its code and transaction ID
    // (0xD101, 0xD201D102), its length right.
    bool junkDataHeader = false;
    // Every answer, data and response, carries this transaction ID instead of its command's.
    std::optional<std::uint32_t> answerTransactionID;
    // Every container the device sends (data, response or event) carries junk
    // for its transaction ID: a different value each time, never its command's.
    bool junkTransactionIDs = false;
    // CloseSession is answered with transaction ID 0.
    bool closeSessionAnsweredWithIDZero = false;
    // Both bulk pipes halt as the faults are set, as a phone leaves them after
    // a cancelled transaction; they stay halted until the host clears them.
    bool haltedPipes = false;
    // A data phase that fills its last packet ends with one stray byte where
    // the zero-length packet belongs.
    bool strayByteForZeroLengthPacket = false;
    // The response is sent in the same IN write as the end of the data phase.
    bool dataWithResponse = false;
    // So many zero-length packets answer the next IN transfers.
    int zeroLengthReads = 0;

    // Objects that exist only in the listing of a folder, with some content.
    struct HostileObject {
        std::uint32_t storageID = 0x00010001;
        std::uint32_t parent = Ferrolan::MTPRootHandle; // a folder's handle, or the root
        QString name;
        Ferrolan::Bytes content;
        friend bool operator==(const HostileObject&, const HostileObject&) = default;
    };
    std::vector<HostileObject> hostileObjects;

    // Objects of these names cannot be read: GetObjectInfo, GetObject,
    // GetPartialObject and GetObjectPropValue of them answer AccessDenied. Lasts.
    std::vector<QString> unreadableNames;
    // Folder handle (or the root's) -> handles its listing gives besides its
    // own children: a folder shown in two places, or a loop. Lasts.
    std::map<std::uint32_t, std::vector<std::uint32_t>> alsoListed;

    // SendObjectInfo answers with storage and parent only.
    bool omitNewHandle = false;
    // A folder made by SendObjectInfo joins the device's tree only after the
    // host has asked this many times for its content, as QEMU's usb-mtp takes
    // one in only when its watch on the host folder reports it. Until then
    // GetObjectHandles and GetObjectInfo of it answer InvalidObjectHandle, its
    // parent's listing lacks it, and SendObjectInfo into it answers
    // InvalidParentObject. Lasts.
    int newFolderRefusedListings = 0;

    // Every endpoint call fails with noDevice.
    bool unplugged = false;
    // Unplugged as the host begins the command after this operation's
    // response (so the operation itself succeeds). Fires once.
    std::optional<std::uint16_t> unplugAfter;
    // An object whose data phase was cut keeps what arrived, as some
    // responders (uMTP-Responder, QEMU's usb-mtp) do; Android drops it.
    bool keepPartialObjects = false;

    // Every bulk transfer takes as long as its bytes would at this rate, in
    // bytes per second; the wait is outside the device's lock. None: no wait.
    std::optional<double> bulkBytesPerSecond;

    // Read by the virtual USB bus; the device itself keeps answering.
    bool interfaceBusy = false;
    std::vector<Ferrolan::USBHolder> holders;

    // Names a host must not take at face value: "..", "a/b", one with an
    // embedded NUL, and one of 300 UTF-16 units (longer than an MTP string can
    // carry, so the device sends its first 254 units).
    static std::vector<QString> hostileNames();
    // One hostile object per hostile name, in the root of the storage.
    static std::vector<HostileObject> hostileRootObjects(std::uint32_t storageID = 0x00010001);
};

} // namespace Platform

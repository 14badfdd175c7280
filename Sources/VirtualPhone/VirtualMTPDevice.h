#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/USBHolder.h"
#include "VirtualPhone/VirtualDeviceConfig.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualStorage.h"
#include "VirtualPhone/VirtualTrace.h"
#include "VirtualPhone/VirtualUSBError.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace Platform {

class VirtualObjectStore;

// The device side of an MTP interface that answers like an Android phone, with
// a real folder behind each storage; property lists follow the standard unless
// the config asks for Android's (VirtualDeviceConfig). It is driven through its
// endpoints, one host transfer per call, from any thread; one lock guards it all.
//
// The device writes to its bulk-in pipe in whole device writes: a host read
// takes at most the rest of the current one. Object data goes out in 256 KiB
// writes read from disk as the host asks for them, and comes in straight to
// disk, so objects of any size pass without being held in memory.
class VirtualMTPDevice {
public:
    using Config = VirtualDeviceConfig;

    // The size of every device write of a data phase.
    static constexpr std::size_t ioSize = 262'144;
    static constexpr std::uint32_t internalStorageID = 0x00010001;
    // The header of a data container under the junkDataHeader fault.
    static constexpr std::uint16_t junkDataCode = 0xD101;
    static constexpr std::uint32_t junkDataTransactionID = 0xD201D102;

    VirtualMTPDevice(std::vector<VirtualStorage> storages, Config config = {});
    ~VirtualMTPDevice();
    VirtualMTPDevice(const VirtualMTPDevice&) = delete;
    VirtualMTPDevice& operator=(const VirtualMTPDevice&) = delete;

    // A phone with one storage, "Internal shared storage" (0x00010001), over a folder.
    static std::shared_ptr<VirtualMTPDevice> withInternalStorage(const QString& folder, Config config = {});

    const Config& config() const { return m_config; }

    // Endpoints. Each throws VirtualUSBError when the transfer fails.
    void bulkOut(Ferrolan::ByteView transfer);
    void bulkOutZeroLengthPacket();
    // At most buffer.size() bytes of the current device write; 0 is a zero-length packet.
    std::size_t bulkIn(std::span<std::uint8_t> buffer);
    // The still-image class Cancel Request (0x21, 0x64, data 01 40 + transaction ID)
    // and Device Reset Request (0x21, 0x66); any other request stalls.
    void controlRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                        Ferrolan::ByteView data);
    void clearStall(VirtualEndpoint endpoint);

    // Faults; setting them also restarts the transfer count. The change runs
    // under the device's lock and must not call the device.
    VirtualFaults faults() const;
    void setFaults(VirtualFaults faults);
    void updateFaults(const std::function<void(VirtualFaults&)>& change);
    void unplug();
    // Gives the storage a capacity (VirtualStorage::capacity), or takes it
    // away; false when there is no storage of that ID.
    bool setCapacity(std::uint32_t storageID, std::optional<std::uint64_t> capacity);
    // Bulk transfers since the count was last restarted.
    std::uint64_t transferCount() const;
    void resetTransferCount();

    VirtualTrace trace() const;
    void clearTrace();

    bool sessionOpen() const;
    bool interfaceBusy() const;
    std::vector<Ferrolan::USBHolder> holders() const;
    // The handle of a path below a storage's folder ("DCIM/a.jpg"), made when
    // new; none when nothing is there.
    std::optional<std::uint32_t> handleOf(std::uint32_t storageID, const QString& relativePath) const;
    // Moves an object into a folder of a storage (a path below the storage's
    // folder, empty for its root), keeping its handle, as a phone does when its
    // user moves a file on it. False, and nothing moved, when the object, the
    // storage or the folder is not there, or the folder holds the name already.
    bool moveObject(std::uint32_t handle, std::uint32_t storageID, const QString& folder);
    // The handles of the hostile objects, in the order of the faults' list.
    std::vector<std::uint32_t> hostileHandles() const;

private:
    struct Command {
        std::uint16_t code = 0;
        std::uint32_t transactionID = 0;
        std::vector<std::uint32_t> params;
        std::uint32_t param(std::size_t index) const { return index < params.size() ? params[index] : 0; }
    };
    struct Answer;
    struct DataOut;
    struct FileStream;
    struct InWrite;

    // Halts both bulk pipes when the faults ask for it.
    void haltIfAsked();
    // Endpoint bookkeeping.
    void transferOut(Ferrolan::ByteView transfer);
    std::size_t transferIn(std::span<std::uint8_t> buffer);
    // Waits as long as the bytes take at the faults' bulk rate.
    void pace(std::size_t bytes) const;
    void beginTransfer(VirtualEndpoint endpoint);
    [[noreturn]] void fail(VirtualEndpoint endpoint, VirtualUSBError::Kind kind);
    void requirePlugged(VirtualEndpoint endpoint);

    // Host to device.
    void take(Ferrolan::ByteView bytes);
    void commandReceived();
    void dataHeaderReceived();
    void takeData(Ferrolan::ByteView bytes);
    void dataEnded(bool complete);
    void abandonDataOut();
    void discardUpload();
    void cancelTransaction();
    void resetOut();

    // Carrying out operations.
    void perform(const Command& command);
    void prepareDataOut(const Command& command);
    void finishDataOut(bool complete);
    bool supports(std::uint16_t operation) const;
    Answer answer(const Command& command);
    Answer getDeviceInfo();
    Answer openSession(const Command& command);
    // The size a file of the storage, now `sizeNow` bytes, may grow to
    // within the storage's capacity; none without a capacity.
    std::optional<std::uint64_t> roomFor(std::uint32_t storageID, std::uint64_t sizeNow) const;
    Answer getStorageInfo(const Command& command);
    Answer getObjectHandles(const Command& command, bool countOnly);
    Answer getObjectInfo(const Command& command);
    Answer getObject(const Command& command);
    Answer getPartialObject(const Command& command, bool wide);
    Answer deleteObject(const Command& command);
    Answer getObjectPropValue(const Command& command);
    Answer getObjectPropList(const Command& command);
    Answer beginEditObject(const Command& command);
    Answer truncateObject(const Command& command);
    Answer endEditObject(const Command& command);
    Answer sendObjectInfo(const Command& command, Ferrolan::ByteView dataset);
    Answer setObjectPropValue(const Command& command, Ferrolan::ByteView value);
    std::uint32_t parentForHost(std::uint32_t parent) const;

    // Device to host.
    void send(const Command& command, Answer answer);
    // The transaction ID of the next container under the junkTransactionIDs fault.
    std::uint32_t junkTransactionID(std::uint32_t commandID);

    const Config m_config;
    mutable std::mutex m_mutex;
    std::unique_ptr<VirtualObjectStore> m_store;
    VirtualFaults m_faults;
    bool m_unplugAtNextCommand = false; // the faults' unplugAfter has fired
    VirtualTrace m_trace;
    std::uint64_t m_transfers = 0;
    bool m_inHalted = false;
    bool m_outHalted = false;
    std::uint32_t m_junkTransactionIDs = 0; // how many the junkTransactionIDs fault has made

    bool m_sessionOpen = false;
    struct PendingObject {
        std::uint32_t handle = 0;
        std::optional<std::int64_t> modified;
    };
    std::optional<PendingObject> m_pendingObject; // announced by SendObjectInfo
    std::set<std::uint32_t> m_edited;
    // Folders not yet in the tree (newFolderRefusedListings) -> listings of them still refused.
    std::map<std::uint32_t, int> m_unannouncedFolders;

    // The container being received.
    enum class OutPhase { header, command, data };
    OutPhase m_outPhase = OutPhase::header;
    Ferrolan::Bytes m_outHeader;
    std::uint32_t m_outLength = 0;
    std::uint16_t m_outType = 0;
    std::uint16_t m_outCode = 0;
    std::uint32_t m_outTransactionID = 0;
    std::optional<std::uint64_t> m_dataExpected; // none: ends at a short transfer
    std::uint64_t m_dataReceived = 0;
    std::unique_ptr<DataOut> m_dataOut; // the transaction waiting for its data phase

    // Device writes waiting for the host.
    std::deque<std::unique_ptr<InWrite>> m_inQueue;
    // An answer held back by the late-answer fault; it goes out when the next command comes.
    std::deque<std::unique_ptr<InWrite>> m_lateWrites;
    Ferrolan::Bytes m_current;
    std::size_t m_currentPosition = 0;
    bool m_haveCurrent = false;
};

} // namespace Platform

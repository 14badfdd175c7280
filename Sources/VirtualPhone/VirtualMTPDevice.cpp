/*
 * Simulates an MTP responder behind a USB bulk pipe pair. Host transfers come in through bulkOut,
 * bulkIn and controlRequest, and take frames them into command or data containers. Commands run
 * through perform and answer against a VirtualObjectStore backed by real files, and send turns
 * each Answer into queued device writes that transferIn hands out. A data-out operation runs in
 * three steps: prepareDataOut at the command, takeData as bytes arrive, and finishDataOut when the
 * phase ends. Public methods take m_mutex, directly or through transferOut and transferIn, and the
 * private helpers run under it; pace alone sleeps outside it.
 */
#include "VirtualPhone/VirtualMTPDevice.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPContainer.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/USBCancelRequest.h"
#include "VirtualPhone/VirtualObjectStore.h"

#include <QDateTime>
#include <QFile>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Platform {

using Ferrolan::ByteReader;
using Ferrolan::Bytes;
using Ferrolan::ByteView;
using Ferrolan::ByteWriter;
using Ferrolan::MTPContainerType;
using Ferrolan::MTPOperation;
using Ferrolan::MTPResponse;

namespace {

constexpr std::size_t headerSize = Ferrolan::MTPContainer::headerSize;
using Ferrolan::MTPContainer::unknownLength;
// More parameters than any operation takes: such a container is not a command.
constexpr std::uint32_t maxCommandLength = headerSize + 4 * 16;
// Datasets and property values are taken in whole; more than this is no dataset.
constexpr std::size_t datasetLimit = 1 << 20;
constexpr std::uint16_t invalidObjectPropCode = 0xA801;
constexpr std::uint16_t objectStorageID = 0xDC01;
constexpr std::uint16_t objectFormat = 0xDC02;
constexpr std::uint16_t parentObject = 0xDC0B;
constexpr std::uint16_t protectionStatus = 0xDC03;
constexpr std::uint16_t associationType = 0xDC05;
constexpr std::uint16_t dateCreated = 0xDC08;
constexpr std::uint16_t dateModified = 0xDC09;
constexpr std::uint16_t specificationByGroupUnsupported = 0xA807;
constexpr std::uint16_t specificationByDepthUnsupported = 0xA808;
// Data type codes of property values.
constexpr std::uint16_t typeUint16 = 0x0004;
constexpr std::uint16_t typeUint32 = 0x0006;
constexpr std::uint16_t typeUint64 = 0x0008;
constexpr std::uint16_t typeString = 0xFFFF;
// The object properties the device keeps.
constexpr std::uint16_t listedProperties[] = {0xDC01, 0xDC02, 0xDC03, 0xDC04, 0xDC05, 0xDC07, 0xDC08, 0xDC09, 0xDC0B};
// The protection status of an object whose data cannot be read.
constexpr std::uint16_t nonTransferableData = 0x8003;

// Overloads that turn Ferrolan enums into raw 16-bit codes, so comparisons below can mix enum
// cases with codes taken off the wire.
constexpr std::uint16_t code(MTPOperation operation) { return Ferrolan::rawValue(operation); }
constexpr std::uint16_t code(MTPResponse response) { return Ferrolan::rawValue(response); }
constexpr std::uint16_t code(MTPContainerType type) { return Ferrolan::rawValue(type); }

// Reads a little-endian 16-bit value at `at`, and the caller must make sure two bytes exist there.
// Example: bytes 0x34, 0x12 give 0x1234.
std::uint16_t u16At(ByteView bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Little-endian 32-bit read of four bytes at `at`. Each byte is widened before shifting, so the
// top byte never passes through a signed int. There is no bounds check.
std::uint32_t u32At(ByteView bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8)
        | (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The operations whose command is followed by a host-to-device data phase; perform hands these to
// prepareDataOut instead of answering at once.
bool hasDataOut(std::uint16_t operation)
{
    return operation == code(MTPOperation::sendObjectInfo) || operation == code(MTPOperation::sendObject)
        || operation == code(MTPOperation::setObjectPropValue) || operation == code(MTPOperation::sendPartialObject);
}

// A name from the host becomes one path component inside the storage folder,
// and never anything else.
bool acceptableName(const QString& name)
{
    // Example: "notes.txt" passes, while "", ".", "..", "a/b" and a name with an embedded NUL are
    // refused, so the joined path stays one level under its folder.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..")
        && !name.contains(QChar(u'/')) && !name.contains(QChar(u'\0'));
}

// Maps an errno from a failed file operation to the MTP response the host sees. Any errno not
// listed, such as EEXIST for a name already taken, becomes GeneralError.
std::uint16_t responseForErrno(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return code(MTPResponse::storeFull);
    case EROFS:
        return code(MTPResponse::storeReadOnly);
    case EACCES:
    case EPERM:
        return code(MTPResponse::accessDenied);
    case ENAMETOOLONG:
    case EINVAL:
        return code(MTPResponse::invalidParameter);
    default:
        return code(MTPResponse::generalError);
    }
}

// MTP date strings are fifteen characters: the date, a literal T and the time, with no fraction or
// zone.
const QString datePattern = QStringLiteral("yyyyMMdd'T'HHmmss");

// Formats in local time, which QDateTime::fromSecsSinceEpoch uses by default, and adds no zone
// suffix.
QString dateText(std::int64_t seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(datePattern);
}

// Reads only the first fifteen characters. A trailing Z makes the time UTC; anything else after
// them, such as tenths of a second or a numeric zone offset, is ignored, and such a time is read
// as local. Shorter or unparsable text gives none.
std::optional<std::int64_t> parseDate(const QString& text)
{
    if (text.size() < 15)
        return std::nullopt;
    QDateTime date = QDateTime::fromString(text.left(15), datePattern);
    if (!date.isValid())
        return std::nullopt;
    // Keeps the parsed wall-clock fields and reinterprets them in UTC rather than converting them.
    if (text.endsWith(QChar(u'Z')))
        date = QDateTime(date.date(), date.time(), QTimeZone::utc());
    return date.toSecsSinceEpoch();
}

// Writes an MTP array: a 32-bit element count followed by the elements. Example: {0x1001, 0x1002}
// becomes 4 + 2 × 2 = 8 bytes.
void u16Array(ByteWriter& writer, const std::vector<std::uint16_t>& values)
{
    writer.u32(static_cast<std::uint32_t>(values.size()));
    for (std::uint16_t value : values)
        writer.u16(value);
}

void u32Array(ByteWriter& writer, const std::vector<std::uint32_t>& values)
{
    writer.u32(static_cast<std::uint32_t>(values.size()));
    for (std::uint32_t value : values)
        writer.u32(value);
}

struct SpaceOnDisk {
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
};

// Returns the capacity and free space of the file system holding the folder. When statvfs fails,
// both are zero and the storage reports no room.
SpaceOnDisk spaceOf(const std::string& folder)
{
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return {};
    // f_bavail counts the blocks an unprivileged process may use, so free excludes reserved
    // blocks; both counts are in units of f_frsize.
    return {static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
            static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

// The sizes of the files below the folder added up; links are not followed.
std::uint64_t bytesBelow(const std::string& folder)
{
    std::uint64_t total = 0;
    std::error_code error;
    // The walk stops at its first error and returns what was counted so far; an entry whose type
    // or size cannot be read is only skipped.
    for (std::filesystem::recursive_directory_iterator walk(folder, error), end; !error && walk != end;
         walk.increment(error)) {
        std::error_code unreadable;
        if (walk->is_symlink(unreadable) || !walk->is_regular_file(unreadable))
            continue;
        const std::uintmax_t size = walk->file_size(unreadable);
        if (!unreadable)
            total += static_cast<std::uint64_t>(size);
    }
    return total;
}

// The storage's room: the disk's under its folder, within its own capacity
// when it has one.
SpaceOnDisk spaceOf(const VirtualStorage& storage, const std::string& folder)
{
    const SpaceOnDisk disk = spaceOf(folder);
    if (!storage.capacity)
        return disk;
    // Clamping used to the capacity keeps the subtraction from wrapping. Example: capacity 1000
    // with 400 bytes of files and 5000 free on disk gives free 600; with 1500 bytes of files, used
    // becomes 1000 and free becomes 0.
    const std::uint64_t used = std::min(bytesBelow(folder), *storage.capacity);
    return {*storage.capacity, std::min(disk.free, *storage.capacity - used)};
}

VirtualTraceRecord traceRecord(VirtualTraceRecord::Kind kind, VirtualEndpoint endpoint)
{
    VirtualTraceRecord record;
    record.kind = kind;
    record.endpoint = endpoint;
    return record;
}

VirtualTraceRecord container(VirtualEndpoint endpoint, std::uint32_t length, std::uint16_t type,
                             std::uint16_t containerCode, std::uint32_t transactionID,
                             std::vector<std::uint32_t> params = {})
{
    VirtualTraceRecord record = traceRecord(VirtualTraceRecord::Kind::container, endpoint);
    record.length = length;
    record.type = type;
    record.code = containerCode;
    record.transactionID = transactionID;
    record.params = std::move(params);
    return record;
}

} // namespace

// The answer to one operation: a response, and maybe a data phase from memory
// or from disk.
struct VirtualMTPDevice::Answer {
    // The methods below set at most one of data and file. send sizes the data phase from data when
    // it is set, else from file->remaining, and sends no data phase when neither is set.
    std::uint16_t response = code(MTPResponse::ok);
    std::vector<std::uint32_t> params;
    std::optional<Bytes> data;
    std::unique_ptr<FileStream> file;

    Answer() = default;
    // Takes a raw response code, so codes with no MTPResponse case, such as the property refusals
    // above, can be answered too.
    Answer(std::uint16_t responseCode, std::vector<std::uint32_t> responseParams = {})
        : response(responseCode), params(std::move(responseParams)) {}
    Answer(MTPResponse responseCase) : response(code(responseCase)) {}
};

// A run of device writes of a file's bytes, read from disk only as each one
// goes out.
struct VirtualMTPDevice::FileStream {
    // Owns fd and closes it on destruction; copying is deleted so the descriptor is closed exactly
    // once.
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    Bytes prefix;  // the container header, which goes out with the first bytes
    Bytes trailer; // the response, when it goes out with the last bytes
    bool finished = false;

    FileStream(int descriptor, std::uint64_t from, std::uint64_t count) : fd(descriptor), offset(from), remaining(count) {}
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    ~FileStream()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // The file bytes that fit in the next device write. The first write also carries the container
    // header, so it holds prefix.size() fewer; once prefix is cleared, the whole ioSize is file
    // data.
    std::uint64_t room() const { return ioSize - prefix.size(); }
    bool lastWrite() const { return remaining <= room(); }

    // The trailer is added only on the last write, so that write may exceed ioSize by the size of
    // the response container.
    std::size_t nextSize() const
    {
        return prefix.size() + static_cast<std::size_t>(std::min(remaining, room())) + (lastWrite() ? trailer.size() : 0);
    }

    // Puts the next device write, nextSize() bytes, at out. False when the
    // file no longer holds the bytes the header promised.
    bool produce(std::uint8_t* out)
    {
        // pread at an explicit offset leaves the descriptor's own position alone. EINTR is
        // retried; end of file or any other error stops the loop with fewer bytes than asked.
        const bool last = lastWrite();
        const std::size_t count = static_cast<std::size_t>(std::min(remaining, room()));
        if (!prefix.empty())
            std::memcpy(out, prefix.data(), prefix.size());
        out += prefix.size();
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        // A file that shrank while it was sent: zeros in its place would pass for its content.
        if (done < count)
            return false;
        out += count;
        offset += count;
        remaining -= count;
        prefix.clear();
        if (last) {
            if (!trailer.empty())
                std::memcpy(out, trailer.data(), trailer.size());
            // finished tells transferIn to pop this stream from the queue after handing out this
            // write.
            finished = true;
        }
        return true;
    }
};

// One element of the device's bulk-in queue.
struct VirtualMTPDevice::InWrite {
    // transferIn serves stream when it is set, and otherwise moves bytes out whole.
    Bytes bytes; // one whole device write; empty is a zero-length packet
    std::unique_ptr<FileStream> stream; // or a run of writes from disk
};

// A transaction waiting for its data-out phase.
struct VirtualMTPDevice::DataOut {
    // Lives in m_dataOut from the command until the data phase ends or is abandoned. Its
    // destructor closes fd, so dropping it ends any file write.
    Command command;
    std::optional<std::uint16_t> failure; // decided before the data came; the data is dropped
    Bytes collected;
    bool overflow = false;
    int fd = -1; // SendObject and SendPartialObject write here as the data comes
    // The file offset of the next byte. It advances by every byte that arrives, including bytes
    // not written past sizeLimit, so later writes land at their true offset.
    std::uint64_t position = 0;
    // The size the file may reach within its storage's capacity; none: the disk decides.
    std::optional<std::uint64_t> sizeLimit;
    // Counts every data byte of the phase, even ones dropped after a failure; SendPartialObject
    // reports it as its response parameter.
    std::uint64_t received = 0;
    // Holds the first errno of a failed write, or ENOSPC for a zero-byte write or the capacity
    // limit; once it is set, no more bytes are written.
    int writeError = 0;

    DataOut() = default;
    DataOut(const DataOut&) = delete;
    DataOut& operator=(const DataOut&) = delete;
    ~DataOut()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// ---------------------------------------------------------------------------
// Construction and inspection

VirtualMTPDevice::VirtualMTPDevice(std::vector<VirtualStorage> storages, Config config)
    : m_config(std::move(config))
    , m_store(std::make_unique<VirtualObjectStore>(std::move(storages)))
{
}

VirtualMTPDevice::~VirtualMTPDevice() = default;

// Builds a device with a single storage, numbered internalStorageID, whose objects are the files
// under folder.
std::shared_ptr<VirtualMTPDevice> VirtualMTPDevice::withInternalStorage(const QString& folder, Config config)
{
    VirtualStorage storage;
    storage.id = internalStorageID;
    storage.description = QStringLiteral("Internal shared storage");
    storage.folder = folder;
    return std::make_shared<VirtualMTPDevice>(std::vector<VirtualStorage>{storage}, std::move(config));
}

VirtualFaults VirtualMTPDevice::faults() const
{
    std::lock_guard lock(m_mutex);
    return m_faults;
}

// Replacing the faults restarts the transfer count, so EndpointFault::atTransfer counts from here.
// It also hands the hostile objects to the store and turns haltedPipes into halted endpoints.
void VirtualMTPDevice::setFaults(VirtualFaults faults)
{
    std::lock_guard lock(m_mutex);
    m_faults = std::move(faults);
    m_transfers = 0;
    m_store->setHostileObjects(m_faults.hostileObjects);
    haltIfAsked();
}

void VirtualMTPDevice::haltIfAsked()
{
    // haltedPipes is cleared as it is used, so it halts the pipes once per setFaults or
    // updateFaults call, and faults() reads it as false afterwards.
    if (std::exchange(m_faults.haltedPipes, false)) {
        m_inHalted = true;
        m_outHalted = true;
    }
}

// Works like setFaults but edits the current faults in place under the lock, so one-shot faults
// that have already fired stay cleared.
void VirtualMTPDevice::updateFaults(const std::function<void(VirtualFaults&)>& change)
{
    std::lock_guard lock(m_mutex);
    change(m_faults);
    m_transfers = 0;
    m_store->setHostileObjects(m_faults.hostileObjects);
    haltIfAsked();
}

void VirtualMTPDevice::unplug()
{
    std::lock_guard lock(m_mutex);
    m_faults.unplugged = true;
    // The phone sees the cable go: an upload that was under way is not kept.
    abandonDataOut();
    // abandonDataOut already drops an object whose SendObject data was under way; this call also
    // drops one announced by SendObjectInfo whose data phase never began.
    discardUpload();
}

bool VirtualMTPDevice::setCapacity(std::uint32_t storageID, std::optional<std::uint64_t> capacity)
{
    std::lock_guard lock(m_mutex);
    return m_store->setCapacity(storageID, capacity);
}

std::uint64_t VirtualMTPDevice::transferCount() const
{
    std::lock_guard lock(m_mutex);
    return m_transfers;
}

void VirtualMTPDevice::resetTransferCount()
{
    std::lock_guard lock(m_mutex);
    m_transfers = 0;
}

VirtualTrace VirtualMTPDevice::trace() const
{
    std::lock_guard lock(m_mutex);
    return m_trace;
}

void VirtualMTPDevice::clearTrace()
{
    std::lock_guard lock(m_mutex);
    m_trace.clear();
}

bool VirtualMTPDevice::sessionOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_sessionOpen;
}

bool VirtualMTPDevice::interfaceBusy() const
{
    std::lock_guard lock(m_mutex);
    return m_faults.interfaceBusy;
}

std::vector<Ferrolan::USBHolder> VirtualMTPDevice::holders() const
{
    std::lock_guard lock(m_mutex);
    return m_faults.holders;
}

// Returns the handle a host would see for a path relative to the storage folder. lstat requires
// the entry to exist without following a final symlink, and an empty path, which names the storage
// folder itself, gives none.
std::optional<std::uint32_t> VirtualMTPDevice::handleOf(std::uint32_t storageID, const QString& relativePath) const
{
    std::lock_guard lock(m_mutex);
    const std::string path = QFile::encodeName(relativePath).toStdString();
    struct stat info {};
    if (!m_store->storage(storageID) || path.empty()
        || ::lstat(m_store->absolutePath(storageID, path).c_str(), &info) != 0)
        return std::nullopt;
    return m_store->handleFor(storageID, path);
}

// Moves an object's file into a folder of any storage and keeps its name. Hostile objects have no
// file and are refused, and the store is updated only after the rename succeeds.
bool VirtualMTPDevice::moveObject(std::uint32_t handle, std::uint32_t storageID, const QString& folder)
{
    std::lock_guard lock(m_mutex);
    const auto object = m_store->object(handle);
    if (!object || object->isHostile() || !m_store->storage(storageID))
        return false;
    const std::string folderPath = QFile::encodeName(folder).toStdString();
    struct stat info {};
    if (::lstat(m_store->absolutePath(storageID, folderPath).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // A path with no slash lies directly in the storage folder, so the whole path is the name.
    const auto slash = object->path.rfind('/');
    const std::string name = slash == std::string::npos ? object->path : object->path.substr(slash + 1);
    const std::string path = VirtualObjectStore::childPath(folderPath, name);
    const std::string to = m_store->absolutePath(storageID, path);
    // rename(2) would silently replace what is there.
    if (::lstat(to.c_str(), &info) == 0)
        return false;
    // rename cannot cross file systems, so between storages on different mounts this fails and
    // returns false.
    if (::rename(m_store->absolutePath(object->storageID, object->path).c_str(), to.c_str()) != 0)
        return false;
    m_store->moved(object->storageID, object->path, storageID, path);
    return true;
}

std::vector<std::uint32_t> VirtualMTPDevice::hostileHandles() const
{
    std::lock_guard lock(m_mutex);
    return m_store->hostileHandles();
}

// ---------------------------------------------------------------------------
// Endpoints

void VirtualMTPDevice::fail(VirtualEndpoint endpoint, VirtualUSBError::Kind kind)
{
    VirtualTraceRecord record;
    record.kind = VirtualTraceRecord::Kind::endpointError;
    record.endpoint = endpoint;
    record.error = kind;
    m_trace.append(std::move(record));
    throw VirtualUSBError(kind);
}

void VirtualMTPDevice::requirePlugged(VirtualEndpoint endpoint)
{
    if (m_faults.unplugged)
        fail(endpoint, VirtualUSBError::Kind::noDevice);
}

// Order matters here. An unplugged device fails before the transfer is counted, while a halted
// pipe fails after counting. Example: atTransfer 3 with a stall fails the third transfer and halts
// that pipe, and every later transfer on it stalls until clearStall.
void VirtualMTPDevice::beginTransfer(VirtualEndpoint endpoint)
{
    requirePlugged(endpoint);
    ++m_transfers;
    bool& halted = endpoint == VirtualEndpoint::bulkIn ? m_inHalted : m_outHalted;
    if (halted)
        fail(endpoint, VirtualUSBError::Kind::stall);
    if (m_faults.endpointFault && m_faults.endpointFault->atTransfer == m_transfers) {
        const VirtualUSBError::Kind kind = m_faults.endpointFault->kind;
        m_faults.endpointFault.reset();
        if (kind == VirtualUSBError::Kind::stall)
            halted = true;
        fail(endpoint, kind);
    }
}

// The pause comes after the transfer and outside the lock; a transfer that throws is not paced.
void VirtualMTPDevice::bulkOut(ByteView transfer)
{
    transferOut(transfer);
    pace(transfer.size());
}

std::size_t VirtualMTPDevice::bulkIn(std::span<std::uint8_t> buffer)
{
    const std::size_t count = transferIn(buffer);
    pace(count);
    return count;
}

// Reads the rate under the lock but sleeps without it, so control requests and the other pipe are
// not blocked meanwhile. Example: 1,000,000 bytes at 500,000 bytes per second sleep two seconds.
void VirtualMTPDevice::pace(std::size_t bytes) const
{
    std::optional<double> rate;
    {
        std::lock_guard lock(m_mutex);
        rate = m_faults.bulkBytesPerSecond;
    }
    if (rate && *rate > 0 && bytes > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(bytes) / *rate));
}

void VirtualMTPDevice::transferOut(ByteView transfer)
{
    std::lock_guard lock(m_mutex);
    // unplugAfter takes effect here, at the host's next OUT transfer after the answer was queued,
    // so that transfer fails with noDevice.
    if (std::exchange(m_unplugAtNextCommand, false))
        m_faults.unplugged = true;
    beginTransfer(VirtualEndpoint::bulkOut);
    if (transfer.empty())
        m_trace.append(traceRecord(VirtualTraceRecord::Kind::zeroLengthPacket, VirtualEndpoint::bulkOut));
    else
        take(transfer);
    // A short transfer ends a data phase, whatever length its header declared:
    // like a phone, the device keeps what came as the whole object and answers
    // OK. A host must never write a short piece in the middle of a data phase.
    const bool shortTransfer =
        transfer.empty() || transfer.size() % static_cast<std::size_t>(m_config.maxPacketSize) != 0;
    // A phase whose declared length has all arrived already ended inside take, which left
    // m_outPhase at header; this check catches phases of unknown length or ones cut short.
    // Example: with 512-byte packets, a 1024-byte transfer keeps the phase open and a 1000-byte
    // one ends it.
    if (m_outPhase == OutPhase::data && shortTransfer)
        dataEnded(true);
}

void VirtualMTPDevice::bulkOutZeroLengthPacket()
{
    bulkOut({});
}

// Hands the host the next piece of the bulk-in queue. m_current holds a device write the host is
// reading in parts, so a host buffer smaller than the write drains it over several transfers, each
// one counted.
std::size_t VirtualMTPDevice::transferIn(std::span<std::uint8_t> buffer)
{
    std::lock_guard lock(m_mutex);
    beginTransfer(VirtualEndpoint::bulkIn);
    // Faked zero-length packets come before anything queued and are used up one per transfer.
    if (m_faults.zeroLengthReads > 0) {
        --m_faults.zeroLengthReads;
        m_trace.append(traceRecord(VirtualTraceRecord::Kind::zeroLengthPacket, VirtualEndpoint::bulkIn));
        return 0;
    }
    // With nothing queued, the host's read fails with a timeout.
    if (!m_haveCurrent) {
        if (m_inQueue.empty())
            fail(VirtualEndpoint::bulkIn, VirtualUSBError::Kind::timeout);
        InWrite& front = *m_inQueue.front();
        if (front.stream) {
            FileStream& stream = *front.stream;
            const std::size_t size = stream.nextSize();
            // The common case of a full-sized host read goes straight from disk into the host's buffer.
            const bool direct = buffer.size() >= size;
            // When the host's buffer is smaller than the next write, the write goes through
            // m_current: it is read from disk once and handed out in parts.
            if (!direct)
                m_current.resize(size);
            // Whatever the stream was sending is gone with the queue, and the host's next reads
            // stall until it clears the pipe.
            if (!stream.produce(direct ? buffer.data() : m_current.data())) {
                // The object cannot be sent as announced: the device gives up on the
                // transaction and halts its pipe, as a phone does on a read error.
                m_inQueue.clear();
                m_current.clear();
                m_inHalted = true;
                fail(VirtualEndpoint::bulkIn, VirtualUSBError::Kind::stall);
            }
            // The stream stays at the front until its last write is produced, and each earlier
            // write leaves it there for the next transfer.
            if (stream.finished)
                m_inQueue.pop_front();
            if (direct)
                return size;
        } else {
            // The bytes are moved out whole. An empty write is a zero-length packet: it is traced
            // below and finished at once, because position 0 equals size 0.
            m_current = std::move(front.bytes);
            m_inQueue.pop_front();
        }
        m_haveCurrent = true;
        m_currentPosition = 0;
    }
    const std::size_t count = std::min(buffer.size(), m_current.size() - m_currentPosition);
    if (count > 0)
        std::memcpy(buffer.data(), m_current.data() + m_currentPosition, count);
    m_currentPosition += count;
    if (m_current.empty())
        m_trace.append(traceRecord(VirtualTraceRecord::Kind::zeroLengthPacket, VirtualEndpoint::bulkIn));
    // Only once the host has taken every byte does a later transfer move on to the following
    // queued write.
    if (m_currentPosition == m_current.size())
        m_haveCurrent = false;
    return count;
}

// Answers two class requests, cancel and device reset, and each only when index is
// m_config.interfaceNumber. Any other request is traced and then stalls, including a cancel whose
// data is not six bytes beginning with the cancellation code.
void VirtualMTPDevice::controlRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, ByteView data)
{
    std::lock_guard lock(m_mutex);
    requirePlugged(VirtualEndpoint::control);
    VirtualTraceRecord record;
    record.kind = VirtualTraceRecord::Kind::controlRequest;
    record.endpoint = VirtualEndpoint::control;
    record.requestType = requestType;
    record.request = request;
    record.value = value;
    record.index = index;
    record.data.assign(data.begin(), data.end());
    m_trace.append(std::move(record));

    namespace Cancel = Ferrolan::USBCancelRequest;
    const bool toUs = requestType == Cancel::requestType && index == m_config.interfaceNumber;
    if (toUs && request == Cancel::request && data.size() == 6 && u16At(data, 0) == Cancel::cancellationCode) {
        cancelTransaction();
        return;
    }
    // A reset also ends the session and forgets the pending upload and every BeginEditObject.
    if (toUs && request == Cancel::deviceResetRequest) {
        cancelTransaction();
        m_sessionOpen = false;
        discardUpload();
        m_edited.clear();
        return;
    }
    fail(VirtualEndpoint::control, VirtualUSBError::Kind::stall);
}

// Clears the halt of one bulk pipe; a clear aimed at the control endpoint is only traced. When the
// device is unplugged, it fails with noDevice first.
void VirtualMTPDevice::clearStall(VirtualEndpoint endpoint)
{
    std::lock_guard lock(m_mutex);
    requirePlugged(endpoint);
    m_trace.append(traceRecord(VirtualTraceRecord::Kind::clearStall, endpoint));
    if (endpoint == VirtualEndpoint::bulkIn)
        m_inHalted = false;
    else if (endpoint == VirtualEndpoint::bulkOut)
        m_outHalted = false;
}

// ---------------------------------------------------------------------------
// Host to device

void VirtualMTPDevice::resetOut()
{
    // Puts the OUT side back to waiting for a header. m_outLength and the other header fields keep
    // their old values until the next header overwrites them.
    m_outPhase = OutPhase::header;
    m_outHeader.clear();
    m_dataExpected.reset();
    m_dataReceived = 0;
}

// Frames host bytes into containers. One transfer can carry several containers, and one container
// can span transfers: header bytes gather in m_outHeader until headerSize have arrived, whatever
// the transfer boundaries.
void VirtualMTPDevice::take(ByteView bytes)
{
    std::size_t position = 0;
    while (position < bytes.size()) {
        const ByteView rest = bytes.subspan(position);
        switch (m_outPhase) {
        case OutPhase::header: {
            const std::size_t count = std::min(headerSize - m_outHeader.size(), rest.size());
            m_outHeader.insert(m_outHeader.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(count));
            position += count;
            if (m_outHeader.size() < headerSize)
                break;
            m_outLength = u32At(m_outHeader, 0);
            m_outType = u16At(m_outHeader, 4);
            m_outCode = u16At(m_outHeader, 6);
            m_outTransactionID = u32At(m_outHeader, 8);
            // A command must be at least a header long and hold at most sixteen parameters. A
            // longer one falls to the last branch and is dropped with the rest of its transfer,
            // unanswered.
            if (m_outType == code(MTPContainerType::command) && m_outLength >= headerSize
                && m_outLength <= maxCommandLength) {
                m_outPhase = OutPhase::command;
                if (m_outLength == headerSize)
                    commandReceived();
            } else if (m_outType == code(MTPContainerType::data)) {
                dataHeaderReceived();
            } else {
                // Nothing can be framed after a container like this; the rest of the transfer goes.
                m_trace.append(container(VirtualEndpoint::bulkOut, m_outLength, m_outType, m_outCode, m_outTransactionID));
                resetOut();
                return;
            }
            break;
        }
        case OutPhase::command: {
            // Takes bytes only up to the declared command length, so any bytes after it in the
            // same transfer start the next header.
            const std::size_t count = std::min<std::size_t>(m_outLength - m_outHeader.size(), rest.size());
            m_outHeader.insert(m_outHeader.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(count));
            position += count;
            if (m_outHeader.size() == m_outLength)
                commandReceived();
            break;
        }
        case OutPhase::data: {
            // With an unknown length, the whole rest of the transfer is data, and only a short
            // transfer in transferOut ends such a phase.
            std::size_t count = rest.size();
            if (m_dataExpected)
                count = static_cast<std::size_t>(std::min<std::uint64_t>(count, *m_dataExpected - m_dataReceived));
            takeData(rest.first(count));
            m_dataReceived += count;
            position += count;
            // Bytes left in the transfer after the declared data are framed as the next container.
            if (m_dataExpected && m_dataReceived == *m_dataExpected)
                dataEnded(true);
            break;
        }
        }
    }
}

// Turns the collected command container into a Command. Each whole four bytes after the header
// become one parameter, and a trailing remainder of fewer than four bytes is ignored.
void VirtualMTPDevice::commandReceived()
{
    Command command;
    command.code = m_outCode;
    command.transactionID = m_outTransactionID;
    for (std::size_t at = headerSize; at + 4 <= m_outHeader.size(); at += 4)
        command.params.push_back(u32At(m_outHeader, at));
    m_trace.append(container(VirtualEndpoint::bulkOut, m_outLength, m_outType, m_outCode, m_outTransactionID,
                             command.params));
    // The OUT side is reset before perform runs, because perform may start a data phase of its own
    // through prepareDataOut.
    resetOut();
    // A host that skipped the data phase of the last command has given up on it.
    abandonDataOut();
    // An answer the device was slow to give goes out now, ahead of this one.
    for (auto& write : m_lateWrites)
        m_inQueue.push_back(std::move(write));
    // Late answers held back by send join the queue before perform queues this command's answer,
    // so the host reads them first.
    m_lateWrites.clear();
    perform(command);
}

// A declared length below headerSize counts as no data, and unknownLength leaves the expected size
// open.
void VirtualMTPDevice::dataHeaderReceived()
{
    m_trace.append(container(VirtualEndpoint::bulkOut, m_outLength, m_outType, m_outCode, m_outTransactionID));
    m_outPhase = OutPhase::data;
    m_dataReceived = 0;
    if (m_outLength == unknownLength)
        m_dataExpected.reset();
    else
        m_dataExpected = m_outLength < headerSize ? 0 : m_outLength - headerSize;
    // A header-only data container ends the phase at once. For an unknown length the optional is
    // empty and never equals zero here.
    if (m_dataExpected == 0u)
        dataEnded(true);
}

void VirtualMTPDevice::takeData(ByteView bytes)
{
    // Data with no waiting transaction is read and dropped. This happens after an unsupported
    // data-out operation was answered at once, or after a new command abandoned the transaction.
    if (!m_dataOut)
        return;
    DataOut& out = *m_dataOut;
    out.received += bytes.size();
    if (out.failure || bytes.empty())
        return;
    // Datasets and property values go to memory. Past datasetLimit, collecting stops and overflow
    // later answers InvalidParameter, while received keeps counting.
    if (out.fd < 0) {
        if (out.collected.size() + bytes.size() > datasetLimit)
            out.overflow = true;
        else
            out.collected.insert(out.collected.end(), bytes.begin(), bytes.end());
        return;
    }
    // Past its storage's capacity a write fails as on a full disk.
    std::size_t fits = bytes.size();
    // Example: sizeLimit 1000, position 900 and 200 bytes arriving. Only 100 bytes are written,
    // writeError becomes ENOSPC, and position still moves to 1100.
    if (out.sizeLimit)
        fits = out.position >= *out.sizeLimit
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(fits, *out.sizeLimit - out.position));
    std::size_t done = 0;
    while (out.writeError == 0 && done < fits) {
        const ssize_t wrote =
            ::pwrite(out.fd, bytes.data() + done, fits - done, static_cast<off_t>(out.position + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is taken as a full disk, which also keeps the loop from spinning.
        if (wrote <= 0)
            out.writeError = wrote < 0 ? errno : ENOSPC;
        else
            done += static_cast<std::size_t>(wrote);
    }
    if (out.writeError == 0 && fits < bytes.size())
        out.writeError = ENOSPC;
    out.position += bytes.size();
}

// Resetting first means that whatever follows starts a new container header, even while finishing
// the data queues an answer.
void VirtualMTPDevice::dataEnded(bool complete)
{
    resetOut();
    if (m_dataOut)
        finishDataOut(complete);
}

void VirtualMTPDevice::discardUpload()
{
    // Like Android, an object whose data did not arrive whole is not kept,
    // unless the faults ask for a responder that keeps it.
    if (!m_pendingObject)
        return;
    // The file is unlinked and dropped from the store only while the store still knows the handle;
    // the pending object is forgotten either way.
    if (const auto object = m_store->object(m_pendingObject->handle); object && !m_faults.keepPartialObjects) {
        ::unlink(m_store->absolutePath(object->storageID, object->path).c_str());
        m_store->removed(object->storageID, object->path);
    }
    m_pendingObject.reset();
}

void VirtualMTPDevice::abandonDataOut()
{
    if (!m_dataOut)
        return;
    // Only SendObject with an open file counts as an upload. Bytes already written by
    // SendPartialObject stay, and a dataset held in memory just goes with the DataOut.
    const bool uploading = m_dataOut->command.code == code(MTPOperation::sendObject) && m_dataOut->fd >= 0;
    m_dataOut.reset();
    if (uploading)
        discardUpload();
}

// Drops the waiting data-out transaction, any partly framed container and every queued or partly
// read device write. m_lateWrites is left alone, so a late answer still goes out ahead of the next
// command's answer.
void VirtualMTPDevice::cancelTransaction()
{
    abandonDataOut();
    resetOut();
    m_inQueue.clear();
    m_current.clear();
    m_currentPosition = 0;
    m_haveCurrent = false;
}

// ---------------------------------------------------------------------------
// Operations

bool VirtualMTPDevice::supports(std::uint16_t operation) const
{
    // Linear search of the configured list, so removing codes from operationsSupported makes the
    // device refuse those operations.
    return std::find(m_config.operationsSupported.begin(), m_config.operationsSupported.end(), operation)
        != m_config.operationsSupported.end();
}

// Decides how a command is answered, in this order. Supported data-out operations wait for their
// data first, so a forced response for them still takes in the data phase. Next comes a forced
// response from responseFor, even for an unsupported operation, then OperationNotSupported, then
// the real answer.
void VirtualMTPDevice::perform(const Command& command)
{
    // An unsupported data-out operation is answered at once, and any data the host sends after it
    // is dropped by takeData.
    if (hasDataOut(command.code) && supports(command.code)) {
        prepareDataOut(command);
        return;
    }
    if (const auto forced = m_faults.responseFor.find(command.code); forced != m_faults.responseFor.end()) {
        send(command, Answer(forced->second));
        return;
    }
    if (!supports(command.code)) {
        send(command, Answer(MTPResponse::operationNotSupported));
        return;
    }
    send(command, answer(command));
}

// Checks a data-out command before its data arrives, in order: a forced response, an open session,
// then the checks of SendObject or SendPartialObject. A failure is remembered and answered only
// when the data phase ends. SendObjectInfo and SetObjectPropValue need no checks here and collect
// their data in memory.
void VirtualMTPDevice::prepareDataOut(const Command& command)
{
    auto out = std::make_unique<DataOut>();
    out->command = command;
    const auto forced = m_faults.responseFor.find(command.code);
    if (forced != m_faults.responseFor.end()) {
        out->failure = forced->second;
    } else if (!m_sessionOpen) {
        out->failure = code(MTPResponse::sessionNotOpen);
    } else if (command.code == code(MTPOperation::sendObject)) {
        // SendObject needs an object announced by SendObjectInfo that the store still knows;
        // otherwise the announcement is forgotten and the answer is NoValidObjectInfo.
        const auto object = m_pendingObject ? m_store->object(m_pendingObject->handle) : std::nullopt;
        if (!object) {
            m_pendingObject.reset();
            out->failure = code(MTPResponse::noValidObjectInfo);
        } else {
            out->fd = m_store->openFile(object->storageID, object->path, O_WRONLY | O_TRUNC);
            // O_TRUNC has already emptied the file, so roomFor measures the storage without it and
            // gives the largest size the file may grow to.
            if (out->fd < 0)
                out->failure = responseForErrno(errno);
            else
                out->sizeLimit = roomFor(object->storageID, 0);
        }
    } else if (command.code == code(MTPOperation::sendPartialObject)) {
        const auto object = m_store->object(command.param(0));
        // The offset is 64 bits wide, taken from parameter 1 (low) and parameter 2 (high): 0x10
        // and 1 give 0x100000010.
        const std::uint64_t offset = command.param(1) | (static_cast<std::uint64_t>(command.param(2)) << 32);
        if (!object || object->isFolder || object->isHostile() || object->isUnreadable) {
            out->failure = code(MTPResponse::invalidObjectHandle);
        } else if (!m_edited.contains(object->handle)) {
            out->failure = code(MTPResponse::generalError);
        } else if (offset > object->size) {
            out->failure = code(MTPResponse::invalidParameter);
        } else {
            out->fd = m_store->openFile(object->storageID, object->path, O_WRONLY);
            out->position = offset;
            if (out->fd < 0)
                out->failure = responseForErrno(errno);
            else
                out->sizeLimit = roomFor(object->storageID, object->size);
        }
    }
    m_dataOut = std::move(out);
}

// Ends a data-out transaction and queues its answer. The result is chosen in this precedence: an
// earlier failure, an incomplete phase, a write error, overflow, then the operation's own
// handling. A SendObject that meets none of these stays OK.
void VirtualMTPDevice::finishDataOut(bool complete)
{
    // m_dataOut is emptied first, so the handlers and send run with no transaction waiting.
    std::unique_ptr<DataOut> out = std::move(m_dataOut);
    // A copy: a failed upload lets its transaction go before the answer is sent.
    const Command command = out->command;
    Answer result;
    if (out->failure)
        result = Answer(*out->failure);
    else if (!complete)
        result = Answer(MTPResponse::incompleteTransfer);
    else if (out->writeError != 0)
        result = Answer(responseForErrno(out->writeError));
    else if (out->overflow)
        result = Answer(MTPResponse::invalidParameter);
    else if (command.code == code(MTPOperation::sendObjectInfo))
        result = sendObjectInfo(command, out->collected);
    else if (command.code == code(MTPOperation::setObjectPropValue))
        result = setObjectPropValue(command, out->collected);
    else if (command.code == code(MTPOperation::sendPartialObject))
        result = Answer(code(MTPResponse::ok), {static_cast<std::uint32_t>(out->received)});

    // On success, the announced object is complete and no longer pending. On failure, its file is
    // closed before discardUpload unlinks it.
    if (command.code == code(MTPOperation::sendObject) && out->fd >= 0) {
        if (result.response == code(MTPResponse::ok)) {
            if (m_pendingObject && m_pendingObject->modified) {
                // The access time is left alone through UTIME_OMIT, and the modification time is
                // set in whole seconds to the dataset's ModificationDate.
                const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*m_pendingObject->modified), 0}};
                ::futimens(out->fd, times);
            }
            m_pendingObject.reset();
        } else {
            out.reset();
            discardUpload();
        }
    }
    send(command, std::move(result));
}

// The store's root handle is shown to the host as 0 or 0xFFFFFFFF, as the config asks; any other
// parent passes through unchanged.
std::uint32_t VirtualMTPDevice::parentForHost(std::uint32_t parent) const
{
    if (parent != VirtualObjectStore::root)
        return parent;
    return m_config.rootParentIsZero ? 0 : Ferrolan::MTPRootHandle;
}

// Answers a command that has no data-out phase.
VirtualMTPDevice::Answer VirtualMTPDevice::answer(const Command& command)
{
    switch (static_cast<MTPOperation>(command.code)) {
    case MTPOperation::getObjectInfo:
    case MTPOperation::getObject:
    case MTPOperation::getPartialObject:
    case MTPOperation::getPartialObject64:
    case MTPOperation::getObjectPropValue:
        // This check comes before the session check, so names listed in unreadableNames answer
        // AccessDenied even without an open session. Names must match exactly.
        if (const auto object = m_store->object(command.param(0));
            object && std::find(m_faults.unreadableNames.begin(), m_faults.unreadableNames.end(), object->name)
                          != m_faults.unreadableNames.end())
            return Answer(MTPResponse::accessDenied);
        break;
    default:
        break;
    }
    switch (static_cast<MTPOperation>(command.code)) {
    case MTPOperation::getDeviceInfo:
        return getDeviceInfo();
    case MTPOperation::openSession:
        return openSession(command);
    default:
        break;
    }
    // Every operation past GetDeviceInfo and OpenSession needs an open session.
    if (!m_sessionOpen)
        return Answer(MTPResponse::sessionNotOpen);
    switch (static_cast<MTPOperation>(command.code)) {
    case MTPOperation::closeSession:
        // Closing also forgets the edit set, so edits must begin again in the next session.
        m_sessionOpen = false;
        // An object announced for a SendObject that never came is not kept.
        discardUpload();
        m_edited.clear();
        return Answer(MTPResponse::ok);
    // Returns the storage IDs in the store's order, as an MTP array of 32-bit values.
    case MTPOperation::getStorageIDs: {
        std::vector<std::uint32_t> ids;
        for (const VirtualStorage& storage : m_store->storages())
            ids.push_back(storage.id);
        ByteWriter writer;
        u32Array(writer, ids);
        Answer result;
        result.data = std::move(writer).data();
        return result;
    }
    case MTPOperation::getStorageInfo:
        return getStorageInfo(command);
    case MTPOperation::getNumObjects:
        return getObjectHandles(command, true);
    case MTPOperation::getObjectHandles:
        return getObjectHandles(command, false);
    case MTPOperation::getObjectInfo:
        return getObjectInfo(command);
    case MTPOperation::getObject:
        return getObject(command);
    case MTPOperation::getPartialObject:
        return getPartialObject(command, false);
    case MTPOperation::getPartialObject64:
        return getPartialObject(command, true);
    case MTPOperation::deleteObject:
        return deleteObject(command);
    case MTPOperation::getObjectPropValue:
        return getObjectPropValue(command);
    case MTPOperation::getObjectPropList:
        return getObjectPropList(command);
    case MTPOperation::beginEditObject:
        return beginEditObject(command);
    case MTPOperation::truncateObject:
        return truncateObject(command);
    case MTPOperation::endEditObject:
        return endEditObject(command);
    default:
        return Answer(MTPResponse::operationNotSupported);
    }
}

// Builds the DeviceInfo dataset field by field in the order the standard lays out. The operations
// listed are exactly the configured ones, so removing codes from the config removes them here as
// well.
VirtualMTPDevice::Answer VirtualMTPDevice::getDeviceInfo()
{
    ByteWriter writer;
    writer.u16(100); // StandardVersion
    writer.u32(6);   // VendorExtensionID: Microsoft's, as Android reports
    // VendorExtensionVersion, followed by the VendorExtensionDesc string.
    writer.u16(100);
    writer.string(QStringLiteral("microsoft.com: 1.0; android.com: 1.0;"));
    writer.u16(0); // FunctionalMode
    u16Array(writer, m_config.operationsSupported);
    u16Array(writer, {});                     // EventsSupported: the virtual device sends none
    u16Array(writer, {});                     // DevicePropertiesSupported
    u16Array(writer, {});                     // CaptureFormats
    u16Array(writer, {Ferrolan::MTPFormat::undefined, Ferrolan::MTPFormat::association}); // PlaybackFormats
    writer.string(m_config.info.manufacturer);
    writer.string(m_config.info.productName);
    writer.string(QStringLiteral("1.0"));
    writer.string(m_config.info.serialNumber);
    Answer result;
    result.data = std::move(writer).data();
    return result;
}

// Session ID 0 is refused, and opening while a session is open is refused and leaves that session
// open.
VirtualMTPDevice::Answer VirtualMTPDevice::openSession(const Command& command)
{
    if (command.param(0) == 0)
        return Answer(MTPResponse::invalidParameter);
    if (m_sessionOpen)
        return Answer(MTPResponse::sessionAlreadyOpen);
    m_sessionOpen = true;
    return Answer(MTPResponse::ok);
}

// Gives the largest size a file that is now sizeNow bytes long may reach, and none without a
// capacity, which leaves only the disk to limit writes. Example: capacity 1000, with 400 bytes
// elsewhere plus the file's own 100, leaves free at 500, so the limit is 100 + 500 = 600.
std::optional<std::uint64_t> VirtualMTPDevice::roomFor(std::uint32_t storageID, std::uint64_t sizeNow) const
{
    const VirtualStorage* storage = m_store->storage(storageID);
    if (!storage || !storage->capacity)
        return std::nullopt;
    return sizeNow + spaceOf(*storage, m_store->absolutePath(storageID, {})).free;
}

VirtualMTPDevice::Answer VirtualMTPDevice::getStorageInfo(const Command& command)
{
    const VirtualStorage* storage = m_store->storage(command.param(0));
    if (!storage)
        return Answer(MTPResponse::invalidStorageID);
    // Capacity and free space come from the disk, or from the storage's own capacity when it has
    // one.
    const SpaceOnDisk space = spaceOf(*storage, m_store->absolutePath(storage->id, {}));
    ByteWriter writer;
    writer.u16(0x0003); // StorageType: fixed RAM
    writer.u16(0x0002); // FilesystemType: generic hierarchical
    writer.u16(0x0000); // AccessCapability: read-write
    writer.u64(space.capacity);
    writer.u64(space.free);
    writer.u32(0xFFFFFFFF); // FreeSpaceInObjects: not used
    writer.string(storage->description);
    writer.string(storage->volumeIdentifier);
    Answer result;
    result.data = std::move(writer).data();
    return result;
}

// Lists the handles of a storage or a folder, or with countOnly only their number as the response
// parameter. Parameter 0 is a storage or 0xFFFFFFFF for all, parameter 1 a format filter (0 for
// any), and parameter 2 the parent.
VirtualMTPDevice::Answer VirtualMTPDevice::getObjectHandles(const Command& command, bool countOnly)
{
    const std::uint32_t storageID = command.param(0);
    const std::uint16_t format = static_cast<std::uint16_t>(command.param(1));
    const std::uint32_t parent = command.param(2);
    constexpr std::uint32_t allStorages = 0xFFFFFFFF;
    if (storageID != allStorages && !m_store->storage(storageID))
        return Answer(MTPResponse::invalidStorageID);

    // A folder still hidden by newFolderRefusedListings refuses each listing and uses one up.
    // Example: a count of 2 refuses the first two listings, the second erases the entry, and the
    // third is answered.
    if (const auto unannounced = m_unannouncedFolders.find(parent); unannounced != m_unannouncedFolders.end()) {
        if (--unannounced->second <= 0)
            m_unannouncedFolders.erase(unannounced);
        return Answer(MTPResponse::invalidObjectHandle);
    }

    std::vector<std::uint32_t> handles;
    if (parent == Ferrolan::MTPRootHandle || parent == 0) {
        // 0 asks for every object of the storage, 0xFFFFFFFF for those in its root.
        for (const VirtualStorage& storage : m_store->storages()) {
            if (storageID != allStorages && storage.id != storageID)
                continue;
            const auto found = m_store->children(storage.id, VirtualObjectStore::root, parent == 0);
            handles.insert(handles.end(), found.begin(), found.end());
        }
    } else {
        const auto folder = m_store->object(parent);
        if (!folder || !folder->isFolder)
            return Answer(MTPResponse::invalidParentObject);
        // A folder in a storage other than the one asked for gives an empty list, not an error.
        if (storageID == allStorages || folder->storageID == storageID)
            handles = m_store->children(folder->storageID, parent, false);
    }
    // Hidden folders are also left out of their parent's listing.
    std::erase_if(handles, [&](std::uint32_t handle) { return m_unannouncedFolders.contains(handle); });
    // The extra handles are appended after the hiding and are not checked, so they may repeat a
    // child, name a hidden folder or point back up the tree.
    if (const auto extra = m_faults.alsoListed.find(parent); extra != m_faults.alsoListed.end())
        handles.insert(handles.end(), extra->second.begin(), extra->second.end());
    // The format filter knows only folders and undefined. It also drops any handle the store does
    // not know, such as a stale alsoListed one.
    if (format != 0) {
        std::erase_if(handles, [&](std::uint32_t handle) {
            const auto object = m_store->object(handle);
            const std::uint16_t objectFormat = object && object->isFolder ? Ferrolan::MTPFormat::association
                                                                           : Ferrolan::MTPFormat::undefined;
            return !object || objectFormat != format;
        });
    }
    if (countOnly)
        return Answer(code(MTPResponse::ok), {static_cast<std::uint32_t>(handles.size())});
    ByteWriter writer;
    u32Array(writer, handles);
    Answer result;
    result.data = std::move(writer).data();
    return result;
}

// Writes the ObjectInfo dataset in field order. Objects of 4 GiB or more report 0xFFFFFFFF as
// their size.
VirtualMTPDevice::Answer VirtualMTPDevice::getObjectInfo(const Command& command)
{
    const auto object = m_store->object(command.param(0));
    if (!object || m_unannouncedFolders.contains(object->handle))
        return Answer(MTPResponse::invalidObjectHandle);
    const QString date = dateText(object->modified);
    ByteWriter writer;
    writer.u32(object->storageID);
    writer.u16(object->isFolder ? Ferrolan::MTPFormat::association : Ferrolan::MTPFormat::undefined);
    writer.u16(object->isUnreadable ? nonTransferableData : 0); // ProtectionStatus
    writer.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(object->size, 0xFFFFFFFF)));
    writer.u16(0); // ThumbFormat
    for (int field = 0; field < 6; ++field)
        writer.u32(0); // ThumbCompressedSize to ImageBitDepth
    writer.u32(parentForHost(object->parent));
    writer.u16(object->isFolder ? 1 : 0); // AssociationType: generic folder
    writer.u32(0); // AssociationDesc
    writer.u32(0); // SequenceNumber
    writer.string(object->name);
    writer.string(date); // CaptureDate
    writer.string(date); // ModificationDate
    writer.string(QString()); // Keywords
    Answer result;
    result.data = std::move(writer).data();
    return result;
}

// Reuses getPartialObject with a 64-bit offset of 0 and a maximum of 0xFFFFFFFF, then drops the
// response parameter.
VirtualMTPDevice::Answer VirtualMTPDevice::getObject(const Command& command)
{
    Command whole = command;
    whole.params = {command.param(0), 0, 0, 0xFFFFFFFF};
    Answer result = getPartialObject(whole, true);
    if (result.response == code(MTPResponse::ok)) {
        // GetObject has no response parameters, and objects of 4 GiB and more are sent whole.
        result.params.clear();
        // For a file, the count is replaced by the file's size on disk; if fstat fails, the capped
        // count stays.
        if (result.file) {
            struct stat info {};
            if (::fstat(result.file->fd, &info) == 0)
                result.file->remaining = static_cast<std::uint64_t>(info.st_size);
        }
    }
    return result;
}

// A hostile object's range goes out as data from memory; any other object's range goes out as a
// FileStream read during the transfer. Example: size 100, offset 90 and a maximum of 50 give count
// 10, while offset 100 gives count 0 and an empty data phase.
VirtualMTPDevice::Answer VirtualMTPDevice::getPartialObject(const Command& command, bool wide)
{
    const auto object = m_store->object(command.param(0));
    if (!object)
        return Answer(MTPResponse::invalidObjectHandle);
    if (object->isFolder)
        return Answer(MTPResponse::invalidObjectHandle);
    if (object->isUnreadable)
        return Answer(MTPResponse::accessDenied);
    // GetPartialObject64 takes a 64-bit offset from parameters 1 and 2 and the maximum from
    // parameter 3. GetPartialObject takes a 32-bit offset from parameter 1 and the maximum from
    // parameter 2.
    const std::uint64_t offset = wide ? command.param(1) | (static_cast<std::uint64_t>(command.param(2)) << 32)
                                      : command.param(1);
    const std::uint32_t most = wide ? command.param(3) : command.param(2);
    if (offset > object->size)
        return Answer(MTPResponse::invalidParameter);
    const std::uint64_t count = std::min<std::uint64_t>(most, object->size - offset);
    Answer result(code(MTPResponse::ok), {static_cast<std::uint32_t>(count)});
    // Hostile objects have no file, so their bytes come from the content the store holds.
    if (object->isHostile()) {
        const auto from = object->content->begin() + static_cast<std::ptrdiff_t>(offset);
        result.data = Bytes(from, from + static_cast<std::ptrdiff_t>(count));
        return result;
    }
    // The file is opened now, so an open error answers at once; its bytes are read only as the
    // host reads them.
    const int fd = m_store->openFile(object->storageID, object->path, O_RDONLY);
    if (fd < 0)
        return Answer(responseForErrno(errno));
    result.file = std::make_unique<FileStream>(fd, offset, count);
    return result;
}

// Hostile objects are only forgotten, and a folder is removed with everything below it.
VirtualMTPDevice::Answer VirtualMTPDevice::deleteObject(const Command& command)
{
    const auto object = m_store->object(command.param(0));
    if (!object)
        return Answer(MTPResponse::invalidObjectHandle);
    if (object->isHostile()) {
        m_store->forgetHostile(object->handle);
        return Answer(MTPResponse::ok);
    }
    const std::string path = m_store->absolutePath(object->storageID, object->path);
    std::error_code error;
    if (object->isFolder)
        std::filesystem::remove_all(path, error);
    else if (::unlink(path.c_str()) != 0)
        error = std::error_code(errno, std::generic_category());
    if (error) {
        m_store->children(object->storageID, object->parent, false); // forget what did go
        return Answer(responseForErrno(error.value()));
    }
    // After the store forgets the path, the handle also leaves the edit set. If it was the pending
    // upload, it leaves that too, so a later SendObject answers NoValidObjectInfo.
    m_store->removed(object->storageID, object->path);
    m_edited.erase(object->handle);
    if (m_pendingObject && m_pendingObject->handle == object->handle)
        m_pendingObject.reset();
    return Answer(MTPResponse::ok);
}

// Answers five properties. Any other property answers invalidObjectPropCode, including the
// protection status and dates that getObjectPropList gives.
VirtualMTPDevice::Answer VirtualMTPDevice::getObjectPropValue(const Command& command)
{
    const auto object = m_store->object(command.param(0));
    if (!object)
        return Answer(MTPResponse::invalidObjectHandle);
    ByteWriter writer;
    switch (command.param(1)) {
    case Ferrolan::MTPProperty::objectSize:
        writer.u64(object->size);
        break;
    case Ferrolan::MTPProperty::objectFileName:
        writer.string(object->name);
        break;
    case objectStorageID:
        writer.u32(object->storageID);
        break;
    case objectFormat:
        writer.u16(object->isFolder ? Ferrolan::MTPFormat::association : Ferrolan::MTPFormat::undefined);
        break;
    case parentObject:
        writer.u32(parentForHost(object->parent));
        break;
    default:
        return Answer(invalidObjectPropCode);
    }
    Answer result;
    result.data = std::move(writer).data();
    return result;
}

VirtualMTPDevice::Answer VirtualMTPDevice::getObjectPropList(const Command& command)
{
    // One object (depth 0) or the objects in a folder (depth 1, handle 0 for
    // the roots of all storages), with every property or one of them; groups
    // are not offered. As the standard has it, depth 1 gives the children
    // alone and deeper trees are refused. As Android answers, depth 1 gives
    // the children and then the object asked for (when its format is asked
    // for), and the roots can be asked for with every object below them.
    // Android describes every object with the property group of the first
    // one's format; the two formats this phone stores share one group.
    const std::uint32_t handle = command.param(0);
    const std::uint16_t format = static_cast<std::uint16_t>(command.param(1));
    const std::uint32_t property = command.param(2);
    const std::uint32_t group = command.param(3);
    const std::uint32_t depth = command.param(4);
    constexpr std::uint32_t allProperties = 0xFFFFFFFF;
    constexpr std::uint32_t wholeTree = 0xFFFFFFFF;
    const bool android = m_config.androidPropertyList;
    const bool roots = handle == 0 || handle == Ferrolan::MTPRootHandle;
    const bool everything = android && roots && depth == wholeTree;
    // Property 0 asks for a group: with group 0 as well it is a bad request, and otherwise groups
    // are refused.
    if (property == 0)
        return Answer(group == 0 ? code(MTPResponse::invalidParameter) : specificationByGroupUnsupported);
    // Example in standard mode: handle 0 at depth 1 lists the roots of every storage, while handle
    // 0 at depth 0, handle 0xFFFFFFFF at any depth, and any depth above 1 are refused. Android
    // mode adds only the roots at depth 0xFFFFFFFF.
    if (!everything && (depth > 1 || handle == Ferrolan::MTPRootHandle || (handle == 0 && depth == 0)))
        return Answer(specificationByDepthUnsupported);
    if (property != allProperties
        && std::find(std::begin(listedProperties), std::end(listedProperties), property) == std::end(listedProperties))
        return Answer(invalidObjectPropCode);

    std::vector<std::uint32_t> handles;
    // Roots are listed storage by storage, with every object below them when everything is set.
    if (roots) {
        for (const VirtualStorage& storage : m_store->storages()) {
            const auto found = m_store->children(storage.id, VirtualObjectStore::root, everything);
            handles.insert(handles.end(), found.begin(), found.end());
        }
    } else {
        const auto object = m_store->object(handle);
        if (!object)
            return Answer(MTPResponse::invalidObjectHandle);
        // A file has no children at depth 1, so standard mode lists nothing for it, while Android
        // mode still lists the file itself.
        if (depth == 1 && object->isFolder)
            handles = m_store->children(object->storageID, handle, false);
        if (depth == 0 || android)
            handles.push_back(handle);
    }

    ByteWriter elements;
    std::uint32_t count = 0;
    // Each element is the handle, property code, data type and value. The count goes first, so the
    // elements gather in their own writer. Example: all properties of two objects give nine
    // elements each, a count of 18.
    for (const std::uint32_t listed : handles) {
        const auto object = m_store->object(listed);
        if (!object)
            continue;
        const std::uint16_t objectFormatCode =
            object->isFolder ? Ferrolan::MTPFormat::association : Ferrolan::MTPFormat::undefined;
        // Format 0 takes every object. Otherwise objects of another format are left out, including
        // the object asked for in Android mode.
        if (format != 0 && format != objectFormatCode)
            continue;
        // Writes one element, and counts it, when the property asked for is this one or all
        // properties.
        const auto element = [&](std::uint16_t propertyCode, std::uint16_t type, const auto& write) {
            if (property != allProperties && property != propertyCode)
                return;
            elements.u32(object->handle);
            elements.u16(propertyCode);
            elements.u16(type);
            write();
            ++count;
        };
        const QString date = dateText(object->modified);
        element(objectStorageID, typeUint32, [&] { elements.u32(object->storageID); });
        element(objectFormat, typeUint16, [&] { elements.u16(objectFormatCode); });
        element(protectionStatus, typeUint16, [&] { elements.u16(object->isUnreadable ? nonTransferableData : 0); });
        element(Ferrolan::MTPProperty::objectSize, typeUint64, [&] { elements.u64(object->size); });
        element(associationType, typeUint16, [&] { elements.u16(object->isFolder ? 1 : 0); });
        element(Ferrolan::MTPProperty::objectFileName, typeString, [&] { elements.string(object->name); });
        element(dateCreated, typeString, [&] { elements.string(date); });
        element(dateModified, typeString, [&] { elements.string(date); });
        element(parentObject, typeUint32, [&] { elements.u32(parentForHost(object->parent)); });
    }
    ByteWriter writer;
    writer.u32(count);
    writer.raw(elements.data());
    Answer result;
    result.data = std::move(writer).data();
    return result;
}

// Puts the handle in m_edited, which TruncateObject and SendPartialObject require; a second begin
// on the same handle changes nothing.
VirtualMTPDevice::Answer VirtualMTPDevice::beginEditObject(const Command& command)
{
    const auto object = m_store->object(command.param(0));
    if (!object || object->isFolder || object->isHostile() || object->isUnreadable)
        return Answer(MTPResponse::invalidObjectHandle);
    m_edited.insert(object->handle);
    return Answer(MTPResponse::ok);
}

VirtualMTPDevice::Answer VirtualMTPDevice::truncateObject(const Command& command)
{
    const auto object = m_store->object(command.param(0));
    if (!object || object->isFolder || object->isHostile() || object->isUnreadable)
        return Answer(MTPResponse::invalidObjectHandle);
    if (!m_edited.contains(object->handle))
        return Answer(MTPResponse::generalError);
    // The new size is 64 bits wide, from parameter 1 (low) and parameter 2 (high). A size beyond
    // the end lengthens the file, and ftruncate fills the gap with zeros.
    const std::uint64_t size = command.param(1) | (static_cast<std::uint64_t>(command.param(2)) << 32);
    const int fd = m_store->openFile(object->storageID, object->path, O_WRONLY);
    if (fd < 0)
        return Answer(responseForErrno(errno));
    const int result = ::ftruncate(fd, static_cast<off_t>(size));
    // errno is saved before close, because close may change it.
    const int error = errno;
    ::close(fd);
    if (result != 0)
        return Answer(responseForErrno(error));
    return Answer(MTPResponse::ok);
}

// Ends an edit begun with BeginEditObject; a handle that is not being edited answers GeneralError.
VirtualMTPDevice::Answer VirtualMTPDevice::endEditObject(const Command& command)
{
    if (m_edited.erase(command.param(0)) == 0)
        return Answer(MTPResponse::generalError);
    return Answer(MTPResponse::ok);
}

// Creates the announced object on disk at once. A folder is made; a file is created empty and
// becomes the pending object that the next SendObject fills. Storage 0 means the first storage,
// and parent 0 or 0xFFFFFFFF means its root.
VirtualMTPDevice::Answer VirtualMTPDevice::sendObjectInfo(const Command& command, ByteView dataset)
{
    const std::uint32_t storageID =
        command.param(0) == 0 && !m_store->storages().empty() ? m_store->storages().front().id : command.param(0);
    if (!m_store->storage(storageID))
        return Answer(MTPResponse::invalidStorageID);
    std::uint32_t parent = VirtualObjectStore::root;
    std::string folder;
    if (command.param(1) != 0 && command.param(1) != Ferrolan::MTPRootHandle) {
        const auto object = m_store->object(command.param(1));
        if (!object || !object->isFolder || object->storageID != storageID
            || m_unannouncedFolders.contains(object->handle))
            return Answer(MTPResponse::invalidParentObject);
        parent = object->handle;
        folder = object->path;
    }

    std::uint16_t format = 0;
    std::uint32_t size = 0;
    QString name;
    std::optional<std::int64_t> modified;
    // Only the format, compressed size, file name and modification date of the ObjectInfo dataset
    // are used. A dataset too short to reach the name throws MTPError and answers
    // InvalidParameter.
    try {
        ByteReader reader(dataset);
        reader.u32(); // StorageID: the command's counts
        format = reader.u16();
        // ProtectionStatus here, then ThumbFormat below, then the six thumbnail and image fields.
        reader.u16();
        size = reader.u32();
        reader.u16();
        for (int field = 0; field < 6; ++field)
            reader.u32();
        reader.u32(); // ParentObject: the command's counts
        // AssociationType, AssociationDesc and SequenceNumber.
        reader.u16();
        reader.u32();
        reader.u32();
        name = reader.string();
        // CaptureDate is skipped and ModificationDate is parsed; a date that does not parse leaves
        // modified empty.
        try {
            reader.string();
            modified = parseDate(reader.string());
        } catch (const Ferrolan::MTPError&) {
            // The dates are optional.
        }
    } catch (const Ferrolan::MTPError&) {
        return Answer(MTPResponse::invalidParameter);
    }
    if (!acceptableName(name))
        return Answer(MTPResponse::invalidParameter);

    // An object announced before whose data never came is given up.
    discardUpload();
    const std::string path = VirtualObjectStore::childPath(folder, QFile::encodeName(name).toStdString());
    const std::string absolute = m_store->absolutePath(storageID, path);
    if (format == Ferrolan::MTPFormat::association) {
        if (::mkdir(absolute.c_str(), 0755) != 0)
            return Answer(responseForErrno(errno));
        m_pendingObject.reset();
    } else {
        // A size of 0xFFFFFFFF is not checked. Example: announcing 5000 bytes with 4000 free
        // answers StoreFull before any file is made.
        if (size != 0xFFFFFFFF && size > spaceOf(*m_store->storage(storageID), m_store->absolutePath(storageID, {})).free)
            return Answer(MTPResponse::storeFull);
        // O_EXCL refuses a name that is already taken, which answers GeneralError through
        // responseForErrno, so an existing file is never replaced.
        const int fd = ::open(absolute.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return Answer(responseForErrno(errno));
        ::close(fd);
    }
    const std::uint32_t handle = m_store->handleFor(storageID, path);
    // Only a file becomes pending; a new folder may instead stay hidden for
    // newFolderRefusedListings listings.
    if (format != Ferrolan::MTPFormat::association)
        m_pendingObject = PendingObject{handle, modified};
    else if (m_faults.newFolderRefusedListings > 0)
        m_unannouncedFolders[handle] = m_faults.newFolderRefusedListings;
    // The response parameters are the storage, the parent as the host sees it, and the new handle,
    // which omitNewHandle leaves off.
    std::vector<std::uint32_t> params = {storageID, parentForHost(parent)};
    if (!m_faults.omitNewHandle)
        params.push_back(handle);
    return Answer(code(MTPResponse::ok), std::move(params));
}

// Only renaming through ObjectFileName is carried out. ObjectSize answers AccessDenied, other
// properties answer invalidObjectPropCode, and hostile objects answer AccessDenied.
VirtualMTPDevice::Answer VirtualMTPDevice::setObjectPropValue(const Command& command, ByteView value)
{
    const auto object = m_store->object(command.param(0));
    if (!object)
        return Answer(MTPResponse::invalidObjectHandle);
    if (command.param(1) == Ferrolan::MTPProperty::objectSize)
        return Answer(MTPResponse::accessDenied);
    if (command.param(1) != Ferrolan::MTPProperty::objectFileName)
        return Answer(invalidObjectPropCode);
    if (object->isHostile())
        return Answer(MTPResponse::accessDenied);
    QString name;
    try {
        ByteReader reader(value);
        name = reader.string();
    } catch (const Ferrolan::MTPError&) {
        return Answer(MTPResponse::invalidParameter);
    }
    if (!acceptableName(name))
        return Answer(MTPResponse::invalidParameter);
    const auto slash = object->path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : object->path.substr(0, slash);
    const std::string path = VirtualObjectStore::childPath(folder, QFile::encodeName(name).toStdString());
    // Renaming to the same name succeeds without touching the disk.
    if (path == object->path)
        return Answer(MTPResponse::ok);
    const std::string from = m_store->absolutePath(object->storageID, object->path);
    const std::string to = m_store->absolutePath(object->storageID, path);
    // rename(2) would silently replace a file of that name.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0)
        return Answer(MTPResponse::generalError);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Answer(responseForErrno(errno));
    // The store learns the object's new path within the same folder.
    m_store->moved(object->storageID, object->path, path);
    return Answer(MTPResponse::ok);
}

// ---------------------------------------------------------------------------
// Device to host

std::uint32_t VirtualMTPDevice::junkTransactionID(std::uint32_t commandID)
{
    // Scattered over the whole range, as a counter multiplied by an odd constant is.
    const std::uint32_t junk = ++m_junkTransactionIDs * 0x9E3779B9u;
    // A junk value equal to the command's ID is bumped by one, so it never matches that ID.
    return junk == commandID ? junk + 1 : junk;
}

// Turns an answer into queued device writes: a data container when there is data, then the
// response container, each shaped by the faults. One-shot faults for this operation fire here, and
// the trace records what goes out in wire order.
void VirtualMTPDevice::send(const Command& command, Answer answer)
{
    // A one-shot fault fires only for its own operation code, and it is cleared as it fires.
    const auto fires = [&](std::optional<std::uint16_t>& fault) {
        if (fault != command.code)
            return false;
        fault.reset();
        return true;
    };
    if (fires(m_faults.unplugAfter))
        m_unplugAtNextCommand = true;
    const bool shortFirst = fires(m_faults.shortContainer);
    const bool malformed = fires(m_faults.malformedLength);
    const bool event = fires(m_faults.eventInsteadOfResponse);
    // The host's reads time out, and its recovery finds nothing to drain.
    std::deque<std::unique_ptr<InWrite>>& queue = fires(m_faults.lateAnswer) ? m_lateWrites : m_inQueue;
    const bool together = m_faults.dataWithResponse;
    const bool hasData = answer.data || answer.file;

    // Transaction ID precedence: answerTransactionID beats the command's ID, CloseSession's zero
    // beats that, and junk IDs beat all of them.
    std::uint32_t answerID = m_faults.answerTransactionID.value_or(command.transactionID);
    if (m_faults.closeSessionAnsweredWithIDZero && command.code == code(MTPOperation::closeSession))
        answerID = 0;
    if (m_faults.junkTransactionIDs)
        answerID = junkTransactionID(command.transactionID);

    VirtualTraceRecord response = traceRecord(VirtualTraceRecord::Kind::container, VirtualEndpoint::bulkIn);
    response.type = code(event ? MTPContainerType::event : MTPContainerType::response);
    response.code = answer.response;
    response.transactionID = answerID;
    // A malformed response carries no parameters and claims a length of 8.
    if (malformed) {
        response.length = 8;
    } else {
        response.params = answer.params;
        response.length = static_cast<std::uint32_t>(headerSize + 4 * answer.params.size());
    }
    ByteWriter responseWriter;
    Ferrolan::MTPContainer::writeHeader(responseWriter, response.length, response.type, response.code,
                                        response.transactionID);
    for (std::uint32_t param : response.params)
        responseWriter.u32(param);
    Bytes responseBytes = std::move(responseWriter).data();
    // Without data, the short-container fault falls on the response. Only the low two bytes of the
    // little-endian length are rewritten, which is enough for a response's small length.
    if (shortFirst && !hasData) {
        response.length += 16;
        responseBytes[0] = static_cast<std::uint8_t>(response.length);
        responseBytes[1] = static_cast<std::uint8_t>(response.length >> 8);
    }

    if (hasData) {
        const std::uint64_t size = answer.data ? answer.data->size() : answer.file->remaining;
        const std::uint64_t total = headerSize + size;
        // With data, the fault falls on the data container instead. The 16 is added only while the
        // length stays below unknownLength - 16, so it neither wraps nor turns into the
        // unknown-length marker.
        std::uint32_t length =
            m_faults.unknownDataLength ? unknownLength : Ferrolan::MTPContainer::lengthField(size);
        if (shortFirst && length < unknownLength - 16)
            length += 16;
        // junkDataHeader puts fixed junk in the code and ID. junkTransactionIDs then replaces the
        // ID with a fresh junk value, different from the response's because the counter has moved
        // on.
        const std::uint16_t dataCode = m_faults.junkDataHeader ? junkDataCode : command.code;
        std::uint32_t dataID = m_faults.junkDataHeader ? junkDataTransactionID : answerID;
        if (m_faults.junkTransactionIDs)
            dataID = junkTransactionID(command.transactionID);
        m_trace.append(container(VirtualEndpoint::bulkIn, length, code(MTPContainerType::data), dataCode, dataID));
        ByteWriter headWriter;
        Ferrolan::MTPContainer::writeHeader(headWriter, length, code(MTPContainerType::data), dataCode, dataID);
        Bytes head = std::move(headWriter).data();
        // When the response goes out with the data, it becomes the trailer of the last write.
        Bytes trailer = together ? responseBytes : Bytes();
        // A file is queued as a single stream whose writes are produced as the host reads them.
        if (answer.file) {
            answer.file->prefix = std::move(head);
            answer.file->trailer = std::move(trailer);
            auto write = std::make_unique<InWrite>();
            write->stream = std::move(answer.file);
            queue.push_back(std::move(write));
        } else {
            Bytes all = std::move(head);
            all.insert(all.end(), answer.data->begin(), answer.data->end());
            // Data held in memory is split into writes of at most ioSize bytes. all holds at least
            // the header, so at least one write is queued and back() is this answer's last write.
            for (std::size_t at = 0; at < all.size(); at += ioSize) {
                auto write = std::make_unique<InWrite>();
                const auto end = all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + ioSize));
                write->bytes.assign(all.begin() + static_cast<std::ptrdiff_t>(at), end);
                queue.push_back(std::move(write));
            }
            queue.back()->bytes.insert(queue.back()->bytes.end(), trailer.begin(), trailer.end());
        }
        // The host cannot tell the end of a data phase that fills its last packet.
        if (!together && total % static_cast<std::uint64_t>(m_config.maxPacketSize) == 0) {
            // Example: with 512-byte packets, a data container totalling 1024 bytes is followed by
            // an empty write, which the host reads as a zero-length packet, or by a single byte
            // under strayByteForZeroLengthPacket.
            auto end = std::make_unique<InWrite>();
            if (m_faults.strayByteForZeroLengthPacket)
                end->bytes = Bytes{0};
            queue.push_back(std::move(end));
        }
    }
    // The response is traced after the data container, which matches their order on the wire.
    m_trace.append(std::move(response));
    // The response goes out as a write of its own unless it already travels on the data's last
    // write.
    if (!together || !hasData) {
        auto write = std::make_unique<InWrite>();
        write->bytes = std::move(responseBytes);
        queue.push_back(std::move(write));
    }
}

} // namespace Platform

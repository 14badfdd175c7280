#include "Ferrolan/MTPDevice.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPNaming.h"
#include "Ferrolan/MTPPropertyList.h"
#include "Ferrolan/SupportedOperations.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

namespace Ferrolan {

namespace {

constexpr std::uint32_t sizeUnknown = 0xFFFFFFFF; // ObjectCompressedSize of 4 GiB and more
constexpr std::uint32_t allFormats = 0;
constexpr std::uint32_t allProperties = 0xFFFFFFFF;
// GetObjectPropList names the roots of all storages by handle 0.
constexpr std::uint32_t rootsForPropertyList = 0;
constexpr std::uint32_t childrenDepth = 1;
// How deep a folder tree is taken apart when the device leaves part of it.
constexpr std::size_t maxDeletionDepth = 64;

void checkName(const QString& name)
{
    if (const std::optional<QString> reason = MTPNaming::validationError(name))
        throw MTPError::invalidName(name, *reason);
}

std::uint32_t newHandle(const TransactionResult& result)
{
    return result.params.size() >= 3 ? result.params[2] : 0;
}

} // namespace

MTPDevice::MTPDevice(std::unique_ptr<MTPTransacting> session)
    : m_session(std::move(session))
{
}

USBDeviceInfo MTPDevice::info() const
{
    return m_session->deviceInfo();
}

TransactionResult MTPDevice::transact(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                      std::optional<DataSource> send, const DataSink& receive,
                                      const ProgressCallback& progress)
{
    return m_session->transact(operation, params, std::move(send), receive, operationTimeout, progress);
}

std::vector<MTPStorage> MTPDevice::storages()
{
    const TransactionResult ids = transact(MTPOperation::getStorageIDs);
    if (!ids.data)
        return {};
    ByteReader idReader(*ids.data);
    std::vector<MTPStorage> result;
    for (std::uint32_t id : idReader.u32Array()) {
        try {
            const TransactionResult info = transact(MTPOperation::getStorageInfo, {id});
            const Bytes data = info.data.value_or(Bytes());
            ByteReader reader(data);
            result.emplace_back(id, reader);
        } catch (const std::exception&) {
            // A storage that cannot be described is not shown; the others still are.
        }
    }
    return result;
}

MTPStorage MTPDevice::storage(std::uint32_t storageID)
{
    const TransactionResult info = transact(MTPOperation::getStorageInfo, {storageID});
    const Bytes data = info.data.value_or(Bytes());
    ByteReader reader(data);
    return MTPStorage(storageID, reader);
}

MTPObject MTPDevice::describe(std::uint32_t handle)
{
    const TransactionResult info = transact(MTPOperation::getObjectInfo, {handle});
    const Bytes data = info.data.value_or(Bytes());
    ByteReader reader(data);
    MTPObject object(handle, reader);
    if (!object.isDirectory() && object.size == sizeUnknown) {
        try {
            object.size = objectSize(handle);
        } catch (const std::exception&) {
            // Some devices lack the property; a size of at least 4 GiB is still true.
        }
    }
    return object;
}

std::vector<MTPObject> MTPDevice::listDirectory(std::uint32_t storageID, std::uint32_t parent)
{
    const std::vector<std::uint32_t> handles = childHandles(storageID, parent);
    const bool roots = parent == MTPRootHandle;
    if (!handles.empty() && listing() == Listing::propertyList && !(roots && m_rootsByObjectInfo)) {
        if (std::optional<std::vector<MTPObject>> objects = describeByPropertyList(storageID, parent, handles))
            return std::move(*objects);
        // A device that got it wrong once is not trusted with it again. Handle 0
        // for the roots is the one part devices read differently (uMTP-Responder
        // describes an object 0 of its own): that only costs the roots.
        if (roots)
            m_rootsByObjectInfo = true;
        else
            m_listing = Listing::objectInfo;
    }
    std::vector<MTPObject> objects;
    objects.reserve(handles.size());
    for (std::uint32_t handle : handles)
        objects.push_back(describe(handle));
    return objects;
}

MTPDevice::Listing MTPDevice::listing()
{
    if (m_listing)
        return *m_listing;
    try {
        m_listing = operationsSupported().contains(rawValue(MTPOperation::getObjectPropList)) ? Listing::propertyList
                                                                                            : Listing::objectInfo;
    } catch (const MTPError& error) {
        // A device that will not say, or says it in a DeviceInfo cut short,
        // lists the way every device offers; a failing link fails the listing.
        if (error.kind() != MTPError::Case::device && error.kind() != MTPError::Case::unknownResponse
            && error.kind() != MTPError::Case::truncated)
            throw;
        m_listing = Listing::objectInfo;
    }
    return *m_listing;
}

std::optional<std::vector<MTPObject>> MTPDevice::describeByPropertyList(std::uint32_t storageID,
                                                                        std::uint32_t parent,
                                                                        const std::vector<std::uint32_t>& handles)
{
    const std::uint32_t folder = parent == MTPRootHandle ? rootsForPropertyList : parent;
    TransactionResult answer;
    try {
        answer = transact(MTPOperation::getObjectPropList, {folder, allFormats, allProperties, 0, childrenDepth});
    } catch (const MTPError& error) {
        // A refusal means another way is needed; a failing link fails the listing.
        if (error.kind() == MTPError::Case::device || error.kind() == MTPError::Case::unknownResponse)
            return std::nullopt;
        throw;
    }
    std::optional<std::vector<MTPObject>> described = objectsFromPropertyList(answer.data.value_or(Bytes()));
    if (!described)
        return std::nullopt;

    // Only the folder's children count: the roots of every storage come
    // together, and Android describes the folder itself after its children.
    // A root names 0 as its parent on Android, 0xFFFFFFFF elsewhere.
    const auto isChild = [&](const MTPObject& object) {
        if (object.storageID != storageID)
            return false;
        if (parent == MTPRootHandle)
            return object.parent == 0 || object.parent == MTPRootHandle;
        return object.parent == parent;
    };
    std::unordered_map<std::uint32_t, MTPObject*> byHandle;
    for (MTPObject& object : *described) {
        if (isChild(object))
            byHandle.emplace(object.handle, &object);
    }
    if (byHandle.size() != handles.size())
        return std::nullopt;
    std::vector<MTPObject> objects;
    objects.reserve(handles.size());
    for (std::uint32_t handle : handles) {
        const auto found = byHandle.find(handle);
        if (found == byHandle.end())
            return std::nullopt;
        objects.push_back(std::move(*found->second));
        byHandle.erase(found);
    }
    return objects;
}

std::vector<std::uint32_t> MTPDevice::childHandles(std::uint32_t storageID, std::uint32_t parent)
{
    const TransactionResult handles = transact(MTPOperation::getObjectHandles, {storageID, allFormats, parent});
    const Bytes data = handles.data.value_or(Bytes());
    ByteReader reader(data);
    return reader.u32Array();
}

MTPObject MTPDevice::objectInfo(std::uint32_t handle)
{
    return describe(handle);
}

std::uint64_t MTPDevice::objectSize(std::uint32_t handle)
{
    const TransactionResult value =
        transact(MTPOperation::getObjectPropValue, {handle, MTPProperty::objectSize});
    const Bytes data = value.data.value_or(Bytes());
    ByteReader reader(data);
    return reader.u64();
}

void MTPDevice::download(std::uint32_t handle, const DataSink& into, const ProgressCallback& progress,
                         std::optional<std::uint64_t> size)
{
    // A data phase without a length ends at a short packet, which a device
    // may also send early, or follow with a stray byte.
    std::uint64_t received = 0;
    bool lengthAnnounced = true;
    const DataSink counted = [&](ByteView chunk) {
        received += chunk.size();
        into(chunk);
    };
    const ProgressCallback watched = [&](std::int64_t done, std::optional<std::int64_t> total) {
        lengthAnnounced = total.has_value();
        return !progress || progress(done, total);
    };
    transact(MTPOperation::getObject, {handle}, std::nullopt, counted, watched);
    if (!lengthAnnounced && size && received != *size)
        throw MTPError::wrongDataLength(static_cast<std::int64_t>(*size), static_cast<std::int64_t>(received));
}

Bytes MTPDevice::readPartial(std::uint32_t handle, std::uint64_t offset, std::uint32_t length)
{
    const std::set<std::uint16_t> offered = operationsSupported();
    Bytes bytes;
    const DataSink collect = [&](ByteView chunk) {
        if (bytes.size() + chunk.size() > length)
            throw MTPError::wrongDataLength(length, static_cast<std::int64_t>(bytes.size() + chunk.size()));
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    };
    if (offered.contains(rawValue(MTPOperation::getPartialObject64))) {
        transact(MTPOperation::getPartialObject64,
                 {handle, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32), length},
                 std::nullopt, collect);
    } else if (offered.contains(rawValue(MTPOperation::getPartialObject))
               && offset + length <= std::numeric_limits<std::uint32_t>::max()) {
        transact(MTPOperation::getPartialObject, {handle, static_cast<std::uint32_t>(offset), length}, std::nullopt,
                 collect);
    } else {
        throw MTPError::device(MTPResponse::operationNotSupported, MTPOperation::getPartialObject);
    }
    return bytes;
}

std::uint32_t MTPDevice::upload(std::uint32_t storageID, std::uint32_t parent, const QString& name,
                                std::int64_t size, const std::optional<QDateTime>& modified, DataSource source,
                                const ProgressCallback& progress,
                                const std::function<void(std::uint32_t)>& announced)
{
    checkName(name);
    const TransactionResult description =
        transact(MTPOperation::sendObjectInfo, {storageID, parent},
                 DataSource::buffer(objectInfoDataset(storageID, parent, name, size, false, modified)));
    if (announced)
        announced(newHandle(description));
    // A failure from here on leaves the announced object as the device keeps it.
    transact(MTPOperation::sendObject, {}, std::move(source), {}, progress);
    return newHandle(description);
}

std::uint32_t MTPDevice::createFolder(std::uint32_t storageID, std::uint32_t parent, const QString& name)
{
    checkName(name);
    const TransactionResult announced =
        transact(MTPOperation::sendObjectInfo, {storageID, parent},
                 DataSource::buffer(objectInfoDataset(storageID, parent, name, 0, true, std::nullopt)));
    return newHandle(announced);
}

void MTPDevice::deleteObject(std::uint32_t handle)
{
    std::vector<std::uint32_t> path;
    deleteTree(handle, path);
}

void MTPDevice::deleteTree(std::uint32_t handle, std::vector<std::uint32_t>& path)
{
    try {
        transact(MTPOperation::deleteObject, {handle, allFormats});
    } catch (const MTPError& error) {
        if (error.kind() != MTPError::Case::device || error.response() != MTPResponse::partialDeletion
            || path.size() >= maxDeletionDepth)
            throw;
        // Some devices remove a folder only once it is empty and leave part of
        // its tree behind (QEMU's emulated phone keeps the folder's own files).
        // The user asked for the whole folder: the rest goes one object at a
        // time. If that fails too, the device's answer stands.
        bool finished = false;
        path.push_back(handle);
        try {
            const MTPObject folder = describe(handle);
            if (folder.isDirectory()) {
                for (const MTPObject& child : listDirectory(folder.storageID, handle)) {
                    // A listing that leads back up the tree must not be followed round.
                    if (child.handle == 0 || child.handle == MTPRootHandle
                        || std::find(path.begin(), path.end(), child.handle) != path.end())
                        throw MTPError::notFound(child.name);
                    deleteTree(child.handle, path);
                }
                transact(MTPOperation::deleteObject, {handle, allFormats});
                finished = true;
            }
        } catch (...) {
        }
        path.pop_back();
        if (!finished)
            throw;
    }
}

std::set<std::uint16_t> MTPDevice::operationsSupported()
{
    if (!m_operations)
        m_operations = m_session->operationsOffered();
    if (!m_operations) {
        const TransactionResult info = transact(MTPOperation::getDeviceInfo);
        m_operations = supportedOperations(info.data ? ByteView(*info.data) : ByteView());
    }
    return *m_operations;
}

void MTPDevice::rename(std::uint32_t handle, const QString& newName)
{
    checkName(newName);
    ByteWriter writer;
    writer.string(newName);
    transact(MTPOperation::setObjectPropValue, {handle, MTPProperty::objectFileName},
             DataSource::buffer(std::move(writer).data()));
}

void MTPDevice::disconnect() noexcept
{
    m_session->close();
}

Bytes MTPDevice::objectInfoDataset(std::uint32_t storageID, std::uint32_t parent, const QString& name,
                                   std::int64_t size, bool isDirectory, const std::optional<QDateTime>& modified)
{
    std::uint32_t compressedSize = 0;
    if (!isDirectory && size > 0)
        compressedSize = size >= sizeUnknown ? sizeUnknown : static_cast<std::uint32_t>(size);

    ByteWriter writer;
    writer.u32(storageID);
    writer.u16(isDirectory ? MTPFormat::association : MTPFormat::undefined);
    writer.u16(0); // ProtectionStatus
    writer.u32(compressedSize);
    writer.u16(0); // ThumbFormat
    for (int i = 0; i < 6; ++i)
        writer.u32(0); // ThumbCompressedSize, ThumbPixWidth/Height, ImagePixWidth/Height, ImageBitDepth
    writer.u32(parent);
    writer.u16(isDirectory ? 1 : 0); // AssociationType: generic folder
    writer.u32(0);                   // AssociationDesc
    writer.u32(0);                   // SequenceNumber
    writer.string(name);
    writer.string(QString()); // CaptureDate
    writer.string(modified ? MTPObject::formatDate(*modified) : QString());
    writer.string(QString()); // Keywords
    return std::move(writer).data();
}

} // namespace Ferrolan

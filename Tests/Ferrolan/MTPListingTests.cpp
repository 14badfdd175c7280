// Listing a folder by one GetObjectPropList, and falling back to one
// GetObjectInfo per object for good when the device cannot be trusted with it.

#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPPropertyList.h"

#include "Support/CaptureError.h"
#include "Support/FakeChannel.h"
#include "Support/QtPrinters.h"
#include "Support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Ferrolan;
using Support::FakeChannel;
using Support::FakeReply;
using Support::FakeTransaction;
using Params = std::vector<std::uint32_t>;
using Operations = std::vector<MTPOperation>;

namespace {

// Storage of the served folder. Objects on otherStorage must be left out of its listings.
constexpr std::uint32_t storageID = 0x00010001;
constexpr std::uint32_t otherStorage = 0x00020001;
// Data type codes written into each property list element ahead of the value. Only the types
// listed here are built by the typed helpers.
constexpr std::uint16_t uint16Type = 0x0004;
constexpr std::uint16_t uint32Type = 0x0006;
constexpr std::uint16_t uint64Type = 0x0008;
constexpr std::uint16_t uint128Type = 0x000A;
constexpr std::uint16_t stringType = 0xFFFF;

// Builds a device info dataset with only the fields ahead of the supported operations, then the
// operation list itself, prefixed by its count. The listing mode is chosen from whether
// getObjectPropList appears in that list.
Bytes deviceInfo(const std::vector<MTPOperation>& operations)
{
    ByteWriter writer;
    writer.u16(100);
    writer.u32(6);
    writer.u16(100);
    writer.string(QStringLiteral("microsoft.com: 1.0; android.com: 1.0;"));
    writer.u16(0);
    writer.u32(static_cast<std::uint32_t>(operations.size()));
    for (MTPOperation operation : operations)
        writer.u16(rawValue(operation));
    writer.u32(0); // EventsSupported, and the rest is not read
    return std::move(writer).data();
}

// Both sets offer GetObjectHandles and GetObjectInfo. Only the first also offers
// GetObjectPropList, so a Phone built with the second must list by object info.
const std::vector<MTPOperation> withPropertyList = {MTPOperation::getObjectHandles, MTPOperation::getObjectInfo,
                                                    MTPOperation::getObjectPropList};
const std::vector<MTPOperation> withoutPropertyList = {MTPOperation::getObjectHandles, MTPOperation::getObjectInfo};

// An ObjectPropList dataset built element by element.
class PropertyList {
public:
    PropertyList& u16(std::uint32_t handle, std::uint16_t property, std::uint16_t value)
    {
        head(handle, property, uint16Type).u16(value);
        return *this;
    }
    PropertyList& u32(std::uint32_t handle, std::uint16_t property, std::uint32_t value)
    {
        head(handle, property, uint32Type).u32(value);
        return *this;
    }
    PropertyList& u64(std::uint32_t handle, std::uint16_t property, std::uint64_t value)
    {
        head(handle, property, uint64Type).u64(value);
        return *this;
    }
    PropertyList& text(std::uint32_t handle, std::uint16_t property, const QString& value)
    {
        head(handle, property, stringType).string(value);
        return *this;
    }
    // Writes value bytes under any type code unchecked, so tests can send types or widths that the
    // typed helpers cannot.
    PropertyList& raw(std::uint32_t handle, std::uint16_t property, std::uint16_t type, const Bytes& value)
    {
        head(handle, property, type).raw(value);
        return *this;
    }
    // Every property a listing needs, as a phone sends them, with a few it does not.
    PropertyList& object(const MTPObject& object, const QString& date = {})
    {
        // Properties are written in the order a phone sends them rather than by code: storage,
        // format, a zero value under 0xDC03, size, name, an identifier that must be skipped, date
        // and parent. That makes eight elements per object.
        u32(object.handle, 0xDC01, object.storageID);
        u16(object.handle, 0xDC02, object.format);
        u16(object.handle, 0xDC03, 0);
        u64(object.handle, 0xDC04, object.size);
        text(object.handle, 0xDC07, object.name);
        raw(object.handle, 0xDC41, uint128Type, Bytes(16, 0xAB)); // PersistentUniqueObjectIdentifier
        // An empty date string must give an object without a modification time.
        text(object.handle, 0xDC09, date);
        return u32(object.handle, 0xDC0B, object.parent);
    }
    // The element count is normally the number added so far. Passing a count lets a test announce
    // more elements than follow.
    Bytes data(std::optional<std::uint32_t> count = std::nullopt) const
    {
        ByteWriter writer;
        writer.u32(count.value_or(m_count));
        writer.raw(m_elements.data());
        return std::move(writer).data();
    }

private:
    // Every element starts with a 32-bit handle, a 16-bit property code and a 16-bit type. The
    // value follows, written by the caller into the returned writer.
    ByteWriter& head(std::uint32_t handle, std::uint16_t property, std::uint16_t type)
    {
        m_elements.u32(handle);
        m_elements.u16(property);
        m_elements.u16(type);
        ++m_count;
        return m_elements;
    }

    // Elements accumulate here without their count, which data() writes in front.
    ByteWriter m_elements;
    std::uint32_t m_count = 0;
};

// A device over a fake channel serving one folder (handle 4) of three objects
// through both GetObjectInfo and GetObjectPropList.
struct Phone {
    // Observes the FakeChannel that device owns, so it stays valid as long as the Phone lives.
    FakeChannel* channel;
    MTPDevice device;
    std::vector<MTPObject> objects;
    // Tests replace this to change the GetObjectPropList answer after construction. The handler
    // registered on the channel calls through this member on each request, so the change takes
    // effect.
    std::function<FakeReply(const FakeTransaction&)> propertyList;

    explicit Phone(std::vector<MTPOperation> operations = withPropertyList)
        : Phone(std::make_unique<FakeChannel>(), std::move(operations))
    {
    }

    // Lists folder 4 by default, the folder that holds all three served objects.
    std::vector<MTPObject> list(std::uint32_t parent = 4) { return device.listDirectory(storageID, parent); }
    // Returns only the operations logged after a given log size, so a test can look at one listing
    // in isolation.
    Operations operationsSince(std::size_t start) const
    {
        const Operations all = channel->operations();
        return Operations(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
    }

private:
    // channel is declared before device, so it reads the pointer before device takes ownership.
    // Reordering the members would leave channel null.
    Phone(std::unique_ptr<FakeChannel> owned, std::vector<MTPOperation> operations)
        : channel(owned.get())
        , device(std::move(owned))
    {
        const QDateTime modified(QDate(2024, 3, 15), QTime(7, 30), Qt::UTC);
        // Handles are not in ascending order, and big.mp4 is 5 GiB, a size that does not fit in 32
        // bits.
        objects = {
            MTPObject(30, storageID, MTPFormat::undefined, 7, 4, QStringLiteral("a.txt"), modified),
            MTPObject(10, storageID, MTPFormat::undefined, 5ull << 30, 4, QStringLiteral("big.mp4"), std::nullopt),
            MTPObject(20, storageID, MTPFormat::association, 0, 4, QStringLiteral("DCIM"), std::nullopt),
        };
        // The fake serves the same objects for GetObjectHandles and GetObjectInfo, so both ways of
        // listing can be compared with objects.
        channel->serve({MTPStorage(storageID, 10, 5, QStringLiteral("Internal"), QString())}, objects);
        channel->answer(MTPOperation::getDeviceInfo, FakeReply::withData(deviceInfo(operations)));
        // Only handle 10, the 5 GiB file, has a 64-bit size to give. Any other handle is refused.
        channel->on(MTPOperation::getObjectPropValue, [](const FakeTransaction& t) {
            return t.params.at(0) == 10 ? FakeReply::withData(Support::Datasets::u64(5ull << 30))
                                        : FakeReply::failing(MTPError::device(MTPResponse::invalidObjectHandle));
        });
        propertyList = [this](const FakeTransaction&) {
            PropertyList list;
            // Objects go out in a different order from their handles, so the result must follow
            // the handle order from GetObjectHandles. Only a.txt carries a date, in UTC, which
            // matches modified.
            list.object(this->objects[1]).object(this->objects[2]).object(this->objects[0], QStringLiteral("20240315T073000Z"));
            return FakeReply::withData(list.data());
        };
        channel->on(MTPOperation::getObjectPropList, [this](const FakeTransaction& t) { return propertyList(t); });
    }
};

} // namespace

TEST(MTPListing, AFolderIsListedByOnePropertyListInTheOrderOfItsHandles)
{
    // A local time zone is set so that the UTC date in the property list still has to equal the
    // UTC time built in Phone.
    Support::ScopedTimeZone zone("KVR-3");
    Phone phone;
    EXPECT_EQ(phone.device.listing(), MTPDevice::Listing::propertyList);
    // Operations before this point belong to setup, such as the query of device info.
    const std::size_t start = phone.channel->log().size();

    EXPECT_EQ(phone.list(), phone.objects);
    EXPECT_EQ(phone.operationsSince(start),
              (Operations{MTPOperation::getObjectHandles, MTPOperation::getObjectPropList}));
    // The last request logged is the GetObjectPropList, whose parameters are checked next.
    const FakeTransaction& request = phone.channel->log().back();
    EXPECT_EQ(request.params, (Params{4, 0, 0xFFFFFFFF, 0, 1})) << "the folder, every format and property, depth 1";

    // The same folder through GetObjectInfo: the same objects.
    Phone byInfo(withoutPropertyList);
    // Listing by object info must give the same objects, down to the 5 GiB size and the date.
    EXPECT_EQ(byInfo.list(), phone.objects);
    EXPECT_EQ(byInfo.device.listing(), MTPDevice::Listing::objectInfo);
}

TEST(MTPListing, TheDeviceIsAskedForItsOperationsOnce)
{
    Phone phone;
    phone.list();
    phone.list();
    phone.list();
    const Operations operations = phone.channel->operations();
    // Device info is queried on the first listing and remembered. Each listing still sends its own
    // GetObjectPropList.
    EXPECT_EQ(std::count(operations.begin(), operations.end(), MTPOperation::getDeviceInfo), 1);
    EXPECT_EQ(std::count(operations.begin(), operations.end(), MTPOperation::getObjectPropList), 3);
}

TEST(MTPListing, TheRootIsAskedForByHandleZeroAndOtherStoragesAreLeftOut)
{
    Phone phone;
    std::vector<MTPObject> roots = phone.objects;
    for (MTPObject& object : roots)
        object.parent = 0;
    // Nothing is served for folder 4 here. The root handles come from the answer below.
    phone.channel->serve({MTPStorage(storageID, 10, 5, QStringLiteral("Internal"), QString())}, {});
    phone.channel->answer(MTPOperation::getObjectHandles, FakeReply::withData(Support::Datasets::u32Array({30, 10, 20})));
    phone.propertyList = [&](const FakeTransaction&) {
        PropertyList list;
        // Handle 99 lies on another storage and appears in the property list but not in the
        // handles, so the result must drop it.
        list.object(roots[0]).object(MTPObject(99, otherStorage, MTPFormat::undefined, 1, 0, QStringLiteral("sd.txt"), std::nullopt));
        list.object(roots[1]).object(roots[2]);
        return FakeReply::withData(list.data());
    };
    // roots[0] was sent with an empty date, so the listing gives it no modification time. The
    // reply ignores modified, so resetting it here only changes the expectation.
    roots[0].modified.reset();

    // Root objects are expected in handle order 30, 10, 20, with parent 0.
    EXPECT_EQ(phone.list(MTPRootHandle), roots);
    EXPECT_EQ(phone.channel->log().back().params, (Params{0, 0, 0xFFFFFFFF, 0, 1}));
    EXPECT_EQ(phone.device.listing(), MTPDevice::Listing::propertyList);
}

TEST(MTPListing, ADeviceThatTakesHandleZeroForAnObjectListsItsRootsByObjectInfoAndItsFoldersByPropertyList)
{
    // uMTP-Responder describes an object 0 of its own when asked for the roots.
    Phone phone;
    std::vector<MTPObject> roots = phone.objects;
    for (MTPObject& object : roots)
        object.parent = 0;
    // Keeps the original reply so that folders other than the root still get a valid property
    // list.
    const auto inFolder = phone.propertyList;
    phone.propertyList = [&](const FakeTransaction& t) {
        if (t.params.at(0) != 0)
            return inFolder(t);
        PropertyList list;
        list.object(MTPObject(0, storageID, MTPFormat::association, 0, 0, QStringLiteral("/"), std::nullopt));
        return FakeReply::withData(list.data());
    };
    const auto rootObjects = phone.objects;
    phone.channel->answer(MTPOperation::getObjectHandles, FakeReply::withData(Support::Datasets::u32Array({30, 10, 20})));

    // The property list for the root describes an object 0 instead of the three handles, so the
    // root falls back to object info and the result is still correct.
    EXPECT_EQ(phone.list(MTPRootHandle), rootObjects);
    std::size_t start = phone.channel->log().size();
    EXPECT_EQ(phone.list(MTPRootHandle), rootObjects);
    // The second root listing goes straight to object info: one GetObjectInfo per handle, plus a
    // GetObjectPropValue after handle 10 for its size beyond 32 bits.
    EXPECT_EQ(phone.operationsSince(start),
              (Operations{MTPOperation::getObjectHandles, MTPOperation::getObjectInfo, MTPOperation::getObjectInfo,
                          MTPOperation::getObjectPropValue, MTPOperation::getObjectInfo}))
        << "the roots are not asked for again";
    start = phone.channel->log().size();
    EXPECT_EQ(phone.list(), phone.objects);
    // The fallback is limited to the root. Folder 4 still uses a single GetObjectPropList, and the
    // device stays in propertyList mode.
    EXPECT_EQ(phone.operationsSince(start), (Operations{MTPOperation::getObjectHandles, MTPOperation::getObjectPropList}))
        << "folders still go by property list";
    EXPECT_EQ(phone.device.listing(), MTPDevice::Listing::propertyList);
}

TEST(MTPListing, AnAnswerThatCannotStandForTheFolderFallsBackForGood)
{
    struct Case {
        const char* what;
        std::function<FakeReply(const std::vector<MTPObject>&)> reply;
    };
    // Builds a complete list of the given objects, eight elements each, which the cases below then
    // cut down or extend.
    const auto list = [](const std::vector<MTPObject>& objects) {
        PropertyList built;
        for (const MTPObject& object : objects)
            built.object(object);
        return built;
    };
    // Each case leaves the handles from GetObjectHandles unmatched by a usable list: refused,
    // empty, too few or too many objects, a different object, a missing name, a type that cannot
    // be skipped, a name of the wrong type, or a malformed length. For example, data(40) announces
    // 40 elements where three objects give only 24.
    const Case cases[] = {
        {"refused", [](auto&) { return FakeReply::failing(MTPError::device(MTPResponse::operationNotSupported)); }},
        {"refused with a code of its own",
         [](auto&) { return FakeReply::failing(MTPError::unknownResponse(0xA808)); }},
        {"no data", [](auto&) { return FakeReply{}; }},
        {"one object fewer",
         [&](auto& objects) { return FakeReply::withData(list({objects[0], objects[1]}).data()); }},
        {"one object more",
         [&](auto& objects) {
             PropertyList built = list(objects);
             built.object(MTPObject(77, storageID, MTPFormat::undefined, 1, 4, QStringLiteral("x"), std::nullopt));
             return FakeReply::withData(built.data());
         }},
        {"another object in place of one",
         [&](auto& objects) {
             return FakeReply::withData(
                 list({objects[0], objects[1],
                       MTPObject(77, storageID, MTPFormat::undefined, 1, 4, QStringLiteral("x"), std::nullopt)})
                     .data());
         }},
        {"an object without a name",
         [&](auto& objects) {
             PropertyList built = list({objects[0], objects[1]});
             const MTPObject& last = objects[2];
             built.u32(last.handle, 0xDC01, last.storageID).u16(last.handle, 0xDC02, last.format);
             built.u64(last.handle, 0xDC04, last.size).u32(last.handle, 0xDC0B, last.parent);
             return FakeReply::withData(built.data());
         }},
        {"an unknown data type",
         [&](auto& objects) {
             // Type 0x0077 is not a type the parser can size, so the element after it cannot be
             // found.
             return FakeReply::withData(list(objects).raw(30, 0xDC99, 0x0077, {1, 2}).data());
         }},
        {"a name that is not a string",
         [&](auto& objects) { return FakeReply::withData(list(objects).u32(30, 0xDC07, 5).data()); }},
        {"a count beyond the elements", [&](auto& objects) { return FakeReply::withData(list(objects).data(40)); }},
        {"bytes after the last element",
         [&](auto& objects) {
             Bytes data = list(objects).data();
             data.push_back(0);
             return FakeReply::withData(data);
         }},
        {"cut inside an element",
         [&](auto& objects) {
             Bytes data = list(objects).data();
             // Cutting 3 bytes leaves the last element, the parent's 32-bit value, incomplete.
             data.resize(data.size() - 3);
             return FakeReply::withData(data);
         }},
    };
    for (const Case& c : cases) {
        Phone phone;
        phone.propertyList = [&](const FakeTransaction&) { return c.reply(phone.objects); };

        // The failed property list must not fail the listing. The same call falls back to object
        // info and returns the objects.
        EXPECT_EQ(phone.list(), phone.objects) << c.what;
        EXPECT_EQ(phone.device.listing(), MTPDevice::Listing::objectInfo) << c.what;
        const std::size_t start = phone.channel->log().size();
        EXPECT_EQ(phone.list(), phone.objects) << c.what;
        // After the fallback, the next listing skips GetObjectPropList entirely, which shows the
        // mode change lasts.
        EXPECT_EQ(phone.operationsSince(start),
                  (Operations{MTPOperation::getObjectHandles, MTPOperation::getObjectInfo, MTPOperation::getObjectInfo,
                              MTPOperation::getObjectPropValue, MTPOperation::getObjectInfo}))
            << c.what << ": the next listing does not try again";
    }
}

TEST(MTPListing, ADeviceThatDoesNotOfferItOrCannotSayListsByObjectInfo)
{
    struct Case {
        const char* what;
        FakeReply deviceInfo;
    };
    // Device info that does not offer the operation, cannot be fetched or cannot be read through
    // its operation list all lead to listing by object info, without ever sending
    // GetObjectPropList.
    const Case cases[] = {
        {"not offered", FakeReply::withData(deviceInfo(withoutPropertyList))},
        {"refused", FakeReply::failing(MTPError::device(MTPResponse::sessionNotOpen))},
        {"cut before the operations", FakeReply::withData({100, 0, 6, 0})},
        {"no data", FakeReply{}},
    };
    for (const Case& c : cases) {
        Phone phone;
        phone.channel->answer(MTPOperation::getDeviceInfo, c.deviceInfo);
        EXPECT_EQ(phone.list(), phone.objects) << c.what;
        const Operations operations = phone.channel->operations();
        EXPECT_EQ(std::count(operations.begin(), operations.end(), MTPOperation::getObjectPropList), 0) << c.what;
        EXPECT_EQ(phone.device.listing(), MTPDevice::Listing::objectInfo) << c.what;
    }
}

TEST(MTPListing, AFailingLinkFailsTheListingAndIsNotTakenForARefusal)
{
    const MTPError gone = MTPError::usb(QStringLiteral("Bulk read failed (LIBUSB_ERROR_NO_DEVICE)"));
    Phone phone;
    phone.propertyList = [&](const FakeTransaction&) { return FakeReply::failing(gone); };
    // A USB failure is passed to the caller unchanged instead of being treated as the device
    // refusing the property list.
    EXPECT_EQ(captureError([&] { phone.list(); }), gone);
    // The mode stays propertyList, so a later listing on a working link tries the property list
    // again.
    EXPECT_EQ(phone.device.listing(), MTPDevice::Listing::propertyList);

    Phone silent;
    silent.channel->answer(MTPOperation::getDeviceInfo, FakeReply::failing(gone));
    // A USB failure while fetching device info also fails the listing, rather than counting as a
    // device that cannot say what it supports.
    EXPECT_EQ(captureError([&] { silent.list(); }), gone);
}

TEST(MTPListing, AnEmptyFolderTakesOneTransaction)
{
    Phone phone;
    phone.channel->answer(MTPOperation::getObjectHandles, FakeReply::withData(Support::Datasets::u32Array({})));
    EXPECT_TRUE(phone.list().empty());
    // With no handles there is nothing to describe, so neither device info nor any object data is
    // requested.
    EXPECT_EQ(phone.channel->operations(), (Operations{MTPOperation::getObjectHandles}));
}

TEST(MTPListing, ListingByObjectInfoCanBeChosen)
{
    Phone phone;
    // Choosing the mode in advance also skips the device info query that would otherwise decide
    // it.
    phone.device.listByObjectInfo();
    EXPECT_EQ(phone.list(), phone.objects);
    const Operations operations = phone.channel->operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), MTPOperation::getObjectPropList), 0);
    EXPECT_EQ(std::count(operations.begin(), operations.end(), MTPOperation::getDeviceInfo), 0);
}

TEST(MTPPropertyList, ValuesOfAnyUnsignedWidthAndPropertiesInAnyOrder)
{
    PropertyList list;
    list.text(7, 0xDC07, QStringLiteral("x.bin"));
    // The size arrives as a 4-byte UINT32 whose value is 16, and must be widened to the object's
    // size.
    list.raw(7, 0xDC04, 0x0006, {0x10, 0, 0, 0}); // a size as UINT32
    list.raw(7, 0xDC0B, 0x0006, {3, 0, 0, 0});
    // An array type carries its own element count, 2 here, so its length can be skipped even
    // though the property is unknown.
    list.raw(7, 0xDC81, 0x4004, {2, 0, 0, 0, 1, 0, 2, 0}); // an array of UINT16, skipped
    list.u16(7, 0xDC02, MTPFormat::undefined);
    list.u32(7, 0xDC01, storageID);
    // Properties arrive in an order other than the one object() uses, and must still be combined
    // into one object for handle 7.
    const std::optional<std::vector<MTPObject>> objects = objectsFromPropertyList(list.data());
    ASSERT_TRUE(objects);
    EXPECT_EQ(*objects,
              (std::vector<MTPObject>{MTPObject(7, storageID, MTPFormat::undefined, 16, 3, QStringLiteral("x.bin"),
                                                std::nullopt)}));
    // A count of zero with no elements is a valid, empty folder.
    EXPECT_EQ(objectsFromPropertyList(PropertyList().data()), std::vector<MTPObject>{});
    // Two bytes are too few even for the 32-bit element count, so the data is rejected.
    EXPECT_FALSE(objectsFromPropertyList(Bytes{1, 0}));
}

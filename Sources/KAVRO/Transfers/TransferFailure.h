#pragma once

#include <QString>

#include <exception>

// How the run of a batch reads the failure of an item: what kind of failure
// it was and the words the item's row says about it.
namespace KAVRO::TransferFailure {

// The old object of a replace is gone, and its new content could not be sent:
// the item says where the new content still is.
struct ReplacementNotSent {
    QString message;
    // The send met the device leaving the bus.
    bool disconnected = false;
    // The send met a device without room for it.
    bool outOfSpace = false;
};

// Stopped by the user (or by the batch's control), not failed.
bool isCancellation(const std::exception_ptr& failure);

// The device answered the object's description with a refusal: no object
// was made.
bool refusedItsDescription(const std::exception_ptr& failure);

// Whether the failure is the device leaving the bus, as the transfer met it.
bool metDisconnection(const std::exception_ptr& failure);

// Whether the destination ran out of room under the item, a replace's new version too.
bool ranOutOfSpace(const std::exception_ptr& failure);

bool isReplacementNotSent(const std::exception_ptr& failure);

// What an item says when the device has gone.
QString noDeviceText();

// What a failed item says: a replace's own story, the no-device text when
// the device has gone (`deviceLost`) or the transfer met its unplug, the
// reason of a destination without room, else the failure's own words.
QString failureText(const std::exception_ptr& failure, bool deviceLost);

// The item's words followed by one more sentence, the first closed with a
// full stop if it has none ("No Android device found" is a title, not a sentence).
QString withSentence(const QString& text, const QString& sentence);

} // namespace KAVRO::TransferFailure

#pragma once

#include <QString>

#include <exception>

namespace KAVRO {

// An editing command that the device answered with a refusal: the device is
// still there and nothing of the shown folder changed, so the window says so
// and keeps showing the folder.
struct EditRefusal {
    enum class Command {
        createFolder,
        rename,
        deleteItem,
    };

    Command command = Command::rename;
    // The item the command was about: the new folder's name, the renamed or
    // deleted item's name.
    QString name;
    // Why, in the library's words ("MTP error: storeReadOnly (during 0x9804)").
    QString reason;

    // Whether the error refuses the command rather than telling that the
    // device or its session is lost or talks nonsense: the device's answer
    // other than OK, or a name or object the library would not send.
    static bool isRefusal(const std::exception_ptr& error);

    friend bool operator==(const EditRefusal&, const EditRefusal&) = default;
};

} // namespace KAVRO

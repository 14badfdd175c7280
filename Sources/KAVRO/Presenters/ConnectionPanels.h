#pragma once

#include "KAVRO/Device/DevicePhase.h"

#include "Ferrolan/USBHolder.h"

#include <QString>

#include <vector>

namespace KAVRO {

// What the window shows in place of the file list while no folder can be
// listed: which kind of panel, its texts, and the one thing the user can do.
struct PanelContent {
    enum class Kind {
        message,  // a symbol, a title and a message
        progress, // a busy indicator under the title
        blocked,  // a message naming the applications that hold the device
    };
    enum class Action {
        none,
        tryAgain,          // a new visible connection attempt
        photoImportOption, // reaching the device through photo import instead
    };

    Kind kind = Kind::message;
    QString symbol; // the name of the panel's symbol image ("lock.circle")
    QString title;
    QString message;
    Action action = Action::none;

    friend bool operator==(const PanelContent&, const PanelContent&) = default;
};

// The panel for the phase. `ready` has none of its own (the file list takes
// its place) and gives an empty message panel.
PanelContent panelFor(const DevicePhase& phase, bool blockedViaCameraDaemon);

// "This device is in use by Photos and gvfsd-mtp"
QString blockedTitle(const std::vector<Ferrolan::USBHolder>& holders);
// Why the device cannot be opened now, with advice for the holders the user
// can do something about.
QString blockedMessage(const std::vector<Ferrolan::USBHolder>& holders);
// What choosing photo import means, under the "Connect Anyway" button.
QString photoImportExplanation();

} // namespace KAVRO

#pragma once

// The file name ends in "Widgets" so that the build keeps it, and Qt Widgets
// with it, out of the widget-free Platform library.

#include "Platform/OpenPanels/OpenPanels.h"

namespace Platform {

// Qt's file dialog, modal to the whole application, over the active window.
//
// A panel that takes files and folders at once uses Qt's own (non-native)
// dialog, taught to accept a selection that holds folders: the native
// dialogs, and Qt's dialog left alone, take either files or one folder. A
// panel for folders only is the platform's folder chooser and takes one.
class LinuxOpenPanels final : public OpenPanels {
public:
    std::optional<std::vector<std::string>> run(const OpenPanelRequest& request) override;
};

} // namespace Platform

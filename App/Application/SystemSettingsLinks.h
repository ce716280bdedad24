#pragma once

// Where the application would send the user to a pane of the system's settings, this system has none:
// the services are systemd units, changing them goes through the polkit prompt, and the endpoint
// service needs no file-access grant (it runs as root). So each link is help instead: a title, a
// message and the exact commands to run, shown in an alert.

#include <string>
#include <vector>

namespace harrowmet {

struct SystemHelp {
    std::string titleKey;
    std::string messageKey;
    /// Shown as written, one per line, to copy into a terminal.
    std::vector<std::string> commands;

    friend bool operator==(const SystemHelp&, const SystemHelp&) = default;
};

namespace SystemSettingsLinks {

/// The protection services and the start at login (where another system has a pane of login items and
/// extensions).
SystemHelp loginItemsAndExtensions();
/// File and program protection when the endpoint service cannot watch files (where another system has
/// a Full Disk Access list).
SystemHelp fullDiskAccess();

}  // namespace SystemSettingsLinks

}  // namespace harrowmet

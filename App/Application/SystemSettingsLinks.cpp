#include "Application/SystemSettingsLinks.h"

namespace harrowmet::SystemSettingsLinks {

SystemHelp loginItemsAndExtensions() {
    return SystemHelp{"systemHelp.services.title",
                      "systemHelp.services.message",
                      {"systemctl status harrowmet-netfilterd.service harrowmet-endpointd.service",
                       "journalctl -u harrowmet-netfilterd.service -u harrowmet-endpointd.service -n 50",
                       "ls ~/.config/autostart/harrowmet.desktop"}};
}

SystemHelp fullDiskAccess() {
    return SystemHelp{"systemHelp.fileAccess.title",
                      "systemHelp.fileAccess.message",
                      {"systemctl status harrowmet-endpointd.service", "journalctl -u harrowmet-endpointd.service -n 50"}};
}

}  // namespace harrowmet::SystemSettingsLinks

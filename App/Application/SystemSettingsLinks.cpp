/*
 * Builds the two help texts as localisation keys for title and message, with literal commands that
 * are not translated. Unit names, the journal's SUBSYSTEM and CATEGORY values and the autostart
 * path are fixed text here, so renaming any of them elsewhere means changing it here too.
 */
#include "Application/SystemSettingsLinks.h"

namespace harrowmet::SystemSettingsLinks {

SystemHelp loginItemsAndExtensions() {
    return SystemHelp{"systemHelp.services.title",
                      "systemHelp.services.message",
                      {"systemctl status harrowmet-netfilterd.service harrowmet-endpointd.service",
                       // By field rather than by unit: it also finds services that scripts/run started.
                       "journalctl SUBSYSTEM=com.qemtor.harrowmet -n 50",
                       "ls ~/.config/autostart/harrowmet.desktop"}};
}

SystemHelp fullDiskAccess() {
    return SystemHelp{"systemHelp.fileAccess.title",
                      "systemHelp.fileAccess.message",
                      {"systemctl status harrowmet-endpointd.service",
                       "journalctl SUBSYSTEM=com.qemtor.harrowmet CATEGORY=endpointSecurity -n 50"}};
}

}  // namespace harrowmet::SystemSettingsLinks

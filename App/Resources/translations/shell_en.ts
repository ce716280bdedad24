<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="app.name">
        <source>Harrowmet</source>
        <translation>Harrowmet</translation>
    </message>
    <message id="tray.tooltip">
        <source>Harrowmet</source>
        <translation>Harrowmet</translation>
    </message>
    <message id="protectionMode.followGlobal">
        <source>Follow global defaults</source>
        <translation>Follow global defaults</translation>
    </message>
    <message id="protectionMode.relaxed">
        <source>Relaxed</source>
        <translation>Relaxed</translation>
    </message>
    <message id="protectionMode.standard">
        <source>Standard</source>
        <translation>Standard</translation>
    </message>
    <message id="protectionMode.custom">
        <source>Custom</source>
        <translation>Custom</translation>
    </message>
    <message id="protectionMode.noNetwork">
        <source>No network</source>
        <translation>No network</translation>
    </message>
    <message id="protectionMode.fullIsolation">
        <source>Full isolation</source>
        <translation>Full isolation</translation>
    </message>
    <message id="preset.followGlobal.hint">
        <source>Uses the global network, file and program rules.</source>
        <translation>Uses the global network, file and program rules.</translation>
    </message>
    <message id="preset.relaxed.hint">
        <source>Allows network access and files without asking.</source>
        <translation>Allows network access and files without asking.</translation>
    </message>
    <message id="preset.standard.hint">
        <source>Asks before new connections and guards sensitive folders.</source>
        <translation>Asks before new connections and guards sensitive folders.</translation>
    </message>
    <message id="preset.noNetwork.hint">
        <source>Blocks every network connection of this application.</source>
        <translation>Blocks every network connection of this application.</translation>
    </message>
    <message id="preset.fullIsolation.hint">
        <source>Blocks the network, your files and starting other programs.</source>
        <translation>Blocks the network, your files and starting other programs.</translation>
    </message>
    <message id="preset.followGlobal.confirm">
        <source>Let this application follow the global defaults? Its own rules are removed.</source>
        <translation>Let this application follow the global defaults? Its own rules are removed.</translation>
    </message>
    <message id="preset.relaxed.confirm">
        <source>Apply the relaxed preset? The application may then connect anywhere and use your files.</source>
        <translation>Apply the relaxed preset? The application may then connect anywhere and use your files.</translation>
    </message>
    <message id="preset.standard.confirm">
        <source>Apply the standard preset? New connections will be asked about and sensitive folders guarded.</source>
        <translation>Apply the standard preset? New connections will be asked about and sensitive folders guarded.</translation>
    </message>
    <message id="preset.noNetwork.confirm">
        <source>Apply the no-network preset? Every connection of this application will be blocked.</source>
        <translation>Apply the no-network preset? Every connection of this application will be blocked.</translation>
    </message>
    <message id="preset.fullIsolation.confirm">
        <source>Apply full isolation? The application loses network access, your files and the right to start other programs.</source>
        <translation>Apply full isolation? The application loses network access, your files and the right to start other programs.</translation>
    </message>
    <message id="filePermission.noAccess">
        <source>No access</source>
        <translation>No access</translation>
    </message>
    <message id="filePermission.readOnly">
        <source>Read only</source>
        <translation>Read only</translation>
    </message>
    <message id="filePermission.writeOnly">
        <source>Write only</source>
        <translation>Write only</translation>
    </message>
    <message id="filePermission.readWrite">
        <source>Read and write</source>
        <translation>Read and write</translation>
    </message>
    <message id="filePermission.custom">
        <source>Custom</source>
        <translation>Custom</translation>
    </message>
    <message id="filePermission.ask">
        <source>Ask</source>
        <translation>Ask</translation>
    </message>
    <message id="file.default.noAccess.hint">
        <source>Files that no rule covers cannot be opened.</source>
        <translation>Files that no rule covers cannot be opened.</translation>
    </message>
    <message id="file.default.readOnly.hint">
        <source>Files that no rule covers can be read but not changed.</source>
        <translation>Files that no rule covers can be read but not changed.</translation>
    </message>
    <message id="file.default.readWrite.hint">
        <source>Files that no rule covers can be read and changed.</source>
        <translation>Files that no rule covers can be read and changed.</translation>
    </message>
    <message id="file.default.ask.hint">
        <source>You are asked before a file that no rule covers is opened.</source>
        <translation>You are asked before a file that no rule covers is opened.</translation>
    </message>
    <message id="file.default.custom.hint">
        <source>Each operation on files that no rule covers follows its own setting.</source>
        <translation>Each operation on files that no rule covers follows its own setting.</translation>
    </message>
    <message id="fileOperation.read">
        <source>Read</source>
        <translation>Read</translation>
    </message>
    <message id="fileOperation.create">
        <source>Create</source>
        <translation>Create</translation>
    </message>
    <message id="fileOperation.modify">
        <source>Modify</source>
        <translation>Modify</translation>
    </message>
    <message id="fileOperation.delete">
        <source>Delete</source>
        <translation>Delete</translation>
    </message>
    <message id="fileOperation.rename">
        <source>Rename</source>
        <translation>Rename</translation>
    </message>
    <message id="fileOperation.execute">
        <source>Execute</source>
        <translation>Execute</translation>
    </message>
    <message id="host.kind.domain">
        <source>Domain</source>
        <translation>Domain</translation>
    </message>
    <message id="host.kind.address">
        <source>Address</source>
        <translation>Address</translation>
    </message>
    <message id="host.kind.range">
        <source>Network range</source>
        <translation>Network range</translation>
    </message>
    <message id="host.kind.keyword">
        <source>Keyword</source>
        <translation>Keyword</translation>
    </message>
    <message id="host.kind.any">
        <source>Any host</source>
        <translation>Any host</translation>
    </message>
    <message id="host.kind.localNetwork">
        <source>Local network</source>
        <translation>Local network</translation>
    </message>
    <message id="networkMode.allowByDefault.title">
        <source>Allow by default</source>
        <translation>Allow by default</translation>
    </message>
    <message id="networkMode.allowByDefault.hint">
        <source>Connections are allowed unless a rule blocks them.</source>
        <translation>Connections are allowed unless a rule blocks them.</translation>
    </message>
    <message id="networkMode.askOnNewAddress.title">
        <source>Ask on new address</source>
        <translation>Ask on new address</translation>
    </message>
    <message id="networkMode.askOnNewAddress.hint">
        <source>You are asked the first time the application connects somewhere new.</source>
        <translation>You are asked the first time the application connects somewhere new.</translation>
    </message>
    <message id="networkMode.allowListOnly.title">
        <source>Allow list only</source>
        <translation>Allow list only</translation>
    </message>
    <message id="networkMode.allowListOnly.hint">
        <source>Only hosts on the allow list can be reached.</source>
        <translation>Only hosts on the allow list can be reached.</translation>
    </message>
    <message id="networkMode.blockAll.title">
        <source>Block all</source>
        <translation>Block all</translation>
    </message>
    <message id="networkMode.blockAll.hint">
        <source>Every connection is blocked.</source>
        <translation>Every connection is blocked.</translation>
    </message>
    <message id="networkProtocol.any">
        <source>Any protocol</source>
        <translation>Any protocol</translation>
    </message>
    <message id="networkProtocol.tcp">
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message id="networkProtocol.udp">
        <source>UDP</source>
        <translation>UDP</translation>
    </message>
    <message id="networkDirection.any">
        <source>Any direction</source>
        <translation>Any direction</translation>
    </message>
    <message id="networkDirection.outbound">
        <source>Outgoing</source>
        <translation>Outgoing</translation>
    </message>
    <message id="networkDirection.inbound">
        <source>Incoming</source>
        <translation>Incoming</translation>
    </message>
    <message id="childProcess.followParent.title">
        <source>Follow the parent</source>
        <translation>Follow the parent</translation>
    </message>
    <message id="childProcess.followParent.hint">
        <source>Programs it starts get the same rules as the application.</source>
        <translation>Programs it starts get the same rules as the application.</translation>
    </message>
    <message id="childProcess.ask.title">
        <source>Ask</source>
        <translation>Ask</translation>
    </message>
    <message id="childProcess.ask.hint">
        <source>You are asked before it starts another program.</source>
        <translation>You are asked before it starts another program.</translation>
    </message>
    <message id="childProcess.independent.title">
        <source>Independent</source>
        <translation>Independent</translation>
    </message>
    <message id="childProcess.independent.hint">
        <source>Programs it starts follow their own rules.</source>
        <translation>Programs it starts follow their own rules.</translation>
    </message>
    <message id="childProcess.block.title">
        <source>Block</source>
        <translation>Block</translation>
    </message>
    <message id="childProcess.block.hint">
        <source>It may not start other programs.</source>
        <translation>It may not start other programs.</translation>
    </message>
    <message id="fileTemplate.broad.title">
        <source>Broad</source>
        <translation>Broad</translation>
    </message>
    <message id="fileTemplate.broad.hint">
        <source>Read and write anywhere except system folders.</source>
        <translation>Read and write anywhere except system folders.</translation>
    </message>
    <message id="fileTemplate.broad.confirm">
        <source>Apply the broad template? The application may read and change files almost anywhere.</source>
        <translation>Apply the broad template? The application may read and change files almost anywhere.</translation>
    </message>
    <message id="fileTemplate.standard.title">
        <source>Standard</source>
        <translation>Standard</translation>
    </message>
    <message id="fileTemplate.standard.hint">
        <source>Read and write in your folders; asks before sensitive ones.</source>
        <translation>Read and write in your folders; asks before sensitive ones.</translation>
    </message>
    <message id="fileTemplate.standard.confirm">
        <source>Apply the standard template? You will be asked before it opens sensitive folders such as keys and passwords.</source>
        <translation>Apply the standard template? You will be asked before it opens sensitive folders such as keys and passwords.</translation>
    </message>
    <message id="fileTemplate.strict.title">
        <source>Strict</source>
        <translation>Strict</translation>
    </message>
    <message id="fileTemplate.strict.hint">
        <source>Reads your files except keys and passwords, asks before your documents and media, and writes only in its own folders.</source>
        <translation>Reads your files except keys and passwords, asks before your documents and media, and writes only in its own folders.</translation>
    </message>
    <message id="fileTemplate.strict.confirm">
        <source>Apply the strict template? The application keeps access to its own data only.</source>
        <translation>Apply the strict template? The application keeps access to its own data only.</translation>
    </message>
    <message id="fileTemplate.isolated.title">
        <source>Isolated</source>
        <translation>Isolated</translation>
    </message>
    <message id="fileTemplate.isolated.hint">
        <source>No access to your files; only its own folders and what every program needs to start.</source>
        <translation>No access to your files; only its own folders and what every program needs to start.</translation>
    </message>
    <message id="fileTemplate.isolated.confirm">
        <source>Apply the isolated template? The application loses access to your files.</source>
        <translation>Apply the isolated template? The application loses access to your files.</translation>
    </message>
    <message id="fileTemplate.standard.chip">
        <source>Asks before secrets</source>
        <translation>Asks before secrets</translation>
    </message>
    <message id="fileTemplate.strict.chip">
        <source>Writes only its own</source>
        <translation>Writes only its own</translation>
    </message>
    <message id="badge.followGlobal">
        <source>Follows global</source>
        <translation>Follows global</translation>
    </message>
    <message id="badge.fromGlobal">
        <source>From global</source>
        <translation>From global</translation>
    </message>
    <message id="badge.own">
        <source>Own</source>
        <translation>Own</translation>
    </message>
    <message id="badge.forced">
        <source>Locked</source>
        <translation>Locked</translation>
    </message>
    <message id="badge.external">
        <source>External</source>
        <translation>External</translation>
    </message>
    <message id="sidebar.overview">
        <source>Overview</source>
        <translation>Overview</translation>
    </message>
    <message id="sidebar.applications">
        <source>Applications</source>
        <translation>Applications</translation>
    </message>
    <message id="sidebar.activity">
        <source>Activity</source>
        <translation>Activity</translation>
    </message>
    <message id="sidebar.globalControl">
        <source>Global Control</source>
        <translation>Global Control</translation>
    </message>
    <message id="sidebar.aiAssistant">
        <source>AI Assistant</source>
        <translation>AI Assistant</translation>
    </message>
    <message id="sidebar.settings">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="sidebar.featuredApps">
        <source>Featured Apps</source>
        <translation>Featured Apps</translation>
    </message>
    <message id="sidebar.about">
        <source>About</source>
        <translation>About</translation>
    </message>
    <message id="network.rule.expired">
        <source>Expired</source>
        <translation>Expired</translation>
    </message>
    <message id="network.rule.expires %@">
        <source>Expires in %1</source>
        <translation>Expires in %1</translation>
    </message>
    <message id="duration.minutes %lld" numerus="yes">
        <source>%n min</source>
        <translation>
            <numerusform>%n min</numerusform>
            <numerusform>%n min</numerusform>
        </translation>
    </message>
    <message id="duration.hours %lld" numerus="yes">
        <source>%n hr</source>
        <translation>
            <numerusform>%n hr</numerusform>
            <numerusform>%n hr</numerusform>
        </translation>
    </message>
    <message id="duration.hoursMinutes %lld %lld" numerus="yes">
        <source>%n hr %2</source>
        <translation>
            <numerusform>%n hr %2</numerusform>
            <numerusform>%n hr %2</numerusform>
        </translation>
    </message>
    <message id="duration.hoursMinutes %lld %lld #2" numerus="yes">
        <source>%n min</source>
        <translation>
            <numerusform>%n min</numerusform>
            <numerusform>%n min</numerusform>
        </translation>
    </message>
    <message id="footer.enforcementEnabled">
        <source>Protection is on</source>
        <translation>Protection is on</translation>
    </message>
    <message id="footer.enforcementChecking">
        <source>Checking protection…</source>
        <translation>Checking protection…</translation>
    </message>
    <message id="footer.enforcementPaused">
        <source>Protection is paused</source>
        <translation>Protection is paused</translation>
    </message>
    <message id="footer.enforcementNotInstalled">
        <source>Protection is not installed</source>
        <translation>Protection is not installed</translation>
    </message>
    <message id="footer.otherUser">
        <source>Protection belongs to another user</source>
        <translation>Protection belongs to another user</translation>
    </message>
    <message id="menu.status.on">
        <source>Protection: On</source>
        <translation>Protection: On</translation>
    </message>
    <message id="menu.status.off">
        <source>Protection: Off</source>
        <translation>Protection: Off</translation>
    </message>
    <message id="menu.status.otherUser">
        <source>Protection belongs to another user</source>
        <translation>Protection belongs to another user</translation>
    </message>
    <message id="activity.pending %lld" numerus="yes">
        <source>%n waiting for an answer</source>
        <translation>
            <numerusform>%n waiting for an answer</numerusform>
            <numerusform>%n waiting for an answer</numerusform>
        </translation>
    </message>
    <message id="menu.pause">
        <source>Pause Protection</source>
        <translation>Pause Protection</translation>
    </message>
    <message id="menu.pause.minutes %lld" numerus="yes">
        <source>For %n Minutes</source>
        <translation>
            <numerusform>For %n Minute</numerusform>
            <numerusform>For %n Minutes</numerusform>
        </translation>
    </message>
    <message id="menu.pause.hour">
        <source>For 1 Hour</source>
        <translation>For 1 Hour</translation>
    </message>
    <message id="menu.pause.indefinite">
        <source>Until Resumed</source>
        <translation>Until Resumed</translation>
    </message>
    <message id="menu.resumeFilter">
        <source>Resume Protection</source>
        <translation>Resume Protection</translation>
    </message>
    <message id="menu.resume.at %@">
        <source>Resumes at %1</source>
        <translation>Resumes at %1</translation>
    </message>
    <message id="menu.rules">
        <source>Applications…</source>
        <translation>Applications…</translation>
    </message>
    <message id="menu.activity">
        <source>Activity…</source>
        <translation>Activity…</translation>
    </message>
    <message id="menu.globalControl">
        <source>Global Control…</source>
        <translation>Global Control…</translation>
    </message>
    <message id="menu.settings">
        <source>Settings…</source>
        <translation>Settings…</translation>
    </message>
    <message id="menu.checkForUpdates">
        <source>Check for Updates…</source>
        <translation>Check for Updates…</translation>
    </message>
    <message id="menu.quit">
        <source>Quit Harrowmet</source>
        <translation>Quit Harrowmet</translation>
    </message>
    <message id="launch.loading">
        <source>Starting Harrowmet…</source>
        <translation>Starting Harrowmet…</translation>
    </message>
    <message id="launch.failed.title">
        <source>Harrowmet could not start</source>
        <translation>Harrowmet could not start</translation>
    </message>
    <message id="action.retry">
        <source>Try Again</source>
        <translation>Try Again</translation>
    </message>
    <message id="action.cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="action.ok">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="error.title">
        <source>Something went wrong</source>
        <translation>Something went wrong</translation>
    </message>
    <message id="error.generic">
        <source>Something went wrong. Please try again.</source>
        <translation>Something went wrong. Please try again.</translation>
    </message>
    <message id="storage.error.unavailable">
        <source>The database could not be opened.</source>
        <translation>The database could not be opened.</translation>
    </message>
    <message id="storage.error.query">
        <source>The database could not complete the request.</source>
        <translation>The database could not complete the request.</translation>
    </message>
    <message id="storage.error.corruptRecord">
        <source>A stored record could not be read.</source>
        <translation>A stored record could not be read.</translation>
    </message>
    <message id="storage.error.migration">
        <source>The database could not be upgraded.</source>
        <translation>The database could not be upgraded.</translation>
    </message>
    <message id="quit.confirm.title">
        <source>Quit Harrowmet?</source>
        <translation>Quit Harrowmet?</translation>
    </message>
    <message id="quit.confirm.message">
        <source>Protection keeps running while Harrowmet is closed, but nobody answers asks until you open it again.</source>
        <translation>Protection keeps running while Harrowmet is closed, but nobody answers asks until you open it again.</translation>
    </message>
    <message id="quit.confirm.quit">
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message id="a11y.moreInfo">
        <source>More information</source>
        <translation>More information</translation>
    </message>
    <message id="enforcement.pendingNotice">
        <source>File and program rules are not enforced right now.</source>
        <translation>File and program rules are not enforced right now.</translation>
    </message>
    <message id="editor.scope.app %@">
        <source>Rules for %1</source>
        <translation>Rules for %1</translation>
    </message>
    <message id="editor.scope.app.hint">
        <source>These rules apply to this application only.</source>
        <translation>These rules apply to this application only.</translation>
    </message>
    <message id="editor.scope.global">
        <source>Global defaults</source>
        <translation>Global defaults</translation>
    </message>
    <message id="editor.scope.global.hint">
        <source>These rules apply to every application that follows the global defaults.</source>
        <translation>These rules apply to every application that follows the global defaults.</translation>
    </message>
    <message id="menu.uninstall">
        <source>Remove Protection…</source>
        <translation>Remove Protection…</translation>
    </message>
    <message id="uninstall.confirm.title">
        <source>Remove Harrowmet's protection?</source>
        <translation>Remove Harrowmet's protection?</translation>
    </message>
    <message id="uninstall.confirm.message">
        <source>The network filter and the file and program protection are switched off and their services are removed from this computer. You will be asked for an administrator password. Your rules, activity and settings are kept.</source>
        <translation>The network filter and the file and program protection are switched off and their services are removed from this computer. You will be asked for an administrator password. Your rules, activity and settings are kept.</translation>
    </message>
    <message id="uninstall.confirm.confirm">
        <source>Remove Protection</source>
        <translation>Remove Protection</translation>
    </message>
    <message id="uninstall.done.title">
        <source>Protection removed</source>
        <translation>Protection removed</translation>
    </message>
    <message id="uninstall.done.message">
        <source>The network filter and the file and program protection are gone from this computer, and Harrowmet no longer starts at login. Your rules, activity and settings are kept; installing the protection again brings them back into effect.</source>
        <translation>The network filter and the file and program protection are gone from this computer, and Harrowmet no longer starts at login. Your rules, activity and settings are kept; installing the protection again brings them back into effect.</translation>
    </message>
    <message id="uninstall.partial.title">
        <source>Protection not fully removed</source>
        <translation>Protection not fully removed</translation>
    </message>
    <message id="uninstall.partial.removed">
        <source>Removed:</source>
        <translation>Removed:</translation>
    </message>
    <message id="uninstall.partial.remaining">
        <source>Still in place:</source>
        <translation>Still in place:</translation>
    </message>
    <message id="uninstall.partial.hint">
        <source>Choose Remove Protection again to retry. To remove the services by hand, run in a terminal: sudo systemctl disable --now harrowmet-netfilterd harrowmet-endpointd</source>
        <translation>Choose Remove Protection again to retry. To remove the services by hand, run in a terminal: sudo systemctl disable --now harrowmet-netfilterd harrowmet-endpointd</translation>
    </message>
    <message id="uninstall.item.filter">
        <source>the network filter</source>
        <translation>the network filter</translation>
    </message>
    <message id="uninstall.item.filterRules">
        <source>the network filter's rules (its service did not answer)</source>
        <translation>the network filter's rules (its service did not answer)</translation>
    </message>
    <message id="uninstall.item.networkService">
        <source>the network service (harrowmet-netfilterd)</source>
        <translation>the network service (harrowmet-netfilterd)</translation>
    </message>
    <message id="uninstall.item.endpointService">
        <source>the file and program service (harrowmet-endpointd)</source>
        <translation>the file and program service (harrowmet-endpointd)</translation>
    </message>
    <message id="uninstall.item.loginItem">
        <source>starting at login</source>
        <translation>starting at login</translation>
    </message>
    <message id="uninstall.item.noAnswer %@">
        <source>%1, no answer from the system within 30 seconds</source>
        <translation>%1, no answer from the system within 30 seconds</translation>
    </message>
    <message id="systemHelp.services.title">
        <source>Protection services</source>
        <translation>Protection services</translation>
    </message>
    <message id="systemHelp.services.message">
        <source>Harrowmet's protection runs as two systemd services, harrowmet-netfilterd (network) and harrowmet-endpointd (files and programs). Installing, starting or removing them asks for an administrator password in the system's authentication (polkit) prompt. Harrowmet starts at login through its autostart entry. To see how they are doing, run in a terminal:</source>
        <translation>Harrowmet's protection runs as two systemd services, harrowmet-netfilterd (network) and harrowmet-endpointd (files and programs). Installing, starting or removing them asks for an administrator password in the system's authentication (polkit) prompt. Harrowmet starts at login through its autostart entry. To see how they are doing, run in a terminal:</translation>
    </message>
    <message id="systemHelp.fileAccess.title">
        <source>File and program protection</source>
        <translation>File and program protection</translation>
    </message>
    <message id="systemHelp.fileAccess.message">
        <source>There is no file-access permission to grant on Linux: the service harrowmet-endpointd runs as root and watches files by itself. If file and program protection does not start, look at the service and its log; starting it again asks for an administrator password (polkit). Run in a terminal:</source>
        <translation>There is no file-access permission to grant on Linux: the service harrowmet-endpointd runs as root and watches files by itself. If file and program protection does not start, look at the service and its log; starting it again asks for an administrator password (polkit). Run in a terminal:</translation>
    </message>
    <message id="origin.package %@">
        <source>Debian package %1</source>
        <translation>Debian package %1</translation>
    </message>
    <message id="origin.flatpak %@">
        <source>Flatpak %1</source>
        <translation>Flatpak %1</translation>
    </message>
    <message id="origin.snap %@">
        <source>Snap %1</source>
        <translation>Snap %1</translation>
    </message>
    <message id="origin.none">
        <source>Not from a package</source>
        <translation>Not from a package</translation>
    </message>
</context>
</TS>

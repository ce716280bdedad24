<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="deeplink.protect.confirm.disable-network %@">
        <source>Block all network access for “%1”?</source>
        <translation>Block all network access for “%1”?</translation>
    </message>
    <message id="deeplink.protect.confirm.disable-files %@">
        <source>Isolate “%1” from your files?</source>
        <translation>Isolate “%1” from your files?</translation>
    </message>
    <message id="deeplink.protect.confirm.isolate %@">
        <source>Isolate “%1” from the network, your files and other programs?</source>
        <translation>Isolate “%1” from the network, your files and other programs?</translation>
    </message>
    <message id="deeplink.protect.confirm.network-guard %@">
        <source>Ask before “%1” connects to new addresses?</source>
        <translation>Ask before “%1” connects to new addresses?</translation>
    </message>
    <message id="deeplink.protect.confirm.file-guard %@">
        <source>Ask before “%1” opens your sensitive files?</source>
        <translation>Ask before “%1” opens your sensitive files?</translation>
    </message>
    <message id="deeplink.trust.confirm.title %@">
        <source>Trust “%1” and stop monitoring it?</source>
        <translation>Trust “%1” and stop monitoring it?</translation>
    </message>
    <message id="deeplink.protect.confirm.source %@ %@">
        <source>Identifier: %1. Requested by “%2”, a sender that is not verified. Go ahead only if you asked for this change yourself.</source>
        <translation>Identifier: %1. Requested by “%2”, a sender that is not verified. Go ahead only if you asked for this change yourself.</translation>
    </message>
    <message id="deeplink.protect.confirm.noSource %@">
        <source>Identifier: %1. Another application asked for this change; the sender is not verified. Go ahead only if you asked for it yourself.</source>
        <translation>Identifier: %1. Another application asked for this change; the sender is not verified. Go ahead only if you asked for it yourself.</translation>
    </message>
    <message id="deeplink.protect.confirm.apply">
        <source>Apply</source>
        <translation>Apply</translation>
    </message>
    <message id="deeplink.trust.confirm.trust">
        <source>Trust</source>
        <translation>Trust</translation>
    </message>
    <message id="deeplink.protect.done.disableNetwork %@">
        <source>Network access is now blocked for “%1”.</source>
        <translation>Network access is now blocked for “%1”.</translation>
    </message>
    <message id="deeplink.protect.done.disableFiles %@">
        <source>“%1” is now isolated from your files.</source>
        <translation>“%1” is now isolated from your files.</translation>
    </message>
    <message id="deeplink.protect.done.isolate %@">
        <source>“%1” is now isolated.</source>
        <translation>“%1” is now isolated.</translation>
    </message>
    <message id="deeplink.protect.done.trust %@">
        <source>“%1” is now trusted.</source>
        <translation>“%1” is now trusted.</translation>
    </message>
    <message id="deeplink.protect.done.networkGuard %@">
        <source>Harrowmet now asks before “%1” connects to new addresses.</source>
        <translation>Harrowmet now asks before “%1” connects to new addresses.</translation>
    </message>
    <message id="deeplink.protect.done.fileGuard %@">
        <source>Harrowmet now asks before “%1” opens your sensitive files.</source>
        <translation>Harrowmet now asks before “%1” opens your sensitive files.</translation>
    </message>
    <message id="deeplink.protect.notFound %@">
        <source>No application “%1” was found.</source>
        <translation>No application “%1” was found.</translation>
    </message>
    <message id="deeplink.protect.locked %@">
        <source>“%1” is locked by a policy and cannot be trusted.</source>
        <translation>“%1” is locked by a policy and cannot be trusted.</translation>
    </message>
    <message id="deeplink.protect.kept %@">
        <source>“%1” already has a stricter policy; nothing was changed.</source>
        <translation>“%1” already has a stricter policy; nothing was changed.</translation>
    </message>
    <message id="deeplink.protect.failed %@">
        <source>The change for “%1” could not be saved.</source>
        <translation>The change for “%1” could not be saved.</translation>
    </message>
    <message id="deeplink.refused.title">
        <source>A protection link was not followed</source>
        <translation>A protection link was not followed</translation>
    </message>
    <message id="deeplink.refused.unreadable">
        <source>The link is not a protection link of Harrowmet, or it cannot be read.</source>
        <translation>The link is not a protection link of Harrowmet, or it cannot be read.</translation>
    </message>
    <message id="deeplink.refused.unknownAction">
        <source>The link asks for no action Harrowmet knows.</source>
        <translation>The link asks for no action Harrowmet knows.</translation>
    </message>
    <message id="deeplink.refused.missingApplication">
        <source>The link does not say which application to protect.</source>
        <translation>The link does not say which application to protect.</translation>
    </message>
    <message id="deeplink.refused.invalidApplication">
        <source>The link names the application with an identifier or path Harrowmet does not accept (a path must be absolute, without “..” or control characters).</source>
        <translation>The link names the application with an identifier or path Harrowmet does not accept (a path must be absolute, without “..” or control characters).</translation>
    </message>
    <message id="overview.status">
        <source>Protection</source>
        <translation>Protection</translation>
    </message>
    <message id="overview.limits.info">
        <source>Network protection judges every connection an application opens. File and program protection judges file access and the programs an application starts. Neither sees what an application sends through a local proxy unless the proxy integration is on, and neither judges the system's own services.</source>
        <translation>Network protection judges every connection an application opens. File and program protection judges file access and the programs an application starts. Neither sees what an application sends through a local proxy unless the proxy integration is on, and neither judges the system's own services.</translation>
    </message>
    <message id="overview.enforcement.footer">
        <source>Both services run as systemd units (harrowmet-netfilterd and harrowmet-endpointd). Installing them asks for an administrator password.</source>
        <translation>Both services run as systemd units (harrowmet-netfilterd and harrowmet-endpointd). Installing them asks for an administrator password.</translation>
    </message>
    <message id="overview.enforcement.network">
        <source>Network protection</source>
        <translation>Network protection</translation>
    </message>
    <message id="overview.enforcement.endpoint">
        <source>File &amp; program protection</source>
        <translation>File &amp; program protection</translation>
    </message>
    <message id="overview.enforcement.notInstalled">
        <source>Not installed</source>
        <translation>Not installed</translation>
    </message>
    <message id="overview.otherUser">
        <source>Protection belongs to another user</source>
        <translation>Protection belongs to another user</translation>
    </message>
    <message id="overview.otherUser.detail">
        <source>The protection services on this computer take commands from another user account. Sign in as that user to change them, or ask an administrator to remove them (sudo systemctl disable --now harrowmet-netfilterd harrowmet-endpointd) before installing your own.</source>
        <translation>The protection services on this computer take commands from another user account. Sign in as that user to change them, or ask an administrator to remove them (sudo systemctl disable --now harrowmet-netfilterd harrowmet-endpointd) before installing your own.</translation>
    </message>
    <message id="enforcement.status.versionMismatch">
        <source>Newer version installed</source>
        <translation>Newer version installed</translation>
    </message>
    <message id="enforcement.status.failed">
        <source>Failed</source>
        <translation>Failed</translation>
    </message>
    <message id="enforcement.status.checking">
        <source>Checking…</source>
        <translation>Checking…</translation>
    </message>
    <message id="enforcement.status.installing">
        <source>Installing…</source>
        <translation>Installing…</translation>
    </message>
    <message id="enforcement.status.needsApproval">
        <source>Needs approval</source>
        <translation>Needs approval</translation>
    </message>
    <message id="enforcement.status.installed">
        <source>Installed</source>
        <translation>Installed</translation>
    </message>
    <message id="enforcement.status.requiresReboot">
        <source>Restart required</source>
        <translation>Restart required</translation>
    </message>
    <message id="enforcement.status.pendingCapability">
        <source>Waiting</source>
        <translation>Waiting</translation>
    </message>
    <message id="enforcement.status.enabled">
        <source>On</source>
        <translation>On</translation>
    </message>
    <message id="enforcement.status.starting">
        <source>Starting…</source>
        <translation>Starting…</translation>
    </message>
    <message id="enforcement.status.needsFullDiskAccess">
        <source>Needs file access</source>
        <translation>Needs file access</translation>
    </message>
    <message id="enforcement.status.off">
        <source>Off</source>
        <translation>Off</translation>
    </message>
    <message id="enforcement.error.install">
        <source>The protection service could not be installed.</source>
        <translation>The protection service could not be installed.</translation>
    </message>
    <message id="enforcement.error.missingEntitlement">
        <source>This build of Harrowmet may not install its protection services.</source>
        <translation>This build of Harrowmet may not install its protection services.</translation>
    </message>
    <message id="enforcement.error.notInApplications">
        <source>Harrowmet must be installed from its package to install its services.</source>
        <translation>Harrowmet must be installed from its package to install its services.</translation>
    </message>
    <message id="enforcement.error.signature">
        <source>The protection service's files failed their integrity check.</source>
        <translation>The protection service's files failed their integrity check.</translation>
    </message>
    <message id="enforcement.error.invalidConfiguration">
        <source>The protection service failed validation.</source>
        <translation>The protection service failed validation.</translation>
    </message>
    <message id="enforcement.error.systemPolicy">
        <source>System policy does not allow installing the protection service.</source>
        <translation>System policy does not allow installing the protection service.</translation>
    </message>
    <message id="enforcement.error.filter">
        <source>The network filter could not be configured.</source>
        <translation>The network filter could not be configured.</translation>
    </message>
    <message id="enforcement.error.filterInvalid">
        <source>The network filter configuration is invalid.</source>
        <translation>The network filter configuration is invalid.</translation>
    </message>
    <message id="enforcement.error.filterDenied">
        <source>Permission to change the network filter was denied.</source>
        <translation>Permission to change the network filter was denied.</translation>
    </message>
    <message id="enforcement.error.invalidConfiguration.detail">
        <source>The service's unit or configuration did not pass its check. Reinstall Harrowmet's package, then install the service again.</source>
        <translation>The service's unit or configuration did not pass its check. Reinstall Harrowmet's package, then install the service again.</translation>
    </message>
    <message id="enforcement.error.signature.detail">
        <source>The service's files differ from those the package installed. Reinstall Harrowmet's package, then install the service again.</source>
        <translation>The service's files differ from those the package installed. Reinstall Harrowmet's package, then install the service again.</translation>
    </message>
    <message id="enforcement.versionMismatch.detail %@ %@">
        <source>The installed service (build %1) is newer than the one this application carries (build %2). Update Harrowmet's package.</source>
        <translation>The installed service (build %1) is newer than the one this application carries (build %2). Update Harrowmet's package.</translation>
    </message>
    <message id="enforcement.needsApproval.detail">
        <source>Enter an administrator password in the prompt that opened (polkit) to finish installing.</source>
        <translation>Enter an administrator password in the prompt that opened (polkit) to finish installing.</translation>
    </message>
    <message id="enforcement.requiresReboot.detail">
        <source>Restart the computer to finish the change.</source>
        <translation>Restart the computer to finish the change.</translation>
    </message>
    <message id="enforcement.pendingCapability.detail">
        <source>The service is installed and waits for the system to start it.</source>
        <translation>The service is installed and waits for the system to start it.</translation>
    </message>
    <message id="enforcement.endpoint.starting.detail">
        <source>The service is running and is opening its file watcher. This normally takes a few seconds.</source>
        <translation>The service is running and is opening its file watcher. This normally takes a few seconds.</translation>
    </message>
    <message id="enforcement.needsFullDiskAccess.detail">
        <source>The endpoint service may not watch files. Restart it so it runs with its permissions: sudo systemctl restart harrowmet-endpointd</source>
        <translation>The endpoint service may not watch files. Restart it so it runs with its permissions: sudo systemctl restart harrowmet-endpointd</translation>
    </message>
    <message id="enforcement.error.notEntitled">
        <source>The endpoint service may not use the kernel's file monitoring on this system.</source>
        <translation>The endpoint service may not use the kernel's file monitoring on this system.</translation>
    </message>
    <message id="enforcement.install">
        <source>Install</source>
        <translation>Install</translation>
    </message>
    <message id="enforcement.installEndpoint">
        <source>Install</source>
        <translation>Install</translation>
    </message>
    <message id="enforcement.enableFilter">
        <source>Turn On</source>
        <translation>Turn On</translation>
    </message>
    <message id="enforcement.disableFilter">
        <source>Turn Off</source>
        <translation>Turn Off</translation>
    </message>
    <message id="enforcement.enableEndpoint">
        <source>Turn On</source>
        <translation>Turn On</translation>
    </message>
    <message id="enforcement.disableEndpoint">
        <source>Turn Off</source>
        <translation>Turn Off</translation>
    </message>
    <message id="overview.ask.problem">
        <source>How do I fix this?</source>
        <translation>How do I fix this?</translation>
    </message>
    <message id="overview.ask.network.what">
        <source>What does network protection do?</source>
        <translation>What does network protection do?</translation>
    </message>
    <message id="overview.ask.approval">
        <source>Why is approval needed?</source>
        <translation>Why is approval needed?</translation>
    </message>
    <message id="overview.ask.off">
        <source>What happens while it is off?</source>
        <translation>What happens while it is off?</translation>
    </message>
    <message id="overview.ask.network.proxy">
        <source>How do my rules work with the proxy?</source>
        <translation>How do my rules work with the proxy?</translation>
    </message>
    <message id="overview.ask.network.active">
        <source>What does it not see?</source>
        <translation>What does it not see?</translation>
    </message>
    <message id="overview.ask.endpoint.what">
        <source>What does file &amp; program protection do?</source>
        <translation>What does file &amp; program protection do?</translation>
    </message>
    <message id="overview.ask.endpoint.starting">
        <source>Why is it still starting?</source>
        <translation>Why is it still starting?</translation>
    </message>
    <message id="overview.ask.endpoint.fda">
        <source>Why does it need file access?</source>
        <translation>Why does it need file access?</translation>
    </message>
    <message id="overview.ask.endpoint.on">
        <source>What does it govern?</source>
        <translation>What does it govern?</translation>
    </message>
    <message id="overview.policyVersion">
        <source>Policy version</source>
        <translation>Policy version</translation>
    </message>
    <message id="overview.proxy.covered.title %@">
        <source>Local proxy %1 is covered</source>
        <translation>Local proxy %1 is covered</translation>
    </message>
    <message id="overview.proxy.covered.detail">
        <source>Your block rules are enforced inside the proxy as well.</source>
        <translation>Your block rules are enforced inside the proxy as well.</translation>
    </message>
    <message id="overview.proxy.title %@">
        <source>Local proxy %1 in use</source>
        <translation>Local proxy %1 in use</translation>
    </message>
    <message id="overview.proxy.unsupported.detail %@">
        <source>Traffic through %1 bypasses the network filter, and the proxy integration cannot drive it. Switch it to TUN mode and turn its system proxy off.</source>
        <translation>Traffic through %1 bypasses the network filter, and the proxy integration cannot drive it. Switch it to TUN mode and turn its system proxy off.</translation>
    </message>
    <message id="overview.proxy.detail">
        <source>Traffic sent through the proxy bypasses the network filter. Turn on the proxy integration in Settings to enforce your rules inside it.</source>
        <translation>Traffic sent through the proxy bypasses the network filter. Turn on the proxy integration in Settings to enforce your rules inside it.</translation>
    </message>
    <message id="overview.proxy.undermined %lld" numerus="yes">
        <source>Rules of %n applications are bypassed through the proxy.</source>
        <translation>
            <numerusform>Rules of %n application are bypassed through the proxy.</numerusform>
            <numerusform>Rules of %n applications are bypassed through the proxy.</numerusform>
        </translation>
    </message>
    <message id="overview.askCoverage.title">
        <source>Unanswered questions are allowed</source>
        <translation>Unanswered questions are allowed</translation>
    </message>
    <message id="overview.askCoverage.detail">
        <source>Some rules ask before allowing, but Harrowmet does not start at login and unanswered questions are allowed. While it is not running, everything it would ask about is let through.</source>
        <translation>Some rules ask before allowing, but Harrowmet does not start at login and unanswered questions are allowed. While it is not running, everything it would ask about is let through.</translation>
    </message>
    <message id="overview.askCoverage.openSettings">
        <source>Open Settings</source>
        <translation>Open Settings</translation>
    </message>
    <message id="overview.summary">
        <source>Summary</source>
        <translation>Summary</translation>
    </message>
    <message id="overview.pendingApps %lld" numerus="yes">
        <source>%n new applications</source>
        <translation>
            <numerusform>%n new application</numerusform>
            <numerusform>%n new applications</numerusform>
        </translation>
    </message>
    <message id="overview.pendingApps.chip">
        <source>Needs a decision</source>
        <translation>Needs a decision</translation>
    </message>
    <message id="triage.review">
        <source>Review</source>
        <translation>Review</translation>
    </message>
    <message id="overview.apps">
        <source>Applications</source>
        <translation>Applications</translation>
    </message>
    <message id="overview.ownSettings">
        <source>With their own settings</source>
        <translation>With their own settings</translation>
    </message>
    <message id="overview.globalMode">
        <source>Network default</source>
        <translation>Network default</translation>
    </message>
    <message id="overview.globalFiles">
        <source>Files default</source>
        <translation>Files default</translation>
    </message>
    <message id="overview.globalChildProcesses">
        <source>Launched programs default</source>
        <translation>Launched programs default</translation>
    </message>
    <message id="overview.lockedApps">
        <source>Locked</source>
        <translation>Locked</translation>
    </message>
    <message id="overview.trustedApps">
        <source>Trusted applications</source>
        <translation>Trusted applications</translation>
    </message>
    <message id="diagnostics.title">
        <source>Diagnostics</source>
        <translation>Diagnostics</translation>
    </message>
    <message id="diagnostics.enforcement">
        <source>Protection services</source>
        <translation>Protection services</translation>
    </message>
    <message id="diagnostics.filterXPC">
        <source>Network service socket</source>
        <translation>Network service socket</translation>
    </message>
    <message id="diagnostics.endpointXPC">
        <source>Endpoint service socket</source>
        <translation>Endpoint service socket</translation>
    </message>
    <message id="diagnostics.endpointClient">
        <source>File watcher</source>
        <translation>File watcher</translation>
    </message>
    <message id="diagnostics.appSnapshot">
        <source>Application's policy</source>
        <translation>Application's policy</translation>
    </message>
    <message id="diagnostics.probe">
        <source>Check Again</source>
        <translation>Check Again</translation>
    </message>
    <message id="diagnostics.storage">
        <source>Storage</source>
        <translation>Storage</translation>
    </message>
    <message id="diagnostics.databasePath">
        <source>Database</source>
        <translation>Database</translation>
    </message>
    <message id="diagnostics.activityRows">
        <source>Activity records</source>
        <translation>Activity records</translation>
    </message>
    <message id="diagnostics.apps">
        <source>Applications</source>
        <translation>Applications</translation>
    </message>
    <message id="diagnostics.ownSettings">
        <source>With their own settings</source>
        <translation>With their own settings</translation>
    </message>
    <message id="diagnostics.logs">
        <source>Logs</source>
        <translation>Logs</translation>
    </message>
    <message id="diagnostics.logs.footer">
        <source>Run this command in a terminal to follow the journal of both services and of the application, whether systemd or scripts/run started them. Reading the services' lines may need sudo or membership of the systemd-journal group.</source>
        <translation>Run this command in a terminal to follow the journal of both services and of the application, whether systemd or scripts/run started them. Reading the services' lines may need sudo or membership of the systemd-journal group.</translation>
    </message>
    <message id="diagnostics.copy">
        <source>Copy Report</source>
        <translation>Copy Report</translation>
    </message>
    <message id="diagnostics.unreachable">
        <source>Not reachable</source>
        <translation>Not reachable</translation>
    </message>
    <message id="diagnostics.noSnapshot">
        <source>No policy yet</source>
        <translation>No policy yet</translation>
    </message>
    <message id="diagnostics.clientRunning">
        <source>Running</source>
        <translation>Running</translation>
    </message>
    <message id="featuredApps.title">
        <source>Featured Apps</source>
        <translation>Featured Apps</translation>
    </message>
    <message id="featuredApps.footer">
        <source>Other applications from the makers of Harrowmet.</source>
        <translation>Other applications from the makers of Harrowmet.</translation>
    </message>
    <message id="featuredApps.loading">
        <source>Loading…</source>
        <translation>Loading…</translation>
    </message>
    <message id="featuredApps.failed">
        <source>The list could not be loaded.</source>
        <translation>The list could not be loaded.</translation>
    </message>
    <message id="featuredApps.empty">
        <source>No featured applications.</source>
        <translation>No featured applications.</translation>
    </message>
    <message id="featuredApps.stars %lld" numerus="yes">
        <source>%n stars</source>
        <translation>
            <numerusform>%n star</numerusform>
            <numerusform>%n stars</numerusform>
        </translation>
    </message>
    <message id="featuredApps.installed">
        <source>Installed</source>
        <translation>Installed</translation>
    </message>
    <message id="featuredApps.open">
        <source>Open</source>
        <translation>Open</translation>
    </message>
    <message id="featuredApps.download">
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message id="about.website">
        <source>Website</source>
        <translation>Website</translation>
    </message>
    <message id="about.contact">
        <source>Contact Support</source>
        <translation>Contact Support</translation>
    </message>
    <message id="about.privacy">
        <source>Privacy Policy</source>
        <translation>Privacy Policy</translation>
    </message>
    <message id="about.terms">
        <source>Terms of Use</source>
        <translation>Terms of Use</translation>
    </message>
    <message id="about.footer">
        <source>Updates come with Harrowmet's package from your distribution's package manager.</source>
        <translation>Updates come with Harrowmet's package from your distribution's package manager.</translation>
    </message>
</context>
</TS>

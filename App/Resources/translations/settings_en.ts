<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="settings.general">
        <source>General</source>
        <translation>General</translation>
    </message>
    <message id="settings.launchAtLogin">
        <source>Start at login</source>
        <translation>Start at login</translation>
    </message>
    <message id="settings.launchAtLogin.footer">
        <source>Harrowmet starts in the tray when you log in, so protection and asks are ready.</source>
        <translation>Harrowmet starts in the tray when you log in, so protection and asks are ready.</translation>
    </message>
    <message id="settings.launchAtLogin.failed">
        <source>The login item could not be changed. Check the autostart folder.</source>
        <translation>The login item could not be changed. Check the autostart folder.</translation>
    </message>
    <message id="settings.policies">
        <source>Policies</source>
        <translation>Policies</translation>
    </message>
    <message id="settings.newAppDefault">
        <source>New applications</source>
        <translation>New applications</translation>
    </message>
    <message id="settings.newAppDefault.footer">
        <source>What Harrowmet does with an application it sees for the first time.</source>
        <translation>What Harrowmet does with an application it sees for the first time.</translation>
    </message>
    <message id="newAppDefault.followGlobal">
        <source>Follow the global defaults</source>
        <translation>Follow the global defaults</translation>
    </message>
    <message id="newAppDefault.askOnFirstSeen">
        <source>Ask me when first seen</source>
        <translation>Ask me when first seen</translation>
    </message>
    <message id="newAppDefault.applyStandardProtection">
        <source>Apply standard protection</source>
        <translation>Apply standard protection</translation>
    </message>
    <message id="newAppDefault.applyRelaxedMode">
        <source>Apply relaxed mode</source>
        <translation>Apply relaxed mode</translation>
    </message>
    <message id="settings.enforcement">
        <source>Enforcement</source>
        <translation>Enforcement</translation>
    </message>
    <message id="settings.askFallback">
        <source>When an ask goes unanswered</source>
        <translation>When an ask goes unanswered</translation>
    </message>
    <message id="settings.askFallback.footer">
        <source>Applied when an ask times out or cannot be shown.</source>
        <translation>Applied when an ask times out or cannot be shown.</translation>
    </message>
    <message id="settings.askFallback.allow">
        <source>Allow</source>
        <translation>Allow</translation>
    </message>
    <message id="settings.askFallback.block">
        <source>Block</source>
        <translation>Block</translation>
    </message>
    <message id="settings.askTimeout">
        <source>Ask time-out</source>
        <translation>Ask time-out</translation>
    </message>
    <message id="settings.askTimeout.seconds %lld" numerus="yes">
        <source>%n seconds</source>
        <translation>
            <numerusform>%n second</numerusform>
            <numerusform>%n seconds</numerusform>
        </translation>
    </message>
    <message id="settings.activity">
        <source>Activity</source>
        <translation>Activity</translation>
    </message>
    <message id="settings.activityRetention.recentOnly">
        <source>Only recent activity is kept; older entries are removed automatically.</source>
        <translation>Only recent activity is kept; older entries are removed automatically.</translation>
    </message>
    <message id="settings.notifications">
        <source>Notifications</source>
        <translation>Notifications</translation>
    </message>
    <message id="settings.notifyBlocked">
        <source>Notify me of blocked connections</source>
        <translation>Notify me of blocked connections</translation>
    </message>
    <message id="settings.notifyBlocked.footer">
        <source>A notification appears when a rule blocks a connection.</source>
        <translation>A notification appears when a rule blocks a connection.</translation>
    </message>
    <message id="settings.notifyBlocked.denied">
        <source>No notification service answers on this desktop, so Harrowmet cannot show notifications.</source>
        <translation>No notification service answers on this desktop, so Harrowmet cannot show notifications.</translation>
    </message>
    <message id="settings.proxyBridge">
        <source>Proxy bridge</source>
        <translation>Proxy bridge</translation>
    </message>
    <message id="settings.proxyBridge.footer">
        <source>Carries your block rules into a local mihomo proxy core, so connections through the proxy are blocked too.</source>
        <translation>Carries your block rules into a local mihomo proxy core, so connections through the proxy are blocked too.</translation>
    </message>
    <message id="settings.proxyBridge.enable">
        <source>Connect to the local proxy core</source>
        <translation>Connect to the local proxy core</translation>
    </message>
    <message id="settings.proxyBridge.endpoint">
        <source>Controller address</source>
        <translation>Controller address</translation>
    </message>
    <message id="settings.proxyBridge.endpoint.invalid">
        <source>The controller address must be a port on this computer, such as 127.0.0.1:9090.</source>
        <translation>The controller address must be a port on this computer, such as 127.0.0.1:9090.</translation>
    </message>
    <message id="settings.proxyBridge.secret">
        <source>Controller secret</source>
        <translation>Controller secret</translation>
    </message>
    <message id="settings.proxyBridge.secret.stored">
        <source>Secret stored</source>
        <translation>Secret stored</translation>
    </message>
    <message id="settings.proxyBridge.secret.prompt">
        <source>Enter the controller secret</source>
        <translation>Enter the controller secret</translation>
    </message>
    <message id="settings.proxyBridge.secret.save">
        <source>Save Secret</source>
        <translation>Save Secret</translation>
    </message>
    <message id="settings.proxyBridge.enforce">
        <source>Enforce block rules through the proxy</source>
        <translation>Enforce block rules through the proxy</translation>
    </message>
    <message id="settings.proxyBridge.status">
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message id="settings.proxyBridge.unsupportedCore %@">
        <source>The proxy in use (%1) cannot be controlled by Harrowmet; connections through it are not filtered.</source>
        <translation>The proxy in use (%1) cannot be controlled by Harrowmet; connections through it are not filtered.</translation>
    </message>
    <message id="settings.proxyBridge.needsRestart">
        <source>Restart the proxy core to load the block rules.</source>
        <translation>Restart the proxy core to load the block rules.</translation>
    </message>
    <message id="settings.proxyBridge.providerMissing">
        <source>The proxy core has not loaded the block rules yet.</source>
        <translation>The proxy core has not loaded the block rules yet.</translation>
    </message>
    <message id="settings.proxyBridge.configUnsupported">
        <source>The proxy core's configuration could not be changed safely; add the block rules by hand.</source>
        <translation>The proxy core's configuration could not be changed safely; add the block rules by hand.</translation>
    </message>
    <message id="proxyBridge.status.connected %@">
        <source>Connected (%1)</source>
        <translation>Connected (%1)</translation>
    </message>
    <message id="proxyBridge.status.connecting">
        <source>Connecting…</source>
        <translation>Connecting…</translation>
    </message>
    <message id="proxyBridge.status.failed">
        <source>Not connected</source>
        <translation>Not connected</translation>
    </message>
    <message id="proxyBridge.status.unauthorized">
        <source>Wrong secret</source>
        <translation>Wrong secret</translation>
    </message>
    <message id="proxyBridge.status.otherUser">
        <source>Port held by another user; secret not sent</source>
        <translation>Port held by another user; secret not sent</translation>
    </message>
    <message id="proxyBridge.status.feedOverLimit">
        <source>Too many connections to follow</source>
        <translation>Too many connections to follow</translation>
    </message>
    <message id="proxyBridge.status.off">
        <source>Off</source>
        <translation>Off</translation>
    </message>
    <message id="settings.trusted">
        <source>Trusted applications</source>
        <translation>Trusted applications</translation>
    </message>
    <message id="settings.trusted.info">
        <source>Trusted applications are not monitored: their connections, file accesses and programs are allowed without rules or asks. A lock still applies to them.</source>
        <translation>Trusted applications are not monitored: their connections, file accesses and programs are allowed without rules or asks. A lock still applies to them.</translation>
    </message>
    <message id="settings.trusted.footer">
        <source>Trust only applications you know well.</source>
        <translation>Trust only applications you know well.</translation>
    </message>
    <message id="settings.trusted.apple">
        <source>Trust and hide system programs</source>
        <translation>Trust and hide system programs</translation>
    </message>
    <message id="settings.trusted.apple.hint">
        <source>Programs of the operating system are allowed and left out of the activity.</source>
        <translation>Programs of the operating system are allowed and left out of the activity.</translation>
    </message>
    <message id="settings.trusted.empty">
        <source>No trusted applications.</source>
        <translation>No trusted applications.</translation>
    </message>
    <message id="settings.trusted.overriddenByLock">
        <source>Locked: the lock applies despite the trust.</source>
        <translation>Locked: the lock applies despite the trust.</translation>
    </message>
    <message id="settings.trusted.add">
        <source>Trust an Application</source>
        <translation>Trust an Application</translation>
    </message>
    <message id="settings.rules">
        <source>Rules</source>
        <translation>Rules</translation>
    </message>
    <message id="settings.rules.footer">
        <source>Export all rules to a file, or replace them with the rules of a file.</source>
        <translation>Export all rules to a file, or replace them with the rules of a file.</translation>
    </message>
    <message id="settings.rules.export">
        <source>Export Rules…</source>
        <translation>Export Rules…</translation>
    </message>
    <message id="settings.rules.import">
        <source>Import Rules…</source>
        <translation>Import Rules…</translation>
    </message>
    <message id="settings.rules.import.confirm.title">
        <source>Replace all rules?</source>
        <translation>Replace all rules?</translation>
    </message>
    <message id="settings.rules.import.replaceWarning">
        <source>Your global defaults, every application's rules and every lock will be replaced by the file's.</source>
        <translation>Your global defaults, every application's rules and every lock will be replaced by the file's.</translation>
    </message>
    <message id="settings.rules.import.summary.apps %lld" numerus="yes">
        <source>Applications with their own rules: %n</source>
        <translation>
            <numerusform>Applications with their own rules: %n</numerusform>
            <numerusform>Applications with their own rules: %n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.added %lld %lld" numerus="yes">
        <source>New: %n, removed: %2</source>
        <translation>
            <numerusform>New: %n, removed: %2</numerusform>
            <numerusform>New: %n, removed: %2</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.added %lld %lld #2" numerus="yes">
        <source>%n</source>
        <translation>
            <numerusform>%n</numerusform>
            <numerusform>%n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.global %lld %lld" numerus="yes">
        <source>Global allow list: %n rules, block list: %2</source>
        <translation>
            <numerusform>Global allow list: %n rule, block list: %2</numerusform>
            <numerusform>Global allow list: %n rules, block list: %2</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.global %lld %lld #2" numerus="yes">
        <source>%n rules</source>
        <translation>
            <numerusform>%n rule</numerusform>
            <numerusform>%n rules</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.forced %lld" numerus="yes">
        <source>Locks: %n</source>
        <translation>
            <numerusform>Locks: %n</numerusform>
            <numerusform>Locks: %n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.removedLocks %lld" numerus="yes">
        <source>Locks removed: %n</source>
        <translation>
            <numerusform>Locks removed: %n</numerusform>
            <numerusform>Locks removed: %n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.ownPrograms %lld" numerus="yes">
        <source>Entries for Harrowmet's own programs left out: %n</source>
        <translation>
            <numerusform>Entries for Harrowmet's own programs left out: %n</numerusform>
            <numerusform>Entries for Harrowmet's own programs left out: %n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.confirm.replace">
        <source>Replace</source>
        <translation>Replace</translation>
    </message>
    <message id="settings.rules.import.review">
        <source>Review with AI</source>
        <translation>Review with AI</translation>
    </message>
</context>
</TS>

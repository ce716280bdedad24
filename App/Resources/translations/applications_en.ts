<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="applications.empty.title">
        <source>No applications yet</source>
        <translation>No applications yet</translation>
    </message>
    <message id="applications.empty.message">
        <source>Applications appear here once they are added or first seen on the network or on disk.</source>
        <translation>Applications appear here once they are added or first seen on the network or on disk.</translation>
    </message>
    <message id="applications.preparing">
        <source>Preparing the list…</source>
        <translation>Preparing the list…</translation>
    </message>
    <message id="applications.search.prompt">
        <source>Search applications</source>
        <translation>Search applications</translation>
    </message>
    <message id="applications.add">
        <source>Add Application</source>
        <translation>Add Application</translation>
    </message>
    <message id="applications.summary.total">
        <source>Applications</source>
        <translation>Applications</translation>
    </message>
    <message id="applications.summary.followingGlobal">
        <source>Follow global</source>
        <translation>Follow global</translation>
    </message>
    <message id="applications.summary.ownSettings">
        <source>Own settings</source>
        <translation>Own settings</translation>
    </message>
    <message id="applications.summary.locked">
        <source>Locked</source>
        <translation>Locked</translation>
    </message>
    <message id="applications.summary.trusted">
        <source>Trusted</source>
        <translation>Trusted</translation>
    </message>
    <message id="applications.summary.pending">
        <source>Awaiting decision</source>
        <translation>Awaiting decision</translation>
    </message>
    <message id="applications.summary.apple">
        <source>System software</source>
        <translation>System software</translation>
    </message>
    <message id="applications.pending">
        <source>Awaiting decision</source>
        <translation>Awaiting decision</translation>
    </message>
    <message id="applications.missing">
        <source>Missing</source>
        <translation>Missing</translation>
    </message>
    <message id="applications.missing.help">
        <source>The application is no longer where it was registered. Use Locate to point to its new place.</source>
        <translation>The application is no longer where it was registered. Use Locate to point to its new place.</translation>
    </message>
    <message id="proxy.undermined.chip">
        <source>Proxy bypass</source>
        <translation>Proxy bypass</translation>
    </message>
    <message id="proxy.undermined.help">
        <source>A local proxy can carry this application's traffic past its network rules.</source>
        <translation>A local proxy can carry this application's traffic past its network rules.</translation>
    </message>
    <message id="applications.trusted">
        <source>Trusted</source>
        <translation>Trusted</translation>
    </message>
    <message id="applications.appleHidden">
        <source>System software</source>
        <translation>System software</translation>
    </message>
    <message id="ai.review.allApps">
        <source>Review All Applications</source>
        <translation>Review All Applications</translation>
    </message>
    <message id="applications.relocate">
        <source>Locate…</source>
        <translation>Locate…</translation>
    </message>
    <message id="applications.trust.refused.title %@">
        <source>“%1” is locked</source>
        <translation>“%1” is locked</translation>
    </message>
    <message id="applications.trust.failed %@">
        <source>Could not trust “%1”</source>
        <translation>Could not trust “%1”</translation>
    </message>
    <message id="applications.relocate.mismatch.title">
        <source>This looks like another application</source>
        <translation>This looks like another application</translation>
    </message>
    <message id="applications.relocate.mismatch.message %@ %@">
        <source>“%2” does not look like “%1”. Its protection moves to the chosen application.</source>
        <translation>“%2” does not look like “%1”. Its protection moves to the chosen application.</translation>
    </message>
    <message id="applications.relocate.mismatch.confirm">
        <source>Move Protection</source>
        <translation>Move Protection</translation>
    </message>
    <message id="applications.relocate.identity.unsigned %@">
        <source>%1</source>
        <translation>%1</translation>
    </message>
    <message id="applications.relocate.refused.title %@">
        <source>“%1” cannot be moved there</source>
        <translation>“%1” cannot be moved there</translation>
    </message>
    <message id="applications.relocate.refused.message">
        <source>The chosen application already has its own settings or a lock. Moving would replace them, so nothing was changed.</source>
        <translation>The chosen application already has its own settings or a lock. Moving would replace them, so nothing was changed.</translation>
    </message>
    <message id="applications.relocate.failed %@">
        <source>Could not move “%1”</source>
        <translation>Could not move “%1”</translation>
    </message>
    <message id="applications.action.failed.message">
        <source>Nothing was changed. Try again; if it keeps failing, see the diagnostics in Settings.</source>
        <translation>Nothing was changed. Try again; if it keeps failing, see the diagnostics in Settings.</translation>
    </message>
    <message id="applications.add.title">
        <source>Add Application</source>
        <translation>Add Application</translation>
    </message>
    <message id="applications.add.browse">
        <source>Browse…</source>
        <translation>Browse…</translation>
    </message>
    <message id="applications.add.alreadyAdded %@">
        <source>“%1” is already in the list</source>
        <translation>“%1” is already in the list</translation>
    </message>
    <message id="applications.setup.subtitle">
        <source>Choose how this application is protected. You can change it at any time.</source>
        <translation>Choose how this application is protected. You can change it at any time.</translation>
    </message>
    <message id="applications.setup.buttons.note">
        <source>Skip keeps the application waiting for a decision.</source>
        <translation>Skip keeps the application waiting for a decision.</translation>
    </message>
    <message id="applications.setup.askAI">
        <source>Ask AI</source>
        <translation>Ask AI</translation>
    </message>
    <message id="applications.setup.skip">
        <source>Skip</source>
        <translation>Skip</translation>
    </message>
    <message id="applications.setup.apply">
        <source>Apply</source>
        <translation>Apply</translation>
    </message>
    <message id="applications.setup.failed">
        <source>The protection could not be saved. Nothing was changed.</source>
        <translation>The protection could not be saved. Nothing was changed.</translation>
    </message>
    <message id="preset.fullIsolation.confirm.noProcessGuard">
        <source>File and program protection is not active yet: until it is, only the network part of isolation is enforced.</source>
        <translation>File and program protection is not active yet: until it is, only the network part of isolation is enforced.</translation>
    </message>
    <message id="triage.title">
        <source>New Applications</source>
        <translation>New Applications</translation>
    </message>
    <message id="triage.askAI">
        <source>Suggest with AI</source>
        <translation>Suggest with AI</translation>
    </message>
    <message id="triage.thinking">
        <source>The assistant is thinking…</source>
        <translation>The assistant is thinking…</translation>
    </message>
    <message id="triage.footer">
        <source>Applications without a choice keep their protection and stop waiting.</source>
        <translation>Applications without a choice keep their protection and stop waiting.</translation>
    </message>
    <message id="triage.applyAll">
        <source>Apply All</source>
        <translation>Apply All</translation>
    </message>
    <message id="triage.picker.label %@">
        <source>Protection for %1</source>
        <translation>Protection for %1</translation>
    </message>
    <message id="triage.replacesOwn">
        <source>Replaces own settings</source>
        <translation>Replaces own settings</translation>
    </message>
    <message id="triage.applyFailed %lld" numerus="yes">
        <source>%n applications could not be saved and are still waiting.</source>
        <translation>
            <numerusform>%n application could not be saved and is still waiting.</numerusform>
            <numerusform>%n applications could not be saved and are still waiting.</numerusform>
        </translation>
    </message>
    <message id="appDetail.trusted.title">
        <source>Trusted application</source>
        <translation>Trusted application</translation>
    </message>
    <message id="appDetail.trusted.detail">
        <source>This application is not monitored. Its connections, file access and programs are allowed.</source>
        <translation>This application is not monitored. Its connections, file access and programs are allowed.</translation>
    </message>
    <message id="appDetail.trusted.lockedDetail">
        <source>This application is trusted, but its lock still applies.</source>
        <translation>This application is trusted, but its lock still applies.</translation>
    </message>
    <message id="appDetail.appleHidden.title">
        <source>System software</source>
        <translation>System software</translation>
    </message>
    <message id="appDetail.appleHidden.detail">
        <source>System software is trusted and hidden from the list while that setting is on.</source>
        <translation>System software is trusted and hidden from the list while that setting is on.</translation>
    </message>
    <message id="proxy.undermined.title">
        <source>A local proxy can bypass these rules</source>
        <translation>A local proxy can bypass these rules</translation>
    </message>
    <message id="proxy.undermined.detail %@">
        <source>Traffic sent through the proxy at %1 leaves from the proxy, not from this application.</source>
        <translation>Traffic sent through the proxy at %1 leaves from the proxy, not from this application.</translation>
    </message>
    <message id="appDetail.protectionMode">
        <source>Protection</source>
        <translation>Protection</translation>
    </message>
    <message id="appDetail.protectionMode.info">
        <source>A preset sets the network, files and child processes at once. Fine-tune each section below.</source>
        <translation>A preset sets the network, files and child processes at once. Fine-tune each section below.</translation>
    </message>
    <message id="appDetail.pending.footer">
        <source>This application is waiting for your decision. Choose a preset to decide.</source>
        <translation>This application is waiting for your decision. Choose a preset to decide.</translation>
    </message>
    <message id="appDetail.protectionMode.customFooter">
        <source>The current settings match no preset.</source>
        <translation>The current settings match no preset.</translation>
    </message>
    <message id="appDetail.protectionMode.footer">
        <source>Changing the preset asks for confirmation first.</source>
        <translation>Changing the preset asks for confirmation first.</translation>
    </message>
    <message id="preset.confirm.title">
        <source>Change protection?</source>
        <translation>Change protection?</translation>
    </message>
    <message id="appDetail.preset.failed">
        <source>The protection could not be changed</source>
        <translation>The protection could not be changed</translation>
    </message>
    <message id="appDetail.sections">
        <source>Rules</source>
        <translation>Rules</translation>
    </message>
    <message id="appDetail.sections.footer">
        <source>Each section follows the global defaults until you give it its own setting.</source>
        <translation>Each section follows the global defaults until you give it its own setting.</translation>
    </message>
    <message id="appDetail.network">
        <source>Network</source>
        <translation>Network</translation>
    </message>
    <message id="appDetail.network.hint">
        <source>Connections and allowed destinations</source>
        <translation>Connections and allowed destinations</translation>
    </message>
    <message id="appDetail.files">
        <source>Files</source>
        <translation>Files</translation>
    </message>
    <message id="appDetail.files.hint">
        <source>Access to your files and folders</source>
        <translation>Access to your files and folders</translation>
    </message>
    <message id="appDetail.childProcesses">
        <source>Child Processes</source>
        <translation>Child Processes</translation>
    </message>
    <message id="appDetail.childProcesses.hint">
        <source>Programs this application starts</source>
        <translation>Programs this application starts</translation>
    </message>
    <message id="appDetail.forced.hint">
        <source>Restrictions nothing else can loosen</source>
        <translation>Restrictions nothing else can loosen</translation>
    </message>
    <message id="appDetail.launched">
        <source>Programs Seen</source>
        <translation>Programs Seen</translation>
    </message>
    <message id="appDetail.launched.footer">
        <source>Programs that acted for this application in recent activity.</source>
        <translation>Programs that acted for this application in recent activity.</translation>
    </message>
    <message id="appDetail.launched.count %lld" numerus="yes">
        <source>%n×</source>
        <translation>
            <numerusform>%n×</numerusform>
            <numerusform>%n×</numerusform>
        </translation>
    </message>
    <message id="appDetail.blocked.connections">
        <source>Blocked Connections</source>
        <translation>Blocked Connections</translation>
    </message>
    <message id="appDetail.blocked.connections.empty">
        <source>No blocked connections recently.</source>
        <translation>No blocked connections recently.</translation>
    </message>
    <message id="appDetail.blocked.files">
        <source>Blocked Files</source>
        <translation>Blocked Files</translation>
    </message>
    <message id="appDetail.blocked.files.empty">
        <source>No blocked file access recently.</source>
        <translation>No blocked file access recently.</translation>
    </message>
    <message id="appDetail.blocked.files.inactive">
        <source>File protection is not active yet, so nothing is blocked here.</source>
        <translation>File protection is not active yet, so nothing is blocked here.</translation>
    </message>
    <message id="appDetail.blocked.footer">
        <source>From the recent activity kept in memory.</source>
        <translation>From the recent activity kept in memory.</translation>
    </message>
    <message id="appDetail.blocked.search.prompt">
        <source>Filter</source>
        <translation>Filter</translation>
    </message>
    <message id="appDetail.blocked.noMatch">
        <source>Nothing matches.</source>
        <translation>Nothing matches.</translation>
    </message>
    <message id="appDetail.blocked.more %lld" numerus="yes">
        <source>%n more</source>
        <translation>
            <numerusform>%n more</numerusform>
            <numerusform>%n more</numerusform>
        </translation>
    </message>
    <message id="action.clear">
        <source>Clear</source>
        <translation>Clear</translation>
    </message>
    <message id="ai.insight.explainApp">
        <source>Explain</source>
        <translation>Explain</translation>
    </message>
    <message id="appDetail.back">
        <source>Applications</source>
        <translation>Applications</translation>
    </message>
    <message id="childProcess.intro">
        <source>Decide how programs started by this application are treated.</source>
        <translation>Decide how programs started by this application are treated.</translation>
    </message>
    <message id="childProcess.source">
        <source>Setting</source>
        <translation>Setting</translation>
    </message>
    <message id="childProcess.followGlobal.footer %@">
        <source>Now in force: %1</source>
        <translation>Now in force: %1</translation>
    </message>
    <message id="childProcess.overriddenByLock">
        <source>A lock overrides this setting.</source>
        <translation>A lock overrides this setting.</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="ask.title.process">
        <source>Allow this program to start?</source>
        <translation>Allow this program to start?</translation>
    </message>
    <message id="ask.title.file">
        <source>Allow this file access?</source>
        <translation>Allow this file access?</translation>
    </message>
    <message id="ask.title.inbound">
        <source>Allow this incoming connection?</source>
        <translation>Allow this incoming connection?</translation>
    </message>
    <message id="ask.title.network">
        <source>Allow this network connection?</source>
        <translation>Allow this network connection?</translation>
    </message>
    <message id="ask.path">
        <source>Path</source>
        <translation>Path</translation>
    </message>
    <message id="ask.operations">
        <source>Operations</source>
        <translation>Operations</translation>
    </message>
    <message id="ask.program">
        <source>Program</source>
        <translation>Program</translation>
    </message>
    <message id="ask.destination">
        <source>Destination</source>
        <translation>Destination</translation>
    </message>
    <message id="ask.source">
        <source>From</source>
        <translation>From</translation>
    </message>
    <message id="ask.port">
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message id="ask.direction">
        <source>Direction</source>
        <translation>Direction</translation>
    </message>
    <message id="ask.remember">
        <source>Remember</source>
        <translation>Remember</translation>
    </message>
    <message id="ask.remember.onlyThisTime">
        <source>Only this time</source>
        <translation>Only this time</translation>
    </message>
    <message id="ask.remember.forOneHour">
        <source>For one hour</source>
        <translation>For one hour</translation>
    </message>
    <message id="ask.remember.exactHost">
        <source>Always for this host</source>
        <translation>Always for this host</translation>
    </message>
    <message id="ask.remember.hostAndSubdomains">
        <source>Always for this domain and its subdomains</source>
        <translation>Always for this domain and its subdomains</translation>
    </message>
    <message id="ask.remember.thisApp">
        <source>Always for this app</source>
        <translation>Always for this app</translation>
    </message>
    <message id="ask.remember.thisFolder">
        <source>Always for this folder</source>
        <translation>Always for this folder</translation>
    </message>
    <message id="ask.timeout.remaining">
        <source>Answers itself in</source>
        <translation>Answers itself in</translation>
    </message>
    <message id="ask.queued %lld" numerus="yes">
        <source>%n more waiting</source>
        <translation>
            <numerusform>%n more waiting</numerusform>
            <numerusform>%n more waiting</numerusform>
        </translation>
    </message>
    <message id="ask.block">
        <source>Block</source>
        <translation>Block</translation>
    </message>
    <message id="ask.allow">
        <source>Allow</source>
        <translation>Allow</translation>
    </message>
    <message id="ask.suggestion.ask">
        <source>Ask the assistant</source>
        <translation>Ask the assistant</translation>
    </message>
    <message id="ask.suggestion">
        <source>Assistant's suggestion</source>
        <translation>Assistant's suggestion</translation>
    </message>
    <message id="ask.notification.show">
        <source>Show</source>
        <translation>Show</translation>
    </message>
    <message id="verdict.ask">
        <source>Asked</source>
        <translation>Asked</translation>
    </message>
    <message id="activity.outcome.partial">
        <source>Partly allowed</source>
        <translation>Partly allowed</translation>
    </message>
    <message id="activity.filter.all">
        <source>All</source>
        <translation>All</translation>
    </message>
    <message id="activity.filter.network">
        <source>Network</source>
        <translation>Network</translation>
    </message>
    <message id="activity.filter.files">
        <source>Files</source>
        <translation>Files</translation>
    </message>
    <message id="activity.filter.programs">
        <source>Programs</source>
        <translation>Programs</translation>
    </message>
    <message id="activity.filter.blocked">
        <source>Blocked</source>
        <translation>Blocked</translation>
    </message>
    <message id="activity.summary.total">
        <source>Events</source>
        <translation>Events</translation>
    </message>
    <message id="activity.summary.allowed">
        <source>Allowed</source>
        <translation>Allowed</translation>
    </message>
    <message id="activity.summary.blocked">
        <source>Blocked</source>
        <translation>Blocked</translation>
    </message>
    <message id="activity.summary.asked">
        <source>Asked</source>
        <translation>Asked</translation>
    </message>
    <message id="activity.summary.subjects">
        <source>Apps</source>
        <translation>Apps</translation>
    </message>
    <message id="activity.summary.network %lld %lld" numerus="yes">
        <source>%n destinations, %2</source>
        <translation>
            <numerusform>%n destination, %2</numerusform>
            <numerusform>%n destinations, %2</numerusform>
        </translation>
    </message>
    <message id="activity.summary.network %lld %lld #2" numerus="yes">
        <source>%n connections</source>
        <translation>
            <numerusform>%n connection</numerusform>
            <numerusform>%n connections</numerusform>
        </translation>
    </message>
    <message id="activity.summary.files %lld %lld" numerus="yes">
        <source>%n files, %2</source>
        <translation>
            <numerusform>%n file, %2</numerusform>
            <numerusform>%n files, %2</numerusform>
        </translation>
    </message>
    <message id="activity.summary.files %lld %lld #2" numerus="yes">
        <source>%n accesses</source>
        <translation>
            <numerusform>%n access</numerusform>
            <numerusform>%n accesses</numerusform>
        </translation>
    </message>
    <message id="activity.summary.programs %lld %lld" numerus="yes">
        <source>%n programs, %2</source>
        <translation>
            <numerusform>%n program, %2</numerusform>
            <numerusform>%n programs, %2</numerusform>
        </translation>
    </message>
    <message id="activity.summary.programs %lld %lld #2" numerus="yes">
        <source>%n launches</source>
        <translation>
            <numerusform>%n launch</numerusform>
            <numerusform>%n launches</numerusform>
        </translation>
    </message>
    <message id="activity.showApple">
        <source>Show system activity</source>
        <translation>Show system activity</translation>
    </message>
    <message id="activity.showApple.help">
        <source>Also list what the operating system's own trusted programs did.</source>
        <translation>Also list what the operating system's own trusted programs did.</translation>
    </message>
    <message id="activity.dropped %lld" numerus="yes">
        <source>%n events not recorded</source>
        <translation>
            <numerusform>%n event not recorded</numerusform>
            <numerusform>%n events not recorded</numerusform>
        </translation>
    </message>
    <message id="activity.dropped.info">
        <source>The protection services drop events when too many arrive at once, so that protection never waits on the record. Decisions were still made for them.</source>
        <translation>The protection services drop events when too many arrive at once, so that protection never waits on the record. Decisions were still made for them.</translation>
    </message>
    <message id="activity.search.prompt">
        <source>Search activity</source>
        <translation>Search activity</translation>
    </message>
    <message id="activity.search.noResults %@">
        <source>No results for “%1”</source>
        <translation>No results for “%1”</translation>
    </message>
    <message id="activity.pending.hint">
        <source>Answer them in the prompt window.</source>
        <translation>Answer them in the prompt window.</translation>
    </message>
    <message id="activity.empty.title">
        <source>No activity yet</source>
        <translation>No activity yet</translation>
    </message>
    <message id="activity.empty.message">
        <source>Connections, file accesses and program launches appear here as Harrowmet decides them.</source>
        <translation>Connections, file accesses and program launches appear here as Harrowmet decides them.</translation>
    </message>
    <message id="activity.clear">
        <source>Clear</source>
        <translation>Clear</translation>
    </message>
    <message id="activity.clear.confirm.title">
        <source>Clear all activity?</source>
        <translation>Clear all activity?</translation>
    </message>
    <message id="activity.clear.confirm.message">
        <source>Every recorded event is deleted. This cannot be undone.</source>
        <translation>Every recorded event is deleted. This cannot be undone.</translation>
    </message>
    <message id="activity.clear.confirm.action">
        <source>Clear Activity</source>
        <translation>Clear Activity</translation>
    </message>
    <message id="ai.insight.analyzeActivity">
        <source>Analyze activity</source>
        <translation>Analyze activity</translation>
    </message>
    <message id="activity.detail.title">
        <source>Activity</source>
        <translation>Activity</translation>
    </message>
    <message id="activity.detail.what">
        <source>What happened</source>
        <translation>What happened</translation>
    </message>
    <message id="activity.detail.app">
        <source>App</source>
        <translation>App</translation>
    </message>
    <message id="activity.detail.program">
        <source>Program</source>
        <translation>Program</translation>
    </message>
    <message id="activity.detail.result">
        <source>Result</source>
        <translation>Result</translation>
    </message>
    <message id="activity.detail.when">
        <source>When</source>
        <translation>When</translation>
    </message>
    <message id="activity.detail.count">
        <source>Times</source>
        <translation>Times</translation>
    </message>
    <message id="activity.detail.why">
        <source>Why</source>
        <translation>Why</translation>
    </message>
    <message id="activity.why.globalBlocked">
        <source>The global defaults block this.</source>
        <translation>The global defaults block this.</translation>
    </message>
    <message id="activity.why.globalAllowed">
        <source>The global defaults allow this.</source>
        <translation>The global defaults allow this.</translation>
    </message>
    <message id="activity.why.appBlocked">
        <source>This app's own rules block this.</source>
        <translation>This app's own rules block this.</translation>
    </message>
    <message id="activity.why.appAllowed">
        <source>This app's own rules allow this.</source>
        <translation>This app's own rules allow this.</translation>
    </message>
    <message id="activity.why.forced">
        <source>A lock on this app decided this.</source>
        <translation>A lock on this app decided this.</translation>
    </message>
    <message id="activity.why.externalBlocked">
        <source>A rule from outside Harrowmet blocked this.</source>
        <translation>A rule from outside Harrowmet blocked this.</translation>
    </message>
    <message id="activity.why.external">
        <source>A rule from outside Harrowmet decided this.</source>
        <translation>A rule from outside Harrowmet decided this.</translation>
    </message>
    <message id="activity.detail.chain">
        <source>Started by</source>
        <translation>Started by</translation>
    </message>
    <message id="activity.detail.chain.footer">
        <source>The programs that led to this, the latest first.</source>
        <translation>The programs that led to this, the latest first.</translation>
    </message>
    <message id="activity.detail.targets">
        <source>Destinations</source>
        <translation>Destinations</translation>
    </message>
    <message id="activity.detail.paths">
        <source>Files</source>
        <translation>Files</translation>
    </message>
    <message id="activity.detail.programs">
        <source>Programs</source>
        <translation>Programs</translation>
    </message>
    <message id="activity.detail.targets.footer">
        <source>Allow or block a destination for this app from now on.</source>
        <translation>Allow or block a destination for this app from now on.</translation>
    </message>
    <message id="activity.detail.operations">
        <source>Operations</source>
        <translation>Operations</translation>
    </message>
    <message id="activity.target.allow">
        <source>Always allow for this app</source>
        <translation>Always allow for this app</translation>
    </message>
    <message id="activity.target.block">
        <source>Always block for this app</source>
        <translation>Always block for this app</translation>
    </message>
    <message id="activity.target.explain">
        <source>What is this destination?</source>
        <translation>What is this destination?</translation>
    </message>
    <message id="activity.detail.rememberedAllow">
        <source>Allowed from now on</source>
        <translation>Allowed from now on</translation>
    </message>
    <message id="activity.detail.rememberedBlock">
        <source>Blocked from now on</source>
        <translation>Blocked from now on</translation>
    </message>
    <message id="activity.detail.trusted.footer">
        <source>This app is trusted and not monitored.</source>
        <translation>This app is trusted and not monitored.</translation>
    </message>
    <message id="activity.detail.trust">
        <source>Trust This App</source>
        <translation>Trust This App</translation>
    </message>
    <message id="activity.detail.trust.footer">
        <source>Trusting stops monitoring this app.</source>
        <translation>Trusting stops monitoring this app.</translation>
    </message>
    <message id="activity.detail.trusted.done">
        <source>The app is now trusted</source>
        <translation>The app is now trusted</translation>
    </message>
    <message id="activity.detail.addApp">
        <source>Add to Applications</source>
        <translation>Add to Applications</translation>
    </message>
    <message id="activity.detail.addApp.footer">
        <source>Manage this app with its own rules.</source>
        <translation>Manage this app with its own rules.</translation>
    </message>
    <message id="activity.detail.addApp.added">
        <source>The app was added</source>
        <translation>The app was added</translation>
    </message>
    <message id="activity.detail.addApp.notAnApp">
        <source>This could not be added as an app</source>
        <translation>This could not be added as an app</translation>
    </message>
    <message id="ai.insight.explainEvent">
        <source>Explain</source>
        <translation>Explain</translation>
    </message>
    <message id="ask.suggestion.unavailable">
        <source>No suggestion is available right now.</source>
        <translation>No suggestion is available right now.</translation>
    </message>
    <message id="verdict.allow">
        <source>Allowed</source>
        <translation>Allowed</translation>
    </message>
    <message id="verdict.block">
        <source>Blocked</source>
        <translation>Blocked</translation>
    </message>
    <message id="activity.inbound">
        <source>Incoming</source>
        <translation>Incoming</translation>
    </message>
    <message id="applications.untrust">
        <source>Stop Trusting</source>
        <translation>Stop Trusting</translation>
    </message>
    <message id="applications.trust.confirm.title %@">
        <source>Trust “%1”?</source>
        <translation>Trust “%1”?</translation>
    </message>
    <message id="applications.trust.confirm.message">
        <source>A trusted app is no longer monitored: its connections, file accesses and launches are allowed without rules.</source>
        <translation>A trusted app is no longer monitored: its connections, file accesses and launches are allowed without rules.</translation>
    </message>
    <message id="applications.trust">
        <source>Trust</source>
        <translation>Trust</translation>
    </message>
    <message id="applications.trust.refused.message">
        <source>A lock applies to this app, so it cannot be trusted.</source>
        <translation>A lock applies to this app, so it cannot be trusted.</translation>
    </message>
</context>
</TS>

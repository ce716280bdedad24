<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="editor.followGlobal">
        <source>Follow global</source>
        <translation>Follow global</translation>
    </message>
    <message id="editor.ownSetting">
        <source>Own setting</source>
        <translation>Own setting</translation>
    </message>
    <message id="editor.effectiveResult">
        <source>Effective result</source>
        <translation>Effective result</translation>
    </message>
    <message id="action.edit">
        <source>Edit</source>
        <translation>Edit</translation>
    </message>
    <message id="action.remove">
        <source>Remove</source>
        <translation>Remove</translation>
    </message>
    <message id="action.removeRule">
        <source>Remove rule</source>
        <translation>Remove rule</translation>
    </message>
    <message id="action.add">
        <source>Add</source>
        <translation>Add</translation>
    </message>
    <message id="action.save">
        <source>Save</source>
        <translation>Save</translation>
    </message>
    <message id="action.enable">
        <source>Enable</source>
        <translation>Enable</translation>
    </message>
    <message id="action.disable">
        <source>Disable</source>
        <translation>Disable</translation>
    </message>
    <message id="preset.confirm.apply">
        <source>Apply</source>
        <translation>Apply</translation>
    </message>
    <message id="file.title">
        <source>Files and Folders</source>
        <translation>Files and Folders</translation>
    </message>
    <message id="file.source">
        <source>File rules</source>
        <translation>File rules</translation>
    </message>
    <message id="file.followGlobal.footer">
        <source>This application uses the global file rules. Choose “Own setting” or a template to give it rules of its own.</source>
        <translation>This application uses the global file rules. Choose “Own setting” or a template to give it rules of its own.</translation>
    </message>
    <message id="file.ownSetting.footer">
        <source>This application has its own file rules. The global rules still apply where you include them.</source>
        <translation>This application has its own file rules. The global rules still apply where you include them.</translation>
    </message>
    <message id="file.template.title">
        <source>Templates</source>
        <translation>Templates</translation>
    </message>
    <message id="file.template.info">
        <source>A template sets the default access and the folder rules in one step. Folders you added yourself are kept when you switch between Broad, Standard and Strict.</source>
        <translation>A template sets the default access and the folder rules in one step. Folders you added yourself are kept when you switch between Broad, Standard and Strict.</translation>
    </message>
    <message id="file.template.customFooter">
        <source>Your rules match no template: this is a custom setting.</source>
        <translation>Your rules match no template: this is a custom setting.</translation>
    </message>
    <message id="file.template.confirm.title">
        <source>Apply this template?</source>
        <translation>Apply this template?</translation>
    </message>
    <message id="file.defaultAccess">
        <source>Default access</source>
        <translation>Default access</translation>
    </message>
    <message id="file.defaultAccess.hint">
        <source>What the application may do in folders that no rule below covers.</source>
        <translation>What the application may do in folders that no rule below covers.</translation>
    </message>
    <message id="file.defaultAccess.custom">
        <source>Custom…</source>
        <translation>Custom…</translation>
    </message>
    <message id="file.includeGlobalRules">
        <source>Also apply the global folder rules</source>
        <translation>Also apply the global folder rules</translation>
    </message>
    <message id="file.rules">
        <source>Folder rules</source>
        <translation>Folder rules</translation>
    </message>
    <message id="file.rules.footer">
        <source>A rule for a deeper folder wins over one for the folder around it.</source>
        <translation>A rule for a deeper folder wins over one for the folder around it.</translation>
    </message>
    <message id="file.rules.empty">
        <source>No folder rules</source>
        <translation>No folder rules</translation>
    </message>
    <message id="file.rules.add">
        <source>Add Folder…</source>
        <translation>Add Folder…</translation>
    </message>
    <message id="file.override">
        <source>Override for this application</source>
        <translation>Override for this application</translation>
    </message>
    <message id="file.restoreFollowGlobal">
        <source>Remove own rule</source>
        <translation>Remove own rule</translation>
    </message>
    <message id="file.globalImpact %lld" numerus="yes">
        <source>%n applications follow these file rules.</source>
        <translation>
            <numerusform>%n application follows these file rules.</numerusform>
            <numerusform>%n applications follow these file rules.</numerusform>
        </translation>
    </message>
    <message id="file.exactPathOnly">
        <source>This folder only</source>
        <translation>This folder only</translation>
    </message>
    <message id="file.asksForRest">
        <source>Asks for the rest</source>
        <translation>Asks for the rest</translation>
    </message>
    <message id="file.impact %lld" numerus="yes">
        <source>Reaches %n applications</source>
        <translation>
            <numerusform>Reaches %n application</numerusform>
            <numerusform>Reaches %n applications</numerusform>
        </translation>
    </message>
    <message id="file.permission.title">
        <source>Folder Permissions</source>
        <translation>Folder Permissions</translation>
    </message>
    <message id="file.permission.base">
        <source>Access</source>
        <translation>Access</translation>
    </message>
    <message id="file.permission.ask.footer">
        <source>Everything not allowed here is asked instead of blocked.</source>
        <translation>Everything not allowed here is asked instead of blocked.</translation>
    </message>
    <message id="file.permission.independent">
        <source>Also allow</source>
        <translation>Also allow</translation>
    </message>
    <message id="file.permission.advanced">
        <source>Each operation</source>
        <translation>Each operation</translation>
    </message>
    <message id="forced.title">
        <source>Lock</source>
        <translation>Lock</translation>
    </message>
    <message id="forced.intro">
        <source>A lock is a restriction that nothing can relax: not the application's own settings, not a looser global default and not an AI decision.</source>
        <translation>A lock is a restriction that nothing can relax: not the application's own settings, not a looser global default and not an AI decision.</translation>
    </message>
    <message id="forced.network.title">
        <source>Network</source>
        <translation>Network</translation>
    </message>
    <message id="forced.network.footer">
        <source>Blocked hosts stay blocked whatever the network rules allow.</source>
        <translation>Blocked hosts stay blocked whatever the network rules allow.</translation>
    </message>
    <message id="forced.network.isolated.footer">
        <source>The application cannot reach the network at all while it is isolated.</source>
        <translation>The application cannot reach the network at all while it is isolated.</translation>
    </message>
    <message id="forced.network.isolate">
        <source>Cut off from the network</source>
        <translation>Cut off from the network</translation>
    </message>
    <message id="forced.network.coveredByIsolation">
        <source>Covered by isolation</source>
        <translation>Covered by isolation</translation>
    </message>
    <message id="forced.network.removeDomain %@">
        <source>Unblock %1</source>
        <translation>Unblock %1</translation>
    </message>
    <message id="forced.network.blockDomain">
        <source>Block host</source>
        <translation>Block host</translation>
    </message>
    <message id="forced.network.blockDomain.prompt">
        <source>example.com, 10.0.0.0/8 or an address</source>
        <translation>example.com, 10.0.0.0/8 or an address</translation>
    </message>
    <message id="forced.file.title">
        <source>Files and Programs</source>
        <translation>Files and Programs</translation>
    </message>
    <message id="forced.file.footer">
        <source>Protected folders cannot be read or changed by this application, with everything inside them.</source>
        <translation>Protected folders cannot be read or changed by this application, with everything inside them.</translation>
    </message>
    <message id="forced.process.block">
        <source>Do not let it start other programs</source>
        <translation>Do not let it start other programs</translation>
    </message>
    <message id="forced.file.removeFolder %@">
        <source>Stop protecting %1</source>
        <translation>Stop protecting %1</translation>
    </message>
    <message id="forced.file.protectFolder">
        <source>Protect Folder…</source>
        <translation>Protect Folder…</translation>
    </message>
    <message id="forced.clearAll">
        <source>Remove All Locks</source>
        <translation>Remove All Locks</translation>
    </message>
    <message id="forced.network.isolate.confirm.title">
        <source>Cut this application off from the network?</source>
        <translation>Cut this application off from the network?</translation>
    </message>
    <message id="forced.network.isolate.confirm.message">
        <source>Every connection it tries will be blocked, whatever its rules say. You can turn this off again at any time.</source>
        <translation>Every connection it tries will be blocked, whatever its rules say. You can turn this off again at any time.</translation>
    </message>
    <message id="forced.network.isolate.confirm.apply">
        <source>Cut Off</source>
        <translation>Cut Off</translation>
    </message>
    <message id="network.title">
        <source>Network</source>
        <translation>Network</translation>
    </message>
    <message id="network.source">
        <source>Network rules</source>
        <translation>Network rules</translation>
    </message>
    <message id="network.followGlobal.footer">
        <source>This application uses the global network rules.</source>
        <translation>This application uses the global network rules.</translation>
    </message>
    <message id="network.ownSetting.footer">
        <source>This application has its own network mode and lists.</source>
        <translation>This application has its own network mode and lists.</translation>
    </message>
    <message id="network.forcedIsolation">
        <source>Isolated by a lock</source>
        <translation>Isolated by a lock</translation>
    </message>
    <message id="network.forcedIsolation.footer">
        <source>A lock cuts this application off from the network. Change it on the Lock page.</source>
        <translation>A lock cuts this application off from the network. Change it on the Lock page.</translation>
    </message>
    <message id="network.mode">
        <source>Mode</source>
        <translation>Mode</translation>
    </message>
    <message id="network.result.blocked">
        <source>Every connection is blocked.</source>
        <translation>Every connection is blocked.</translation>
    </message>
    <message id="network.result.summary">
        <source>The block list is checked first, then the allow list, then the mode decides.</source>
        <translation>The block list is checked first, then the allow list, then the mode decides.</translation>
    </message>
    <message id="network.globalImpact %lld %lld" numerus="yes">
        <source>%n applications follow these rules; %2</source>
        <translation>
            <numerusform>%n application follows these rules; %2</numerusform>
            <numerusform>%n applications follow these rules; %2</numerusform>
        </translation>
    </message>
    <message id="network.globalImpact %lld %lld #2" numerus="yes">
        <source>%n more include the global lists.</source>
        <translation>
            <numerusform>%n more includes the global lists.</numerusform>
            <numerusform>%n more include the global lists.</numerusform>
        </translation>
    </message>
    <message id="network.whitelist">
        <source>Allow list</source>
        <translation>Allow list</translation>
    </message>
    <message id="network.blacklist">
        <source>Block list</source>
        <translation>Block list</translation>
    </message>
    <message id="network.whitelist.empty">
        <source>No allowed hosts</source>
        <translation>No allowed hosts</translation>
    </message>
    <message id="network.blacklist.empty">
        <source>No blocked hosts</source>
        <translation>No blocked hosts</translation>
    </message>
    <message id="network.whitelist.add">
        <source>Allow Host…</source>
        <translation>Allow Host…</translation>
    </message>
    <message id="network.blacklist.add">
        <source>Block Host…</source>
        <translation>Block Host…</translation>
    </message>
    <message id="network.includeGlobalWhitelist">
        <source>Also use the global allow list</source>
        <translation>Also use the global allow list</translation>
    </message>
    <message id="network.includeGlobalBlacklist">
        <source>Also use the global block list</source>
        <translation>Also use the global block list</translation>
    </message>
    <message id="network.rule.disabled">
        <source>Off</source>
        <translation>Off</translation>
    </message>
    <message id="network.edit.title">
        <source>Edit Rule</source>
        <translation>Edit Rule</translation>
    </message>
    <message id="network.rule.matchType">
        <source>Match</source>
        <translation>Match</translation>
    </message>
    <message id="network.rule.matchType.address">
        <source>Host or address</source>
        <translation>Host or address</translation>
    </message>
    <message id="network.rule.matchType.keyword">
        <source>Keyword</source>
        <translation>Keyword</translation>
    </message>
    <message id="network.rule.matchType.localNetwork">
        <source>Local network</source>
        <translation>Local network</translation>
    </message>
    <message id="network.add.address">
        <source>Host</source>
        <translation>Host</translation>
    </message>
    <message id="network.add.address.prompt">
        <source>example.com, *.example.com, 192.168.1.10 or 10.0.0.0/8</source>
        <translation>example.com, *.example.com, 192.168.1.10 or 10.0.0.0/8</translation>
    </message>
    <message id="network.add.keyword">
        <source>Keyword</source>
        <translation>Keyword</translation>
    </message>
    <message id="network.add.keyword.prompt">
        <source>Part of a host name, e.g. tracker</source>
        <translation>Part of a host name, e.g. tracker</translation>
    </message>
    <message id="network.rule.localNetwork.hint">
        <source>Matches this computer and the private networks around it.</source>
        <translation>Matches this computer and the private networks around it.</translation>
    </message>
    <message id="network.add.port">
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message id="network.add.port.prompt">
        <source>Any, 443 or 8000–8080</source>
        <translation>Any, 443 or 8000–8080</translation>
    </message>
    <message id="network.add.invalid">
        <source>Not a host, address or range</source>
        <translation>Not a host, address or range</translation>
    </message>
    <message id="network.add.advanced">
        <source>More options</source>
        <translation>More options</translation>
    </message>
    <message id="network.rule.note">
        <source>Note</source>
        <translation>Note</translation>
    </message>
    <message id="network.rule.note.prompt">
        <source>Why this rule exists</source>
        <translation>Why this rule exists</translation>
    </message>
    <message id="network.add.protocol">
        <source>Protocol</source>
        <translation>Protocol</translation>
    </message>
    <message id="network.add.direction">
        <source>Direction</source>
        <translation>Direction</translation>
    </message>
    <message id="network.rule.describe">
        <source>Describe the rule</source>
        <translation>Describe the rule</translation>
    </message>
    <message id="network.rule.describe.prompt">
        <source>e.g. block the ads server of this app</source>
        <translation>e.g. block the ads server of this app</translation>
    </message>
    <message id="network.rule.compose">
        <source>Suggest</source>
        <translation>Suggest</translation>
    </message>
    <message id="network.rule.describe.footer">
        <source>The assistant fills in the host and port; check them before you add the rule.</source>
        <translation>The assistant fills in the host and port; check them before you add the rule.</translation>
    </message>
    <message id="network.rule.compose.failed">
        <source>No rule could be read from the answer.</source>
        <translation>No rule could be read from the answer.</translation>
    </message>
    <message id="globalControl.intro">
        <source>These defaults apply to every application that has no setting of its own.</source>
        <translation>These defaults apply to every application that has no setting of its own.</translation>
    </message>
    <message id="globalControl.defaults">
        <source>Defaults</source>
        <translation>Defaults</translation>
    </message>
    <message id="globalControl.defaults.footer %lld" numerus="yes">
        <source>%n applications are registered.</source>
        <translation>
            <numerusform>%n application is registered.</numerusform>
            <numerusform>%n applications are registered.</numerusform>
        </translation>
    </message>
    <message id="globalControl.network">
        <source>Network</source>
        <translation>Network</translation>
    </message>
    <message id="globalControl.network.hint">
        <source>Mode, allow list and block list</source>
        <translation>Mode, allow list and block list</translation>
    </message>
    <message id="globalControl.files">
        <source>Files and folders</source>
        <translation>Files and folders</translation>
    </message>
    <message id="globalControl.files.hint">
        <source>Default access and folder rules</source>
        <translation>Default access and folder rules</translation>
    </message>
    <message id="globalControl.childProcesses">
        <source>Launched programs</source>
        <translation>Launched programs</translation>
    </message>
    <message id="globalControl.childProcesses.hint">
        <source>What programs started by an application may do</source>
        <translation>What programs started by an application may do</translation>
    </message>
    <message id="globalControl.followers %lld" numerus="yes">
        <source>%n follow</source>
        <translation>
            <numerusform>%n follows</numerusform>
            <numerusform>%n follow</numerusform>
        </translation>
    </message>
    <message id="globalControl.childProcesses.footer">
        <source>An application's own choice or a lock takes precedence.</source>
        <translation>An application's own choice or a lock takes precedence.</translation>
    </message>
    <message id="childProcess.intro.global">
        <source>When an application starts another program, this decides which rules that program gets.</source>
        <translation>When an application starts another program, this decides which rules that program gets.</translation>
    </message>
    <message id="childProcess.mode">
        <source>Launched programs</source>
        <translation>Launched programs</translation>
    </message>
    <message id="childProcess.globalImpact %lld" numerus="yes">
        <source>%n applications follow this setting.</source>
        <translation>
            <numerusform>%n application follows this setting.</numerusform>
            <numerusform>%n applications follow this setting.</numerusform>
        </translation>
    </message>
</context>
</TS>

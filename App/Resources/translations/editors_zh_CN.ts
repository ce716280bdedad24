<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="editor.followGlobal">
        <source>Follow global</source>
        <translation>跟随全局</translation>
    </message>
    <message id="editor.ownSetting">
        <source>Own setting</source>
        <translation>单独设置</translation>
    </message>
    <message id="editor.effectiveResult">
        <source>Effective result</source>
        <translation>实际效果</translation>
    </message>
    <message id="action.edit">
        <source>Edit</source>
        <translation>编辑</translation>
    </message>
    <message id="action.remove">
        <source>Remove</source>
        <translation>移除</translation>
    </message>
    <message id="action.removeRule">
        <source>Remove rule</source>
        <translation>移除规则</translation>
    </message>
    <message id="action.add">
        <source>Add</source>
        <translation>添加</translation>
    </message>
    <message id="action.save">
        <source>Save</source>
        <translation>保存</translation>
    </message>
    <message id="action.enable">
        <source>Enable</source>
        <translation>启用</translation>
    </message>
    <message id="action.disable">
        <source>Disable</source>
        <translation>停用</translation>
    </message>
    <message id="preset.confirm.apply">
        <source>Apply</source>
        <translation>应用</translation>
    </message>
    <message id="file.title">
        <source>Files and Folders</source>
        <translation>文件与文件夹</translation>
    </message>
    <message id="file.source">
        <source>File rules</source>
        <translation>文件规则</translation>
    </message>
    <message id="file.followGlobal.footer">
        <source>This application uses the global file rules. Choose “Own setting” or a template to give it rules of its own.</source>
        <translation>此应用使用全局文件规则。选择“单独设置”或一个模板，即可为它设定专属规则。</translation>
    </message>
    <message id="file.ownSetting.footer">
        <source>This application has its own file rules. The global rules still apply where you include them.</source>
        <translation>此应用有自己的文件规则。若勾选包含全局规则，全局规则仍会生效。</translation>
    </message>
    <message id="file.template.title">
        <source>Templates</source>
        <translation>模板</translation>
    </message>
    <message id="file.template.info">
        <source>A template sets the default access and the folder rules in one step. Folders you added yourself are kept when you switch between Broad, Standard and Strict.</source>
        <translation>模板可一次性设定默认访问权限和文件夹规则。在“宽松”“标准”“严格”之间切换时，你自己添加的文件夹会被保留。</translation>
    </message>
    <message id="file.template.customFooter">
        <source>Your rules match no template: this is a custom setting.</source>
        <translation>当前规则与任何模板都不一致，属于自定义设置。</translation>
    </message>
    <message id="file.template.confirm.title">
        <source>Apply this template?</source>
        <translation>要应用此模板吗？</translation>
    </message>
    <message id="file.defaultAccess">
        <source>Default access</source>
        <translation>默认访问权限</translation>
    </message>
    <message id="file.defaultAccess.hint">
        <source>What the application may do in folders that no rule below covers.</source>
        <translation>对于下方规则未涉及的文件夹，应用可以执行哪些操作。</translation>
    </message>
    <message id="file.defaultAccess.custom">
        <source>Custom…</source>
        <translation>自定义…</translation>
    </message>
    <message id="file.includeGlobalRules">
        <source>Also apply the global folder rules</source>
        <translation>同时应用全局文件夹规则</translation>
    </message>
    <message id="file.rules">
        <source>Folder rules</source>
        <translation>文件夹规则</translation>
    </message>
    <message id="file.rules.footer">
        <source>A rule for a deeper folder wins over one for the folder around it.</source>
        <translation>层级更深的文件夹规则优先于其上级文件夹的规则。</translation>
    </message>
    <message id="file.rules.empty">
        <source>No folder rules</source>
        <translation>没有文件夹规则</translation>
    </message>
    <message id="file.rules.add">
        <source>Add Folder…</source>
        <translation>添加文件夹…</translation>
    </message>
    <message id="file.override">
        <source>Override for this application</source>
        <translation>为此应用单独设置</translation>
    </message>
    <message id="file.restoreFollowGlobal">
        <source>Remove own rule</source>
        <translation>移除专属规则</translation>
    </message>
    <message id="file.globalImpact %lld" numerus="yes">
        <source>%n applications follow these file rules.</source>
        <translation>
            <numerusform>有 %n 个应用遵循这些文件规则。</numerusform>
        </translation>
    </message>
    <message id="file.exactPathOnly">
        <source>This folder only</source>
        <translation>仅此文件夹</translation>
    </message>
    <message id="file.asksForRest">
        <source>Asks for the rest</source>
        <translation>其余操作需询问</translation>
    </message>
    <message id="file.impact %lld" numerus="yes">
        <source>Reaches %n applications</source>
        <translation>
            <numerusform>影响 %n 个应用</numerusform>
        </translation>
    </message>
    <message id="file.permission.title">
        <source>Folder Permissions</source>
        <translation>文件夹权限</translation>
    </message>
    <message id="file.permission.base">
        <source>Access</source>
        <translation>访问权限</translation>
    </message>
    <message id="file.permission.ask.footer">
        <source>Everything not allowed here is asked instead of blocked.</source>
        <translation>未在此允许的操作将改为询问，而不是直接阻止。</translation>
    </message>
    <message id="file.permission.independent">
        <source>Also allow</source>
        <translation>另外允许</translation>
    </message>
    <message id="file.permission.advanced">
        <source>Each operation</source>
        <translation>逐项设置</translation>
    </message>
    <message id="forced.title">
        <source>Lock</source>
        <translation>锁定</translation>
    </message>
    <message id="forced.intro">
        <source>A lock is a restriction that nothing can relax: not the application's own settings, not a looser global default and not an AI decision.</source>
        <translation>锁定是任何设置都无法放宽的限制：应用自身的设置、更宽松的全局默认值或 AI 的决定都无法解除它。</translation>
    </message>
    <message id="forced.network.title">
        <source>Network</source>
        <translation>网络</translation>
    </message>
    <message id="forced.network.footer">
        <source>Blocked hosts stay blocked whatever the network rules allow.</source>
        <translation>无论网络规则如何允许，被屏蔽的主机都会保持屏蔽。</translation>
    </message>
    <message id="forced.network.isolated.footer">
        <source>The application cannot reach the network at all while it is isolated.</source>
        <translation>隔离期间，此应用完全无法访问网络。</translation>
    </message>
    <message id="forced.network.isolate">
        <source>Cut off from the network</source>
        <translation>断开网络</translation>
    </message>
    <message id="forced.network.coveredByIsolation">
        <source>Covered by isolation</source>
        <translation>已由隔离涵盖</translation>
    </message>
    <message id="forced.network.removeDomain %@">
        <source>Unblock %1</source>
        <translation>取消屏蔽 %1</translation>
    </message>
    <message id="forced.network.blockDomain">
        <source>Block host</source>
        <translation>屏蔽主机</translation>
    </message>
    <message id="forced.network.blockDomain.prompt">
        <source>example.com, 10.0.0.0/8 or an address</source>
        <translation>example.com、10.0.0.0/8 或 IP 地址</translation>
    </message>
    <message id="forced.file.title">
        <source>Files and Programs</source>
        <translation>文件与程序</translation>
    </message>
    <message id="forced.file.footer">
        <source>Protected folders cannot be read or changed by this application, with everything inside them.</source>
        <translation>此应用无法读取或更改受保护的文件夹及其中的所有内容。</translation>
    </message>
    <message id="forced.process.block">
        <source>Do not let it start other programs</source>
        <translation>禁止其启动其他程序</translation>
    </message>
    <message id="forced.file.removeFolder %@">
        <source>Stop protecting %1</source>
        <translation>取消保护 %1</translation>
    </message>
    <message id="forced.file.protectFolder">
        <source>Protect Folder…</source>
        <translation>保护文件夹…</translation>
    </message>
    <message id="forced.clearAll">
        <source>Remove All Locks</source>
        <translation>解除所有锁定</translation>
    </message>
    <message id="forced.network.isolate.confirm.title">
        <source>Cut this application off from the network?</source>
        <translation>要断开此应用的网络吗？</translation>
    </message>
    <message id="forced.network.isolate.confirm.message">
        <source>Every connection it tries will be blocked, whatever its rules say. You can turn this off again at any time.</source>
        <translation>无论其规则如何设置，它的每一次连接都会被阻止。你可以随时关闭此项。</translation>
    </message>
    <message id="forced.network.isolate.confirm.apply">
        <source>Cut Off</source>
        <translation>断开</translation>
    </message>
    <message id="network.title">
        <source>Network</source>
        <translation>网络</translation>
    </message>
    <message id="network.source">
        <source>Network rules</source>
        <translation>网络规则</translation>
    </message>
    <message id="network.followGlobal.footer">
        <source>This application uses the global network rules.</source>
        <translation>此应用使用全局网络规则。</translation>
    </message>
    <message id="network.ownSetting.footer">
        <source>This application has its own network mode and lists.</source>
        <translation>此应用有自己的网络模式和名单。</translation>
    </message>
    <message id="network.forcedIsolation">
        <source>Isolated by a lock</source>
        <translation>已被锁定隔离</translation>
    </message>
    <message id="network.forcedIsolation.footer">
        <source>A lock cuts this application off from the network. Change it on the Lock page.</source>
        <translation>锁定已断开此应用的网络。请在“锁定”页面中更改。</translation>
    </message>
    <message id="network.mode">
        <source>Mode</source>
        <translation>模式</translation>
    </message>
    <message id="network.result.blocked">
        <source>Every connection is blocked.</source>
        <translation>所有连接都会被阻止。</translation>
    </message>
    <message id="network.result.summary">
        <source>The block list is checked first, then the allow list, then the mode decides.</source>
        <translation>先检查阻止名单，再检查允许名单，最后由模式决定。</translation>
    </message>
    <message id="network.globalImpact %lld %lld" numerus="yes">
        <source>%n applications follow these rules; %2</source>
        <translation>
            <numerusform>有 %n 个应用遵循这些规则，%2</numerusform>
        </translation>
    </message>
    <message id="network.globalImpact %lld %lld #2" numerus="yes">
        <source>%n more include the global lists.</source>
        <translation>
            <numerusform>另有 %n 个应用包含全局名单。</numerusform>
        </translation>
    </message>
    <message id="network.whitelist">
        <source>Allow list</source>
        <translation>允许名单</translation>
    </message>
    <message id="network.blacklist">
        <source>Block list</source>
        <translation>阻止名单</translation>
    </message>
    <message id="network.whitelist.empty">
        <source>No allowed hosts</source>
        <translation>没有允许的主机</translation>
    </message>
    <message id="network.blacklist.empty">
        <source>No blocked hosts</source>
        <translation>没有阻止的主机</translation>
    </message>
    <message id="network.whitelist.add">
        <source>Allow Host…</source>
        <translation>允许主机…</translation>
    </message>
    <message id="network.blacklist.add">
        <source>Block Host…</source>
        <translation>阻止主机…</translation>
    </message>
    <message id="network.includeGlobalWhitelist">
        <source>Also use the global allow list</source>
        <translation>同时使用全局允许名单</translation>
    </message>
    <message id="network.includeGlobalBlacklist">
        <source>Also use the global block list</source>
        <translation>同时使用全局阻止名单</translation>
    </message>
    <message id="network.rule.disabled">
        <source>Off</source>
        <translation>已停用</translation>
    </message>
    <message id="network.edit.title">
        <source>Edit Rule</source>
        <translation>编辑规则</translation>
    </message>
    <message id="network.rule.matchType">
        <source>Match</source>
        <translation>匹配方式</translation>
    </message>
    <message id="network.rule.matchType.address">
        <source>Host or address</source>
        <translation>主机或地址</translation>
    </message>
    <message id="network.rule.matchType.keyword">
        <source>Keyword</source>
        <translation>关键词</translation>
    </message>
    <message id="network.rule.matchType.localNetwork">
        <source>Local network</source>
        <translation>本地网络</translation>
    </message>
    <message id="network.add.address">
        <source>Host</source>
        <translation>主机</translation>
    </message>
    <message id="network.add.address.prompt">
        <source>example.com, *.example.com, 192.168.1.10 or 10.0.0.0/8</source>
        <translation>example.com、*.example.com、192.168.1.10 或 10.0.0.0/8</translation>
    </message>
    <message id="network.add.keyword">
        <source>Keyword</source>
        <translation>关键词</translation>
    </message>
    <message id="network.add.keyword.prompt">
        <source>Part of a host name, e.g. tracker</source>
        <translation>主机名的一部分，例如 tracker</translation>
    </message>
    <message id="network.rule.localNetwork.hint">
        <source>Matches this computer and the private networks around it.</source>
        <translation>匹配本机及其所在的私有网络。</translation>
    </message>
    <message id="network.add.port">
        <source>Port</source>
        <translation>端口</translation>
    </message>
    <message id="network.add.port.prompt">
        <source>Any, 443 or 8000–8080</source>
        <translation>任意、443 或 8000–8080</translation>
    </message>
    <message id="network.add.invalid">
        <source>Not a host, address or range</source>
        <translation>不是有效的主机、地址或网段</translation>
    </message>
    <message id="network.add.advanced">
        <source>More options</source>
        <translation>更多选项</translation>
    </message>
    <message id="network.rule.note">
        <source>Note</source>
        <translation>备注</translation>
    </message>
    <message id="network.rule.note.prompt">
        <source>Why this rule exists</source>
        <translation>设置此规则的原因</translation>
    </message>
    <message id="network.add.protocol">
        <source>Protocol</source>
        <translation>协议</translation>
    </message>
    <message id="network.add.direction">
        <source>Direction</source>
        <translation>方向</translation>
    </message>
    <message id="network.rule.describe">
        <source>Describe the rule</source>
        <translation>描述规则</translation>
    </message>
    <message id="network.rule.describe.prompt">
        <source>e.g. block the ads server of this app</source>
        <translation>例如：阻止此应用的广告服务器</translation>
    </message>
    <message id="network.rule.compose">
        <source>Suggest</source>
        <translation>生成建议</translation>
    </message>
    <message id="network.rule.describe.footer">
        <source>The assistant fills in the host and port; check them before you add the rule.</source>
        <translation>助手会填写主机和端口，添加规则前请先核对。</translation>
    </message>
    <message id="network.rule.compose.failed">
        <source>No rule could be read from the answer.</source>
        <translation>未能从回答中解析出规则。</translation>
    </message>
    <message id="globalControl.intro">
        <source>These defaults apply to every application that has no setting of its own.</source>
        <translation>这些默认设置适用于所有没有单独设置的应用。</translation>
    </message>
    <message id="globalControl.defaults">
        <source>Defaults</source>
        <translation>默认设置</translation>
    </message>
    <message id="globalControl.defaults.footer %lld" numerus="yes">
        <source>%n applications are registered.</source>
        <translation>
            <numerusform>已登记 %n 个应用。</numerusform>
        </translation>
    </message>
    <message id="globalControl.network">
        <source>Network</source>
        <translation>网络</translation>
    </message>
    <message id="globalControl.network.hint">
        <source>Mode, allow list and block list</source>
        <translation>模式、允许名单和阻止名单</translation>
    </message>
    <message id="globalControl.files">
        <source>Files and folders</source>
        <translation>文件与文件夹</translation>
    </message>
    <message id="globalControl.files.hint">
        <source>Default access and folder rules</source>
        <translation>默认访问权限和文件夹规则</translation>
    </message>
    <message id="globalControl.childProcesses">
        <source>Launched programs</source>
        <translation>启动的程序</translation>
    </message>
    <message id="globalControl.childProcesses.hint">
        <source>What programs started by an application may do</source>
        <translation>由应用启动的程序可以做什么</translation>
    </message>
    <message id="globalControl.followers %lld" numerus="yes">
        <source>%n follow</source>
        <translation>
            <numerusform>%n 个遵循</numerusform>
        </translation>
    </message>
    <message id="globalControl.childProcesses.footer">
        <source>An application's own choice or a lock takes precedence.</source>
        <translation>应用自身的选择或锁定优先。</translation>
    </message>
    <message id="childProcess.intro.global">
        <source>When an application starts another program, this decides which rules that program gets.</source>
        <translation>当应用启动另一个程序时，此项决定该程序适用哪些规则。</translation>
    </message>
    <message id="childProcess.mode">
        <source>Launched programs</source>
        <translation>启动的程序</translation>
    </message>
    <message id="childProcess.globalImpact %lld" numerus="yes">
        <source>%n applications follow this setting.</source>
        <translation>
            <numerusform>有 %n 个应用遵循此设置。</numerusform>
        </translation>
    </message>
</context>
</TS>

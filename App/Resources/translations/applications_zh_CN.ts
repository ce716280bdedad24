<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="applications.empty.title">
        <source>No applications yet</source>
        <translation>还没有应用</translation>
    </message>
    <message id="applications.empty.message">
        <source>Applications appear here once they are added or first seen on the network or on disk.</source>
        <translation>添加应用后，或应用首次访问网络或文件时，它会出现在这里。</translation>
    </message>
    <message id="applications.preparing">
        <source>Preparing the list…</source>
        <translation>正在准备列表…</translation>
    </message>
    <message id="applications.search.prompt">
        <source>Search applications</source>
        <translation>搜索应用</translation>
    </message>
    <message id="applications.add">
        <source>Add Application</source>
        <translation>添加应用</translation>
    </message>
    <message id="applications.summary.total">
        <source>Applications</source>
        <translation>应用</translation>
    </message>
    <message id="applications.summary.followingGlobal">
        <source>Follow global</source>
        <translation>遵循全局</translation>
    </message>
    <message id="applications.summary.ownSettings">
        <source>Own settings</source>
        <translation>单独设置</translation>
    </message>
    <message id="applications.summary.locked">
        <source>Locked</source>
        <translation>已锁定</translation>
    </message>
    <message id="applications.summary.trusted">
        <source>Trusted</source>
        <translation>已信任</translation>
    </message>
    <message id="applications.summary.pending">
        <source>Awaiting decision</source>
        <translation>待决定</translation>
    </message>
    <message id="applications.summary.apple">
        <source>System software</source>
        <translation>系统软件</translation>
    </message>
    <message id="applications.pending">
        <source>Awaiting decision</source>
        <translation>待决定</translation>
    </message>
    <message id="applications.missing">
        <source>Missing</source>
        <translation>已丢失</translation>
    </message>
    <message id="applications.missing.help">
        <source>The application is no longer where it was registered. Use Locate to point to its new place.</source>
        <translation>应用已不在登记的位置。请使用“重新定位”指向它的新位置。</translation>
    </message>
    <message id="proxy.undermined.chip">
        <source>Proxy bypass</source>
        <translation>代理绕过</translation>
    </message>
    <message id="proxy.undermined.help">
        <source>A local proxy can carry this application's traffic past its network rules.</source>
        <translation>本地代理可能让此应用的流量绕过其网络规则。</translation>
    </message>
    <message id="applications.trusted">
        <source>Trusted</source>
        <translation>已信任</translation>
    </message>
    <message id="applications.appleHidden">
        <source>System software</source>
        <translation>系统软件</translation>
    </message>
    <message id="ai.review.allApps">
        <source>Review All Applications</source>
        <translation>检查所有应用</translation>
    </message>
    <message id="applications.relocate">
        <source>Locate…</source>
        <translation>重新定位…</translation>
    </message>
    <message id="applications.trust.refused.title %@">
        <source>“%1” is locked</source>
        <translation>“%1”已被锁定</translation>
    </message>
    <message id="applications.trust.failed %@">
        <source>Could not trust “%1”</source>
        <translation>无法信任“%1”</translation>
    </message>
    <message id="applications.relocate.mismatch.title">
        <source>This looks like another application</source>
        <translation>这似乎是另一个应用</translation>
    </message>
    <message id="applications.relocate.mismatch.message %@ %@">
        <source>“%2” does not look like “%1”. Its protection moves to the chosen application.</source>
        <translation>“%2”看起来不是“%1”。它的保护设置将转移到所选应用。</translation>
    </message>
    <message id="applications.relocate.mismatch.confirm">
        <source>Move Protection</source>
        <translation>转移保护设置</translation>
    </message>
    <message id="applications.relocate.identity.unsigned %@">
        <source>%1</source>
        <translation>%1</translation>
    </message>
    <message id="applications.relocate.refused.title %@">
        <source>“%1” cannot be moved there</source>
        <translation>无法将“%1”移到该位置</translation>
    </message>
    <message id="applications.relocate.refused.message">
        <source>The chosen application already has its own settings or a lock. Moving would replace them, so nothing was changed.</source>
        <translation>所选应用已有自己的设置或锁定。转移会覆盖它们，因此未做任何更改。</translation>
    </message>
    <message id="applications.relocate.failed %@">
        <source>Could not move “%1”</source>
        <translation>无法转移“%1”</translation>
    </message>
    <message id="applications.action.failed.message">
        <source>Nothing was changed. Try again; if it keeps failing, see the diagnostics in Settings.</source>
        <translation>未做任何更改。请重试；如果仍然失败，请查看“设置”中的诊断信息。</translation>
    </message>
    <message id="applications.add.title">
        <source>Add Application</source>
        <translation>添加应用</translation>
    </message>
    <message id="applications.add.browse">
        <source>Browse…</source>
        <translation>浏览…</translation>
    </message>
    <message id="applications.add.alreadyAdded %@">
        <source>“%1” is already in the list</source>
        <translation>“%1”已在列表中</translation>
    </message>
    <message id="applications.setup.subtitle">
        <source>Choose how this application is protected. You can change it at any time.</source>
        <translation>请选择此应用的保护方式，之后随时可以更改。</translation>
    </message>
    <message id="applications.setup.buttons.note">
        <source>Skip keeps the application waiting for a decision.</source>
        <translation>选择“跳过”后，此应用仍待决定。</translation>
    </message>
    <message id="applications.setup.askAI">
        <source>Ask AI</source>
        <translation>询问 AI</translation>
    </message>
    <message id="applications.setup.skip">
        <source>Skip</source>
        <translation>跳过</translation>
    </message>
    <message id="applications.setup.apply">
        <source>Apply</source>
        <translation>应用</translation>
    </message>
    <message id="applications.setup.failed">
        <source>The protection could not be saved. Nothing was changed.</source>
        <translation>无法保存保护设置，未做任何更改。</translation>
    </message>
    <message id="preset.fullIsolation.confirm.noProcessGuard">
        <source>File and program protection is not active yet: until it is, only the network part of isolation is enforced.</source>
        <translation>文件与程序保护尚未启用：在启用前，只有隔离中的网络部分会生效。</translation>
    </message>
    <message id="triage.title">
        <source>New Applications</source>
        <translation>新应用</translation>
    </message>
    <message id="triage.askAI">
        <source>Suggest with AI</source>
        <translation>用 AI 建议</translation>
    </message>
    <message id="triage.thinking">
        <source>The assistant is thinking…</source>
        <translation>助手正在思考…</translation>
    </message>
    <message id="triage.footer">
        <source>Applications without a choice keep their protection and stop waiting.</source>
        <translation>未做选择的应用保持现有保护，并不再待决定。</translation>
    </message>
    <message id="triage.applyAll">
        <source>Apply All</source>
        <translation>全部应用</translation>
    </message>
    <message id="triage.picker.label %@">
        <source>Protection for %1</source>
        <translation>%1 的保护方式</translation>
    </message>
    <message id="triage.replacesOwn">
        <source>Replaces own settings</source>
        <translation>将覆盖单独设置</translation>
    </message>
    <message id="triage.applyFailed %lld" numerus="yes">
        <source>%n applications could not be saved and are still waiting.</source>
        <translation>
            <numerusform>有 %n 个应用未能保存，仍待决定。</numerusform>
        </translation>
    </message>
    <message id="appDetail.trusted.title">
        <source>Trusted application</source>
        <translation>受信任的应用</translation>
    </message>
    <message id="appDetail.trusted.detail">
        <source>This application is not monitored. Its connections, file access and programs are allowed.</source>
        <translation>此应用不受监控，它的连接、文件访问和启动的程序都会被放行。</translation>
    </message>
    <message id="appDetail.trusted.lockedDetail">
        <source>This application is trusted, but its lock still applies.</source>
        <translation>此应用已受信任，但它的锁定仍然生效。</translation>
    </message>
    <message id="appDetail.appleHidden.title">
        <source>System software</source>
        <translation>系统软件</translation>
    </message>
    <message id="appDetail.appleHidden.detail">
        <source>System software is trusted and hidden from the list while that setting is on.</source>
        <translation>开启相应设置时，系统软件会被信任并在列表中隐藏。</translation>
    </message>
    <message id="proxy.undermined.title">
        <source>A local proxy can bypass these rules</source>
        <translation>本地代理可能绕过这些规则</translation>
    </message>
    <message id="proxy.undermined.detail %@">
        <source>Traffic sent through the proxy at %1 leaves from the proxy, not from this application.</source>
        <translation>经由 %1 代理发送的流量由代理发出，而不是由此应用发出。</translation>
    </message>
    <message id="appDetail.protectionMode">
        <source>Protection</source>
        <translation>保护方式</translation>
    </message>
    <message id="appDetail.protectionMode.info">
        <source>A preset sets the network, files and child processes at once. Fine-tune each section below.</source>
        <translation>预设会同时设置网络、文件和子进程。可在下方分别细调各部分。</translation>
    </message>
    <message id="appDetail.pending.footer">
        <source>This application is waiting for your decision. Choose a preset to decide.</source>
        <translation>此应用正等待你的决定。选择一个预设即可。</translation>
    </message>
    <message id="appDetail.protectionMode.customFooter">
        <source>The current settings match no preset.</source>
        <translation>当前设置不对应任何预设。</translation>
    </message>
    <message id="appDetail.protectionMode.footer">
        <source>Changing the preset asks for confirmation first.</source>
        <translation>更改预设前会先请你确认。</translation>
    </message>
    <message id="preset.confirm.title">
        <source>Change protection?</source>
        <translation>更改保护方式？</translation>
    </message>
    <message id="appDetail.preset.failed">
        <source>The protection could not be changed</source>
        <translation>无法更改保护方式</translation>
    </message>
    <message id="appDetail.sections">
        <source>Rules</source>
        <translation>规则</translation>
    </message>
    <message id="appDetail.sections.footer">
        <source>Each section follows the global defaults until you give it its own setting.</source>
        <translation>在你为某部分单独设置之前，它会遵循全局默认值。</translation>
    </message>
    <message id="appDetail.network">
        <source>Network</source>
        <translation>网络</translation>
    </message>
    <message id="appDetail.network.hint">
        <source>Connections and allowed destinations</source>
        <translation>连接与允许的目标</translation>
    </message>
    <message id="appDetail.files">
        <source>Files</source>
        <translation>文件</translation>
    </message>
    <message id="appDetail.files.hint">
        <source>Access to your files and folders</source>
        <translation>对文件和文件夹的访问</translation>
    </message>
    <message id="appDetail.childProcesses">
        <source>Child Processes</source>
        <translation>子进程</translation>
    </message>
    <message id="appDetail.childProcesses.hint">
        <source>Programs this application starts</source>
        <translation>此应用启动的程序</translation>
    </message>
    <message id="appDetail.forced.hint">
        <source>Restrictions nothing else can loosen</source>
        <translation>其他设置无法放宽的限制</translation>
    </message>
    <message id="appDetail.launched">
        <source>Programs Seen</source>
        <translation>见到的程序</translation>
    </message>
    <message id="appDetail.launched.footer">
        <source>Programs that acted for this application in recent activity.</source>
        <translation>最近活动中代表此应用执行操作的程序。</translation>
    </message>
    <message id="appDetail.launched.count %lld" numerus="yes">
        <source>%n×</source>
        <translation>
            <numerusform>%n 次</numerusform>
        </translation>
    </message>
    <message id="appDetail.blocked.connections">
        <source>Blocked Connections</source>
        <translation>被阻止的连接</translation>
    </message>
    <message id="appDetail.blocked.connections.empty">
        <source>No blocked connections recently.</source>
        <translation>最近没有被阻止的连接。</translation>
    </message>
    <message id="appDetail.blocked.files">
        <source>Blocked Files</source>
        <translation>被阻止的文件</translation>
    </message>
    <message id="appDetail.blocked.files.empty">
        <source>No blocked file access recently.</source>
        <translation>最近没有被阻止的文件访问。</translation>
    </message>
    <message id="appDetail.blocked.files.inactive">
        <source>File protection is not active yet, so nothing is blocked here.</source>
        <translation>文件保护尚未启用，因此这里不会有拦截记录。</translation>
    </message>
    <message id="appDetail.blocked.footer">
        <source>From the recent activity kept in memory.</source>
        <translation>来自内存中保留的最近活动。</translation>
    </message>
    <message id="appDetail.blocked.search.prompt">
        <source>Filter</source>
        <translation>筛选</translation>
    </message>
    <message id="appDetail.blocked.noMatch">
        <source>Nothing matches.</source>
        <translation>没有匹配项。</translation>
    </message>
    <message id="appDetail.blocked.more %lld" numerus="yes">
        <source>%n more</source>
        <translation>
            <numerusform>另有 %n 项</numerusform>
        </translation>
    </message>
    <message id="action.clear">
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message id="ai.insight.explainApp">
        <source>Explain</source>
        <translation>解释</translation>
    </message>
    <message id="appDetail.back">
        <source>Applications</source>
        <translation>应用</translation>
    </message>
    <message id="childProcess.intro">
        <source>Decide how programs started by this application are treated.</source>
        <translation>决定此应用启动的程序如何处理。</translation>
    </message>
    <message id="childProcess.source">
        <source>Setting</source>
        <translation>设置</translation>
    </message>
    <message id="childProcess.followGlobal.footer %@">
        <source>Now in force: %1</source>
        <translation>当前生效：%1</translation>
    </message>
    <message id="childProcess.overriddenByLock">
        <source>A lock overrides this setting.</source>
        <translation>锁定会覆盖此设置。</translation>
    </message>
</context>
</TS>

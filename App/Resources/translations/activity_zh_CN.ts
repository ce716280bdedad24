<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="ask.title.process">
        <source>Allow this program to start?</source>
        <translation>允许启动此程序吗？</translation>
    </message>
    <message id="ask.title.file">
        <source>Allow this file access?</source>
        <translation>允许访问此文件吗？</translation>
    </message>
    <message id="ask.title.inbound">
        <source>Allow this incoming connection?</source>
        <translation>允许此传入连接吗？</translation>
    </message>
    <message id="ask.title.network">
        <source>Allow this network connection?</source>
        <translation>允许此网络连接吗？</translation>
    </message>
    <message id="ask.path">
        <source>Path</source>
        <translation>路径</translation>
    </message>
    <message id="ask.operations">
        <source>Operations</source>
        <translation>操作</translation>
    </message>
    <message id="ask.program">
        <source>Program</source>
        <translation>程序</translation>
    </message>
    <message id="ask.destination">
        <source>Destination</source>
        <translation>目标</translation>
    </message>
    <message id="ask.source">
        <source>From</source>
        <translation>来自</translation>
    </message>
    <message id="ask.port">
        <source>Port</source>
        <translation>端口</translation>
    </message>
    <message id="ask.direction">
        <source>Direction</source>
        <translation>方向</translation>
    </message>
    <message id="ask.remember">
        <source>Remember</source>
        <translation>记住选择</translation>
    </message>
    <message id="ask.remember.onlyThisTime">
        <source>Only this time</source>
        <translation>仅此一次</translation>
    </message>
    <message id="ask.remember.forOneHour">
        <source>For one hour</source>
        <translation>一小时内</translation>
    </message>
    <message id="ask.remember.exactHost">
        <source>Always for this host</source>
        <translation>始终适用于此主机</translation>
    </message>
    <message id="ask.remember.hostAndSubdomains">
        <source>Always for this domain and its subdomains</source>
        <translation>始终适用于此域名及其子域名</translation>
    </message>
    <message id="ask.remember.thisApp">
        <source>Always for this app</source>
        <translation>始终适用于此应用</translation>
    </message>
    <message id="ask.remember.thisFolder">
        <source>Always for this folder</source>
        <translation>始终适用于此文件夹</translation>
    </message>
    <message id="ask.timeout.remaining">
        <source>Answers itself in</source>
        <translation>自动处理倒计时</translation>
    </message>
    <message id="ask.queued %lld" numerus="yes">
        <source>%n more waiting</source>
        <translation>
            <numerusform>还有 %n 项等待</numerusform>
        </translation>
    </message>
    <message id="ask.block">
        <source>Block</source>
        <translation>阻止</translation>
    </message>
    <message id="ask.allow">
        <source>Allow</source>
        <translation>允许</translation>
    </message>
    <message id="ask.suggestion.ask">
        <source>Ask the assistant</source>
        <translation>询问 AI 助手</translation>
    </message>
    <message id="ask.suggestion">
        <source>Assistant's suggestion</source>
        <translation>AI 助手的建议</translation>
    </message>
    <message id="ask.notification.show">
        <source>Show</source>
        <translation>显示</translation>
    </message>
    <message id="verdict.ask">
        <source>Asked</source>
        <translation>已询问</translation>
    </message>
    <message id="activity.outcome.partial">
        <source>Partly allowed</source>
        <translation>部分允许</translation>
    </message>
    <message id="activity.filter.all">
        <source>All</source>
        <translation>全部</translation>
    </message>
    <message id="activity.filter.network">
        <source>Network</source>
        <translation>网络</translation>
    </message>
    <message id="activity.filter.files">
        <source>Files</source>
        <translation>文件</translation>
    </message>
    <message id="activity.filter.programs">
        <source>Programs</source>
        <translation>程序</translation>
    </message>
    <message id="activity.filter.blocked">
        <source>Blocked</source>
        <translation>已阻止</translation>
    </message>
    <message id="activity.summary.total">
        <source>Events</source>
        <translation>事件</translation>
    </message>
    <message id="activity.summary.allowed">
        <source>Allowed</source>
        <translation>已允许</translation>
    </message>
    <message id="activity.summary.blocked">
        <source>Blocked</source>
        <translation>已阻止</translation>
    </message>
    <message id="activity.summary.asked">
        <source>Asked</source>
        <translation>已询问</translation>
    </message>
    <message id="activity.summary.subjects">
        <source>Apps</source>
        <translation>应用</translation>
    </message>
    <message id="activity.summary.network %lld %lld" numerus="yes">
        <source>%n destinations, %2</source>
        <translation>
            <numerusform>%n 个目标，%2</numerusform>
        </translation>
    </message>
    <message id="activity.summary.network %lld %lld #2" numerus="yes">
        <source>%n connections</source>
        <translation>
            <numerusform>%n 次连接</numerusform>
        </translation>
    </message>
    <message id="activity.summary.files %lld %lld" numerus="yes">
        <source>%n files, %2</source>
        <translation>
            <numerusform>%n 个文件，%2</numerusform>
        </translation>
    </message>
    <message id="activity.summary.files %lld %lld #2" numerus="yes">
        <source>%n accesses</source>
        <translation>
            <numerusform>%n 次访问</numerusform>
        </translation>
    </message>
    <message id="activity.summary.programs %lld %lld" numerus="yes">
        <source>%n programs, %2</source>
        <translation>
            <numerusform>%n 个程序，%2</numerusform>
        </translation>
    </message>
    <message id="activity.summary.programs %lld %lld #2" numerus="yes">
        <source>%n launches</source>
        <translation>
            <numerusform>%n 次启动</numerusform>
        </translation>
    </message>
    <message id="activity.showApple">
        <source>Show system activity</source>
        <translation>显示系统活动</translation>
    </message>
    <message id="activity.showApple.help">
        <source>Also list what the operating system's own trusted programs did.</source>
        <translation>同时列出操作系统自带的受信任程序的活动。</translation>
    </message>
    <message id="activity.dropped %lld" numerus="yes">
        <source>%n events not recorded</source>
        <translation>
            <numerusform>%n 条事件未记录</numerusform>
        </translation>
    </message>
    <message id="activity.dropped.info">
        <source>The protection services drop events when too many arrive at once, so that protection never waits on the record. Decisions were still made for them.</source>
        <translation>当事件在同一时间大量涌入时，防护服务会舍弃部分记录，以免防护因记录而等待。这些事件仍已照常作出决定。</translation>
    </message>
    <message id="activity.search.prompt">
        <source>Search activity</source>
        <translation>搜索活动</translation>
    </message>
    <message id="activity.search.noResults %@">
        <source>No results for “%1”</source>
        <translation>没有与“%1”相关的结果</translation>
    </message>
    <message id="activity.pending.hint">
        <source>Answer them in the prompt window.</source>
        <translation>请在询问窗口中作出回答。</translation>
    </message>
    <message id="activity.empty.title">
        <source>No activity yet</source>
        <translation>暂无活动</translation>
    </message>
    <message id="activity.empty.message">
        <source>Connections, file accesses and program launches appear here as Harrowmet decides them.</source>
        <translation>Harrowmet 作出决定后，网络连接、文件访问和程序启动会显示在这里。</translation>
    </message>
    <message id="activity.clear">
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message id="activity.clear.confirm.title">
        <source>Clear all activity?</source>
        <translation>清除全部活动记录吗？</translation>
    </message>
    <message id="activity.clear.confirm.message">
        <source>Every recorded event is deleted. This cannot be undone.</source>
        <translation>所有已记录的事件都将被删除，且无法恢复。</translation>
    </message>
    <message id="activity.clear.confirm.action">
        <source>Clear Activity</source>
        <translation>清除活动记录</translation>
    </message>
    <message id="ai.insight.analyzeActivity">
        <source>Analyze activity</source>
        <translation>分析活动</translation>
    </message>
    <message id="activity.detail.title">
        <source>Activity</source>
        <translation>活动详情</translation>
    </message>
    <message id="activity.detail.what">
        <source>What happened</source>
        <translation>发生了什么</translation>
    </message>
    <message id="activity.detail.app">
        <source>App</source>
        <translation>应用</translation>
    </message>
    <message id="activity.detail.program">
        <source>Program</source>
        <translation>程序</translation>
    </message>
    <message id="activity.detail.result">
        <source>Result</source>
        <translation>结果</translation>
    </message>
    <message id="activity.detail.when">
        <source>When</source>
        <translation>时间</translation>
    </message>
    <message id="activity.detail.count">
        <source>Times</source>
        <translation>次数</translation>
    </message>
    <message id="activity.detail.why">
        <source>Why</source>
        <translation>原因</translation>
    </message>
    <message id="activity.why.globalBlocked">
        <source>The global defaults block this.</source>
        <translation>全局默认设置阻止了此操作。</translation>
    </message>
    <message id="activity.why.globalAllowed">
        <source>The global defaults allow this.</source>
        <translation>全局默认设置允许此操作。</translation>
    </message>
    <message id="activity.why.appBlocked">
        <source>This app's own rules block this.</source>
        <translation>此应用自己的规则阻止了此操作。</translation>
    </message>
    <message id="activity.why.appAllowed">
        <source>This app's own rules allow this.</source>
        <translation>此应用自己的规则允许此操作。</translation>
    </message>
    <message id="activity.why.forced">
        <source>A lock on this app decided this.</source>
        <translation>此应用的锁定设置决定了此操作。</translation>
    </message>
    <message id="activity.why.externalBlocked">
        <source>A rule from outside Harrowmet blocked this.</source>
        <translation>来自 Harrowmet 之外的规则阻止了此操作。</translation>
    </message>
    <message id="activity.why.external">
        <source>A rule from outside Harrowmet decided this.</source>
        <translation>此操作由 Harrowmet 之外的规则决定。</translation>
    </message>
    <message id="activity.detail.chain">
        <source>Started by</source>
        <translation>启动链</translation>
    </message>
    <message id="activity.detail.chain.footer">
        <source>The programs that led to this, the latest first.</source>
        <translation>导致此操作的程序，最近的在前。</translation>
    </message>
    <message id="activity.detail.targets">
        <source>Destinations</source>
        <translation>目标地址</translation>
    </message>
    <message id="activity.detail.paths">
        <source>Files</source>
        <translation>文件</translation>
    </message>
    <message id="activity.detail.programs">
        <source>Programs</source>
        <translation>程序</translation>
    </message>
    <message id="activity.detail.targets.footer">
        <source>Allow or block a destination for this app from now on.</source>
        <translation>可从现在起为此应用允许或阻止某个目标地址。</translation>
    </message>
    <message id="activity.detail.operations">
        <source>Operations</source>
        <translation>操作</translation>
    </message>
    <message id="activity.target.allow">
        <source>Always allow for this app</source>
        <translation>始终为此应用允许</translation>
    </message>
    <message id="activity.target.block">
        <source>Always block for this app</source>
        <translation>始终为此应用阻止</translation>
    </message>
    <message id="activity.target.explain">
        <source>What is this destination?</source>
        <translation>这个目标地址是什么？</translation>
    </message>
    <message id="activity.detail.rememberedAllow">
        <source>Allowed from now on</source>
        <translation>从现在起允许</translation>
    </message>
    <message id="activity.detail.rememberedBlock">
        <source>Blocked from now on</source>
        <translation>从现在起阻止</translation>
    </message>
    <message id="activity.detail.trusted.footer">
        <source>This app is trusted and not monitored.</source>
        <translation>此应用已受信任，不受监控。</translation>
    </message>
    <message id="activity.detail.trust">
        <source>Trust This App</source>
        <translation>信任此应用</translation>
    </message>
    <message id="activity.detail.trust.footer">
        <source>Trusting stops monitoring this app.</source>
        <translation>信任后将不再监控此应用。</translation>
    </message>
    <message id="activity.detail.trusted.done">
        <source>The app is now trusted</source>
        <translation>已信任此应用</translation>
    </message>
    <message id="activity.detail.addApp">
        <source>Add to Applications</source>
        <translation>添加到应用列表</translation>
    </message>
    <message id="activity.detail.addApp.footer">
        <source>Manage this app with its own rules.</source>
        <translation>用专属规则管理此应用。</translation>
    </message>
    <message id="activity.detail.addApp.added">
        <source>The app was added</source>
        <translation>已添加此应用</translation>
    </message>
    <message id="activity.detail.addApp.notAnApp">
        <source>This could not be added as an app</source>
        <translation>无法将其添加为应用</translation>
    </message>
    <message id="ai.insight.explainEvent">
        <source>Explain</source>
        <translation>解释</translation>
    </message>
    <message id="ask.suggestion.unavailable">
        <source>No suggestion is available right now.</source>
        <translation>暂时无法提供建议。</translation>
    </message>
    <message id="verdict.allow">
        <source>Allowed</source>
        <translation>已允许</translation>
    </message>
    <message id="verdict.block">
        <source>Blocked</source>
        <translation>已阻止</translation>
    </message>
    <message id="activity.inbound">
        <source>Incoming</source>
        <translation>传入</translation>
    </message>
    <message id="applications.untrust">
        <source>Stop Trusting</source>
        <translation>取消信任</translation>
    </message>
    <message id="applications.trust.confirm.title %@">
        <source>Trust “%1”?</source>
        <translation>信任“%1”吗？</translation>
    </message>
    <message id="applications.trust.confirm.message">
        <source>A trusted app is no longer monitored: its connections, file accesses and launches are allowed without rules.</source>
        <translation>受信任的应用不再受监控：其网络连接、文件访问和程序启动都将直接放行，不再经过规则。</translation>
    </message>
    <message id="applications.trust">
        <source>Trust</source>
        <translation>信任</translation>
    </message>
    <message id="applications.trust.refused.message">
        <source>A lock applies to this app, so it cannot be trusted.</source>
        <translation>此应用处于锁定状态，无法设为受信任。</translation>
    </message>
</context>
</TS>

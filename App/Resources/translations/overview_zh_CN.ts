<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="deeplink.protect.confirm.disable-network %@">
        <source>Block all network access for “%1”?</source>
        <translation>要阻止“%1”的所有网络访问吗？</translation>
    </message>
    <message id="deeplink.protect.confirm.disable-files %@">
        <source>Isolate “%1” from your files?</source>
        <translation>要将“%1”与你的文件隔离吗？</translation>
    </message>
    <message id="deeplink.protect.confirm.isolate %@">
        <source>Isolate “%1” from the network, your files and other programs?</source>
        <translation>要将“%1”与网络、你的文件和其他程序隔离吗？</translation>
    </message>
    <message id="deeplink.protect.confirm.network-guard %@">
        <source>Ask before “%1” connects to new addresses?</source>
        <translation>要在“%1”连接新地址前先询问你吗？</translation>
    </message>
    <message id="deeplink.protect.confirm.file-guard %@">
        <source>Ask before “%1” opens your sensitive files?</source>
        <translation>要在“%1”访问你的敏感文件前先询问你吗？</translation>
    </message>
    <message id="deeplink.trust.confirm.title %@">
        <source>Trust “%1” and stop monitoring it?</source>
        <translation>要信任“%1”并停止监控它吗？</translation>
    </message>
    <message id="deeplink.protect.confirm.source %@ %@">
        <source>Identifier: %1. Requested by “%2”, a sender that is not verified. Go ahead only if you asked for this change yourself.</source>
        <translation>标识符：%1。此请求来自“%2”，该发送方未经验证。只有在你本人要求此更改时才继续。</translation>
    </message>
    <message id="deeplink.protect.confirm.noSource %@">
        <source>Identifier: %1. Another application asked for this change; the sender is not verified. Go ahead only if you asked for it yourself.</source>
        <translation>标识符：%1。此更改由另一个应用请求，发送方未经验证。只有在你本人要求此更改时才继续。</translation>
    </message>
    <message id="deeplink.protect.confirm.apply">
        <source>Apply</source>
        <translation>应用</translation>
    </message>
    <message id="deeplink.trust.confirm.trust">
        <source>Trust</source>
        <translation>信任</translation>
    </message>
    <message id="deeplink.protect.done.disableNetwork %@">
        <source>Network access is now blocked for “%1”.</source>
        <translation>已阻止“%1”的网络访问。</translation>
    </message>
    <message id="deeplink.protect.done.disableFiles %@">
        <source>“%1” is now isolated from your files.</source>
        <translation>已将“%1”与你的文件隔离。</translation>
    </message>
    <message id="deeplink.protect.done.isolate %@">
        <source>“%1” is now isolated.</source>
        <translation>已隔离“%1”。</translation>
    </message>
    <message id="deeplink.protect.done.trust %@">
        <source>“%1” is now trusted.</source>
        <translation>已信任“%1”。</translation>
    </message>
    <message id="deeplink.protect.done.networkGuard %@">
        <source>Harrowmet now asks before “%1” connects to new addresses.</source>
        <translation>Harrowmet 现在会在“%1”连接新地址前询问你。</translation>
    </message>
    <message id="deeplink.protect.done.fileGuard %@">
        <source>Harrowmet now asks before “%1” opens your sensitive files.</source>
        <translation>Harrowmet 现在会在“%1”访问你的敏感文件前询问你。</translation>
    </message>
    <message id="deeplink.protect.notFound %@">
        <source>No application “%1” was found.</source>
        <translation>找不到应用“%1”。</translation>
    </message>
    <message id="deeplink.protect.locked %@">
        <source>“%1” is locked by a policy and cannot be trusted.</source>
        <translation>“%1”受锁定策略限制，无法被信任。</translation>
    </message>
    <message id="deeplink.protect.kept %@">
        <source>“%1” already has a stricter policy; nothing was changed.</source>
        <translation>“%1”已有更严格的策略，未做任何更改。</translation>
    </message>
    <message id="deeplink.protect.failed %@">
        <source>The change for “%1” could not be saved.</source>
        <translation>无法保存对“%1”的更改。</translation>
    </message>
    <message id="deeplink.refused.title">
        <source>A protection link was not followed</source>
        <translation>未执行保护链接</translation>
    </message>
    <message id="deeplink.refused.unreadable">
        <source>The link is not a protection link of Harrowmet, or it cannot be read.</source>
        <translation>该链接不是 Harrowmet 的保护链接，或无法读取。</translation>
    </message>
    <message id="deeplink.refused.unknownAction">
        <source>The link asks for no action Harrowmet knows.</source>
        <translation>该链接请求的操作 Harrowmet 无法识别。</translation>
    </message>
    <message id="deeplink.refused.missingApplication">
        <source>The link does not say which application to protect.</source>
        <translation>该链接未说明要保护哪个应用。</translation>
    </message>
    <message id="deeplink.refused.invalidApplication">
        <source>The link names the application with an identifier or path Harrowmet does not accept (a path must be absolute, without “..” or control characters).</source>
        <translation>该链接用 Harrowmet 不接受的标识符或路径指定应用（路径必须是绝对路径，且不含“..”或控制字符）。</translation>
    </message>
    <message id="overview.status">
        <source>Protection</source>
        <translation>保护状态</translation>
    </message>
    <message id="overview.limits.info">
        <source>Network protection judges every connection an application opens. File and program protection judges file access and the programs an application starts. Neither sees what an application sends through a local proxy unless the proxy integration is on, and neither judges the system's own services.</source>
        <translation>网络保护判断每个应用发起的每个连接；文件与程序保护判断文件访问和应用启动的程序。除非开启了代理集成，两者都看不到应用经由本地代理发出的流量，也不判断系统自身的服务。</translation>
    </message>
    <message id="overview.enforcement.footer">
        <source>Both services run as systemd units (harrowmet-netfilterd and harrowmet-endpointd). Installing them asks for an administrator password.</source>
        <translation>两项服务均以 systemd 单元运行（harrowmet-netfilterd 和 harrowmet-endpointd）。安装时需要输入管理员密码。</translation>
    </message>
    <message id="overview.enforcement.network">
        <source>Network protection</source>
        <translation>网络保护</translation>
    </message>
    <message id="overview.enforcement.endpoint">
        <source>File &amp; program protection</source>
        <translation>文件与程序保护</translation>
    </message>
    <message id="overview.enforcement.notInstalled">
        <source>Not installed</source>
        <translation>未安装</translation>
    </message>
    <message id="overview.otherUser">
        <source>Protection belongs to another user</source>
        <translation>保护服务属于另一位用户</translation>
    </message>
    <message id="overview.otherUser.detail">
        <source>The protection services on this computer take commands from another user account. Sign in as that user to change them, or ask an administrator to remove them (sudo systemctl disable --now harrowmet-netfilterd harrowmet-endpointd) before installing your own.</source>
        <translation>本机的保护服务只接受另一个用户账户的指令。请以该用户登录后再更改，或请管理员先将其移除（sudo systemctl disable --now harrowmet-netfilterd harrowmet-endpointd），再安装您自己的。</translation>
    </message>
    <message id="enforcement.status.versionMismatch">
        <source>Newer version installed</source>
        <translation>已安装较新版本</translation>
    </message>
    <message id="enforcement.status.failed">
        <source>Failed</source>
        <translation>失败</translation>
    </message>
    <message id="enforcement.status.checking">
        <source>Checking…</source>
        <translation>正在检查…</translation>
    </message>
    <message id="enforcement.status.installing">
        <source>Installing…</source>
        <translation>正在安装…</translation>
    </message>
    <message id="enforcement.status.needsApproval">
        <source>Needs approval</source>
        <translation>需要授权</translation>
    </message>
    <message id="enforcement.status.installed">
        <source>Installed</source>
        <translation>已安装</translation>
    </message>
    <message id="enforcement.status.requiresReboot">
        <source>Restart required</source>
        <translation>需要重启</translation>
    </message>
    <message id="enforcement.status.pendingCapability">
        <source>Waiting</source>
        <translation>等待中</translation>
    </message>
    <message id="enforcement.status.enabled">
        <source>On</source>
        <translation>已开启</translation>
    </message>
    <message id="enforcement.status.starting">
        <source>Starting…</source>
        <translation>正在启动…</translation>
    </message>
    <message id="enforcement.status.needsFullDiskAccess">
        <source>Needs file access</source>
        <translation>需要文件访问权限</translation>
    </message>
    <message id="enforcement.status.off">
        <source>Off</source>
        <translation>已关闭</translation>
    </message>
    <message id="enforcement.error.install">
        <source>The protection service could not be installed.</source>
        <translation>无法安装保护服务。</translation>
    </message>
    <message id="enforcement.error.missingEntitlement">
        <source>This build of Harrowmet may not install its protection services.</source>
        <translation>此版本的 Harrowmet 无权安装其保护服务。</translation>
    </message>
    <message id="enforcement.error.notInApplications">
        <source>Harrowmet must be installed from its package to install its services.</source>
        <translation>必须通过 Harrowmet 软件包安装后，才能安装其服务。</translation>
    </message>
    <message id="enforcement.error.signature">
        <source>The protection service's files failed their integrity check.</source>
        <translation>保护服务的文件未通过完整性检查。</translation>
    </message>
    <message id="enforcement.error.invalidConfiguration">
        <source>The protection service failed validation.</source>
        <translation>保护服务未通过验证。</translation>
    </message>
    <message id="enforcement.error.systemPolicy">
        <source>System policy does not allow installing the protection service.</source>
        <translation>系统策略不允许安装保护服务。</translation>
    </message>
    <message id="enforcement.error.filter">
        <source>The network filter could not be configured.</source>
        <translation>无法配置网络过滤。</translation>
    </message>
    <message id="enforcement.error.filterInvalid">
        <source>The network filter configuration is invalid.</source>
        <translation>网络过滤配置无效。</translation>
    </message>
    <message id="enforcement.error.filterDenied">
        <source>Permission to change the network filter was denied.</source>
        <translation>更改网络过滤的权限被拒绝。</translation>
    </message>
    <message id="enforcement.error.invalidConfiguration.detail">
        <source>The service's unit or configuration did not pass its check. Reinstall Harrowmet's package, then install the service again.</source>
        <translation>服务的单元或配置未通过检查。请重新安装 Harrowmet 软件包，然后再次安装该服务。</translation>
    </message>
    <message id="enforcement.error.signature.detail">
        <source>The service's files differ from those the package installed. Reinstall Harrowmet's package, then install the service again.</source>
        <translation>服务的文件与软件包安装的文件不一致。请重新安装 Harrowmet 软件包，然后再次安装该服务。</translation>
    </message>
    <message id="enforcement.versionMismatch.detail %@ %@">
        <source>The installed service (build %1) is newer than the one this application carries (build %2). Update Harrowmet's package.</source>
        <translation>已安装的服务（构建 %1）比本应用自带的版本（构建 %2）更新。请更新 Harrowmet 软件包。</translation>
    </message>
    <message id="enforcement.needsApproval.detail">
        <source>Enter an administrator password in the prompt that opened (polkit) to finish installing. If you closed it, press Install again.</source>
        <translation>请在弹出的授权窗口（polkit）中输入管理员密码以完成安装。</translation>
    </message>
    <message id="enforcement.requiresReboot.detail">
        <source>Restart the computer to finish the change.</source>
        <translation>请重启计算机以完成更改。</translation>
    </message>
    <message id="enforcement.pendingCapability.detail">
        <source>The service is installed and waits for the system to start it.</source>
        <translation>服务已安装，正在等待系统启动它。</translation>
    </message>
    <message id="enforcement.endpoint.starting.detail">
        <source>The service is running and is opening its file watcher. This normally takes a few seconds.</source>
        <translation>服务正在运行，正在开启文件监视。通常只需几秒钟。</translation>
    </message>
    <message id="enforcement.needsFullDiskAccess.detail">
        <source>The endpoint service may not watch files. Restart it so it runs with its permissions: sudo systemctl restart harrowmet-endpointd</source>
        <translation>端点服务无法监视文件。请重启该服务，使其以应有的权限运行：sudo systemctl restart harrowmet-endpointd</translation>
    </message>
    <message id="enforcement.error.notEntitled">
        <source>The endpoint service may not use the kernel's file monitoring on this system.</source>
        <translation>在此系统上，端点服务无法使用内核的文件监视功能。</translation>
    </message>
    <message id="enforcement.install">
        <source>Install</source>
        <translation>安装</translation>
    </message>
    <message id="enforcement.installEndpoint">
        <source>Install</source>
        <translation>安装</translation>
    </message>
    <message id="enforcement.enableFilter">
        <source>Turn On</source>
        <translation>开启</translation>
    </message>
    <message id="enforcement.disableFilter">
        <source>Turn Off</source>
        <translation>关闭</translation>
    </message>
    <message id="enforcement.enableEndpoint">
        <source>Turn On</source>
        <translation>开启</translation>
    </message>
    <message id="enforcement.disableEndpoint">
        <source>Turn Off</source>
        <translation>关闭</translation>
    </message>
    <message id="overview.ask.problem">
        <source>How do I fix this?</source>
        <translation>如何解决？</translation>
    </message>
    <message id="overview.ask.network.what">
        <source>What does network protection do?</source>
        <translation>网络保护有什么作用？</translation>
    </message>
    <message id="overview.ask.approval">
        <source>Why is approval needed?</source>
        <translation>为什么需要授权？</translation>
    </message>
    <message id="overview.ask.off">
        <source>What happens while it is off?</source>
        <translation>关闭后会怎样？</translation>
    </message>
    <message id="overview.ask.network.proxy">
        <source>How do my rules work with the proxy?</source>
        <translation>使用代理时规则如何生效？</translation>
    </message>
    <message id="overview.ask.network.active">
        <source>What does it not see?</source>
        <translation>它看不到哪些连接？</translation>
    </message>
    <message id="overview.ask.endpoint.what">
        <source>What does file &amp; program protection do?</source>
        <translation>文件与程序保护有什么作用？</translation>
    </message>
    <message id="overview.ask.endpoint.starting">
        <source>Why is it still starting?</source>
        <translation>为什么仍在启动？</translation>
    </message>
    <message id="overview.ask.endpoint.fda">
        <source>Why does it need file access?</source>
        <translation>为什么需要文件访问权限？</translation>
    </message>
    <message id="overview.ask.endpoint.on">
        <source>What does it govern?</source>
        <translation>它管控哪些行为？</translation>
    </message>
    <message id="overview.policyVersion">
        <source>Policy version</source>
        <translation>策略版本</translation>
    </message>
    <message id="overview.proxy.covered.title %@">
        <source>Local proxy %1 is covered</source>
        <translation>本地代理 %1 已受保护</translation>
    </message>
    <message id="overview.proxy.covered.detail">
        <source>Your block rules are enforced inside the proxy as well.</source>
        <translation>您的阻止规则在代理内同样生效。</translation>
    </message>
    <message id="overview.proxy.title %@">
        <source>Local proxy %1 in use</source>
        <translation>正在使用本地代理 %1</translation>
    </message>
    <message id="overview.proxy.unsupported.detail %@">
        <source>Traffic through %1 bypasses the network filter, and the proxy integration cannot drive it. Switch it to TUN mode and turn its system proxy off.</source>
        <translation>经由 %1 的流量会绕过网络过滤，且代理集成无法控制它。请将其切换到 TUN 模式并关闭其系统代理。</translation>
    </message>
    <message id="overview.proxy.detail">
        <source>Traffic sent through the proxy bypasses the network filter. Turn on the proxy integration in Settings to enforce your rules inside it.</source>
        <translation>经由代理发出的流量会绕过网络过滤。请在“设置”中开启代理集成，以在代理内执行您的规则。</translation>
    </message>
    <message id="overview.proxy.undermined %lld" numerus="yes">
        <source>Rules of %n applications are bypassed through the proxy.</source>
        <translation>
            <numerusform>有 %n 个应用的规则可经由代理被绕过。</numerusform>
        </translation>
    </message>
    <message id="overview.askCoverage.title">
        <source>Unanswered questions are allowed</source>
        <translation>未回答的询问将被允许</translation>
    </message>
    <message id="overview.askCoverage.detail">
        <source>Some rules ask before allowing, but Harrowmet does not start at login and unanswered questions are allowed. While it is not running, everything it would ask about is let through.</source>
        <translation>部分规则会在允许前询问，但 Harrowmet 不会在登录时启动，且未回答的询问会被允许。它未运行时，所有本应询问的操作都会被放行。</translation>
    </message>
    <message id="overview.askCoverage.openSettings">
        <source>Open Settings</source>
        <translation>打开设置</translation>
    </message>
    <message id="overview.summary">
        <source>Summary</source>
        <translation>概况</translation>
    </message>
    <message id="overview.pendingApps %lld" numerus="yes">
        <source>%n new applications</source>
        <translation>
            <numerusform>%n 个新应用</numerusform>
        </translation>
    </message>
    <message id="overview.pendingApps.chip">
        <source>Needs a decision</source>
        <translation>待决定</translation>
    </message>
    <message id="triage.review">
        <source>Review</source>
        <translation>查看</translation>
    </message>
    <message id="overview.apps">
        <source>Applications</source>
        <translation>应用</translation>
    </message>
    <message id="overview.ownSettings">
        <source>With their own settings</source>
        <translation>有独立设置</translation>
    </message>
    <message id="overview.globalMode">
        <source>Network default</source>
        <translation>网络默认</translation>
    </message>
    <message id="overview.globalFiles">
        <source>Files default</source>
        <translation>文件默认</translation>
    </message>
    <message id="overview.globalChildProcesses">
        <source>Launched programs default</source>
        <translation>启动程序默认</translation>
    </message>
    <message id="overview.lockedApps">
        <source>Locked</source>
        <translation>已锁定</translation>
    </message>
    <message id="overview.trustedApps">
        <source>Trusted applications</source>
        <translation>受信任的应用</translation>
    </message>
    <message id="diagnostics.title">
        <source>Diagnostics</source>
        <translation>诊断</translation>
    </message>
    <message id="diagnostics.enforcement">
        <source>Protection services</source>
        <translation>保护服务</translation>
    </message>
    <message id="diagnostics.filterXPC">
        <source>Network service socket</source>
        <translation>网络服务套接字</translation>
    </message>
    <message id="diagnostics.endpointXPC">
        <source>Endpoint service socket</source>
        <translation>端点服务套接字</translation>
    </message>
    <message id="diagnostics.endpointClient">
        <source>File watcher</source>
        <translation>文件监视</translation>
    </message>
    <message id="diagnostics.appSnapshot">
        <source>Application's policy</source>
        <translation>应用的策略</translation>
    </message>
    <message id="diagnostics.probe">
        <source>Check Again</source>
        <translation>重新检查</translation>
    </message>
    <message id="diagnostics.storage">
        <source>Storage</source>
        <translation>存储</translation>
    </message>
    <message id="diagnostics.databasePath">
        <source>Database</source>
        <translation>数据库</translation>
    </message>
    <message id="diagnostics.activityRows">
        <source>Activity records</source>
        <translation>活动记录</translation>
    </message>
    <message id="diagnostics.apps">
        <source>Applications</source>
        <translation>应用</translation>
    </message>
    <message id="diagnostics.ownSettings">
        <source>With their own settings</source>
        <translation>有独立设置</translation>
    </message>
    <message id="diagnostics.logs">
        <source>Logs</source>
        <translation>日志</translation>
    </message>
    <message id="diagnostics.logs.footer">
        <source>Run this command in a terminal to follow the journal of both services and of the application, whether systemd or scripts/run started them. Reading the services' lines may need sudo or membership of the systemd-journal group.</source>
        <translation>在终端中运行此命令，可跟踪两项服务和应用自身的日志，无论它们由 systemd 还是 scripts/run 启动。读取服务的日志可能需要 sudo 或 systemd-journal 组成员身份。</translation>
    </message>
    <message id="diagnostics.copy">
        <source>Copy Report</source>
        <translation>复制报告</translation>
    </message>
    <message id="diagnostics.unreachable">
        <source>Not reachable</source>
        <translation>无法连接</translation>
    </message>
    <message id="diagnostics.noSnapshot">
        <source>No policy yet</source>
        <translation>尚无策略</translation>
    </message>
    <message id="diagnostics.clientRunning">
        <source>Running</source>
        <translation>运行中</translation>
    </message>
    <message id="featuredApps.title">
        <source>Featured Apps</source>
        <translation>精选应用</translation>
    </message>
    <message id="featuredApps.footer">
        <source>Other applications from the makers of Harrowmet.</source>
        <translation>Harrowmet 开发者的其他应用。</translation>
    </message>
    <message id="featuredApps.loading">
        <source>Loading…</source>
        <translation>正在加载…</translation>
    </message>
    <message id="featuredApps.failed">
        <source>The list could not be loaded.</source>
        <translation>无法加载列表。</translation>
    </message>
    <message id="featuredApps.empty">
        <source>No featured applications.</source>
        <translation>暂无精选应用。</translation>
    </message>
    <message id="featuredApps.stars %lld" numerus="yes">
        <source>%n stars</source>
        <translation>
            <numerusform>%n 星</numerusform>
        </translation>
    </message>
    <message id="featuredApps.installed">
        <source>Installed</source>
        <translation>已安装</translation>
    </message>
    <message id="featuredApps.open">
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message id="featuredApps.download">
        <source>Download</source>
        <translation>下载</translation>
    </message>
    <message id="about.website">
        <source>Website</source>
        <translation>网站</translation>
    </message>
    <message id="about.contact">
        <source>Contact Support</source>
        <translation>联系支持</translation>
    </message>
    <message id="about.privacy">
        <source>Privacy Policy</source>
        <translation>隐私政策</translation>
    </message>
    <message id="about.terms">
        <source>Terms of Use</source>
        <translation>使用条款</translation>
    </message>
    <message id="about.footer">
        <source>Updates come with Harrowmet's package from your distribution's package manager.</source>
        <translation>更新随 Harrowmet 软件包通过您的发行版包管理器提供。</translation>
    </message>
</context>
</TS>

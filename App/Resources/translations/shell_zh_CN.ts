<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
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
        <translation>跟随全局默认</translation>
    </message>
    <message id="protectionMode.relaxed">
        <source>Relaxed</source>
        <translation>宽松</translation>
    </message>
    <message id="protectionMode.standard">
        <source>Standard</source>
        <translation>标准</translation>
    </message>
    <message id="protectionMode.custom">
        <source>Custom</source>
        <translation>自定义</translation>
    </message>
    <message id="protectionMode.noNetwork">
        <source>No network</source>
        <translation>禁止联网</translation>
    </message>
    <message id="protectionMode.fullIsolation">
        <source>Full isolation</source>
        <translation>完全隔离</translation>
    </message>
    <message id="preset.followGlobal.hint">
        <source>Uses the global network, file and program rules.</source>
        <translation>沿用全局的网络、文件和程序规则。</translation>
    </message>
    <message id="preset.relaxed.hint">
        <source>Allows network access and files without asking.</source>
        <translation>允许联网和访问文件，不做询问。</translation>
    </message>
    <message id="preset.standard.hint">
        <source>Asks before new connections and guards sensitive folders.</source>
        <translation>新连接先询问，并保护敏感文件夹。</translation>
    </message>
    <message id="preset.noNetwork.hint">
        <source>Blocks every network connection of this application.</source>
        <translation>阻止此应用的所有网络连接。</translation>
    </message>
    <message id="preset.fullIsolation.hint">
        <source>Blocks the network, your files and starting other programs.</source>
        <translation>阻止联网、访问你的文件以及启动其他程序。</translation>
    </message>
    <message id="preset.followGlobal.confirm">
        <source>Let this application follow the global defaults? Its own rules are removed.</source>
        <translation>让此应用改为跟随全局默认？它自己的规则将被移除。</translation>
    </message>
    <message id="preset.relaxed.confirm">
        <source>Apply the relaxed preset? The application may then connect anywhere and use your files.</source>
        <translation>应用“宽松”预设？此后该应用可以连接任何地址并使用你的文件。</translation>
    </message>
    <message id="preset.standard.confirm">
        <source>Apply the standard preset? New connections will be asked about and sensitive folders guarded.</source>
        <translation>应用“标准”预设？之后的新连接会先询问你，敏感文件夹也会受到保护。</translation>
    </message>
    <message id="preset.noNetwork.confirm">
        <source>Apply the no-network preset? Every connection of this application will be blocked.</source>
        <translation>应用“禁止联网”预设？此应用的所有连接都将被阻止。</translation>
    </message>
    <message id="preset.fullIsolation.confirm">
        <source>Apply full isolation? The application loses network access, your files and the right to start other programs.</source>
        <translation>应用“完全隔离”？此应用将无法联网、无法访问你的文件，也不能启动其他程序。</translation>
    </message>
    <message id="filePermission.noAccess">
        <source>No access</source>
        <translation>禁止访问</translation>
    </message>
    <message id="filePermission.readOnly">
        <source>Read only</source>
        <translation>只读</translation>
    </message>
    <message id="filePermission.writeOnly">
        <source>Write only</source>
        <translation>只写</translation>
    </message>
    <message id="filePermission.readWrite">
        <source>Read and write</source>
        <translation>读写</translation>
    </message>
    <message id="filePermission.custom">
        <source>Custom</source>
        <translation>自定义</translation>
    </message>
    <message id="filePermission.ask">
        <source>Ask</source>
        <translation>询问</translation>
    </message>
    <message id="file.default.noAccess.hint">
        <source>Files that no rule covers cannot be opened.</source>
        <translation>未被规则覆盖的文件一律不能打开。</translation>
    </message>
    <message id="file.default.readOnly.hint">
        <source>Files that no rule covers can be read but not changed.</source>
        <translation>未被规则覆盖的文件可以读取，但不能修改。</translation>
    </message>
    <message id="file.default.readWrite.hint">
        <source>Files that no rule covers can be read and changed.</source>
        <translation>未被规则覆盖的文件可以读取和修改。</translation>
    </message>
    <message id="file.default.ask.hint">
        <source>You are asked before a file that no rule covers is opened.</source>
        <translation>打开未被规则覆盖的文件前会先询问你。</translation>
    </message>
    <message id="file.default.custom.hint">
        <source>Each operation on files that no rule covers follows its own setting.</source>
        <translation>对未被规则覆盖的文件，每种操作按各自的设置处理。</translation>
    </message>
    <message id="fileOperation.read">
        <source>Read</source>
        <translation>读取</translation>
    </message>
    <message id="fileOperation.create">
        <source>Create</source>
        <translation>创建</translation>
    </message>
    <message id="fileOperation.modify">
        <source>Modify</source>
        <translation>修改</translation>
    </message>
    <message id="fileOperation.delete">
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message id="fileOperation.rename">
        <source>Rename</source>
        <translation>重命名</translation>
    </message>
    <message id="fileOperation.execute">
        <source>Execute</source>
        <translation>执行</translation>
    </message>
    <message id="host.kind.domain">
        <source>Domain</source>
        <translation>域名</translation>
    </message>
    <message id="host.kind.address">
        <source>Address</source>
        <translation>地址</translation>
    </message>
    <message id="host.kind.range">
        <source>Network range</source>
        <translation>网段</translation>
    </message>
    <message id="host.kind.keyword">
        <source>Keyword</source>
        <translation>关键词</translation>
    </message>
    <message id="host.kind.any">
        <source>Any host</source>
        <translation>任意主机</translation>
    </message>
    <message id="host.kind.localNetwork">
        <source>Local network</source>
        <translation>本地网络</translation>
    </message>
    <message id="networkMode.allowByDefault.title">
        <source>Allow by default</source>
        <translation>默认允许</translation>
    </message>
    <message id="networkMode.allowByDefault.hint">
        <source>Connections are allowed unless a rule blocks them.</source>
        <translation>除非有规则阻止，否则一律允许连接。</translation>
    </message>
    <message id="networkMode.askOnNewAddress.title">
        <source>Ask on new address</source>
        <translation>遇到新地址时询问</translation>
    </message>
    <message id="networkMode.askOnNewAddress.hint">
        <source>You are asked the first time the application connects somewhere new.</source>
        <translation>应用首次连接新地址时会先询问你。</translation>
    </message>
    <message id="networkMode.allowListOnly.title">
        <source>Allow list only</source>
        <translation>仅限允许列表</translation>
    </message>
    <message id="networkMode.allowListOnly.hint">
        <source>Only hosts on the allow list can be reached.</source>
        <translation>只能连接允许列表中的主机。</translation>
    </message>
    <message id="networkMode.blockAll.title">
        <source>Block all</source>
        <translation>全部阻止</translation>
    </message>
    <message id="networkMode.blockAll.hint">
        <source>Every connection is blocked.</source>
        <translation>所有连接都会被阻止。</translation>
    </message>
    <message id="networkProtocol.any">
        <source>Any protocol</source>
        <translation>任意协议</translation>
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
        <translation>任意方向</translation>
    </message>
    <message id="networkDirection.outbound">
        <source>Outgoing</source>
        <translation>出站</translation>
    </message>
    <message id="networkDirection.inbound">
        <source>Incoming</source>
        <translation>入站</translation>
    </message>
    <message id="childProcess.followParent.title">
        <source>Follow the parent</source>
        <translation>跟随父进程</translation>
    </message>
    <message id="childProcess.followParent.hint">
        <source>Programs it starts get the same rules as the application.</source>
        <translation>它启动的程序与该应用使用相同的规则。</translation>
    </message>
    <message id="childProcess.ask.title">
        <source>Ask</source>
        <translation>询问</translation>
    </message>
    <message id="childProcess.ask.hint">
        <source>You are asked before it starts another program.</source>
        <translation>它启动其他程序前会先询问你。</translation>
    </message>
    <message id="childProcess.independent.title">
        <source>Independent</source>
        <translation>独立</translation>
    </message>
    <message id="childProcess.independent.hint">
        <source>Programs it starts follow their own rules.</source>
        <translation>它启动的程序遵循各自的规则。</translation>
    </message>
    <message id="childProcess.block.title">
        <source>Block</source>
        <translation>阻止</translation>
    </message>
    <message id="childProcess.block.hint">
        <source>It may not start other programs.</source>
        <translation>不允许它启动其他程序。</translation>
    </message>
    <message id="fileTemplate.broad.title">
        <source>Broad</source>
        <translation>宽泛</translation>
    </message>
    <message id="fileTemplate.broad.hint">
        <source>Read and write anywhere except system folders.</source>
        <translation>除系统文件夹外，可在任何位置读写。</translation>
    </message>
    <message id="fileTemplate.broad.confirm">
        <source>Apply the broad template? The application may read and change files almost anywhere.</source>
        <translation>应用“宽泛”模板？该应用几乎可以在任何位置读取和修改文件。</translation>
    </message>
    <message id="fileTemplate.standard.title">
        <source>Standard</source>
        <translation>标准</translation>
    </message>
    <message id="fileTemplate.standard.hint">
        <source>Read and write in your folders; asks before sensitive ones.</source>
        <translation>可在你的文件夹中读写，访问敏感文件夹前会先询问。</translation>
    </message>
    <message id="fileTemplate.standard.confirm">
        <source>Apply the standard template? You will be asked before it opens sensitive folders such as keys and passwords.</source>
        <translation>应用“标准”模板？该应用访问密钥、密码等敏感文件夹前会先询问你。</translation>
    </message>
    <message id="fileTemplate.strict.title">
        <source>Strict</source>
        <translation>严格</translation>
    </message>
    <message id="fileTemplate.strict.hint">
        <source>Reads your files except keys and passwords, asks before your documents and media, and writes only in its own folders.</source>
        <translation>可读取除密钥和密码以外的文件，访问你的文档和媒体前会先询问，只能在自己的文件夹中写入。</translation>
    </message>
    <message id="fileTemplate.strict.confirm">
        <source>Apply the strict template? The application keeps access to its own data only.</source>
        <translation>应用“严格”模板？该应用将只能访问自己的数据。</translation>
    </message>
    <message id="fileTemplate.isolated.title">
        <source>Isolated</source>
        <translation>隔离</translation>
    </message>
    <message id="fileTemplate.isolated.hint">
        <source>No access to your files; only its own folders and what every program needs to start.</source>
        <translation>无法访问你的文件；只能使用自己的文件夹和每个程序启动所需的系统文件。</translation>
    </message>
    <message id="fileTemplate.isolated.confirm">
        <source>Apply the isolated template? The application loses access to your files.</source>
        <translation>应用“隔离”模板？该应用将无法访问你的文件。</translation>
    </message>
    <message id="fileTemplate.standard.chip">
        <source>Asks before secrets</source>
        <translation>访问机密前询问</translation>
    </message>
    <message id="fileTemplate.strict.chip">
        <source>Writes only its own</source>
        <translation>仅写入自己的文件夹</translation>
    </message>
    <message id="badge.followGlobal">
        <source>Follows global</source>
        <translation>跟随全局</translation>
    </message>
    <message id="badge.fromGlobal">
        <source>From global</source>
        <translation>来自全局</translation>
    </message>
    <message id="badge.own">
        <source>Own</source>
        <translation>自有</translation>
    </message>
    <message id="badge.forced">
        <source>Locked</source>
        <translation>已锁定</translation>
    </message>
    <message id="badge.external">
        <source>External</source>
        <translation>外部</translation>
    </message>
    <message id="sidebar.overview">
        <source>Overview</source>
        <translation>概览</translation>
    </message>
    <message id="sidebar.applications">
        <source>Applications</source>
        <translation>应用程序</translation>
    </message>
    <message id="sidebar.activity">
        <source>Activity</source>
        <translation>活动</translation>
    </message>
    <message id="sidebar.globalControl">
        <source>Global Control</source>
        <translation>全局控制</translation>
    </message>
    <message id="sidebar.aiAssistant">
        <source>AI Assistant</source>
        <translation>AI 助手</translation>
    </message>
    <message id="sidebar.settings">
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message id="sidebar.featuredApps">
        <source>Featured Apps</source>
        <translation>精选应用</translation>
    </message>
    <message id="sidebar.about">
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message id="network.rule.expired">
        <source>Expired</source>
        <translation>已过期</translation>
    </message>
    <message id="network.rule.expires %@">
        <source>Expires in %1</source>
        <translation>%1后到期</translation>
    </message>
    <message id="duration.minutes %lld" numerus="yes">
        <source>%n min</source>
        <translation>
            <numerusform>%n 分钟</numerusform>
        </translation>
    </message>
    <message id="duration.hours %lld" numerus="yes">
        <source>%n hr</source>
        <translation>
            <numerusform>%n 小时</numerusform>
        </translation>
    </message>
    <message id="duration.hoursMinutes %lld %lld" numerus="yes">
        <source>%n hr %2</source>
        <translation>
            <numerusform>%n 小时 %2</numerusform>
        </translation>
    </message>
    <message id="duration.hoursMinutes %lld %lld #2" numerus="yes">
        <source>%n min</source>
        <translation>
            <numerusform>%n 分钟</numerusform>
        </translation>
    </message>
    <message id="footer.enforcementEnabled">
        <source>Protection is on</source>
        <translation>保护已开启</translation>
    </message>
    <message id="footer.enforcementChecking">
        <source>Checking protection…</source>
        <translation>正在检查保护状态…</translation>
    </message>
    <message id="footer.enforcementPaused">
        <source>Protection is paused</source>
        <translation>保护已暂停</translation>
    </message>
    <message id="footer.enforcementNotInstalled">
        <source>Protection is not installed</source>
        <translation>尚未安装保护</translation>
    </message>
    <message id="footer.otherUser">
        <source>Protection belongs to another user</source>
        <translation>保护服务属于另一位用户</translation>
    </message>
    <message id="menu.status.on">
        <source>Protection: On</source>
        <translation>保护：已开启</translation>
    </message>
    <message id="menu.status.off">
        <source>Protection: Off</source>
        <translation>保护：已关闭</translation>
    </message>
    <message id="menu.status.otherUser">
        <source>Protection belongs to another user</source>
        <translation>保护服务属于另一位用户</translation>
    </message>
    <message id="activity.pending %lld" numerus="yes">
        <source>%n waiting for an answer</source>
        <translation>
            <numerusform>%n 项等待回答</numerusform>
        </translation>
    </message>
    <message id="menu.pause">
        <source>Pause Protection</source>
        <translation>暂停保护</translation>
    </message>
    <message id="menu.pause.minutes %lld" numerus="yes">
        <source>For %n Minutes</source>
        <translation>
            <numerusform>暂停 %n 分钟</numerusform>
        </translation>
    </message>
    <message id="menu.pause.hour">
        <source>For 1 Hour</source>
        <translation>暂停 1 小时</translation>
    </message>
    <message id="menu.pause.indefinite">
        <source>Until Resumed</source>
        <translation>直到手动恢复</translation>
    </message>
    <message id="menu.resumeFilter">
        <source>Resume Protection</source>
        <translation>恢复保护</translation>
    </message>
    <message id="menu.resume.at %@">
        <source>Resumes at %1</source>
        <translation>将于 %1 恢复</translation>
    </message>
    <message id="menu.rules">
        <source>Applications…</source>
        <translation>应用程序…</translation>
    </message>
    <message id="menu.activity">
        <source>Activity…</source>
        <translation>活动…</translation>
    </message>
    <message id="menu.globalControl">
        <source>Global Control…</source>
        <translation>全局控制…</translation>
    </message>
    <message id="menu.settings">
        <source>Settings…</source>
        <translation>设置…</translation>
    </message>
    <message id="menu.checkForUpdates">
        <source>Check for Updates…</source>
        <translation>检查更新…</translation>
    </message>
    <message id="menu.quit">
        <source>Quit Harrowmet</source>
        <translation>退出 Harrowmet</translation>
    </message>
    <message id="launch.loading">
        <source>Starting Harrowmet…</source>
        <translation>正在启动 Harrowmet…</translation>
    </message>
    <message id="launch.failed.title">
        <source>Harrowmet could not start</source>
        <translation>Harrowmet 无法启动</translation>
    </message>
    <message id="action.retry">
        <source>Try Again</source>
        <translation>重试</translation>
    </message>
    <message id="action.cancel">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="action.ok">
        <source>OK</source>
        <translation>好</translation>
    </message>
    <message id="error.title">
        <source>Something went wrong</source>
        <translation>出现问题</translation>
    </message>
    <message id="error.generic">
        <source>Something went wrong. Please try again.</source>
        <translation>出现了问题，请重试。</translation>
    </message>
    <message id="storage.error.unavailable">
        <source>The database could not be opened.</source>
        <translation>无法打开数据库。</translation>
    </message>
    <message id="storage.error.query">
        <source>The database could not complete the request.</source>
        <translation>数据库无法完成此请求。</translation>
    </message>
    <message id="storage.error.corruptRecord">
        <source>A stored record could not be read.</source>
        <translation>无法读取一条已保存的记录。</translation>
    </message>
    <message id="storage.error.migration">
        <source>The database could not be upgraded.</source>
        <translation>无法升级数据库。</translation>
    </message>
    <message id="quit.confirm.title">
        <source>Quit Harrowmet?</source>
        <translation>要退出 Harrowmet 吗？</translation>
    </message>
    <message id="quit.confirm.message">
        <source>Protection keeps running while Harrowmet is closed, but nobody answers asks until you open it again.</source>
        <translation>关闭 Harrowmet 后保护仍会继续，但在你重新打开之前，没有人会回应询问。</translation>
    </message>
    <message id="quit.confirm.quit">
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message id="a11y.moreInfo">
        <source>More information</source>
        <translation>更多信息</translation>
    </message>
    <message id="enforcement.pendingNotice">
        <source>File and program rules are not enforced right now.</source>
        <translation>文件和程序规则目前尚未生效。</translation>
    </message>
    <message id="editor.scope.app %@">
        <source>Rules for %1</source>
        <translation>“%1”的规则</translation>
    </message>
    <message id="editor.scope.app.hint">
        <source>These rules apply to this application only.</source>
        <translation>这些规则仅适用于此应用。</translation>
    </message>
    <message id="editor.scope.global">
        <source>Global defaults</source>
        <translation>全局默认</translation>
    </message>
    <message id="editor.scope.global.hint">
        <source>These rules apply to every application that follows the global defaults.</source>
        <translation>这些规则适用于所有跟随全局默认的应用。</translation>
    </message>
    <message id="menu.uninstall">
        <source>Remove Protection…</source>
        <translation>移除防护…</translation>
    </message>
    <message id="uninstall.confirm.title">
        <source>Remove Harrowmet's protection?</source>
        <translation>移除 Harrowmet 的防护？</translation>
    </message>
    <message id="uninstall.confirm.message">
        <source>The network filter and the file and program protection are switched off and their services are removed from this computer. You will be asked for an administrator password. Your rules, activity and settings are kept.</source>
        <translation>网络过滤和文件与程序防护将被关闭，它们的服务将从这台电脑上移除。系统会要求输入管理员密码。你的规则、活动记录和设置都会保留。</translation>
    </message>
    <message id="uninstall.confirm.confirm">
        <source>Remove Protection</source>
        <translation>移除防护</translation>
    </message>
    <message id="uninstall.done.title">
        <source>Protection removed</source>
        <translation>防护已移除</translation>
    </message>
    <message id="uninstall.done.message">
        <source>The network filter and the file and program protection are gone from this computer, and Harrowmet no longer starts at login. Your rules, activity and settings are kept; installing the protection again brings them back into effect.</source>
        <translation>网络过滤和文件与程序防护已从这台电脑上移除，Harrowmet 也不再在登录时启动。你的规则、活动记录和设置都已保留；重新安装防护后它们会再次生效。</translation>
    </message>
    <message id="uninstall.partial.title">
        <source>Protection not fully removed</source>
        <translation>防护未完全移除</translation>
    </message>
    <message id="uninstall.partial.removed">
        <source>Removed:</source>
        <translation>已移除：</translation>
    </message>
    <message id="uninstall.partial.remaining">
        <source>Still in place:</source>
        <translation>仍然保留：</translation>
    </message>
    <message id="uninstall.partial.hint">
        <source>Choose Remove Protection again to retry. To remove the services by hand, run in a terminal: sudo systemctl disable --now harrowmet-netfilterd harrowmet-endpointd</source>
        <translation>可再次选择“移除防护”重试。如需手动移除服务，请在终端中运行：sudo systemctl disable --now harrowmet-netfilterd harrowmet-endpointd</translation>
    </message>
    <message id="uninstall.item.filter">
        <source>the network filter</source>
        <translation>网络过滤</translation>
    </message>
    <message id="uninstall.item.filterRules">
        <source>the network filter's rules (its service did not answer)</source>
        <translation>网络过滤的规则（其服务未响应）</translation>
    </message>
    <message id="uninstall.item.networkService">
        <source>the network service (harrowmet-netfilterd)</source>
        <translation>网络服务（harrowmet-netfilterd）</translation>
    </message>
    <message id="uninstall.item.endpointService">
        <source>the file and program service (harrowmet-endpointd)</source>
        <translation>文件与程序服务（harrowmet-endpointd）</translation>
    </message>
    <message id="uninstall.item.loginItem">
        <source>starting at login</source>
        <translation>登录时启动</translation>
    </message>
    <message id="uninstall.item.noAnswer %@">
        <source>%1, no answer from the system within 30 seconds</source>
        <translation>%1，系统在 30 秒内没有回应</translation>
    </message>
    <message id="systemHelp.services.title">
        <source>Protection services</source>
        <translation>防护服务</translation>
    </message>
    <message id="systemHelp.services.message">
        <source>Harrowmet's protection runs as two systemd services, harrowmet-netfilterd (network) and harrowmet-endpointd (files and programs). Installing, starting or removing them asks for an administrator password in the system's authentication (polkit) prompt. Harrowmet starts at login through its autostart entry. To see how they are doing, run in a terminal:</source>
        <translation>Harrowmet 的防护由两个 systemd 服务组成：harrowmet-netfilterd（网络）和 harrowmet-endpointd（文件与程序）。安装、启动或移除它们时，系统的身份验证（polkit）窗口会要求输入管理员密码。Harrowmet 通过自启动项在登录时启动。要查看它们的状态，请在终端中运行：</translation>
    </message>
    <message id="systemHelp.fileAccess.title">
        <source>File and program protection</source>
        <translation>文件与程序防护</translation>
    </message>
    <message id="systemHelp.fileAccess.message">
        <source>There is no file-access permission to grant on Linux: the service harrowmet-endpointd runs as root and watches files by itself. If file and program protection does not start, look at the service and its log; starting it again asks for an administrator password (polkit). Run in a terminal:</source>
        <translation>Linux 上无需授予文件访问权限：harrowmet-endpointd 服务以 root 身份运行，自行监视文件。如果文件与程序防护没有启动，请查看该服务及其日志；重新启动它时会要求输入管理员密码（polkit）。请在终端中运行：</translation>
    </message>
    <message id="origin.package %@">
        <source>Debian package %1</source>
        <translation>Debian 软件包 %1</translation>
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
        <translation>不是来自软件包</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="settings.general">
        <source>General</source>
        <translation>常规</translation>
    </message>
    <message id="settings.launchAtLogin">
        <source>Start at login</source>
        <translation>登录时启动</translation>
    </message>
    <message id="settings.launchAtLogin.footer">
        <source>Harrowmet starts in the tray when you log in, so protection and asks are ready.</source>
        <translation>登录时 Harrowmet 在托盘中启动，保护和询问随时可用。</translation>
    </message>
    <message id="settings.launchAtLogin.failed">
        <source>The login item could not be changed. Check the autostart folder.</source>
        <translation>无法更改登录项。请检查自动启动文件夹。</translation>
    </message>
    <message id="settings.policies">
        <source>Policies</source>
        <translation>策略</translation>
    </message>
    <message id="settings.newAppDefault">
        <source>New applications</source>
        <translation>新应用程序</translation>
    </message>
    <message id="settings.newAppDefault.footer">
        <source>What Harrowmet does with an application it sees for the first time.</source>
        <translation>Harrowmet 首次发现某个应用程序时的处理方式。</translation>
    </message>
    <message id="newAppDefault.followGlobal">
        <source>Follow the global defaults</source>
        <translation>遵循全局默认设置</translation>
    </message>
    <message id="newAppDefault.askOnFirstSeen">
        <source>Ask me when first seen</source>
        <translation>首次发现时询问我</translation>
    </message>
    <message id="newAppDefault.applyStandardProtection">
        <source>Apply standard protection</source>
        <translation>应用标准保护</translation>
    </message>
    <message id="newAppDefault.applyRelaxedMode">
        <source>Apply relaxed mode</source>
        <translation>应用宽松模式</translation>
    </message>
    <message id="settings.enforcement">
        <source>Enforcement</source>
        <translation>执行</translation>
    </message>
    <message id="settings.askFallback">
        <source>When an ask goes unanswered</source>
        <translation>询问无人应答时</translation>
    </message>
    <message id="settings.askFallback.footer">
        <source>Applied when an ask times out or cannot be shown.</source>
        <translation>询问超时或无法显示时采用。</translation>
    </message>
    <message id="settings.askFallback.allow">
        <source>Allow</source>
        <translation>允许</translation>
    </message>
    <message id="settings.askFallback.block">
        <source>Block</source>
        <translation>阻止</translation>
    </message>
    <message id="settings.askTimeout">
        <source>Ask time-out</source>
        <translation>询问超时</translation>
    </message>
    <message id="settings.askTimeout.seconds %lld" numerus="yes">
        <source>%n seconds</source>
        <translation>
            <numerusform>%n 秒</numerusform>
        </translation>
    </message>
    <message id="settings.activity">
        <source>Activity</source>
        <translation>活动</translation>
    </message>
    <message id="settings.activityRetention.recentOnly">
        <source>Only recent activity is kept; older entries are removed automatically.</source>
        <translation>仅保留最近的活动；较早的记录会自动删除。</translation>
    </message>
    <message id="settings.notifications">
        <source>Notifications</source>
        <translation>通知</translation>
    </message>
    <message id="settings.notifyBlocked">
        <source>Notify me of blocked connections</source>
        <translation>连接被阻止时通知我</translation>
    </message>
    <message id="settings.notifyBlocked.footer">
        <source>A notification appears when a rule blocks a connection.</source>
        <translation>规则阻止连接时显示通知。</translation>
    </message>
    <message id="settings.notifyBlocked.denied">
        <source>No notification service answers on this desktop, so Harrowmet cannot show notifications.</source>
        <translation>此桌面上没有可用的通知服务，Harrowmet 无法显示通知。</translation>
    </message>
    <message id="settings.proxyBridge">
        <source>Proxy bridge</source>
        <translation>代理桥接</translation>
    </message>
    <message id="settings.proxyBridge.footer">
        <source>Carries your block rules into a local mihomo proxy core, so connections through the proxy are blocked too.</source>
        <translation>将阻止规则同步到本地 mihomo 代理内核，使经由代理的连接同样被阻止。</translation>
    </message>
    <message id="settings.proxyBridge.enable">
        <source>Connect to the local proxy core</source>
        <translation>连接本地代理内核</translation>
    </message>
    <message id="settings.proxyBridge.endpoint">
        <source>Controller address</source>
        <translation>控制器地址</translation>
    </message>
    <message id="settings.proxyBridge.endpoint.invalid">
        <source>The controller address must be a port on this computer, such as 127.0.0.1:9090.</source>
        <translation>控制器地址必须是本机端口，例如 127.0.0.1:9090。</translation>
    </message>
    <message id="settings.proxyBridge.secret">
        <source>Controller secret</source>
        <translation>控制器密钥</translation>
    </message>
    <message id="settings.proxyBridge.secret.stored">
        <source>Secret stored</source>
        <translation>密钥已保存</translation>
    </message>
    <message id="settings.proxyBridge.secret.prompt">
        <source>Enter the controller secret</source>
        <translation>输入控制器密钥</translation>
    </message>
    <message id="settings.proxyBridge.secret.save">
        <source>Save Secret</source>
        <translation>保存密钥</translation>
    </message>
    <message id="settings.proxyBridge.enforce">
        <source>Enforce block rules through the proxy</source>
        <translation>通过代理执行阻止规则</translation>
    </message>
    <message id="settings.proxyBridge.status">
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message id="settings.proxyBridge.unsupportedCore %@">
        <source>The proxy in use (%1) cannot be controlled by Harrowmet; connections through it are not filtered.</source>
        <translation>当前使用的代理（%1）无法由 Harrowmet 控制；经由它的连接不会被过滤。</translation>
    </message>
    <message id="settings.proxyBridge.needsRestart">
        <source>Restart the proxy core to load the block rules.</source>
        <translation>请重启代理内核以加载阻止规则。</translation>
    </message>
    <message id="settings.proxyBridge.providerMissing">
        <source>The proxy core has not loaded the block rules yet.</source>
        <translation>代理内核尚未加载阻止规则。</translation>
    </message>
    <message id="settings.proxyBridge.configUnsupported">
        <source>The proxy core's configuration could not be changed safely; add the block rules by hand.</source>
        <translation>无法安全地修改代理内核的配置；请手动添加阻止规则。</translation>
    </message>
    <message id="proxyBridge.status.connected %@">
        <source>Connected (%1)</source>
        <translation>已连接（%1）</translation>
    </message>
    <message id="proxyBridge.status.connecting">
        <source>Connecting…</source>
        <translation>正在连接…</translation>
    </message>
    <message id="proxyBridge.status.failed">
        <source>Not connected</source>
        <translation>未连接</translation>
    </message>
    <message id="proxyBridge.status.unauthorized">
        <source>Wrong secret</source>
        <translation>密钥错误</translation>
    </message>
    <message id="proxyBridge.status.otherUser">
        <source>Port held by another user; secret not sent</source>
        <translation>端口被其他用户占用，未发送密钥</translation>
    </message>
    <message id="proxyBridge.status.feedOverLimit">
        <source>Too many connections to follow</source>
        <translation>连接过多，无法跟踪</translation>
    </message>
    <message id="proxyBridge.status.off">
        <source>Off</source>
        <translation>关闭</translation>
    </message>
    <message id="settings.trusted">
        <source>Trusted applications</source>
        <translation>受信任的应用程序</translation>
    </message>
    <message id="settings.trusted.info">
        <source>Trusted applications are not monitored: their connections, file accesses and programs are allowed without rules or asks. A lock still applies to them.</source>
        <translation>受信任的应用程序不受监控：其连接、文件访问和子程序均被允许，不经规则或询问。锁定仍然对其生效。</translation>
    </message>
    <message id="settings.trusted.footer">
        <source>Trust only applications you know well.</source>
        <translation>只信任你非常了解的应用程序。</translation>
    </message>
    <message id="settings.trusted.apple">
        <source>Trust and hide system programs</source>
        <translation>信任并隐藏系统程序</translation>
    </message>
    <message id="settings.trusted.apple.hint">
        <source>Programs of the operating system are allowed and left out of the activity.</source>
        <translation>操作系统的程序被允许，且不显示在活动中。</translation>
    </message>
    <message id="settings.trusted.empty">
        <source>No trusted applications.</source>
        <translation>没有受信任的应用程序。</translation>
    </message>
    <message id="settings.trusted.overriddenByLock">
        <source>Locked: the lock applies despite the trust.</source>
        <translation>已锁定：尽管受信任，锁定仍然生效。</translation>
    </message>
    <message id="settings.trusted.add">
        <source>Trust an Application</source>
        <translation>信任应用程序</translation>
    </message>
    <message id="settings.rules">
        <source>Rules</source>
        <translation>规则</translation>
    </message>
    <message id="settings.rules.footer">
        <source>Export all rules to a file, or replace them with the rules of a file.</source>
        <translation>将所有规则导出到文件，或用文件中的规则替换现有规则。</translation>
    </message>
    <message id="settings.rules.export">
        <source>Export Rules…</source>
        <translation>导出规则…</translation>
    </message>
    <message id="settings.rules.import">
        <source>Import Rules…</source>
        <translation>导入规则…</translation>
    </message>
    <message id="settings.rules.import.confirm.title">
        <source>Replace all rules?</source>
        <translation>替换所有规则？</translation>
    </message>
    <message id="settings.rules.import.replaceWarning">
        <source>Your global defaults, every application's rules and every lock will be replaced by the file's.</source>
        <translation>你的全局默认设置、所有应用程序的规则和所有锁定都将被文件中的内容替换。</translation>
    </message>
    <message id="settings.rules.import.summary.apps %lld" numerus="yes">
        <source>Applications with their own rules: %n</source>
        <translation>
            <numerusform>拥有自有规则的应用程序：%n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.added %lld %lld" numerus="yes">
        <source>New: %n, removed: %2</source>
        <translation>
            <numerusform>新增：%n，移除：%2</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.added %lld %lld #2" numerus="yes">
        <source>%n</source>
        <translation>
            <numerusform>%n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.global %lld %lld" numerus="yes">
        <source>Global allow list: %n rules, block list: %2</source>
        <translation>
            <numerusform>全局允许列表：%n 条规则，阻止列表：%2</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.global %lld %lld #2" numerus="yes">
        <source>%n rules</source>
        <translation>
            <numerusform>%n 条规则</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.forced %lld" numerus="yes">
        <source>Locks: %n</source>
        <translation>
            <numerusform>锁定：%n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.removedLocks %lld" numerus="yes">
        <source>Locks removed: %n</source>
        <translation>
            <numerusform>将移除的锁定：%n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.summary.ownPrograms %lld" numerus="yes">
        <source>Entries for Harrowmet's own programs left out: %n</source>
        <translation>
            <numerusform>已略过 Harrowmet 自身程序的条目：%n</numerusform>
        </translation>
    </message>
    <message id="settings.rules.import.confirm.replace">
        <source>Replace</source>
        <translation>替换</translation>
    </message>
    <message id="settings.rules.import.review">
        <source>Review with AI</source>
        <translation>用 AI 审查</translation>
    </message>
</context>
</TS>

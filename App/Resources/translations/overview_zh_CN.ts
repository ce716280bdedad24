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
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="deeplink.protect.confirm.disable-network %@">
        <source>Block all network access for “%1”?</source>
        <translation>Block all network access for “%1”?</translation>
    </message>
    <message id="deeplink.protect.confirm.disable-files %@">
        <source>Isolate “%1” from your files?</source>
        <translation>Isolate “%1” from your files?</translation>
    </message>
    <message id="deeplink.protect.confirm.isolate %@">
        <source>Isolate “%1” from the network, your files and other programs?</source>
        <translation>Isolate “%1” from the network, your files and other programs?</translation>
    </message>
    <message id="deeplink.protect.confirm.network-guard %@">
        <source>Ask before “%1” connects to new addresses?</source>
        <translation>Ask before “%1” connects to new addresses?</translation>
    </message>
    <message id="deeplink.protect.confirm.file-guard %@">
        <source>Ask before “%1” opens your sensitive files?</source>
        <translation>Ask before “%1” opens your sensitive files?</translation>
    </message>
    <message id="deeplink.trust.confirm.title %@">
        <source>Trust “%1” and stop monitoring it?</source>
        <translation>Trust “%1” and stop monitoring it?</translation>
    </message>
    <message id="deeplink.protect.confirm.source %@ %@">
        <source>Identifier: %1. Requested by “%2”, a sender that is not verified. Go ahead only if you asked for this change yourself.</source>
        <translation>Identifier: %1. Requested by “%2”, a sender that is not verified. Go ahead only if you asked for this change yourself.</translation>
    </message>
    <message id="deeplink.protect.confirm.noSource %@">
        <source>Identifier: %1. Another application asked for this change; the sender is not verified. Go ahead only if you asked for it yourself.</source>
        <translation>Identifier: %1. Another application asked for this change; the sender is not verified. Go ahead only if you asked for it yourself.</translation>
    </message>
    <message id="deeplink.protect.confirm.apply">
        <source>Apply</source>
        <translation>Apply</translation>
    </message>
    <message id="deeplink.trust.confirm.trust">
        <source>Trust</source>
        <translation>Trust</translation>
    </message>
    <message id="deeplink.protect.done.disableNetwork %@">
        <source>Network access is now blocked for “%1”.</source>
        <translation>Network access is now blocked for “%1”.</translation>
    </message>
    <message id="deeplink.protect.done.disableFiles %@">
        <source>“%1” is now isolated from your files.</source>
        <translation>“%1” is now isolated from your files.</translation>
    </message>
    <message id="deeplink.protect.done.isolate %@">
        <source>“%1” is now isolated.</source>
        <translation>“%1” is now isolated.</translation>
    </message>
    <message id="deeplink.protect.done.trust %@">
        <source>“%1” is now trusted.</source>
        <translation>“%1” is now trusted.</translation>
    </message>
    <message id="deeplink.protect.done.networkGuard %@">
        <source>Harrowmet now asks before “%1” connects to new addresses.</source>
        <translation>Harrowmet now asks before “%1” connects to new addresses.</translation>
    </message>
    <message id="deeplink.protect.done.fileGuard %@">
        <source>Harrowmet now asks before “%1” opens your sensitive files.</source>
        <translation>Harrowmet now asks before “%1” opens your sensitive files.</translation>
    </message>
    <message id="deeplink.protect.notFound %@">
        <source>No application “%1” was found.</source>
        <translation>No application “%1” was found.</translation>
    </message>
    <message id="deeplink.protect.locked %@">
        <source>“%1” is locked by a policy and cannot be trusted.</source>
        <translation>“%1” is locked by a policy and cannot be trusted.</translation>
    </message>
    <message id="deeplink.protect.kept %@">
        <source>“%1” already has a stricter policy; nothing was changed.</source>
        <translation>“%1” already has a stricter policy; nothing was changed.</translation>
    </message>
    <message id="deeplink.protect.failed %@">
        <source>The change for “%1” could not be saved.</source>
        <translation>The change for “%1” could not be saved.</translation>
    </message>
</context>
</TS>

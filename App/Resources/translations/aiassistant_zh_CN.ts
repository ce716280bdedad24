<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="ai.section.service">
        <source>Service</source>
        <translation>服务</translation>
    </message>
    <message id="ai.section.service.footer">
        <source>The assistant sends nothing until you switch it on and choose a provider. API keys are kept in the system keyring, never in the settings.</source>
        <translation>在你开启助手并选择服务商之前，它不会发送任何内容。API 密钥保存在系统钥匙环中，不会写入设置。</translation>
    </message>
    <message id="ai.enabled">
        <source>Use the AI assistant</source>
        <translation>启用 AI 助手</translation>
    </message>
    <message id="ai.provider">
        <source>Provider</source>
        <translation>服务商</translation>
    </message>
    <message id="ai.baseURL">
        <source>Base URL</source>
        <translation>接口地址</translation>
    </message>
    <message id="ai.baseURL.refused">
        <source>This address is not used: it carries a user name or password, or would send the API key unencrypted to another computer.</source>
        <translation>此地址未被采用：它包含用户名或密码，或会把 API 密钥以明文发送到其他计算机。</translation>
    </message>
    <message id="ai.model">
        <source>Model</source>
        <translation>模型</translation>
    </message>
    <message id="ai.apiKey">
        <source>API key</source>
        <translation>API 密钥</translation>
    </message>
    <message id="ai.apiKey.stored">
        <source>Stored in the keyring</source>
        <translation>已保存在钥匙环中</translation>
    </message>
    <message id="ai.apiKey.prompt">
        <source>Paste your API key</source>
        <translation>粘贴你的 API 密钥</translation>
    </message>
    <message id="ai.apiKey.remove">
        <source>Remove Key</source>
        <translation>移除密钥</translation>
    </message>
    <message id="ai.testConnection">
        <source>Test Connection</source>
        <translation>测试连接</translation>
    </message>
    <message id="ai.connection.ok %@">
        <source>Connected: %1</source>
        <translation>已连接：%1</translation>
    </message>
    <message id="ai.connection.failed">
        <source>Connection failed</source>
        <translation>连接失败</translation>
    </message>
    <message id="ai.section.workMode">
        <source>Work Mode</source>
        <translation>工作模式</translation>
    </message>
    <message id="ai.section.workMode.footer">
        <source>The assistant only explains and suggests; every decision stays yours.</source>
        <translation>助手只做解释和建议，所有决定仍由你来做。</translation>
    </message>
    <message id="ai.section.workMode.automaticFooter">
        <source>In automatic mode the assistant answers the kinds of requests you allow below, within a few seconds. Every automatic decision is listed below for review.</source>
        <translation>在自动模式下，助手会在几秒内替你回应下方允许的请求类型。每个自动决定都会列在下方，供你查看。</translation>
    </message>
    <message id="ai.workMode">
        <source>Mode</source>
        <translation>模式</translation>
    </message>
    <message id="ai.workMode.explain">
        <source>Explain</source>
        <translation>解释</translation>
    </message>
    <message id="ai.workMode.suggest">
        <source>Suggest</source>
        <translation>建议</translation>
    </message>
    <message id="ai.workMode.automatic">
        <source>Automatic</source>
        <translation>自动</translation>
    </message>
    <message id="ai.automation.network">
        <source>Answer network requests</source>
        <translation>自动回应网络请求</translation>
    </message>
    <message id="ai.automation.process">
        <source>Answer program launches</source>
        <translation>自动回应程序启动</translation>
    </message>
    <message id="ai.automation.fileAccess">
        <source>Answer file access</source>
        <translation>自动回应文件访问</translation>
    </message>
    <message id="ai.section.learning">
        <source>Learning</source>
        <translation>学习</translation>
    </message>
    <message id="ai.section.learning.footer">
        <source>Your rules and blocked activity shape the assistant's suggestions. Nothing leaves this computer except in the questions you send.</source>
        <translation>你的规则和被拦截的活动会影响助手的建议。除了你发送的问题之外，不会有任何内容离开这台电脑。</translation>
    </message>
    <message id="ai.learning.enabled">
        <source>Learn from my history</source>
        <translation>从我的历史中学习</translation>
    </message>
    <message id="ai.learning.empty">
        <source>Nothing learned yet.</source>
        <translation>暂时还没有学到什么。</translation>
    </message>
    <message id="ai.learning.blocks %@">
        <source>Often blocks: %1</source>
        <translation>经常拦截：%1</translation>
    </message>
    <message id="ai.learning.allows %@">
        <source>Often allows: %1</source>
        <translation>经常允许：%1</translation>
    </message>
    <message id="ai.learning.mode %@">
        <source>Usual protection: %1</source>
        <translation>常用保护方式：%1</translation>
    </message>
    <message id="ai.learning.refresh">
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message id="ai.section.audit">
        <source>Automatic Decisions</source>
        <translation>自动决定</translation>
    </message>
    <message id="ai.section.audit.footer">
        <source>Each automatic decision applied once. Pin one to keep it as a rule of its application.</source>
        <translation>每个自动决定只生效一次。固定某个决定，即可把它保存为该应用的规则。</translation>
    </message>
    <message id="ai.audit.clear">
        <source>Clear</source>
        <translation>清除</translation>
    </message>
    <message id="ai.audit.actions">
        <source>Actions</source>
        <translation>操作</translation>
    </message>
    <message id="ai.audit.pin">
        <source>Pin as Rule</source>
        <translation>固定为规则</translation>
    </message>
    <message id="ai.audit.dismiss">
        <source>Dismiss</source>
        <translation>忽略</translation>
    </message>
    <message id="ai.audit.pin.launchAllow">
        <source>Allow every program it launches</source>
        <translation>允许它启动的所有程序</translation>
    </message>
    <message id="ai.audit.pin.launchBlock">
        <source>Block every program it launches</source>
        <translation>阻止它启动的所有程序</translation>
    </message>
    <message id="ai.audit.pin.fileAllow">
        <source>Always allow this file access</source>
        <translation>始终允许此文件访问</translation>
    </message>
    <message id="ai.audit.pin.fileBlock">
        <source>Always deny this file access</source>
        <translation>始终拒绝此文件访问</translation>
    </message>
    <message id="ai.audit.pin.hostAllow">
        <source>Always allow this host</source>
        <translation>始终允许此主机</translation>
    </message>
    <message id="ai.audit.pin.hostBlock">
        <source>Always block this host</source>
        <translation>始终阻止此主机</translation>
    </message>
    <message id="ai.section.privacy">
        <source>Privacy</source>
        <translation>隐私</translation>
    </message>
    <message id="ai.privacy.level">
        <source>What is sent</source>
        <translation>发送内容</translation>
    </message>
    <message id="ai.privacy.local">
        <source>Local model: fuller details</source>
        <translation>本地模型：较完整的细节</translation>
    </message>
    <message id="ai.privacy.cloud">
        <source>Cloud model: shortened paths</source>
        <translation>云端模型：路径已缩短</translation>
    </message>
    <message id="ai.privacy.neverSent">
        <source>Secrets such as keys, tokens and passwords are removed before anything is sent.</source>
        <translation>在发送任何内容之前，密钥、令牌和密码等机密信息都会被移除。</translation>
    </message>
    <message id="ai.section.safety">
        <source>Safety</source>
        <translation>安全</translation>
    </message>
    <message id="ai.safety.boundary">
        <source>The assistant can never loosen locked or forced protection.</source>
        <translation>助手永远无法放宽已锁定或强制的保护。</translation>
    </message>
    <message id="ai.section.review">
        <source>Review</source>
        <translation>审查</translation>
    </message>
    <message id="ai.review.global">
        <source>Review Global Defaults</source>
        <translation>审查全局默认设置</translation>
    </message>
    <message id="ai.section.review.footer">
        <source>Ask the assistant to look over your global defaults.</source>
        <translation>请助手检查你的全局默认设置。</translation>
    </message>
    <message id="ai.section.review.noKeyFooter">
        <source>Without a provider you can still copy the question and ask elsewhere.</source>
        <translation>即使没有服务商，你仍可以复制问题，到别处提问。</translation>
    </message>
    <message id="ai.section.advanced">
        <source>Advanced</source>
        <translation>高级</translation>
    </message>
    <message id="ai.section.advanced.footer">
        <source>Change the instructions the assistant starts from. Its safety rules always apply.</source>
        <translation>修改助手的基础指令。其安全规则始终有效。</translation>
    </message>
    <message id="ai.prompt.editor.open">
        <source>Edit System Prompt…</source>
        <translation>编辑系统提示词…</translation>
    </message>
    <message id="ai.scene.reviewGlobal">
        <source>Review of Global Defaults</source>
        <translation>全局默认设置审查</translation>
    </message>
    <message id="ai.error.network">
        <source>The provider could not be reached.</source>
        <translation>无法连接到服务商。</translation>
    </message>
    <message id="ai.error.invalidResponse">
        <source>The provider's reply could not be read.</source>
        <translation>无法读取服务商的回复。</translation>
    </message>
    <message id="ai.error.provider">
        <source>The provider reported an error.</source>
        <translation>服务商返回了错误。</translation>
    </message>
    <message id="ai.error.notConfigured">
        <source>The AI assistant is switched off.</source>
        <translation>AI 助手已关闭。</translation>
    </message>
    <message id="ai.error.missingKey">
        <source>No API key is stored for this provider.</source>
        <translation>尚未为此服务商保存 API 密钥。</translation>
    </message>
    <message id="ai.error.unauthorized">
        <source>The provider refused the API key.</source>
        <translation>服务商拒绝了该 API 密钥。</translation>
    </message>
    <message id="ai.error.rateLimited">
        <source>The provider is busy. Try again in a moment.</source>
        <translation>服务商繁忙，请稍后再试。</translation>
    </message>
    <message id="ai.error.truncated">
        <source>The answer was cut off.</source>
        <translation>回答被截断了。</translation>
    </message>
    <message id="ai.error.busy">
        <source>The assistant is busy with other questions. Try again in a moment.</source>
        <translation>助手正忙于处理其他问题，请稍后再试。</translation>
    </message>
    <message id="ai.error.keyStore">
        <source>The API key could not be read from the keyring.</source>
        <translation>无法从密钥环读取 API 密钥。</translation>
    </message>
    <message id="ai.baseURL.plainHTTP">
        <source>This address is not on this computer and uses plain http: every question, with the details it carries, would cross the network unencrypted. Use https, or confirm only for a machine you trust on your own network.</source>
        <translation>此地址不在本机上且使用明文 http：每个问题及其包含的详细信息都将以未加密的方式经过网络传输。请使用 https，或仅在它是您自己网络中可信的机器时确认。</translation>
    </message>
    <message id="ai.baseURL.plainHTTP.confirm">
        <source>Use Plain http for This Address</source>
        <translation>对此地址使用明文 http</translation>
    </message>
    <message id="ai.provider.openAI">
        <source>OpenAI</source>
        <translation>OpenAI</translation>
    </message>
    <message id="ai.provider.anthropic">
        <source>Anthropic</source>
        <translation>Anthropic</translation>
    </message>
    <message id="ai.provider.deepSeek">
        <source>DeepSeek</source>
        <translation>DeepSeek</translation>
    </message>
    <message id="ai.provider.qwen">
        <source>Qwen</source>
        <translation>通义千问</translation>
    </message>
    <message id="ai.provider.openAICompatible">
        <source>OpenAI-compatible</source>
        <translation>兼容 OpenAI 的服务</translation>
    </message>
    <message id="ai.provider.ollama">
        <source>Ollama</source>
        <translation>Ollama</translation>
    </message>
    <message id="ai.provider.lmStudio">
        <source>LM Studio</source>
        <translation>LM Studio</translation>
    </message>
    <message id="action.close">
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message id="ai.insight.whatIsSent">
        <source>What is sent</source>
        <translation>将发送的内容</translation>
    </message>
    <message id="ai.insight.thinking">
        <source>Thinking…</source>
        <translation>正在思考…</translation>
    </message>
    <message id="ai.insight.detail">
        <source>More Detail</source>
        <translation>更多细节</translation>
    </message>
    <message id="ai.insight.hint">
        <source>Ask the assistant about this.</source>
        <translation>就此询问助手。</translation>
    </message>
    <message id="ai.insight.noProviderHint">
        <source>Set up a provider to get answers here, or copy the question and ask elsewhere.</source>
        <translation>设置服务商后即可在此获得回答，也可以复制问题到别处提问。</translation>
    </message>
    <message id="ai.insight.configure">
        <source>Set Up the Assistant</source>
        <translation>设置助手</translation>
    </message>
    <message id="ai.insight.ask">
        <source>Ask</source>
        <translation>提问</translation>
    </message>
    <message id="ai.insight.copied">
        <source>Copied</source>
        <translation>已复制</translation>
    </message>
    <message id="ai.insight.copyPrompt">
        <source>Copy Question</source>
        <translation>复制问题</translation>
    </message>
    <message id="ai.explain.default">
        <source>Explain</source>
        <translation>解释</translation>
    </message>
    <message id="ai.prompt.editor.title">
        <source>System Prompt</source>
        <translation>系统提示词</translation>
    </message>
    <message id="ai.prompt.editor.subtitle">
        <source>The assistant starts from these instructions in your language.</source>
        <translation>助手会以你所用语言的这些指令为起点。</translation>
    </message>
    <message id="ai.prompt.editor.alwaysApplied">
        <source>Always applied</source>
        <translation>始终附加</translation>
    </message>
    <message id="ai.prompt.editor.restore">
        <source>Restore Default</source>
        <translation>恢复默认</translation>
    </message>
    <message id="ai.prompt.editor.autosaves">
        <source>Saved when you close</source>
        <translation>关闭时自动保存</translation>
    </message>
    <message id="ai.explain.section">
        <source>Explain</source>
        <translation>解释</translation>
    </message>
    <message id="ai.scene.explainSection">
        <source>About This Section</source>
        <translation>关于此部分</translation>
    </message>
    <message id="ai.situation.title">
        <source>Ask the Assistant</source>
        <translation>询问助手</translation>
    </message>
    <message id="forced.explain.title">
        <source>What Locking Does</source>
        <translation>锁定的作用</translation>
    </message>
</context>
</TS>

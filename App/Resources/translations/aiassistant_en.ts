<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="ai.section.service">
        <source>Service</source>
        <translation>Service</translation>
    </message>
    <message id="ai.section.service.footer">
        <source>The assistant sends nothing until you switch it on and choose a provider. API keys are kept in the system keyring, never in the settings.</source>
        <translation>The assistant sends nothing until you switch it on and choose a provider. API keys are kept in the system keyring, never in the settings.</translation>
    </message>
    <message id="ai.enabled">
        <source>Use the AI assistant</source>
        <translation>Use the AI assistant</translation>
    </message>
    <message id="ai.provider">
        <source>Provider</source>
        <translation>Provider</translation>
    </message>
    <message id="ai.baseURL">
        <source>Base URL</source>
        <translation>Base URL</translation>
    </message>
    <message id="ai.baseURL.refused">
        <source>This address is not used: it carries a user name or password, or would send the API key unencrypted to another computer.</source>
        <translation>This address is not used: it carries a user name or password, or would send the API key unencrypted to another computer.</translation>
    </message>
    <message id="ai.model">
        <source>Model</source>
        <translation>Model</translation>
    </message>
    <message id="ai.apiKey">
        <source>API key</source>
        <translation>API key</translation>
    </message>
    <message id="ai.apiKey.stored">
        <source>Stored in the keyring</source>
        <translation>Stored in the keyring</translation>
    </message>
    <message id="ai.apiKey.prompt">
        <source>Paste your API key</source>
        <translation>Paste your API key</translation>
    </message>
    <message id="ai.apiKey.remove">
        <source>Remove Key</source>
        <translation>Remove Key</translation>
    </message>
    <message id="ai.testConnection">
        <source>Test Connection</source>
        <translation>Test Connection</translation>
    </message>
    <message id="ai.connection.ok %@">
        <source>Connected: %1</source>
        <translation>Connected: %1</translation>
    </message>
    <message id="ai.connection.failed">
        <source>Connection failed</source>
        <translation>Connection failed</translation>
    </message>
    <message id="ai.section.workMode">
        <source>Work Mode</source>
        <translation>Work Mode</translation>
    </message>
    <message id="ai.section.workMode.footer">
        <source>The assistant only explains and suggests; every decision stays yours.</source>
        <translation>The assistant only explains and suggests; every decision stays yours.</translation>
    </message>
    <message id="ai.section.workMode.automaticFooter">
        <source>In automatic mode the assistant answers the kinds of requests you allow below, within a few seconds. Every automatic decision is listed below for review.</source>
        <translation>In automatic mode the assistant answers the kinds of requests you allow below, within a few seconds. Every automatic decision is listed below for review.</translation>
    </message>
    <message id="ai.workMode">
        <source>Mode</source>
        <translation>Mode</translation>
    </message>
    <message id="ai.workMode.explain">
        <source>Explain</source>
        <translation>Explain</translation>
    </message>
    <message id="ai.workMode.suggest">
        <source>Suggest</source>
        <translation>Suggest</translation>
    </message>
    <message id="ai.workMode.automatic">
        <source>Automatic</source>
        <translation>Automatic</translation>
    </message>
    <message id="ai.automation.network">
        <source>Answer network requests</source>
        <translation>Answer network requests</translation>
    </message>
    <message id="ai.automation.process">
        <source>Answer program launches</source>
        <translation>Answer program launches</translation>
    </message>
    <message id="ai.automation.fileAccess">
        <source>Answer file access</source>
        <translation>Answer file access</translation>
    </message>
    <message id="ai.section.learning">
        <source>Learning</source>
        <translation>Learning</translation>
    </message>
    <message id="ai.section.learning.footer">
        <source>Your rules and blocked activity shape the assistant's suggestions. Nothing leaves this computer except in the questions you send.</source>
        <translation>Your rules and blocked activity shape the assistant's suggestions. Nothing leaves this computer except in the questions you send.</translation>
    </message>
    <message id="ai.learning.enabled">
        <source>Learn from my history</source>
        <translation>Learn from my history</translation>
    </message>
    <message id="ai.learning.empty">
        <source>Nothing learned yet.</source>
        <translation>Nothing learned yet.</translation>
    </message>
    <message id="ai.learning.blocks %@">
        <source>Often blocks: %1</source>
        <translation>Often blocks: %1</translation>
    </message>
    <message id="ai.learning.allows %@">
        <source>Often allows: %1</source>
        <translation>Often allows: %1</translation>
    </message>
    <message id="ai.learning.mode %@">
        <source>Usual protection: %1</source>
        <translation>Usual protection: %1</translation>
    </message>
    <message id="ai.learning.refresh">
        <source>Refresh</source>
        <translation>Refresh</translation>
    </message>
    <message id="ai.section.audit">
        <source>Automatic Decisions</source>
        <translation>Automatic Decisions</translation>
    </message>
    <message id="ai.section.audit.footer">
        <source>Each automatic decision applied once. Pin one to keep it as a rule of its application.</source>
        <translation>Each automatic decision applied once. Pin one to keep it as a rule of its application.</translation>
    </message>
    <message id="ai.audit.clear">
        <source>Clear</source>
        <translation>Clear</translation>
    </message>
    <message id="ai.audit.actions">
        <source>Actions</source>
        <translation>Actions</translation>
    </message>
    <message id="ai.audit.pin">
        <source>Pin as Rule</source>
        <translation>Pin as Rule</translation>
    </message>
    <message id="ai.audit.dismiss">
        <source>Dismiss</source>
        <translation>Dismiss</translation>
    </message>
    <message id="ai.audit.pin.launchAllow">
        <source>Allow every program it launches</source>
        <translation>Allow every program it launches</translation>
    </message>
    <message id="ai.audit.pin.launchBlock">
        <source>Block every program it launches</source>
        <translation>Block every program it launches</translation>
    </message>
    <message id="ai.audit.pin.fileAllow">
        <source>Always allow this file access</source>
        <translation>Always allow this file access</translation>
    </message>
    <message id="ai.audit.pin.fileBlock">
        <source>Always deny this file access</source>
        <translation>Always deny this file access</translation>
    </message>
    <message id="ai.audit.pin.hostAllow">
        <source>Always allow this host</source>
        <translation>Always allow this host</translation>
    </message>
    <message id="ai.audit.pin.hostBlock">
        <source>Always block this host</source>
        <translation>Always block this host</translation>
    </message>
    <message id="ai.section.privacy">
        <source>Privacy</source>
        <translation>Privacy</translation>
    </message>
    <message id="ai.privacy.level">
        <source>What is sent</source>
        <translation>What is sent</translation>
    </message>
    <message id="ai.privacy.local">
        <source>Local model: fuller details</source>
        <translation>Local model: fuller details</translation>
    </message>
    <message id="ai.privacy.cloud">
        <source>Cloud model: shortened paths</source>
        <translation>Cloud model: shortened paths</translation>
    </message>
    <message id="ai.privacy.neverSent">
        <source>Secrets such as keys, tokens and passwords are removed before anything is sent.</source>
        <translation>Secrets such as keys, tokens and passwords are removed before anything is sent.</translation>
    </message>
    <message id="ai.section.safety">
        <source>Safety</source>
        <translation>Safety</translation>
    </message>
    <message id="ai.safety.boundary">
        <source>The assistant can never loosen locked or forced protection.</source>
        <translation>The assistant can never loosen locked or forced protection.</translation>
    </message>
    <message id="ai.section.review">
        <source>Review</source>
        <translation>Review</translation>
    </message>
    <message id="ai.review.global">
        <source>Review Global Defaults</source>
        <translation>Review Global Defaults</translation>
    </message>
    <message id="ai.section.review.footer">
        <source>Ask the assistant to look over your global defaults.</source>
        <translation>Ask the assistant to look over your global defaults.</translation>
    </message>
    <message id="ai.section.review.noKeyFooter">
        <source>Without a provider you can still copy the question and ask elsewhere.</source>
        <translation>Without a provider you can still copy the question and ask elsewhere.</translation>
    </message>
    <message id="ai.section.advanced">
        <source>Advanced</source>
        <translation>Advanced</translation>
    </message>
    <message id="ai.section.advanced.footer">
        <source>Change the instructions the assistant starts from. Its safety rules always apply.</source>
        <translation>Change the instructions the assistant starts from. Its safety rules always apply.</translation>
    </message>
    <message id="ai.prompt.editor.open">
        <source>Edit System Prompt…</source>
        <translation>Edit System Prompt…</translation>
    </message>
    <message id="ai.scene.reviewGlobal">
        <source>Review of Global Defaults</source>
        <translation>Review of Global Defaults</translation>
    </message>
    <message id="ai.error.network">
        <source>The provider could not be reached.</source>
        <translation>The provider could not be reached.</translation>
    </message>
    <message id="ai.error.invalidResponse">
        <source>The provider's reply could not be read.</source>
        <translation>The provider's reply could not be read.</translation>
    </message>
    <message id="ai.error.provider">
        <source>The provider reported an error.</source>
        <translation>The provider reported an error.</translation>
    </message>
    <message id="ai.error.notConfigured">
        <source>The AI assistant is switched off.</source>
        <translation>The AI assistant is switched off.</translation>
    </message>
    <message id="ai.error.missingKey">
        <source>No API key is stored for this provider.</source>
        <translation>No API key is stored for this provider.</translation>
    </message>
    <message id="ai.error.unauthorized">
        <source>The provider refused the API key.</source>
        <translation>The provider refused the API key.</translation>
    </message>
    <message id="ai.error.rateLimited">
        <source>The provider is busy. Try again in a moment.</source>
        <translation>The provider is busy. Try again in a moment.</translation>
    </message>
    <message id="ai.error.truncated">
        <source>The answer was cut off.</source>
        <translation>The answer was cut off.</translation>
    </message>
    <message id="ai.error.busy">
        <source>The assistant is busy with other questions. Try again in a moment.</source>
        <translation>The assistant is busy with other questions. Try again in a moment.</translation>
    </message>
    <message id="ai.error.keyStore">
        <source>The API key could not be read from the keyring.</source>
        <translation>The API key could not be read from the keyring.</translation>
    </message>
    <message id="ai.baseURL.plainHTTP">
        <source>This address is not on this computer and uses plain http: every question, with the details it carries, would cross the network unencrypted. Use https, or confirm only for a machine you trust on your own network.</source>
        <translation>This address is not on this computer and uses plain http: every question, with the details it carries, would cross the network unencrypted. Use https, or confirm only for a machine you trust on your own network.</translation>
    </message>
    <message id="ai.baseURL.plainHTTP.confirm">
        <source>Use Plain http for This Address</source>
        <translation>Use Plain http for This Address</translation>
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
        <translation>Qwen</translation>
    </message>
    <message id="ai.provider.openAICompatible">
        <source>OpenAI-compatible</source>
        <translation>OpenAI-compatible</translation>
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
        <translation>Close</translation>
    </message>
    <message id="ai.insight.whatIsSent">
        <source>What is sent</source>
        <translation>What is sent</translation>
    </message>
    <message id="ai.insight.thinking">
        <source>Thinking…</source>
        <translation>Thinking…</translation>
    </message>
    <message id="ai.insight.detail">
        <source>More Detail</source>
        <translation>More Detail</translation>
    </message>
    <message id="ai.insight.hint">
        <source>Ask the assistant about this.</source>
        <translation>Ask the assistant about this.</translation>
    </message>
    <message id="ai.insight.noProviderHint">
        <source>Set up a provider to get answers here, or copy the question and ask elsewhere.</source>
        <translation>Set up a provider to get answers here, or copy the question and ask elsewhere.</translation>
    </message>
    <message id="ai.insight.configure">
        <source>Set Up the Assistant</source>
        <translation>Set Up the Assistant</translation>
    </message>
    <message id="ai.insight.ask">
        <source>Ask</source>
        <translation>Ask</translation>
    </message>
    <message id="ai.insight.copied">
        <source>Copied</source>
        <translation>Copied</translation>
    </message>
    <message id="ai.insight.copyPrompt">
        <source>Copy Question</source>
        <translation>Copy Question</translation>
    </message>
    <message id="ai.explain.default">
        <source>Explain</source>
        <translation>Explain</translation>
    </message>
    <message id="ai.prompt.editor.title">
        <source>System Prompt</source>
        <translation>System Prompt</translation>
    </message>
    <message id="ai.prompt.editor.subtitle">
        <source>The assistant starts from these instructions in your language.</source>
        <translation>The assistant starts from these instructions in your language.</translation>
    </message>
    <message id="ai.prompt.editor.alwaysApplied">
        <source>Always applied</source>
        <translation>Always applied</translation>
    </message>
    <message id="ai.prompt.editor.restore">
        <source>Restore Default</source>
        <translation>Restore Default</translation>
    </message>
    <message id="ai.prompt.editor.autosaves">
        <source>Saved when you close</source>
        <translation>Saved when you close</translation>
    </message>
    <message id="ai.explain.section">
        <source>Explain</source>
        <translation>Explain</translation>
    </message>
    <message id="ai.scene.explainSection">
        <source>About This Section</source>
        <translation>About This Section</translation>
    </message>
    <message id="ai.situation.title">
        <source>Ask the Assistant</source>
        <translation>Ask the Assistant</translation>
    </message>
    <message id="forced.explain.title">
        <source>What Locking Does</source>
        <translation>What Locking Does</translation>
    </message>
</context>
</TS>

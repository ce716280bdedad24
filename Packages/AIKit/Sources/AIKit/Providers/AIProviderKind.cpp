/*
 * Maps each provider kind to its stored name, default endpoint, default model and the rules for
 * talking to it. The name functions both read one table, so writing a name and reading it back
 * agree. The rest are plain functions of the kind and hold no state.
 */
#include "AIKit/Providers/AIProviderKind.h"

namespace harrowmet {

std::string_view rawValue(AIProviderKind kind) { return json::enumName(kind, aiProviderKindNames); }

// The comparison is case-sensitive: "openAI" is found, "openai" gives nullopt.
std::optional<AIProviderKind> aiProviderKindFromRawValue(std::string_view text) {
    for (const auto& [kind, name] : aiProviderKindNames)
        if (name == text) return kind;
    return std::nullopt;
}

// The switch has no default label, so a compiler can warn when a new kind is left out; the empty
// string after it is reached only by a value outside the enumerators. The ollama address carries
// no version segment, unlike the others.
std::string defaultBaseURL(AIProviderKind kind) {
    switch (kind) {
        case AIProviderKind::openAI: return "https://api.openai.com/v1";
        case AIProviderKind::anthropic: return "https://api.anthropic.com/v1";
        case AIProviderKind::deepSeek: return "https://api.deepseek.com/v1";
        case AIProviderKind::qwen: return "https://dashscope.aliyuncs.com/compatible-mode/v1";
        case AIProviderKind::openAICompatible: return "https://api.example.com/v1";
        case AIProviderKind::ollama: return "http://localhost:11434";
        case AIProviderKind::lmStudio: return "http://localhost:1234/v1";
    }
    return {};
}

std::string defaultModel(AIProviderKind kind) {
    switch (kind) {
        case AIProviderKind::openAI: return "gpt-4o-mini";
        case AIProviderKind::anthropic: return "claude-sonnet-5";
        case AIProviderKind::deepSeek: return "deepseek-chat";
        case AIProviderKind::qwen: return "qwen-plus";
        case AIProviderKind::openAICompatible: return "gpt-4o-mini";
        case AIProviderKind::ollama: return "llama3.1";
        case AIProviderKind::lmStudio: return "local-model";
    }
    return {};
}

bool isLocal(AIProviderKind kind) { return kind == AIProviderKind::ollama || kind == AIProviderKind::lmStudio; }

// True for openAI, anthropic, deepSeek and qwen. A custom compatible endpoint is not local, yet
// may work without a key.
bool requiresAPIKey(AIProviderKind kind) { return !isLocal(kind) && kind != AIProviderKind::openAICompatible; }

ReasoningControl reasoningControl(AIProviderKind kind) {
    switch (kind) {
        case AIProviderKind::openAI:
        case AIProviderKind::anthropic: return ReasoningControl::none;
        case AIProviderKind::deepSeek: return ReasoningControl::deepSeekThinkingDisabled;
        case AIProviderKind::ollama: return ReasoningControl::ollamaThinkFalse;
        case AIProviderKind::qwen:
        case AIProviderKind::openAICompatible:
        case AIProviderKind::lmStudio: return ReasoningControl::enableThinkingFalse;
    }
    return ReasoningControl::none;
}

}  // namespace harrowmet

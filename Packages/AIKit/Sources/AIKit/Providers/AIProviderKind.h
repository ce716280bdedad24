#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The language-model services the assistant can talk to.
enum class AIProviderKind { openAI, anthropic, deepSeek, qwen, openAICompatible, ollama, lmStudio };

/// How a request switches the model's reasoning output off.
enum class ReasoningControl { none, deepSeekThinkingDisabled, enableThinkingFalse, ollamaThinkFalse };

inline constexpr std::array<AIProviderKind, 7> aiProviderKindAllCases = {
    AIProviderKind::openAI, AIProviderKind::anthropic,       AIProviderKind::deepSeek, AIProviderKind::qwen,
    AIProviderKind::openAICompatible, AIProviderKind::ollama, AIProviderKind::lmStudio};

inline constexpr std::pair<AIProviderKind, std::string_view> aiProviderKindNames[] = {
    {AIProviderKind::openAI, "openAI"},
    {AIProviderKind::anthropic, "anthropic"},
    {AIProviderKind::deepSeek, "deepSeek"},
    {AIProviderKind::qwen, "qwen"},
    {AIProviderKind::openAICompatible, "openAICompatible"},
    {AIProviderKind::ollama, "ollama"},
    {AIProviderKind::lmStudio, "lmStudio"},
};

std::string_view rawValue(AIProviderKind kind);
/// The kind whose case name equals the text exactly.
std::optional<AIProviderKind> aiProviderKindFromRawValue(std::string_view text);

std::string defaultBaseURL(AIProviderKind kind);
std::string defaultModel(AIProviderKind kind);
/// Runs on this machine.
bool isLocal(AIProviderKind kind);
/// Neither local nor a custom OpenAI-compatible endpoint.
bool requiresAPIKey(AIProviderKind kind);
ReasoningControl reasoningControl(AIProviderKind kind);

template <>
struct JsonCodec<AIProviderKind> {
    static Json encode(AIProviderKind v, JsonChannel) { return std::string(rawValue(v)); }
    static AIProviderKind decode(const Json& j, JsonChannel) { return json::readEnum(j, aiProviderKindNames); }
};

}  // namespace harrowmet

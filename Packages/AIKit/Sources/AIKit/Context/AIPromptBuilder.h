#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AIKit/Context/AIContext.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

enum class AIDecision { allow, block, unsure };

inline constexpr std::pair<AIDecision, std::string_view> aiDecisionNames[] = {
    {AIDecision::allow, "allow"}, {AIDecision::block, "block"}, {AIDecision::unsure, "unsure"}};

/// The system and user prompts of a request to the model, and the readers of the model's replies.
class AIPromptBuilder {
public:
    enum class ResponseLanguage { english, simplifiedChinese, japanese, korean };
    enum class ResponseDepth { concise, detailed };

    struct TriageSuggestion {
        std::string bundleIdentifier;
        ProtectionPreset preset;
        std::string reason;
        friend bool operator==(const TriageSuggestion&, const TriageSuggestion&) = default;
    };

    struct ComposedRule {
        std::string host;
        std::string port;
        friend bool operator==(const ComposedRule&, const ComposedRule&) = default;
    };

    /// Longest text of one outside field in a prompt, in characters; the user note may be longer.
    static constexpr std::size_t maxFieldCharacters = 1000;
    static constexpr std::size_t maxNoteCharacters = 4000;

    AIPromptBuilder(ResponseLanguage language, ResponseDepth depth,
                    std::optional<std::string> systemPromptOverride = std::nullopt);

    ResponseLanguage language() const { return language_; }
    ResponseDepth depth() const { return depth_; }
    const std::optional<std::string>& systemPromptOverride() const { return systemPromptOverride_; }

    /// The language to answer in for a user-interface language identifier ("zh…", "ja…", "ko…", else English).
    static ResponseLanguage matchingUI(std::string_view identifier);
    static std::string defaultBase(ResponseLanguage language);

    /// The base (the trimmed override, or the built-in text), an empty line, then the fixed answering rules.
    std::string systemPrompt() const;
    /// The rendered context ending with the task of its scene.
    std::string userPrompt(const AIContext& context) const;
    /// systemPrompt, an empty line, then userPrompt.
    std::string copyablePrompt(const AIContext& context) const;

    // Reply readers: pure, never throwing, nothing (or an empty list) when the reply lacks what they read.
    static std::optional<AIDecision> decision(std::string_view reply);
    static std::optional<ComposedRule> composedRule(std::string_view reply);
    static std::vector<TriageSuggestion> triageSuggestions(std::string_view reply);
    static std::string plainText(std::string_view reply);

    /// One line of outside text made safe to print in a prompt: line breaks and control characters
    /// (C0, DEL, C1, U+2028, U+2029, bidirectional controls) become spaces, tag characters (U+E0000-U+E007F)
    /// are removed, invalid UTF-8 is replaced, and
    /// the text is cut to `maxCharacters` characters followed by "…".
    static std::string promptSafe(std::string_view text, std::size_t maxCharacters = maxFieldCharacters);

private:
    ResponseLanguage language_;
    ResponseDepth depth_;
    std::optional<std::string> systemPromptOverride_;
};

inline constexpr std::pair<AIPromptBuilder::ResponseLanguage, std::string_view> responseLanguageNames[] = {
    {AIPromptBuilder::ResponseLanguage::english, "English"},
    {AIPromptBuilder::ResponseLanguage::simplifiedChinese, "Simplified Chinese"},
    {AIPromptBuilder::ResponseLanguage::japanese, "Japanese"},
    {AIPromptBuilder::ResponseLanguage::korean, "Korean"},
};
inline constexpr std::pair<AIPromptBuilder::ResponseDepth, std::string_view> responseDepthNames[] = {
    {AIPromptBuilder::ResponseDepth::concise, "concise"},
    {AIPromptBuilder::ResponseDepth::detailed, "detailed"},
};

std::string_view rawValue(AIPromptBuilder::ResponseLanguage language);
std::string_view rawValue(AIPromptBuilder::ResponseDepth depth);
std::string_view rawValue(AIDecision decision);

template <>
struct JsonCodec<AIPromptBuilder::ResponseLanguage> {
    static Json encode(AIPromptBuilder::ResponseLanguage v, JsonChannel) { return std::string(rawValue(v)); }
    static AIPromptBuilder::ResponseLanguage decode(const Json& j, JsonChannel) {
        return json::readEnum(j, responseLanguageNames);
    }
};
template <>
struct JsonCodec<AIPromptBuilder::ResponseDepth> {
    static Json encode(AIPromptBuilder::ResponseDepth v, JsonChannel) { return std::string(rawValue(v)); }
    static AIPromptBuilder::ResponseDepth decode(const Json& j, JsonChannel) { return json::readEnum(j, responseDepthNames); }
};
template <>
struct JsonCodec<AIDecision> {
    static Json encode(AIDecision v, JsonChannel) { return std::string(rawValue(v)); }
    static AIDecision decode(const Json& j, JsonChannel) { return json::readEnum(j, aiDecisionNames); }
};

}  // namespace harrowmet

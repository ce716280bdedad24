#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "AIKit/Providers/AIProviderKind.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// Which service to call, where and with which model; the API key itself lives in the secrets store
/// under `apiKeyAccount`.
struct AIProviderConfiguration {
    AIProviderKind kind;
    std::string baseURL;
    std::string model;
    std::string apiKeyAccount;

    /// An absent value takes the kind's default endpoint, model, or the account "ai.apiKey.<kind>".
    explicit AIProviderConfiguration(AIProviderKind kind, std::optional<std::string> baseURL = std::nullopt,
                                     std::optional<std::string> model = std::nullopt,
                                     std::optional<std::string> apiKeyAccount = std::nullopt);

    friend bool operator==(const AIProviderConfiguration&, const AIProviderConfiguration&) = default;
};

/// {"kind", "baseURL", "model", "apiKeyAccount"}, all required.
template <>
struct JsonCodec<AIProviderConfiguration> {
    static Json encode(const AIProviderConfiguration& v, JsonChannel channel);
    static AIProviderConfiguration decode(const Json& j, JsonChannel channel);
};

/// What one question to the model consists of.
struct AIRequest {
    static constexpr int defaultMaxTokens = 3000;

    AIRequest() = default;
    AIRequest(std::string systemPrompt, std::string userPrompt, int maxTokens = defaultMaxTokens)
        : systemPrompt(std::move(systemPrompt)), userPrompt(std::move(userPrompt)), maxTokens(maxTokens) {}

    std::string systemPrompt;
    std::string userPrompt;
    int maxTokens = defaultMaxTokens;
    /// The longest the HTTP exchange may take.
    std::chrono::milliseconds timeout{60'000};
    /// Raised by the caller to abandon the request; the transport sees it and ends the exchange.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    friend bool operator==(const AIRequest& a, const AIRequest& b) {
        return a.systemPrompt == b.systemPrompt && a.userPrompt == b.userPrompt && a.maxTokens == b.maxTokens &&
               a.timeout == b.timeout;
    }
};

/// The model's answer: never empty text, and the model the service named (or the configured one).
struct AIResponse {
    std::string text;
    std::string model;
    friend bool operator==(const AIResponse&, const AIResponse&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AIProviderConfiguration> {
    std::size_t operator()(const harrowmet::AIProviderConfiguration& c) const noexcept;
};

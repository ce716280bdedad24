#pragma once

#include <memory>
#include <optional>
#include <string>

#include "AIKit/Providers/AIError.h"
#include "AIKit/Providers/AIProviderConfiguration.h"
#include "AIKit/Providers/HTTPTransport.h"

namespace harrowmet {

class SecretsStore;

/// A language-model service. `complete` sends exactly one request (no conversation, no retry) and blocks
/// until the reply; it fails with AIError. Providers never change after construction, so calls may overlap.
class AIProvider {
public:
    virtual ~AIProvider() = default;
    virtual const AIProviderConfiguration& configuration() const = 0;
    virtual AIResponse complete(const AIRequest& request) const = 0;
};

/// The Anthropic messages API.
class AnthropicProvider final : public AIProvider {
public:
    AnthropicProvider(AIProviderConfiguration configuration, std::optional<std::string> apiKey,
                      std::shared_ptr<HTTPTransport> transport);
    ~AnthropicProvider() override;
    const AIProviderConfiguration& configuration() const override { return configuration_; }
    AIResponse complete(const AIRequest& request) const override;

private:
    AIProviderConfiguration configuration_;
    std::optional<std::string> apiKey_;
    std::shared_ptr<HTTPTransport> transport_;
};

/// The chat-completions API of OpenAI and the services that imitate it.
class OpenAICompatibleProvider final : public AIProvider {
public:
    OpenAICompatibleProvider(AIProviderConfiguration configuration, std::optional<std::string> apiKey,
                             std::shared_ptr<HTTPTransport> transport);
    ~OpenAICompatibleProvider() override;
    const AIProviderConfiguration& configuration() const override { return configuration_; }
    AIResponse complete(const AIRequest& request) const override;

private:
    AIProviderConfiguration configuration_;
    std::optional<std::string> apiKey_;
    std::shared_ptr<HTTPTransport> transport_;
};

/// The chat API of a local Ollama server; it takes no key.
class OllamaProvider final : public AIProvider {
public:
    OllamaProvider(AIProviderConfiguration configuration, std::shared_ptr<HTTPTransport> transport);
    const AIProviderConfiguration& configuration() const override { return configuration_; }
    AIResponse complete(const AIRequest& request) const override;

private:
    AIProviderConfiguration configuration_;
    std::shared_ptr<HTTPTransport> transport_;
};

namespace AIProviderFactory {
/// The provider of the configuration's kind with the key read from `secrets`; the local kinds (ollama,
/// LM Studio) take none and never read the store. A failing secrets store fails here as
/// keyStoreUnavailable; a missing key surfaces later as missingAPIKey from `complete`.
std::unique_ptr<AIProvider> make(const AIProviderConfiguration& configuration, SecretsStore& secrets,
                                 std::shared_ptr<HTTPTransport> transport);
}  // namespace AIProviderFactory

}  // namespace harrowmet

/*
 * Builds a provider configuration with its gaps filled from the provider kind, converts it to and
 * from JSON, and hashes it. Decoding goes through the same constructor as code that builds a
 * configuration by hand.
 */
#include "AIKit/Providers/AIProviderConfiguration.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

AIProviderConfiguration::AIProviderConfiguration(AIProviderKind kind, std::optional<std::string> baseURL,
                                                 std::optional<std::string> model,
                                                 std::optional<std::string> apiKeyAccount)
    : kind(kind),
      baseURL(baseURL ? std::move(*baseURL) : defaultBaseURL(kind)),
      model(model ? std::move(*model) : defaultModel(kind)),
      apiKeyAccount(apiKeyAccount ? std::move(*apiKeyAccount) : "ai.apiKey." + std::string(rawValue(kind))) {}

Json JsonCodec<AIProviderConfiguration>::encode(const AIProviderConfiguration& v, JsonChannel channel) {
    Json j = Json::object();
    j["kind"] = JsonCodec<AIProviderKind>::encode(v.kind, channel);
    j["baseURL"] = v.baseURL;
    j["model"] = v.model;
    j["apiKeyAccount"] = v.apiKeyAccount;
    return j;
}

AIProviderConfiguration JsonCodec<AIProviderConfiguration>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    return AIProviderConfiguration(json::codedField<AIProviderKind>(j, "kind", channel), json::stringField(j, "baseURL"),
                                   json::stringField(j, "model"), json::stringField(j, "apiKeyAccount"));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::AIProviderConfiguration>::operator()(
    const harrowmet::AIProviderConfiguration& c) const noexcept {
    // Uses the same four fields that the defaulted == compares, so equal configurations hash
    // alike.
    return harrowmet::hashValues(static_cast<int>(c.kind), c.baseURL, c.model, c.apiKeyAccount);
}

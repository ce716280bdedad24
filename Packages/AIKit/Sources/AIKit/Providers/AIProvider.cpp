/*
 * Sends one question to a language-model service and turns its JSON reply into text and a model
 * name. The providers follow the same path: build the body, send it through sendChecked, decode
 * the reply into a small local struct, then return the text or throw an AIError. The factory at
 * the end chooses the class and fetches the key, which the provider then holds until it is
 * destroyed. The complete methods only read the members, so they keep no state between calls.
 */
#include "AIKit/Providers/AIProvider.h"

#include "AIKit/Providers/ProviderSupport.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet {

namespace {

// An empty key counts as no key.
bool hasKey(const std::optional<std::string>& key) { return key && !key->empty(); }

Json message(std::string_view role, const std::string& content) {
    Json m = Json::object();
    m["role"] = role;
    m["content"] = content;
    return m;
}

// The model the service reports wins over the configured one. The result refers into one of the
// arguments, so it must be used while both are alive.
const std::string& modelOr(const std::optional<std::string>& replied, const AIProviderConfiguration& configuration) {
    return replied ? *replied : configuration.model;
}

// The request's header values (the key among them) are wiped however the exchange ends, so that no
// copy of the key stays behind in freed memory.
struct WipedHeaders {
    // A reference, so this guard has to be destroyed before the request it points to.
    HTTPRequest& request;
    ~WipedHeaders() {
        for (auto& [name, value] : request.headers) wipeSecret(value);
    }
};

// Takes the request by value, so the wiping affects this function's own request. The guard is
// declared before the send, so its destructor also runs when send or check throws.
HTTPResponse sendChecked(HTTPTransport& transport, HTTPRequest request) {
    const WipedHeaders wiped{request};
    HTTPResponse response = transport.send(request);
    ProviderSupport::check(response);
    return response;
}

// Builds a header value that holds the key in a buffer of its final size (no copy is left behind by
// the string growing).
std::string credential(std::string_view prefix, const std::string& key) {
    std::string value;
    // The prefix "Bearer " and a key of 20 characters reserve 27, so neither append has to
    // reallocate.
    value.reserve(prefix.size() + key.size());
    value.append(prefix);
    value.append(key);
    return value;
}

}  // namespace

AnthropicProvider::AnthropicProvider(AIProviderConfiguration configuration, std::optional<std::string> apiKey,
                                     std::shared_ptr<HTTPTransport> transport)
    : configuration_(std::move(configuration)), apiKey_(std::move(apiKey)), transport_(std::move(transport)) {}

// Wipes the key the provider itself holds; the header values of each request are wiped by
// WipedHeaders.
AnthropicProvider::~AnthropicProvider() { wipeSecret(apiKey_); }

AIResponse AnthropicProvider::complete(const AIRequest& request) const {
    // Comes before anything is sent, and also makes the dereference of apiKey_ below valid.
    if (!hasKey(apiKey_)) throw AIError::missingAPIKey();
    Json body = Json::object();
    body["model"] = configuration_.model;
    body["max_tokens"] = request.maxTokens;
    // This API takes the system prompt as a field of its own, not as a message with a role as the
    // chat APIs below do.
    body["system"] = request.systemPrompt;
    body["messages"] = Json::array({message("user", request.userPrompt)});
    const HTTPResponse response = sendChecked(
        *transport_, ProviderSupport::request(ProviderSupport::appendingPath(configuration_.baseURL, "messages"),
                                              {{"x-api-key", credential("", *apiKey_)}, {"anthropic-version", "2023-06-01"}}, body,
                                              true, request));

    struct Reply {
        std::optional<std::string> model;
        std::string text;
        std::optional<std::string> stopReason;
    };
    const Reply reply = ProviderSupport::decode("MessagesResponse", response.body, [](const Json& j) {
        json::expectObject(j);
        Reply r;
        r.model = json::optionalStringField(j, "model");
        r.stopReason = json::optionalStringField(j, "stop_reason");
        json::field(j, "content", [&](const Json& content) {
            json::arrayOf(content, [&](const Json& block) {
                json::expectObject(block);
                json::stringField(block, "type");
                // A reply may hold several content blocks. Their texts are joined in order without
                // a separator, and blocks without text add nothing.
                if (auto text = json::optionalStringField(block, "text")) r.text += *text;
                // The value is a placeholder: the callback has to return something, while the text
                // is gathered in r.
                return 0;
            });
            return 0;
        });
        return r;
    });
    // Text is returned even when the token limit cut it short. Only a reply with no text at all is
    // told apart by its stop reason, and a missing stop reason compares unequal and ends as
    // invalidResponse.
    if (!reply.text.empty()) return AIResponse{reply.text, modelOr(reply.model, configuration_)};
    if (reply.stopReason == "max_tokens") throw AIError::truncated();
    throw AIError::invalidResponse("no text content");
}

OpenAICompatibleProvider::OpenAICompatibleProvider(AIProviderConfiguration configuration,
                                                   std::optional<std::string> apiKey,
                                                   std::shared_ptr<HTTPTransport> transport)
    : configuration_(std::move(configuration)), apiKey_(std::move(apiKey)), transport_(std::move(transport)) {}

OpenAICompatibleProvider::~OpenAICompatibleProvider() { wipeSecret(apiKey_); }

AIResponse OpenAICompatibleProvider::complete(const AIRequest& request) const {
    // Some kinds work without a key. If one is given for such a kind, it is still sent.
    if (requiresAPIKey(configuration_.kind) && !hasKey(apiKey_)) throw AIError::missingAPIKey();
    std::vector<std::pair<std::string, std::string>> headers;
    if (hasKey(apiKey_)) headers.emplace_back("Authorization", credential("Bearer ", *apiKey_));
    Json body = Json::object();
    body["model"] = configuration_.model;
    body["messages"] = Json::array({message("system", request.systemPrompt), message("user", request.userPrompt)});
    body["max_tokens"] = request.maxTokens;
    body["temperature"] = 0.2;
    // Services that share this API switch reasoning off through different fields, so the body gets
    // only the one its kind understands. The Ollama setting adds nothing here, since
    // OllamaProvider sets its own field.
    switch (reasoningControl(configuration_.kind)) {
        case ReasoningControl::deepSeekThinkingDisabled: body["thinking"] = Json{{"type", "disabled"}}; break;
        case ReasoningControl::enableThinkingFalse: body["enable_thinking"] = false; break;
        case ReasoningControl::none:
        case ReasoningControl::ollamaThinkFalse: break;
    }
    // Must be read before the call below, which moves the headers away; the order in which
    // arguments are evaluated is not fixed.
    const bool carriesKey = !headers.empty();
    const HTTPResponse response = sendChecked(
        *transport_,
        ProviderSupport::request(ProviderSupport::appendingPath(configuration_.baseURL, "chat/completions"),
                                 std::move(headers), body, carriesKey, request));

    struct Choice {
        std::string content;
        std::optional<std::string> finishReason;
    };
    struct Reply {
        std::optional<std::string> model;
        std::vector<Choice> choices;
    };
    const Reply reply = ProviderSupport::decode("ChatResponse", response.body, [](const Json& j) {
        json::expectObject(j);
        Reply r;
        r.model = json::optionalStringField(j, "model");
        r.choices = json::field(j, "choices", [](const Json& choices) {
            return json::arrayOf(choices, [](const Json& choice) {
                json::expectObject(choice);
                Choice c;
                c.finishReason = json::optionalStringField(choice, "finish_reason");
                c.content = json::field(choice, "message", [](const Json& m) {
                    json::expectObject(m);
                    // A message without content becomes an empty string instead of a failure, so
                    // that the finish reason can still be examined below.
                    return json::optionalStringField(m, "content").value_or("");
                });
                return c;
            });
        });
        return r;
    });
    // Has to precede front(), which is undefined on an empty vector.
    if (reply.choices.empty()) throw AIError::invalidResponse("no choices");
    // Only the first choice is used; further ones are ignored.
    const Choice& first = reply.choices.front();
    if (!first.content.empty()) return AIResponse{first.content, modelOr(reply.model, configuration_)};
    // "length" is this API's way of saying that the token limit ended the reply.
    if (first.finishReason == "length") throw AIError::truncated();
    throw AIError::invalidResponse("empty content");
}

OllamaProvider::OllamaProvider(AIProviderConfiguration configuration, std::shared_ptr<HTTPTransport> transport)
    : configuration_(std::move(configuration)), transport_(std::move(transport)) {}

AIResponse OllamaProvider::complete(const AIRequest& request) const {
    Json body = Json::object();
    body["model"] = configuration_.model;
    body["messages"] = Json::array({message("system", request.systemPrompt), message("user", request.userPrompt)});
    // Ollama streams a series of JSON objects by default, while the decoding below expects the
    // whole body to be a single one.
    body["stream"] = false;
    body["think"] = false;
    // Ollama takes the token limit as num_predict, inside options and not at the top level.
    body["options"] = Json{{"num_predict", request.maxTokens}, {"temperature", 0.2}};
    const HTTPResponse response = sendChecked(
        *transport_,
        ProviderSupport::request(ProviderSupport::appendingPath(configuration_.baseURL, "api/chat"), {}, body, false, request));

    struct Reply {
        std::optional<std::string> model;
        std::optional<std::string> content;
    };
    const Reply reply = ProviderSupport::decode("ChatResponse", response.body, [](const Json& j) {
        json::expectObject(j);
        Reply r;
        r.model = json::optionalStringField(j, "model");
        // The message may be absent. That case and an empty content both end in the
        // invalidResponse at the bottom; this provider does not report truncation separately.
        r.content = json::optionalField(j, "message", [](const Json& m) {
            json::expectObject(m);
            return json::stringField(m, "content");
        });
        return r;
    });
    if (reply.content && !reply.content->empty()) return AIResponse{*reply.content, modelOr(reply.model, configuration_)};
    throw AIError::invalidResponse("no message");
}

std::unique_ptr<AIProvider> AIProviderFactory::make(const AIProviderConfiguration& configuration, SecretsStore& secrets,
                                                    std::shared_ptr<HTTPTransport> transport) {
    // A kind that runs on this machine takes no key: it neither reads one nor depends on the store.
    if (configuration.kind == AIProviderKind::ollama) return std::make_unique<OllamaProvider>(configuration, std::move(transport));
    // Other local kinds use the chat-completions class with no key, so no Authorization header is
    // sent.
    if (isLocal(configuration.kind))
        return std::make_unique<OpenAICompatibleProvider>(configuration, std::nullopt, std::move(transport));
    std::optional<std::string> key;
    // The try covers the store read alone, so that other failures are not reported as an
    // unavailable key store.
    try {
        key = secrets.secret(configuration.apiKeyAccount);
    } catch (const std::exception& error) {
        throw AIError::keyStoreUnavailable(error.what());
    }
    // Lists each kind without a default, so a compiler can point out a new one. The local kinds
    // have already returned above and appear only for completeness.
    switch (configuration.kind) {
        case AIProviderKind::anthropic:
            return std::make_unique<AnthropicProvider>(configuration, std::move(key), std::move(transport));
        case AIProviderKind::ollama: return std::make_unique<OllamaProvider>(configuration, std::move(transport));
        case AIProviderKind::openAI:
        case AIProviderKind::deepSeek:
        case AIProviderKind::qwen:
        case AIProviderKind::openAICompatible:
        case AIProviderKind::lmStudio: break;
    }
    // The kinds that break out of the switch share this class, which adapts the body to the kind
    // in complete.
    return std::make_unique<OpenAICompatibleProvider>(configuration, std::move(key), std::move(transport));
}

}  // namespace harrowmet

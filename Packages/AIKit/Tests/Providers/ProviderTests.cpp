#include <gtest/gtest.h>

#include "AIKit/Providers/AIProvider.h"
#include "FakeTransport.h"
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"

namespace harrowmet {
namespace {

using testing::FakeTransport;

AIError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AIError& e) {
        return e;
    }
    ADD_FAILURE() << "no AIError";
    return AIError::notConfigured();
}

std::unique_ptr<AIProvider> providerFor(AIProviderKind kind, std::optional<std::string> key,
                                        std::shared_ptr<FakeTransport> transport) {
    InMemorySecretsStore secrets;
    const AIProviderConfiguration configuration(kind);
    if (key) secrets.setSecret(*key, configuration.apiKeyAccount);
    return AIProviderFactory::make(configuration, secrets, transport);
}

const AIRequest question{"system text", "user text", 123};

TEST(AIProviderKindTests, DefaultsAndKeyRequirement) {
    const AIProviderConfiguration ollama(AIProviderKind::ollama);
    EXPECT_EQ(ollama.baseURL, "http://localhost:11434");
    EXPECT_EQ(ollama.model, "llama3.1");
    EXPECT_EQ(ollama.apiKeyAccount, "ai.apiKey.ollama");
    const AIProviderConfiguration explicitEmpty(AIProviderKind::openAI, std::nullopt, "", "");
    EXPECT_EQ(explicitEmpty.model, "");
    EXPECT_EQ(explicitEmpty.apiKeyAccount, "");

    for (AIProviderKind kind : aiProviderKindAllCases) {
        const bool expected = kind == AIProviderKind::openAI || kind == AIProviderKind::anthropic ||
                              kind == AIProviderKind::deepSeek || kind == AIProviderKind::qwen;
        EXPECT_EQ(requiresAPIKey(kind), expected) << rawValue(kind);
        EXPECT_EQ(aiProviderKindFromRawValue(rawValue(kind)), kind);
    }
    EXPECT_FALSE(aiProviderKindFromRawValue("OpenAI"));
}

TEST(AIProviderKindTests, ConfigurationJsonNeedsEveryKeyAndAnExactKind) {
    const AIProviderConfiguration configuration(AIProviderKind::qwen);
    const Json j = encode(configuration, JsonChannel::database);
    EXPECT_EQ(decode<AIProviderConfiguration>(j, JsonChannel::database), configuration);
    Json missing = j;
    missing.erase("apiKeyAccount");
    EXPECT_THROW(decode<AIProviderConfiguration>(missing, JsonChannel::database), DecodeError);
    Json wrongCase = j;
    wrongCase["kind"] = "Qwen";
    EXPECT_THROW(decode<AIProviderConfiguration>(wrongCase, JsonChannel::database), DecodeError);
}

TEST(AIProviderRequestTests, BodiesHeadersAndPathsPerKind) {
    struct Case {
        AIProviderKind kind;
        std::optional<std::string> key;
        std::string path;
        std::optional<std::string> authorization;
        bool thinkingDisabled;
        bool enableThinkingFalse;
    };
    const Case cases[] = {
        {AIProviderKind::openAI, "k1", "https://api.openai.com/v1/chat/completions", "Bearer k1", false, false},
        {AIProviderKind::deepSeek, "k2", "https://api.deepseek.com/v1/chat/completions", "Bearer k2", true, false},
        {AIProviderKind::qwen, "k3", "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions", "Bearer k3",
         false, true},
        {AIProviderKind::lmStudio, std::nullopt, "http://localhost:1234/v1/chat/completions", std::nullopt, false, true},
        // A local kind takes no key: one left in the store is not read.
        {AIProviderKind::lmStudio, "k4", "http://localhost:1234/v1/chat/completions", std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        auto transport = std::make_shared<FakeTransport>();
        transport->reply.body = R"({"choices":[{"message":{"content":"hi"}}]})";
        const AIResponse response = providerFor(c.kind, c.key, transport)->complete(question);
        EXPECT_EQ(response.text, "hi");
        EXPECT_EQ(response.model, defaultModel(c.kind));  // the reply named none
        ASSERT_EQ(transport->requests.size(), 1u);
        const HTTPRequest& sent = transport->requests.front();
        EXPECT_EQ(sent.url, c.path);
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.timeout, std::chrono::seconds(60));
        const std::string* authorization = transport->header("Authorization");
        EXPECT_EQ(authorization ? std::optional(*authorization) : std::nullopt, c.authorization) << c.path;
        EXPECT_EQ(*transport->header("Content-Type"), "application/json");
        const Json body = Json::parse(sent.body);
        EXPECT_EQ(body["model"], defaultModel(c.kind));
        EXPECT_EQ(body["max_tokens"], 123);
        EXPECT_EQ(body["temperature"], 0.2);
        EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"system text"},
                                                   {"role":"user","content":"user text"}])"));
        EXPECT_EQ(body.contains("thinking"), c.thinkingDisabled);
        if (c.thinkingDisabled) {
            EXPECT_EQ(body["thinking"], Json::parse(R"({"type":"disabled"})"));
        }
        EXPECT_EQ(body.contains("enable_thinking"), c.enableThinkingFalse);
        if (c.enableThinkingFalse) {
            EXPECT_EQ(body["enable_thinking"], false);
        }
    }
}

TEST(AIProviderRequestTests, AnthropicAndOllamaBodies) {
    auto anthropic = std::make_shared<FakeTransport>();
    anthropic->reply.body = R"({"content":[{"type":"text","text":"wo"},{"type":"tool"},{"type":"text","text":"rd"}],
                              "model":"claude-x"})";
    const AIResponse reply = providerFor(AIProviderKind::anthropic, "secret-key", anthropic)->complete(question);
    EXPECT_EQ(reply, (AIResponse{"word", "claude-x"}));
    EXPECT_EQ(anthropic->requests.front().url, "https://api.anthropic.com/v1/messages");
    EXPECT_EQ(*anthropic->header("x-api-key"), "secret-key");
    EXPECT_EQ(*anthropic->header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(Json::parse(anthropic->requests.front().body),
              Json::parse(R"({"model":"claude-sonnet-5","max_tokens":123,"system":"system text",
                              "messages":[{"role":"user","content":"user text"}]})"));

    auto ollama = std::make_shared<FakeTransport>();
    ollama->reply.body = R"({"message":{"content":"ok"}})";
    EXPECT_EQ(providerFor(AIProviderKind::ollama, "ignored", ollama)->complete(question).model, "llama3.1");
    EXPECT_EQ(ollama->requests.front().url, "http://localhost:11434/api/chat");
    EXPECT_EQ(ollama->header("Authorization"), nullptr);
    const Json body = Json::parse(ollama->requests.front().body);
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["think"], false);
    EXPECT_EQ(body["options"], Json::parse(R"({"num_predict":123,"temperature":0.2})"));
}

TEST(AIProviderRequestTests, KeyedKindsWithoutKeySendNothing) {
    for (AIProviderKind kind : {AIProviderKind::openAI, AIProviderKind::anthropic}) {
        for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
            auto transport = std::make_shared<FakeTransport>();
            EXPECT_EQ(errorOf([&] { providerFor(kind, key, transport)->complete(question); }), AIError::missingAPIKey());
            EXPECT_TRUE(transport->requests.empty());
        }
    }
}

TEST(AIProviderRequestTests, TrailingSlashBaseGivesTheSamePath) {
    auto transport = std::make_shared<FakeTransport>();
    transport->reply.body = R"({"message":{"content":"ok"}})";
    OllamaProvider(AIProviderConfiguration(AIProviderKind::ollama, "http://127.0.0.1:11434/"), transport).complete(question);
    OllamaProvider(AIProviderConfiguration(AIProviderKind::ollama, "http://127.0.0.1:11434"), transport).complete(question);
    EXPECT_EQ(transport->requests[0].url, "http://127.0.0.1:11434/api/chat");
    EXPECT_EQ(transport->requests[1].url, transport->requests[0].url);
}

TEST(AIProviderRequestTests, KeyIsNeverSentOverPlainHttpToAnotherHost) {
    auto transport = std::make_shared<FakeTransport>();
    const OpenAICompatibleProvider remote(
        AIProviderConfiguration(AIProviderKind::openAICompatible, "http://models.example.net/v1"), "k", transport);
    EXPECT_EQ(errorOf([&] { remote.complete(question); }).errorCase(), AIError::Case::invalidResponse);
    EXPECT_TRUE(transport->requests.empty());
    transport->reply.body = R"({"choices":[{"message":{"content":"x"}}]})";
    for (const char* local : {"http://localhost:1234/v1", "http://127.0.0.2:1/v1", "http://[::1]:1234/v1"}) {
        OpenAICompatibleProvider(AIProviderConfiguration(AIProviderKind::lmStudio, local), "k", transport).complete(question);
    }
    EXPECT_EQ(transport->requests.size(), 3u);
}

TEST(AIProviderReplyTests, ReplyReadingTable) {
    struct Case {
        const char* name;
        AIProviderKind kind;
        int status;
        std::string body;
        AIError expected;
    };
    const std::string longBody(300, 'x');
    // "€" is three bytes; starting at byte 199 it is cut after two.
    const std::string cutBody = std::string(199, 'a') + "\xE2\x82\xAC" + "tail";
    const Case cases[] = {
        {"anthropic truncated", AIProviderKind::anthropic, 200, R"({"content":[],"stop_reason":"max_tokens"})",
         AIError::truncated()},
        {"anthropic no text", AIProviderKind::anthropic, 200, R"({"content":[{"type":"image"}],"stop_reason":"end"})",
         AIError::invalidResponse("no text content")},
        {"anthropic without content", AIProviderKind::anthropic, 200, R"({"model":"m"})",
         AIError::invalidResponse("MessagesResponse: DecodeError")},
        {"not json", AIProviderKind::openAI, 200, "<html>", AIError::invalidResponse("ChatResponse: DecodeError")},
        {"no choices", AIProviderKind::openAI, 200, R"({"choices":[]})", AIError::invalidResponse("no choices")},
        {"length", AIProviderKind::openAI, 200, R"({"choices":[{"message":{"content":null},"finish_reason":"length"}]})",
         AIError::truncated()},
        {"empty content", AIProviderKind::openAI, 200, R"({"choices":[{"message":{"content":""}}]})",
         AIError::invalidResponse("empty content")},
        {"ollama empty", AIProviderKind::ollama, 200, R"({"message":{"content":""}})",
         AIError::invalidResponse("no message")},
        {"ollama without message", AIProviderKind::ollama, 200, R"({"model":"m"})", AIError::invalidResponse("no message")},
        {"401", AIProviderKind::openAI, 401, "", AIError::unauthorized()},
        {"403", AIProviderKind::anthropic, 403, "", AIError::unauthorized()},
        {"429", AIProviderKind::ollama, 429, "", AIError::rateLimited()},
        {"500 long", AIProviderKind::openAI, 500, longBody, AIError::providerMessage(500, std::string(200, 'x'))},
        {"500 cut", AIProviderKind::openAI, 500, cutBody,
         AIError::providerMessage(500, std::string(199, 'a') + "\xEF\xBF\xBD")},
        {"302 not followed", AIProviderKind::openAI, 302, "moved", AIError::providerMessage(302, "moved")},
    };
    for (const Case& c : cases) {
        auto transport = std::make_shared<FakeTransport>();
        transport->reply = HTTPResponse{c.status, {}, c.body};
        EXPECT_EQ(errorOf([&] { providerFor(c.kind, "key", transport)->complete(question); }), c.expected) << c.name;
    }
}

TEST(AIProviderReplyTests, OnlyTheFirstChoiceCountsAndErrorsCompareByPayload) {
    auto transport = std::make_shared<FakeTransport>();
    transport->reply.body = R"({"model":"served","choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})";
    EXPECT_EQ(providerFor(AIProviderKind::openAI, "k", transport)->complete(question), (AIResponse{"first", "served"}));
    EXPECT_NE(AIError::providerMessage(500, "d"), AIError::providerMessage(502, "d"));
    EXPECT_EQ(AIError::network("d"), AIError::network("d"));
    EXPECT_EQ(AIError::providerMessage(500, "d").userMessageKey(), "ai.error.provider");
}

class FailingSecrets final : public SecretsStore {
public:
    std::optional<std::string> secret(std::string_view) override { throw SecretsError::keychain(-25308); }
    void setSecret(const std::optional<std::string>&, std::string_view) override {}
    std::vector<std::string> accounts() override { return {}; }
};

TEST(AIProviderFactoryTests, AFailingStoreFailsTheKindsThatReadAKeyAndNamesTheCause) {
    FailingSecrets secrets;
    for (AIProviderKind kind : aiProviderKindAllCases) {
        if (isLocal(kind)) {
            // Ollama and LM Studio take no key, so they work without a secrets store.
            EXPECT_NO_THROW(AIProviderFactory::make(AIProviderConfiguration(kind), secrets, std::make_shared<FakeTransport>()));
            continue;
        }
        try {
            AIProviderFactory::make(AIProviderConfiguration(kind), secrets, std::make_shared<FakeTransport>());
            ADD_FAILURE() << rawValue(kind);
        } catch (const AIError& error) {
            EXPECT_EQ(error.errorCase(), AIError::Case::keyStoreUnavailable);
            EXPECT_EQ(error.userMessageKey(), "ai.error.keyStore");
        }
    }
}

}  // namespace
}  // namespace harrowmet

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "AIKit/Providers/AIProvider.h"
#include "AIKit/Providers/CurlTransport.h"

namespace harrowmet {
namespace {

// A loopback HTTP server on a free port, stopped when the test ends.
class LocalServer {
public:
    httplib::Server server;

    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // Connections made before the loop starts wait in the listen backlog, so no wait is needed.
    }
    ~LocalServer() {
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    std::thread thread_;
};

HTTPRequest get(std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    HTTPRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    return request;
}

AIError transportError(CurlTransport& transport, HTTPRequest request) {
    try {
        transport.send(request);
    } catch (const AIError& e) {
        return e;
    }
    ADD_FAILURE() << "no AIError";
    return AIError::notConfigured();
}

TEST(CurlTransportTests, RealRepliesThroughAProvider) {
    LocalServer local;
    local.server.Post("/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
        const Json body = Json::parse(request.body);
        response.set_content(Json{{"choices", Json::array({Json{{"message", Json{{"content", body["model"]}}}}})}}.dump(),
                             "application/json");
    });
    local.server.Post("/status/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        response.set_content(std::string(199, 'a') + "\xE2\x82\xAC" + "tail", "text/plain");
    });
    local.server.Post("/html/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<html></html>", "text/html");
    });
    local.server.Post("/moved/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/v1/chat/completions");
    });
    local.start();

    auto transport = std::make_shared<CurlTransport>();
    const AIRequest request{"s", "u", 10};
    const auto provider = [&](const std::string& prefix) {
        return OpenAICompatibleProvider(AIProviderConfiguration(AIProviderKind::lmStudio, local.base() + prefix + "/v1/",
                                                                "served-model"),
                                        "key", transport);
    };
    EXPECT_EQ(provider("").complete(request).text, "served-model");
    try {
        provider("/status").complete(request);
        ADD_FAILURE();
    } catch (const AIError& e) {
        EXPECT_EQ(e, AIError::providerMessage(500, std::string(199, 'a') + "\xEF\xBF\xBD"));
    }
    try {
        provider("/html").complete(request);
        ADD_FAILURE();
    } catch (const AIError& e) {
        EXPECT_EQ(e, AIError::invalidResponse("ChatResponse: DecodeError"));
    }
    try {
        provider("/moved").complete(request);
        ADD_FAILURE();
    } catch (const AIError& e) {
        EXPECT_EQ(e.errorCase(), AIError::Case::providerMessage);
        EXPECT_EQ(e.status(), 302);
    }
}

TEST(CurlTransportTests, TimeoutsBrokenRepliesSchemesAndSizeCap) {
    LocalServer local;
    local.server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        response.set_content("late", "text/plain");
    });
    local.server.Get("/cut", [](const httplib::Request&, httplib::Response& response) {
        // Announces more than it sends, then the connection closes.
        response.set_content_provider(1000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("partial", 7);
            return false;
        });
    });
    local.server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(4096, 'b'), "text/plain");
    });
    local.start();

    CurlTransport transport(1024);
    EXPECT_EQ(transportError(transport, get(local.base() + "/slow", std::chrono::milliseconds(100))).errorCase(),
              AIError::Case::network);
    EXPECT_EQ(transportError(transport, get(local.base() + "/cut")).errorCase(), AIError::Case::network);
    EXPECT_EQ(transportError(transport, get(local.base() + "/big")).errorCase(), AIError::Case::invalidResponse);
    EXPECT_EQ(transportError(transport, get("file:///etc/passwd")), AIError::invalidResponse("non-HTTP response"));
    EXPECT_EQ(transportError(transport, get("ftp://127.0.0.1/x")), AIError::invalidResponse("non-HTTP response"));
}

// Sets environment variables for one test and puts the previous values back, even on failure.
class ScopedEnvironment {
public:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CurlTransportTests, LoopbackProvidersNeverGoThroughAProxy) {
    LocalServer provider;
    provider.server.Get("/api/tags", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("direct", "text/plain");
    });
    provider.start();
    LocalServer proxy;  // answers whatever reaches it, so a proxied request is told apart
    proxy.server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("via proxy", "text/plain");
    });
    proxy.start();
    ScopedEnvironment environment;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) environment.set(name, proxy.base().c_str());
    for (const char* name : {"no_proxy", "NO_PROXY"}) environment.set(name, nullptr);

    CurlTransport transport;
    const std::string port = provider.base().substr(provider.base().rfind(':'));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const HTTPResponse response = transport.send(get("http://" + host + port + "/api/tags"));
        EXPECT_EQ(response.body, "direct") << host;
    }
    // Another host still follows the proxy settings (the fake proxy answers for it).
    EXPECT_EQ(transport.send(get("http://provider.invalid/api/tags")).body, "via proxy");
}

TEST(CurlTransportTests, UrlPieces) {
    EXPECT_EQ(urlScheme("HTTPS://Example.com/x"), "https");
    EXPECT_EQ(urlScheme("no-scheme"), "");
    EXPECT_EQ(urlHost("http://user:pw@LocalHost:80/p"), "localhost");
    EXPECT_EQ(urlHost("http://[::1]:8080/"), "::1");
    EXPECT_TRUE(isLoopbackHost("127.9.9.9"));
    EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
    EXPECT_FALSE(isLoopbackHost("localhost.example.com"));
}

}  // namespace
}  // namespace harrowmet

/*
 * Sends one network ask through the ask centre, the assistant service and the curl transport to a
 * small HTTP server on loopback, and checks the verdict and the audit entries that come back. The
 * server answers on threads of its own and counts its chats, which is how the test tells a cached
 * decision from a second call. The two hooks joining ask centre, service and audit have to be set
 * before the first ask is handled.
 */
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "AIKit/Providers/CurlTransport.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Support/AIAssistantTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using namespace std::chrono_literals;

/// A small Ollama stand-in on a loopback port: every chat gets a block decision.
class FakeOllama {
public:
    std::atomic<int> chats{0};
    // Written by the server without a lock, so read it only when no chat is under way, as the test
    // does after the ask is answered.
    std::string lastBody;

    FakeOllama() {
        server_.Post("/api/chat", [this](const httplib::Request& request, httplib::Response& response) {
            ++chats;
            lastBody = request.body;
            const Json reply = {{"model", "fake-llama"},
                                {"message", {{"role", "assistant"}, {"content", "Ad tracker, not needed.\nDECISION: BLOCK"}}},
                                {"done", true}};
            response.set_content(reply.dump(), "application/json");
        });
        // Binding before the thread starts means port_ is known when baseURL() is first called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeOllama() {
        // stop() has to come first: listen_after_bind() returns only then, and join() would
        // otherwise wait forever.
        server_.stop();
        thread_.join();
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

Task<EnforcementSettings> fifteenSeconds() { co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true); }

TEST(AIAssistantLoopbackTests, AnAskIsAnsweredAutomaticallyThroughTheAskCentre) {
    FakeOllama ollama;
    PolicyCatalog catalog = emptyCatalog();
    catalog.global.network.mode = NetworkMode::askOnNewAddress;
    AssistantWorld w(catalog, "en", std::make_shared<CurlTransport>());
    w.automaticOllama(ollama.baseURL());  // loopback, no key

    AskCenter center(*w.policyStore, w.registryWorld.registry.get(), fifteenSeconds, w.h.main, w.h.clock);
    // The hooks capture raw pointers; w is declared before center and so outlives it.
    AIAssistantService* service = w.service.get();
    AIDecisionAudit* audit = w.audit.get();
    service->onAutomaticDecision = [audit](const AskRequest& r, NetworkVerdict v, const std::string& reason) {
        audit->record(r, v, reason);
    };
    center.automaticDecider = [service](AskRequest request) { return service->automaticVerdict(std::move(request)); };

    const std::optional<AskResponse> response = w.h.run(center.handle(assistantNetworkAsk("ads.tracker.example")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->verdict, NetworkVerdict::block);
    EXPECT_TRUE(center.queue().empty());
    EXPECT_EQ(ollama.chats.load(), 1);
    EXPECT_NE(ollama.lastBody.find("ads.tracker.example"), std::string::npos);
    ASSERT_EQ(audit->entries().size(), 1u);
    // The reason is the reply without its decision line.
    EXPECT_EQ(audit->entries()[0].reason, "Ad tracker, not needed.");
    EXPECT_FALSE(audit->entries()[0].allowed);

    // The same ask again: from the cache, no second chat, one more audit line.
    EXPECT_EQ(w.h.run(center.handle(assistantNetworkAsk("ads.tracker.example")))->verdict, NetworkVerdict::block);
    EXPECT_EQ(ollama.chats.load(), 1);
    EXPECT_EQ(audit->entries().size(), 2u);
    w.h.run(audit->flush());
}

}  // namespace
}  // namespace harrowmet

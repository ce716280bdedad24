/*
 * Builds the objects an assistant test needs and lets the test script what the model says.
 * `AssistantWorld` creates them in order of dependency and takes them down under its own control.
 * A test can call `automaticOllama`, build a request with one of the ask functions and pass it to
 * `verdict`, which runs the service to its end. Meanwhile `ScriptedModel` records what it was
 * sent, and automatic decisions collect in `decisions`. The model's data is guarded by a mutex and
 * atomics, because `send` can run on another thread than the test.
 */
#pragma once

// The assistant over real services on one main thread and a virtual clock, with a scripted model: a
// transport that answers as an Ollama server would, optionally only once the request is cancelled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AIKit/Providers/HTTPTransport.h"
#include "Application/Services/Assistant/AIAssistantService.h"
#include "Application/Services/Assistant/AIAssistantStore.h"
#include "Application/Services/Assistant/AIDecisionAudit.h"
#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"
#include "Support/PolicyFixtures.h"
#include "Support/RegistryTestSupport.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet::testing {

/// Answers every request with `replyText` as an Ollama chat reply. With `waitsForCancel` it holds the
/// request until the caller raises its cancellation flag (a model that never answers in time).
class ScriptedModel final : public HTTPTransport {
public:
    std::atomic<bool> waitsForCancel{false};
    // Goes up as soon as a request arrives, before it is answered or held.
    std::atomic<int> calls{0};
    // Counts held requests whose wait has ended, be it by the cancellation flag or by the time
    // limit in `send`.
    std::atomic<int> cancelledCalls{0};

    // Affects requests that arrive afterwards; one already being held has copied its text.
    void setReply(std::string text) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(text);
    }
    // Returns a copy, so the test can go through it while `send` adds more.
    std::vector<HTTPRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    HTTPResponse send(const HTTPRequest& request) override {
        ++calls;
        std::string text;
        {
            // The lock covers only the recording and the copy of the reply. Held during the wait
            // below, it would block `setReply` and `requests` for as long as the model stays
            // silent.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            text = reply_;
        }
        if (waitsForCancel) {
            // Uses real time, not the tests' virtual clock, because this thread really sleeps. The
            // limit of 20 seconds keeps a test from hanging when the flag is never raised.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // The flag is optional: a request without one is held for the full limit.
            while (!(request.cancelled && request.cancelled->load()) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++cancelledCalls;
            throw AIError::network("cancelled");
        }
        Json body = {{"model", "scripted"}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", true}};
        return HTTPResponse{200, {}, body.dump()};
    }

private:
    std::mutex mutex_;
    // A test that sets no reply gets an allowing answer, made of free text and then the decision
    // line.
    std::string reply_ = "Looks fine.\nDECISION: ALLOW";
    std::vector<HTTPRequest> requests_;
};

/// Store, service and audit over a policy store, a registry and an activity store.
struct AssistantWorld {
    RegistryWorld registryWorld;
    // Must stay below `registryWorld`: members are initialised in the order of declaration, and
    // this one refers into it.
    ServiceHarness& h = registryWorld.h;
    std::shared_ptr<RecordingDistributor> distributor = std::make_shared<RecordingDistributor>();
    std::unique_ptr<PolicyStore> policyStore;
    std::unique_ptr<ActivityStore> activity;
    std::shared_ptr<InMemorySecretsStore> secrets = std::make_shared<InMemorySecretsStore>();
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::unique_ptr<AIAssistantStore> store;
    std::unique_ptr<AIAssistantService> service;
    std::unique_ptr<AIDecisionAudit> audit;
    std::vector<std::pair<AskRequest, std::string>> decisions;

    explicit AssistantWorld(const PolicyCatalog& catalog = emptyCatalog(), std::string uiLanguage = "en",
                            std::shared_ptr<HTTPTransport> transport = nullptr) {
        // The same catalog goes into storage and, below, into the policy store, so both start out
        // equal.
        h.run(h.storage.policies->replaceCatalog(catalog));
        policyStore = std::make_unique<PolicyStore>(catalog, h.policies, ProtectionPresets(aliceTemplates()),
                                                    defaultCompiler(), distributor, 0, nullptr, h.main, h.clock);
        activity = std::make_unique<ActivityStore>(h.storage.activity, std::chrono::seconds(1), h.main, h.clock);
        // A given `transport` takes the place of the scripted model; `model` still exists then but
        // is not handed to the store.
        store = std::make_unique<AIAssistantStore>(h.settings, secrets, transport ? transport : model, h.clock,
                                                   std::move(uiLanguage));
        // Runs to its end before the service is built, so the service starts on loaded settings.
        h.run(store->load());
        service = std::make_unique<AIAssistantService>(
            *store, AIContextBuilder(*policyStore, *registryWorld.registry, *activity), "/home/alice");
        audit = std::make_unique<AIDecisionAudit>(h.settings, *policyStore, *registryWorld.registry, h.main, h.clock);
        // Captures `this`, so the world must stay where it was built. The `unique_ptr` members and
        // the declared destructor rule out copying and moving it.
        service->onAutomaticDecision = [this](const AskRequest& request, NetworkVerdict, const std::string& reason) {
            decisions.emplace_back(request, reason);
        };
    }
    // Audit, service and assistant store go first, because they were built on the others. Settling
    // beforehand lets queued work finish while its objects still exist, and the second settle runs
    // what those resets may have queued while the activity and policy stores are still there.
    // Leaving this to the members' own destruction would lose the settling in between.
    ~AssistantWorld() {
        h.settle();
        audit.reset();
        service.reset();
        store.reset();
        h.settle();
        activity.reset();
        policyStore.reset();
    }

    /// Ollama on loopback, switched on, automatic for every kind.
    void automaticOllama(std::string baseURL = "http://127.0.0.1:11434") {
        // Waits for the update to finish, so the new settings are in force on return.
        h.run(store->update([baseURL](AIAssistantStore::Settings& s) {
            s.configuration = AIProviderConfiguration(AIProviderKind::ollama, baseURL);
            s.isEnabled = true;
            s.workMode = AIAssistantStore::WorkMode::automatic;
            s.automation = {true, true, true};
        }));
    }

    /// Runs an automatic verdict to its end, letting the model's thread answer meanwhile.
    std::optional<NetworkVerdict> verdict(AskRequest request) { return h.run(service->automaticVerdict(std::move(request))); }
};

// The defaults describe an outbound TCP connection to port 443. Passing `std::nullopt` as `bundle`
// or `team` gives a request from an application without that part of its identity.
inline AskRequest assistantNetworkAsk(std::optional<std::string> domain, std::uint16_t port = 443,
                                      NetworkDirection direction = NetworkDirection::outbound,
                                      std::optional<std::string> bundle = std::string("com.example.app"),
                                      std::optional<std::string> team = std::string("TEAM1")) {
    return AskRequest(std::move(bundle), std::move(team), std::move(domain), std::nullopt, port, NetworkProtocol::tcp,
                      direction, AskKind::network, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// No connection is involved, so the port is empty and protocol and direction are `any`.
inline AskRequest assistantLaunchAsk(std::string child,
                                     std::optional<std::string> bundle = std::string("com.example.app")) {
    return AskRequest(std::move(bundle), std::string("TEAM1"), std::nullopt, std::nullopt, std::nullopt,
                      NetworkProtocol::any, NetworkDirection::any, AskKind::processLaunch, std::move(child), std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt);
}

// `path` is used twice in the call and therefore copied: the order in which arguments are
// evaluated is not fixed, so moving it into one could leave the other empty.
inline AskRequest assistantFileAsk(std::string path, std::optional<FileOperationSet> operations) {
    return AskRequest(std::string("com.example.app"), std::string("TEAM1"), std::nullopt, std::nullopt, std::nullopt,
                      NetworkProtocol::any, NetworkDirection::any, AskKind::fileAccess, std::nullopt, path, true, path,
                      operations);
}

}  // namespace harrowmet::testing

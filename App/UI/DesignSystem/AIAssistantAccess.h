#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AIKit/Context/AIContext.h"
#include "AIKit/Context/AIPromptBuilder.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "SharedModels/Asks/AskRequest.h"

namespace harrowmet {

class AIAssistantService;
class AIAssistantStore;

/// What the screens of other features use of the AI assistant, in one place: whether to show their AI
/// buttons, the contexts of their scenes, the insight sheet, and the few questions whose answers they
/// read (a composed rule, an ask suggestion, setup suggestions). Main thread.
class AIAssistantAccess {
public:
    /// An answer the screen shows or applies; `errorKey` ("ai.error.…") when the question failed.
    template <class T>
    struct Outcome {
        std::optional<T> value;
        /// The model's whole answer as plain text.
        std::string text;
        std::optional<std::string> errorKey;
    };
    struct Suggestion {
        AIDecision decision;
        /// The reply's first line that is not the decision line.
        std::string reason;
    };

    virtual ~AIAssistantAccess() = default;

    /// The assistant is switched on: screens show their AI buttons.
    virtual bool isAvailable() const = 0;
    virtual Subscription observeAvailable(std::function<void(const bool&)> observer) = 0;
    /// A question can be sent now (on, and a key stored where the provider needs one).
    virtual bool canCallProvider() const = 0;

    // Contexts of the scenes (never fail; cheap enough to build per press).
    virtual AIContext suggestContext(const AskRequest& request) const = 0;
    virtual AIContext explainContext(const AppIdentity& app) const = 0;
    virtual AIContext sectionContext(const std::optional<AppIdentity>& app, const std::string& section) const = 0;
    virtual AIContext triageContext(const std::vector<AppIdentity>& identities) const = 0;
    virtual AIContext reviewAllAppsContext() const = 0;
    virtual AIContext globalContext() const = 0;
    virtual AIContext activityContext() const = 0;
    virtual AIContext situationContext(const std::string& note) const = 0;
    virtual AIContext importReviewContext(const std::string& summary) const = 0;

    /// Opens the insight sheet on the context (the explain and review buttons).
    virtual void explain(AIContext context, std::string titleKey) = 0;
    /// A network rule from a description.
    virtual Task<Outcome<AIPromptBuilder::ComposedRule>> compose(std::string description, bool forBlacklist,
                                                                 std::optional<std::string> appName) = 0;
    /// The assistant's suggestion for a pending ask (never takes effect by itself).
    virtual Task<Outcome<Suggestion>> suggest(AskRequest request) = 0;
    /// Protection suggestions for newly seen applications.
    virtual Task<Outcome<std::vector<AIPromptBuilder::TriageSuggestion>>> suggestSetup(std::vector<AppIdentity> identities) = 0;
};

/// The access over the application's assistant store and service. `presentSheet` shows the insight
/// sheet; the window sets it.
class ServiceAIAssistantAccess final : public AIAssistantAccess {
public:
    using SheetPresenter = std::function<void(AIContext context, std::string titleKey)>;

    ServiceAIAssistantAccess(AIAssistantStore& store, AIAssistantService& service);

    SheetPresenter presentSheet;

    bool isAvailable() const override;
    Subscription observeAvailable(std::function<void(const bool&)> observer) override;
    bool canCallProvider() const override;
    AIContext suggestContext(const AskRequest& request) const override;
    AIContext explainContext(const AppIdentity& app) const override;
    AIContext sectionContext(const std::optional<AppIdentity>& app, const std::string& section) const override;
    AIContext triageContext(const std::vector<AppIdentity>& identities) const override;
    AIContext reviewAllAppsContext() const override;
    AIContext globalContext() const override;
    AIContext activityContext() const override;
    AIContext situationContext(const std::string& note) const override;
    AIContext importReviewContext(const std::string& summary) const override;
    void explain(AIContext context, std::string titleKey) override;
    Task<Outcome<AIPromptBuilder::ComposedRule>> compose(std::string description, bool forBlacklist,
                                                         std::optional<std::string> appName) override;
    Task<Outcome<Suggestion>> suggest(AskRequest request) override;
    Task<Outcome<std::vector<AIPromptBuilder::TriageSuggestion>>> suggestSetup(std::vector<AppIdentity> identities) override;

    AIAssistantStore& store() { return store_; }
    AIAssistantService& service() { return service_; }

private:
    AIAssistantStore& store_;
    AIAssistantService& service_;
};

}  // namespace harrowmet

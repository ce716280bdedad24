#pragma once

#include <memory>

#include "Features/Activity/ActivityAssistant.h"
#include "Features/Activity/AskAssistant.h"
#include "Features/Applications/ApplicationsServices.h"
#include "UI/DesignSystem/AIAssistantAccess.h"
#include "UI/PolicyEditors/EditorAssistant.h"

namespace harrowmet {

class AIAssistantStore;
class AIAssistantService;

/// The ask panel's suggestion, from the assistant. Offered while a provider can be called and the
/// assistant does more than explain. Main thread.
class AccessAskAssistant final : public AskAssistant {
public:
    AccessAskAssistant(AIAssistantStore& store, AIAssistantService& service) : store_(store), service_(service) {}
    bool offersSuggestions() const override;
    Task<std::optional<Suggestion>> suggest(AskRequest request, Depth depth) override;

private:
    AIAssistantStore& store_;
    AIAssistantService& service_;
};

/// The activity screens' questions, each opened as the insight sheet.
class AccessActivityAssistant final : public ActivityAssistant {
public:
    explicit AccessActivityAssistant(AIAssistantAccess& ai) : ai_(ai) {}
    void presentActivityAnalysis() override;
    void presentEventExplanation(const ActivityAggregator::Group& group) override;
    void presentDestinationExplanation(const DestinationQuestion& question) override;

private:
    AIAssistantAccess& ai_;
};

/// The applications screens' triage suggestions and their two sheets.
class AccessApplicationsAssistant final : public ApplicationsAssistant {
public:
    explicit AccessApplicationsAssistant(AIAssistantAccess& ai) : ai_(ai) {}
    bool canCallProvider() const override { return ai_.canCallProvider(); }
    Task<TriageAnswer> suggestTriage(std::vector<AppIdentity> identities) override;
    void reviewAllApplications() override;
    void explainApplication(const AppIdentity& identity) override;

private:
    AIAssistantAccess& ai_;
};

/// The policy editors' rule composer.
class AccessEditorAssistant final : public EditorAssistant {
public:
    explicit AccessEditorAssistant(AIAssistantAccess& ai) : ai_(ai) {}
    bool canCompose() const override { return ai_.canCallProvider(); }
    Task<ComposedRuleReply> composeRule(std::string description, bool forBlacklist,
                                        std::optional<std::string> appName) override;

private:
    AIAssistantAccess& ai_;
};

/// The context of an editor's assistant button.
AIContext topicContext(const AIAssistantAccess& ai, const AssistantTopic& topic);

/// The note describing one activity group to the assistant (its texts go through the sanitised
/// context like any other).
std::string eventNote(const ActivityAggregator::Group& group);

/// The title keys of the sheets these adapters open and the keys of the editors' buttons.
std::vector<std::string> assistantAdapterKeys();

}  // namespace harrowmet

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "AIKit/Context/AIContext.h"
#include "AIKit/Context/AIPromptBuilder.h"
#include "Application/Services/Assistant/AIAssistantStore.h"
#include "Application/Services/Assistant/AIContextBuilder.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "SharedModels/Asks/AskRequest.h"

namespace harrowmet {

/// The application's single path to the language model: sanitised prompts, insights for the screens,
/// the contexts of every scene, and, in automatic mode, verdicts for asks that policy leaves open.
/// Belongs to the main executor; the model is called off it through the store.
class AIAssistantService {
public:
    struct Insight {
        /// The system prompt, an empty line, then the user prompt, exactly as sent.
        std::string sanitizedPrompt;
        std::optional<std::string> response;
        friend bool operator==(const Insight&, const Insight&) = default;
    };

    using AutomaticDecisionHandler =
        std::function<void(const AskRequest& request, NetworkVerdict verdict, const std::string& reason)>;
    /// How long the ask may still wait for any answer, read when the automatic answer starts.
    using AskTimeBudget = std::function<Task<Duration>()>;

    static constexpr Duration automaticBudget = std::chrono::seconds(8);
    static constexpr Duration cacheLifetime = std::chrono::seconds(600);
    /// Left for the ask after the model, so that a fallback to the user still has a moment.
    static constexpr Duration askMargin = std::chrono::milliseconds(500);
    static constexpr std::size_t reasonCharacters = 200;
    /// The most of a reply that is read: far beyond what the requested tokens can fill, so only a
    /// hostile or broken provider sends more. A longer reply is shown cut and decides nothing.
    static constexpr std::size_t maxReplyBytes = 256 * 1024;

    AIAssistantService(AIAssistantStore& store, AIContextBuilder builder, std::string homeDirectory);
    AIAssistantService(const AIAssistantService&) = delete;
    AIAssistantService& operator=(const AIAssistantService&) = delete;

    /// Told of every automatic answer, cached ones included; main thread.
    AutomaticDecisionHandler onAutomaticDecision;
    /// None: the automatic answer may use its whole budget.
    AskTimeBudget askTimeBudget;

    Task<Insight> run(AIContext context, AIPromptBuilder::ResponseDepth depth);
    std::string prompt(const AIContext& context) const;
    /// Allow or block when automatic mode answers the ask; none leaves it to the user. Never throws.
    Task<std::optional<NetworkVerdict>> automaticVerdict(AskRequest request);

    // ---- contexts ---------------------------------------------------------------------------------
    AIContext suggestContext(const AskRequest& request) const { return syncedBuilder().suggest(request); }
    AIContext explainContext(const AppIdentity& app) const { return syncedBuilder().explain(app); }
    AIContext sectionContext(const std::optional<AppIdentity>& app, const std::string& section) const {
        return syncedBuilder().explainSection(app, section);
    }
    AIContext triageContext(const std::vector<AppIdentity>& identities) const { return syncedBuilder().triage(identities); }
    AIContext eventContext(const ActivityAggregator::Group& group) const { return syncedBuilder().explainEvent(group); }
    AIContext reviewAllAppsContext() const { return syncedBuilder().reviewAllApps(); }
    AIContext globalContext() const { return syncedBuilder().reviewGlobal(); }
    AIContext activityContext() const { return syncedBuilder().analyzeActivity(); }
    AIContext situationContext(const std::string& note) const { return syncedBuilder().situation(note); }
    AIContext importReviewContext(const std::string& summary) const { return syncedBuilder().reviewImport(summary); }
    AIContext composeRuleContext(const std::string& description, bool forBlacklist,
                                 const std::optional<std::string>& appName) const {
        return syncedBuilder().composeRule(description, forBlacklist, appName);
    }
    UserPreferenceProfile currentPreferenceProfile() const { return syncedBuilder().preferenceProfile(); }
    AIContextBuilder syncedBuilder() const;

    // ---- pieces (pure) ----------------------------------------------------------------------------
    /// Identifies the question: the application (bundle identifier or path, and team), the ask's kind
    /// and what it is about, so a repeated ask finds the first one's answer.
    static std::string decisionKey(const AskRequest& request);
    /// The first non-empty line that is not a decision line, trimmed and cut to 200 characters.
    static std::string bottomLine(std::string_view response);
    /// The decision of a reply whose last non-empty line is a decision line, read by the kit's fail-closed
    /// reader (decision lines that disagree give unsure); none when the last line decides nothing.
    static std::optional<AIDecision> finalDecision(std::string_view response);
    /// The reply cut to `maxReplyBytes` at a character boundary.
    static std::string_view replyPrefix(std::string_view response);
    /// The triage suggestions of a reply, each naming the application as `identities` do: the prompt
    /// showed the identifiers sanitised, and the model answers with what it saw.
    std::vector<AIPromptBuilder::TriageSuggestion> triageSuggestions(std::string_view response,
                                                                     const std::vector<AppIdentity>& identities) const;

    std::size_t cachedDecisionCount() const { return recentDecisions_.size(); }

private:
    struct CachedDecision {
        NetworkVerdict verdict;
        Instant expires;
        std::string reason;
    };

    AIPromptBuilder promptBuilder(AIPromptBuilder::ResponseDepth depth) const;
    AIContextSanitizer sanitizer() const;
    void remember(const std::string& key, NetworkVerdict verdict, std::string reason, Instant now);

    AIAssistantStore& store_;
    AIContextBuilder builder_;
    std::string homeDirectory_;
    std::unordered_map<std::string, CachedDecision> recentDecisions_;
};

}  // namespace harrowmet

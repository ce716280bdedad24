/*
 * Connects the ask panel, the activity view, the applications list and the editors to the
 * assistant. The present, review and explain calls build a context and pass it on with a title
 * key, returning nothing. The coroutines await a reply and translate it into the feature's own
 * type, with failures turned into an empty result or an error key. The free functions supply
 * prompt text, contexts and the list of localisation keys.
 */
#include "Features/AIAssistant/AIAssistantAdapters.h"

#include "Application/Services/Assistant/AIAssistantService.h"
#include "Application/Services/Assistant/AIAssistantStore.h"

namespace harrowmet {

// ---- ask panel ----------------------------------------------------------------------------------------------

bool AccessAskAssistant::offersSuggestions() const {
    // Both must hold: a provider that can be called, and a work mode other than explain, in which
    // no decision is proposed.
    return store_.canCallProvider() && store_.settings().workMode != AIAssistantStore::WorkMode::explain;
}

Task<std::optional<AskAssistant::Suggestion>> AccessAskAssistant::suggest(AskRequest request, Depth depth) {
    // Filled only as the last step of the try block, so a failure at any point before leaves it
    // empty.
    std::optional<Suggestion> suggestion;
    try {
        Task<AIAssistantService::Insight> running =
            service_.run(service_.suggestContext(request), depth == Depth::detailed ? AIPromptBuilder::ResponseDepth::detailed
                                                                                    : AIPromptBuilder::ResponseDepth::concise);
        const AIAssistantService::Insight insight = co_await std::move(running);
        Suggestion s;
        s.response = insight.response.value_or("");
        // A reply without a recognisable decision is still returned: its text is kept and the
        // decision stays at the type's default.
        if (const std::optional<AIDecision> decision = AIAssistantService::finalDecision(s.response)) {
            switch (*decision) {
                case AIDecision::allow: s.decision = Decision::allow; break;
                case AIDecision::block: s.decision = Decision::block; break;
                case AIDecision::unsure: s.decision = Decision::unsure; break;
            }
        }
        suggestion = std::move(s);
    } catch (const TaskCancelled&) {
        // Cancellation has to reach the awaiting caller; swallowed below, it would look like a
        // finished request without a suggestion.
        throw;
    } catch (const std::exception&) {
        // Any failure counts as no suggestion.
    }
    co_return suggestion;
}

// ---- activity ------------------------------------------------------------------------------------------------

std::string eventNote(const ActivityAggregator::Group& group) {
    // Assembles the note as English prompt text, not as a localised message. Identifiers and
    // targets are inserted between single quotes as recorded, without escaping.
    std::string note = "The user is looking at a group of recorded activity: kind '";
    note += rawValue(group.kind);
    note += "', application '";
    note += group.subjectIdentifier;
    note += "', outcome '";
    note += rawValue(group.outcome);
    note += "', seen ";
    note += std::to_string(group.count);
    note += " times";
    if (!group.targets.empty()) {
        note += ", targets:";
        std::size_t shown = 0;
        for (const std::string& target : group.targets) {
            // The counter is compared before it is raised: the first ten targets pass with 0 to 9,
            // the eleventh meets 10 and ends the loop. With 12 targets, ten are named and the rest
            // are left out without a mention.
            if (shown++ == 10) break;  // a few are enough to tell what it is
            note += " '" + target + "'";
        }
    }
    note +=
        ". Explain in plain words what this activity most likely is, whether it is expected for this application, "
        "and end with a one-line recommendation: allow, block, or not sure.";
    return note;
}

void AccessActivityAssistant::presentActivityAnalysis() { ai_.explain(ai_.activityContext(), "ai.insight.analyzeActivity"); }

void AccessActivityAssistant::presentEventExplanation(const ActivityAggregator::Group& group) {
    // Shares its title key with the destination explanation below; only the context differs.
    ai_.explain(ai_.situationContext(eventNote(group)), "ai.insight.explainEvent");
}

void AccessActivityAssistant::presentDestinationExplanation(const DestinationQuestion& question) {
    ai_.explain(ai_.situationContext(destinationPrompt(question)), "ai.insight.explainEvent");
}

// ---- applications --------------------------------------------------------------------------------------------

Task<TriageAnswer> AccessApplicationsAssistant::suggestTriage(std::vector<AppIdentity> identities) {
    Task<AIAssistantAccess::Outcome<std::vector<AIPromptBuilder::TriageSuggestion>>> asking =
        ai_.suggestSetup(std::move(identities));
    const auto outcome = co_await std::move(asking);
    TriageAnswer answer;
    // An error key takes precedence: any value beside it is ignored and the answer carries no
    // suggestions.
    if (outcome.errorKey) {
        answer.failureKey = outcome.errorKey;
        co_return answer;
    }
    // Neither error nor value gives an empty list without a failure key, so the caller sees an
    // answer with nothing to suggest. value_or returns a copy, which the loop keeps alive while it
    // runs.
    for (const AIPromptBuilder::TriageSuggestion& s : outcome.value.value_or(std::vector<AIPromptBuilder::TriageSuggestion>{}))
        answer.suggestions.push_back(TriageSuggestion{s.bundleIdentifier, s.preset, s.reason});
    co_return answer;
}

void AccessApplicationsAssistant::reviewAllApplications() { ai_.explain(ai_.reviewAllAppsContext(), "ai.review.allApps"); }

void AccessApplicationsAssistant::explainApplication(const AppIdentity& identity) {
    ai_.explain(ai_.explainContext(identity), "ai.insight.explainApp");
}

// ---- editors ---------------------------------------------------------------------------------------------------

Task<ComposedRuleReply> AccessEditorAssistant::composeRule(std::string description, bool forBlacklist,
                                                           std::optional<std::string> appName) {
    Task<AIAssistantAccess::Outcome<AIPromptBuilder::ComposedRule>> asking =
        ai_.compose(std::move(description), forBlacklist, std::move(appName));
    const auto outcome = co_await std::move(asking);
    // Three endings: an error key makes it failed, a value makes it a rule with host and port, and
    // with neither the reply keeps its default kind.
    ComposedRuleReply reply;
    if (outcome.errorKey) {
        reply.kind = ComposedRuleReply::Kind::failed;
        reply.errorKey = *outcome.errorKey;
    } else if (outcome.value) {
        reply.kind = ComposedRuleReply::Kind::rule;
        reply.host = outcome.value->host;
        reply.port = outcome.value->port;
    }
    co_return reply;
}

AIContext topicContext(const AIAssistantAccess& ai, const AssistantTopic& topic) {
    // Explaining a section and explaining a lock use the same context, built from the topic's
    // application and section; the global review needs neither.
    switch (topic.kind) {
        case AssistantTopic::Kind::explainSection:
        case AssistantTopic::Kind::explainLock: return ai.sectionContext(topic.app, topic.section);
        case AssistantTopic::Kind::reviewGlobal: return ai.globalContext();
    }
    // Reached only by a kind without a case above. Leaving out a default lets the compiler warn
    // when a new kind is not handled.
    return ai.globalContext();
}

// The first four are the title keys passed to explain in the code above, "ai.insight.explainEvent"
// listed once for its two uses. A key changed there has to be changed here as well.
std::vector<std::string> assistantAdapterKeys() {
    return {"ai.insight.analyzeActivity", "ai.insight.explainEvent", "ai.review.allApps", "ai.insight.explainApp",
            // The editors' buttons: labels and sheet titles.
            "ai.explain.section", "ai.scene.explainSection", "ai.situation.title", "forced.explain.title"};
}

}  // namespace harrowmet

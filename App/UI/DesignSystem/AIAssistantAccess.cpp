/*
 * Puts the assistant's store and service behind the one interface that other screens use.
 * Availability questions go to the store, while contexts and questions go to the service. The
 * three asking coroutines share one path: build a context, run it at concise depth, keep the raw
 * text, then read a typed value from it. Failures come back as a message key inside the outcome,
 * whereas cancellation leaves as an exception.
 */
#include "UI/DesignSystem/AIAssistantAccess.h"

#include "Application/Services/Assistant/AIAssistantService.h"
#include "Application/Services/Assistant/AIAssistantStore.h"

namespace harrowmet {

namespace {

// The message key of a failed question.
std::string errorKeyOf(const std::exception& error) {
    // An AIError brings its own message key; every other exception is reported under the network
    // key, whatever its cause.
    if (const auto* ai = dynamic_cast<const AIError*>(&error)) return std::string(ai->userMessageKey());
    return "ai.error.network";
}

}  // namespace

// Both are held by reference, so the store and the service must outlive this object.
ServiceAIAssistantAccess::ServiceAIAssistantAccess(AIAssistantStore& store, AIAssistantService& service)
    : store_(store), service_(service) {}

bool ServiceAIAssistantAccess::isAvailable() const { return store_.settings().isEnabled; }

// The current state is not reported on subscribing, so a caller reads isAvailable() for its
// starting state.
Subscription ServiceAIAssistantAccess::observeAvailable(std::function<void(const bool&)> observer) {
    // Only changes of the on switch are passed on.
    auto last = std::make_shared<bool>(isAvailable());
    // The last state sits behind a shared pointer, so copies of this callback share it and it can
    // be written from a non-mutable lambda. With the switch on, a change to another setting
    // compares true with true and stops here.
    return store_.observeSettings([observer = std::move(observer), last](const AIAssistantStore::Settings& settings) {
        if (settings.isEnabled == *last) return;
        *last = settings.isEnabled;
        // The new state is stored before this call, so a settings change made from inside the
        // observer is compared with the current value.
        observer(settings.isEnabled);
    });
}

bool ServiceAIAssistantAccess::canCallProvider() const { return store_.canCallProvider(); }

// The context builders forward unchanged, so a screen's context matches the one suggest and
// suggestSetup build for the same input.
AIContext ServiceAIAssistantAccess::suggestContext(const AskRequest& r) const { return service_.suggestContext(r); }
AIContext ServiceAIAssistantAccess::explainContext(const AppIdentity& a) const { return service_.explainContext(a); }
AIContext ServiceAIAssistantAccess::sectionContext(const std::optional<AppIdentity>& a, const std::string& s) const {
    return service_.sectionContext(a, s);
}
AIContext ServiceAIAssistantAccess::triageContext(const std::vector<AppIdentity>& i) const { return service_.triageContext(i); }
AIContext ServiceAIAssistantAccess::reviewAllAppsContext() const { return service_.reviewAllAppsContext(); }
AIContext ServiceAIAssistantAccess::globalContext() const { return service_.globalContext(); }
AIContext ServiceAIAssistantAccess::activityContext() const { return service_.activityContext(); }
AIContext ServiceAIAssistantAccess::situationContext(const std::string& n) const { return service_.situationContext(n); }
AIContext ServiceAIAssistantAccess::importReviewContext(const std::string& s) const {
    return service_.importReviewContext(s);
}

void ServiceAIAssistantAccess::explain(AIContext context, std::string titleKey) {
    // Until the window sets presentSheet the request is dropped; calling an empty std::function
    // would throw.
    if (presentSheet) presentSheet(std::move(context), std::move(titleKey));
}

// The parameters are taken by value because the coroutine may suspend, and references to a
// caller's strings could dangle by then.
Task<AIAssistantAccess::Outcome<AIPromptBuilder::ComposedRule>> ServiceAIAssistantAccess::compose(
    std::string description, bool forBlacklist, std::optional<std::string> appName) {
    Outcome<AIPromptBuilder::ComposedRule> outcome;
    try {
        Task<AIAssistantService::Insight> running = service_.run(
            service_.composeRuleContext(description, forBlacklist, appName), AIPromptBuilder::ResponseDepth::concise);
        const AIAssistantService::Insight insight = co_await std::move(running);
        // A missing response becomes empty text, which is still handed to the parser.
        outcome.text = insight.response.value_or("");
        outcome.value = AIPromptBuilder::composedRule(outcome.text);
    } catch (const TaskCancelled&) {
        // Caught ahead of the general handler so that cancelling does not end up as an error
        // message on screen.
        throw;
    } catch (const std::exception& error) {
        // The value is assigned last in the try block, so an outcome with an error key carries no
        // value, though it may already hold text.
        outcome.errorKey = errorKeyOf(error);
    }
    co_return outcome;
}

Task<AIAssistantAccess::Outcome<AIAssistantAccess::Suggestion>> ServiceAIAssistantAccess::suggest(AskRequest request) {
    Outcome<Suggestion> outcome;
    try {
        Task<AIAssistantService::Insight> running =
            service_.run(service_.suggestContext(request), AIPromptBuilder::ResponseDepth::concise);
        const AIAssistantService::Insight insight = co_await std::move(running);
        outcome.text = insight.response.value_or("");
        // Without a recognisable decision the value stays empty and no error key is set. Callers
        // must therefore check the value itself; the text still holds the answer.
        if (const std::optional<AIDecision> decision = AIAssistantService::finalDecision(outcome.text))
            outcome.value = Suggestion{*decision, AIAssistantService::bottomLine(outcome.text)};
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        outcome.errorKey = errorKeyOf(error);
    }
    co_return outcome;
}

Task<AIAssistantAccess::Outcome<std::vector<AIPromptBuilder::TriageSuggestion>>> ServiceAIAssistantAccess::suggestSetup(
    std::vector<AppIdentity> identities) {
    Outcome<std::vector<AIPromptBuilder::TriageSuggestion>> outcome;
    try {
        Task<AIAssistantService::Insight> running =
            service_.run(service_.triageContext(identities), AIPromptBuilder::ResponseDepth::concise);
        const AIAssistantService::Insight insight = co_await std::move(running);
        outcome.text = insight.response.value_or("");
        // The answer is read against the same identities the question was built from; the
        // coroutine's own copy is still there after the wait.
        outcome.value = service_.triageSuggestions(outcome.text, identities);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& error) {
        outcome.errorKey = errorKeyOf(error);
    }
    co_return outcome;
}

}  // namespace harrowmet

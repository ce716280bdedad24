/*
 * Checks how settings and model replies reach the ask panel, the rule sheet and the activity and
 * applications screens through their adapters. The tests build an AssistantWorld, put its store in
 * the wanted state, script the model's raw text where a reply is needed, and compare what the
 * adapter hands its screen. Adapters sit over the world's own store and service, so a later
 * settings change must show in adapters that already exist.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Features/AIAssistant/AIAssistantAdapters.h"
#include "Support/AIAssistantTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using Settings = AIAssistantStore::Settings;

TEST(AIAssistantAdapterTests, TheAskPanelIsOfferedSuggestionsOnlyWhenTheAssistantMayDoMoreThanExplain) {
    struct Case {
        const char* name;
        bool on;
        AIAssistantStore::WorkMode mode;
        bool offered;
    };
    // The first two rows fail one condition each: "off" has a mode that would allow suggestions
    // but a false switch, "explain only" the reverse. Neither the switch nor the mode is enough
    // alone.
    const Case cases[] = {
        {"off", false, AIAssistantStore::WorkMode::suggest, false},
        {"explain only", true, AIAssistantStore::WorkMode::explain, false},
        {"suggest", true, AIAssistantStore::WorkMode::suggest, true},
        {"automatic", true, AIAssistantStore::WorkMode::automatic, true},
    };
    for (const Case& c : cases) {
        AssistantWorld w;
        // run() returns only once the update has ended, so the lambda may capture c by reference
        // and the adapter below meets the new settings.
        w.h.run(w.store->update([&](Settings& s) {
            s.configuration = AIProviderConfiguration(AIProviderKind::ollama, "http://127.0.0.1:11434");
            s.isEnabled = c.on;
            s.workMode = c.mode;
        }));
        AccessAskAssistant ask(*w.store, *w.service);
        EXPECT_EQ(ask.offersSuggestions(), c.offered) << c.name;
    }
}

TEST(AIAssistantAdapterTests, RepliesAreReadIntoWhatEachScreenShows) {
    AssistantWorld w;
    w.automaticOllama();
    ServiceAIAssistantAccess access(*w.store, *w.service);

    // The ask panel: the decision of the reply, at the depth asked for; a failure is no suggestion.
    AccessAskAssistant ask(*w.store, *w.service);
    struct Reply {
        std::string text;
        std::optional<AskAssistant::Decision> decision;
    };
    // The third reply has no DECISION line: the suggestion still exists and carries the whole
    // text, with an empty decision. With the assistant switched off, the suggestion itself is
    // missing.
    for (const Reply& r : {Reply{"Tracker.\nDECISION: BLOCK", AskAssistant::Decision::block},
                           Reply{"Fine.\nDECISION: ALLOW", AskAssistant::Decision::allow},
                           Reply{"No idea.", std::nullopt}}) {
        w.model->setReply(r.text);
        const auto suggestion = w.h.run(ask.suggest(assistantNetworkAsk("t.example"), AskAssistant::Depth::detailed));
        ASSERT_TRUE(suggestion) << r.text;
        EXPECT_EQ(suggestion->response, r.text);
        EXPECT_EQ(suggestion->decision, r.decision) << r.text;
    }
    // The rule sheet: a rule, an unreadable reply.
    AccessEditorAssistant editor(access);
    w.model->setReply("HOST: *.example.com PORT: 443");
    const ComposedRuleReply rule = w.h.run(editor.composeRule("example over https", false, std::nullopt));
    EXPECT_EQ(rule.kind, ComposedRuleReply::Kind::rule);
    EXPECT_EQ(rule.host, "*.example.com");
    EXPECT_EQ(rule.port, "443");
    w.model->setReply("I cannot tell.");
    EXPECT_EQ(w.h.run(editor.composeRule("something", true, "Mail")).kind, ComposedRuleReply::Kind::unreadable);
    // Triage: the suggestions in the applications screens' own type.
    AccessApplicationsAssistant apps(access);
    // The application stands before the colon, the preset after it and the reason after the dash,
    // so this line becomes org.example.mail, noNetwork and "no need".
    w.model->setReply("org.example.mail: NoNetwork - no need");
    const TriageAnswer answer = w.h.run(apps.suggestTriage({AppIdentity("org.example.mail")}));
    EXPECT_EQ(answer.failureKey, std::nullopt);
    EXPECT_EQ(answer.suggestions,
              (std::vector<TriageSuggestion>{{"org.example.mail", ProtectionPreset::noNetwork, "no need"}}));
    EXPECT_TRUE(w.decisions.empty());  // suggestions never take effect

    // Switched off: every question fails with the assistant's own message key.
    w.h.run(w.store->update([](Settings& s) { s.isEnabled = false; }));
    EXPECT_EQ(w.h.run(ask.suggest(assistantNetworkAsk("t.example"), AskAssistant::Depth::concise)), std::nullopt);
    const ComposedRuleReply failed = w.h.run(editor.composeRule("example", false, std::nullopt));
    EXPECT_EQ(failed.kind, ComposedRuleReply::Kind::failed);
    EXPECT_EQ(failed.errorKey.rfind("ai.error.", 0), 0u) << failed.errorKey;
    const TriageAnswer refused = w.h.run(apps.suggestTriage({AppIdentity("org.example.mail")}));
    ASSERT_TRUE(refused.failureKey);
    EXPECT_EQ(refused.failureKey->rfind("ai.error.", 0), 0u);
}

TEST(AIAssistantAdapterTests, ScreensOpenTheSheetOverTheirScene) {
    AssistantWorld w;
    ServiceAIAssistantAccess access(*w.store, *w.service);
    std::vector<std::pair<AIContext::Scene, std::string>> opened;
    // Records the scene and title in place of opening a sheet. It must be set before the calls
    // below, since the adapters reach the sheet through access.
    access.presentSheet = [&](AIContext context, std::string titleKey) { opened.emplace_back(context.scene, titleKey); };
    AccessActivityAssistant activity(access);
    AccessApplicationsAssistant apps(access);
    activity.presentActivityAnalysis();
    activity.presentDestinationExplanation(
        DestinationQuestion{"t.example", 443, "Browser", ActivityEvent::Outcome::blocked, 3});
    apps.reviewAllApplications();
    apps.explainApplication(AppIdentity("org.example.mail"));
    // topicContext hands its context back without opening a sheet; a fifth entry in opened would
    // make the comparison below fail.
    const AIContext global = topicContext(access, AssistantTopic{AssistantTopic::Kind::reviewGlobal, {}, {}, "", ""});
    // The scenes come from contexts that access itself builds, so the list checks which scene goes
    // with which title, and in what order. The rest of each context is not compared.
    const std::vector<std::pair<AIContext::Scene, std::string>> expected = {
        {access.activityContext().scene, "ai.insight.analyzeActivity"},
        {access.situationContext("x").scene, "ai.insight.explainEvent"},
        {access.reviewAllAppsContext().scene, "ai.review.allApps"},
        {access.explainContext(AppIdentity("org.example.mail")).scene, "ai.insight.explainApp"},
    };
    EXPECT_EQ(opened, expected);
    EXPECT_EQ(global.scene, access.globalContext().scene);
}

}  // namespace
}  // namespace harrowmet

/*
 * Checks the models behind the assistant's settings page, insight sheet and prompt editor, and the
 * access object other screens use. A test typically sets a draft or calls an action, lets the work
 * on the main executor finish, then reads both the model's display keys and the stored settings.
 * Actions that return no task need settle() or pumpUntil() before their effect can be read, while
 * returned tasks go through run().
 */
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Features/AIAssistant/AIAssistantPageModel.h"
#include "Features/AIAssistant/AIInsightSheetModel.h"
#include "Support/AIAssistantTestSupport.h"
#include "UI/DesignSystem/AIAssistantAccess.h"
#include "UI/Navigation/NavigationRouter.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using Settings = AIAssistantStore::Settings;

// The page is built on the base's store, service and audit, which exist before it and outlive it.
// The destructor drops the page first and then drains the main executor, so jobs the page left
// behind still find the rest of the world in place.
struct PageWorld : AssistantWorld {
    std::unique_ptr<AIAssistantPageModel> page =
        std::make_unique<AIAssistantPageModel>(*store, *service, audit.get(), h.main);
    ~PageWorld() {
        page.reset();
        h.settle();
    }
};

TEST(AIAssistantPageModelTests, EndpointCommitsAndRefusals) {
    struct Case {
        AIProviderKind kind;
        std::string typed;
        std::string stored;  // empty: unchanged
        bool refused;
    };
    const Case cases[] = {
        {AIProviderKind::openAI, "api.example.org/v1", "https://api.example.org/v1", false},
        {AIProviderKind::openAI, "  https://x.example/v1\t", "https://x.example/v1", false},
        {AIProviderKind::openAI, "", "", false},
        {AIProviderKind::openAI, "http://api.example.org/v1", "", true},
        {AIProviderKind::anthropic, "https://me:pw@api.example.org", "", true},
        // Plain http to another machine waits for the person's confirmation (see below).
        {AIProviderKind::ollama, "http://192.168.1.4:11434", "", true},
        {AIProviderKind::openAICompatible, "http://127.0.0.1:1234/v1", "http://127.0.0.1:1234/v1", false},
    };
    for (const Case& c : cases) {
        PageWorld w;
        w.h.run(w.store->update([&](Settings& s) { s.configuration = AIProviderConfiguration(c.kind); }));
        const std::string before = w.store->settings().configuration.baseURL;
        w.page->appear();
        w.page->baseURLDraft = c.typed;
        w.page->modelDraft = "  ";
        w.h.run(w.page->commitEndpoint());
        EXPECT_EQ(w.store->settings().configuration.baseURL, c.stored.empty() ? before : c.stored) << c.typed;
        EXPECT_EQ(w.store->settings().configuration.model, defaultModel(c.kind)) << c.typed;  // blank model kept
        // An empty address and a refused one both leave the stored address alone; only the error
        // key tells them apart.
        EXPECT_EQ(w.page->endpointErrorKey.has_value(), c.refused) << c.typed;
    }
}

TEST(AIAssistantPageModelTests, PlainHTTPToAnotherMachineIsTakenOnlyAfterTheWarningIsConfirmed) {
    PageWorld w;
    w.h.run(w.store->update([](Settings& s) { s.configuration = AIProviderConfiguration(AIProviderKind::ollama); }));
    w.page->appear();
    EXPECT_EQ(w.page->privacyValueKey(), "ai.privacy.local");  // localhost
    w.page->baseURLDraft = "http://192.168.1.4:11434";
    // The commit stores nothing yet. It keeps the typed address in plainHTTPConfirmationURL, which
    // is what confirmPlainHTTPTask() then works from.
    w.h.run(w.page->commitEndpoint());
    EXPECT_EQ(w.store->settings().configuration.baseURL, defaultBaseURL(AIProviderKind::ollama));
    EXPECT_EQ(w.page->endpointErrorKey, "ai.baseURL.plainHTTP");
    EXPECT_EQ(w.page->plainHTTPConfirmationURL, "http://192.168.1.4:11434");
    w.h.run(w.page->confirmPlainHTTPTask());
    EXPECT_EQ(w.store->settings().configuration.baseURL, "http://192.168.1.4:11434");
    EXPECT_EQ(w.store->settings().confirmedPlainHTTPAddresses, std::set<std::string>{"192.168.1.4:11434"});
    EXPECT_FALSE(w.page->endpointErrorKey.has_value());
    EXPECT_FALSE(w.page->plainHTTPConfirmationURL.has_value());
    // The prompt now crosses the network: the page says so, whatever the kind.
    EXPECT_EQ(w.page->privacyValueKey(), "ai.privacy.cloud");
    // A kind that always sends a key is never offered the confirmation.
    w.h.run(w.store->update([](Settings& s) { s.configuration = AIProviderConfiguration(AIProviderKind::openAI); }));
    // The same address was confirmed for ollama a moment ago, yet that does not carry over to
    // openAI.
    w.page->baseURLDraft = "http://192.168.1.4:11434";
    w.h.run(w.page->commitEndpoint());
    EXPECT_EQ(w.page->endpointErrorKey, "ai.baseURL.refused");
    EXPECT_FALSE(w.page->plainHTTPConfirmationURL.has_value());
}

TEST(AIAssistantPageModelTests, KeyTypedForOneProviderStaysWithIt) {
    PageWorld w;
    w.page->appear();
    EXPECT_TRUE(w.page->showsKeyField());
    w.page->editAPIKey(" sk-openai-key ");
    // The key is still an unsaved draft when the provider changes. It has to be stored, trimmed,
    // under the provider it was typed for, and the draft emptied, or the openAI key would show up
    // in the field for anthropic.
    w.page->chooseProvider(AIProviderKind::anthropic);
    w.h.settle();
    EXPECT_EQ(w.secrets->secret("ai.apiKey.openAI"), "sk-openai-key");
    EXPECT_EQ(w.secrets->secret("ai.apiKey.anthropic"), std::nullopt);
    EXPECT_TRUE(w.page->apiKeyDraft.empty());
    EXPECT_EQ(w.page->baseURLDraft, defaultBaseURL(AIProviderKind::anthropic));
    EXPECT_EQ(w.page->keyPlaceholderKey(), "ai.apiKey.prompt");

    w.page->chooseProvider(AIProviderKind::ollama);
    w.h.settle();
    EXPECT_FALSE(w.page->showsKeyField());
    EXPECT_EQ(w.page->privacyValueKey(), "ai.privacy.local");
    EXPECT_FALSE(w.page->isTestEnabled());  // the assistant is off
    EXPECT_EQ(w.page->reviewFooterKey(), "ai.section.review.noKeyFooter");
    // Only the switch changes between the two pairs of checks, so the test button and the footer
    // both depend on it; ollama needs no key here.
    w.page->setEnabled(true);
    w.h.settle();
    EXPECT_TRUE(w.page->isTestEnabled());
    EXPECT_EQ(w.page->reviewFooterKey(), "ai.section.review.footer");
}

TEST(AIAssistantPageModelTests, ProfileLinesAndAuditRows) {
    PageWorld w;
    w.page->appear();
    EXPECT_EQ(w.page->profileLines(), std::vector<LocalizedText>{LocalizedText("ai.learning.empty")});
    EXPECT_FALSE(w.page->showsAudit());
    w.audit->record(assistantLaunchAsk("/usr/bin/a"), NetworkVerdict::allow, "fine");
    ASSERT_TRUE(w.page->showsAudit());
    const auto rows = w.page->auditRows();
    ASSERT_EQ(rows.size(), 1u);
    // The pin joins the kind of question with the verdict: a launch that was allowed gives
    // "launchAllow". The title below is the application's identity, not the path "/usr/bin/a" that
    // was recorded.
    EXPECT_EQ(rows[0].pinKey, "ai.audit.pin.launchAllow");
    EXPECT_EQ(rows[0].title, "com.example.app");
    EXPECT_EQ(rows[0].verdict.status, SemanticStatus::allow);
    w.page->clearAudit();
    EXPECT_FALSE(w.page->showsAudit());
}

TEST(AIInsightSheetModelTests, StatesOfTheAnswerArea) {
    AssistantWorld w;
    NavigationRouter router;
    {
        AIInsightSheetModel sheet(*w.service, *w.store, w.service->globalContext(), "ai.scene.reviewGlobal", w.h.main,
                                  {}, &router);
        bool closed = false;
        sheet.dismiss = [&] { closed = true; };
        sheet.appear();
        EXPECT_EQ(sheet.answerState(), AIInsightSheetModel::AnswerState::waiting);
        EXPECT_EQ(sheet.waitingTextKey(), "ai.insight.noProviderHint");
        EXPECT_TRUE(sheet.isCopyProminent());
        std::string clipboard;
        sheet.copyPrompt([&](const std::string& text) { clipboard = text; });
        // A second copy must leave the label at "copied" and the clipboard with the same prompt,
        // not toggle back.
        sheet.copyPrompt([&](const std::string& text) { clipboard = text; });
        EXPECT_EQ(sheet.copyLabelKey(), "ai.insight.copied");
        EXPECT_EQ(clipboard, sheet.promptText());
        sheet.configure();
        EXPECT_TRUE(closed);
        EXPECT_EQ(router.requested.value(), FeatureDestination::aiAssistant);
    }
    w.automaticOllama();
    w.model->setReply("Concise answer.");
    AIInsightSheetModel sheet(*w.service, *w.store, w.service->globalContext(), "ai.scene.reviewGlobal", w.h.main);
    // With a provider set up, appear() starts the run by itself. The state is read before the main
    // executor is pumped, so the reply cannot have arrived yet.
    sheet.appear();
    EXPECT_EQ(sheet.answerState(), AIInsightSheetModel::AnswerState::running);
    // settle() watches only queued jobs and counted database calls, so the wait is on the sheet's
    // own flag.
    w.h.pumpUntil([&] { return !sheet.isRunning(); });
    EXPECT_EQ(sheet.response(), "Concise answer.");
    EXPECT_TRUE(sheet.showsDetailButton());
    w.model->setReply("Detailed answer.");
    sheet.run(AIPromptBuilder::ResponseDepth::detailed);
    // The concise answer stays on screen while the detailed one is fetched, hence a state of its
    // own beside running.
    EXPECT_EQ(sheet.answerState(), AIInsightSheetModel::AnswerState::answeredRunning);
    w.h.pumpUntil([&] { return !sheet.isRunning(); });
    EXPECT_FALSE(sheet.showsDetailButton());
    // A failed run keeps the answer and shows the error line.
    w.h.run(w.store->update([](Settings& s) { s.isEnabled = false; }));
    sheet.run(AIPromptBuilder::ResponseDepth::concise);
    w.h.pumpUntil([&] { return !sheet.isRunning(); });
    EXPECT_EQ(sheet.response(), "Detailed answer.");
    EXPECT_EQ(sheet.errorKey(), "ai.error.notConfigured");
}

TEST(PromptEditorModelTests, DraftRestoreAndSaveOnClose) {
    AssistantWorld w;
    PromptEditorModel editor(*w.store, w.h.main);
    editor.appear();
    EXPECT_EQ(editor.draft, AIPromptBuilder::defaultBase(AIPromptBuilder::ResponseLanguage::english));
    editor.close();
    w.h.settle();
    EXPECT_TRUE(w.store->settings().systemPromptOverrides.empty());  // unchanged: nothing stored
    editor.draft = " \n ";
    editor.close();
    w.h.settle();
    EXPECT_TRUE(w.store->settings().systemPromptOverrides.empty());  // blank: nothing stored
    // Trimming serves only to detect a blank draft: the trailing space and line break are stored
    // as typed, under the language's name.
    editor.draft = "My prompt \n";
    editor.close();
    w.h.settle();
    EXPECT_EQ(w.store->settings().systemPromptOverrides.at("English"), "My prompt \n");
    editor.restore();
    w.h.settle();
    EXPECT_TRUE(w.store->settings().systemPromptOverrides.empty());
    EXPECT_EQ(editor.draft, AIPromptBuilder::defaultBase(AIPromptBuilder::ResponseLanguage::english));
    const std::string rules = editor.alwaysAppliedRules();
    EXPECT_EQ(rules.find("\u2022"), std::string::npos);
    // Position 0 lets rfind match only at the start, so the language rule has to come first.
    EXPECT_EQ(rules.rfind("Answer in English.", 0), 0u);
}

TEST(AIAssistantAccessTests, AvailabilityAndSuggestions) {
    AssistantWorld w;
    ServiceAIAssistantAccess access(*w.store, *w.service);
    std::vector<bool> seen;
    Subscription subscription = access.observeAvailable([&](const bool& on) { seen.push_back(on); });
    EXPECT_FALSE(access.isAvailable());
    w.automaticOllama();
    // One entry after one change shows that observing does not report the initial false, only the
    // later switch to true.
    EXPECT_EQ(seen, std::vector<bool>{true});
    w.h.run(w.store->update([](Settings& s) { s.learnsFromHistory = false; }));
    EXPECT_EQ(seen.size(), 1u);  // other settings do not count
    // The DECISION line becomes the decision and the text before it the reason, whereas the ask
    // panel's adapter keeps the whole reply as its response.
    w.model->setReply("Looks like a tracker.\nDECISION: BLOCK");
    const auto suggestion = w.h.run(access.suggest(assistantNetworkAsk("t.example")));
    ASSERT_TRUE(suggestion.value);
    EXPECT_EQ(suggestion.value->decision, AIDecision::block);
    EXPECT_EQ(suggestion.value->reason, "Looks like a tracker.");
    w.model->setReply("HOST: *.example.com PORT: 443");
    const auto composed = w.h.run(access.compose("example over https", false, std::nullopt));
    ASSERT_TRUE(composed.value);
    EXPECT_EQ(composed.value->host, "*.example.com");
    EXPECT_TRUE(w.decisions.empty());  // suggestions never take effect
}

}  // namespace
}  // namespace harrowmet

/*
 * Tests the assistant from its stored settings through prompt contexts and model replies to
 * audited decisions and pinned rules. A scripted model stands in for the provider, and the harness
 * clock moves only when a test advances it, so limits can be checked to the millisecond. Tests of
 * a call in flight follow one order: make the model wait, start the call, pump the main thread
 * until the model has it, then change settings or the clock. Table tests that keep state build a
 * new world for each case, because a cached decision or a call count left from one case would
 * change the next.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Application/Services/Assistant/UserPreferenceProfiler.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Support/AIAssistantTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using namespace std::chrono_literals;
using Settings = AIAssistantStore::Settings;
using WorkMode = AIAssistantStore::WorkMode;
using Status = AIAssistantStore::ConnectionStatus;

// Wraps a plain value in the task that askTimeBudget must return. The value is a parameter, so the
// coroutine frame keeps its own copy.
Task<Duration> durationOf(Duration value) { co_return value; }

// ---- settings store --------------------------------------------------------------------------------------

Json storedRecord() {
    // The values differ from the defaults (suggest instead of explain, enabled instead of off, no
    // learning), so a record that was read cannot be mistaken for a fallback to Settings{}. It has
    // no confirmed plain HTTP addresses, which a later test uses to show that their absence is
    // accepted.
    return Json::parse(R"({"configuration":{"kind":"anthropic","baseURL":"https://a.example/v1","model":"m",
        "apiKeyAccount":"ai.apiKey.anthropic"},"workMode":"suggest","automation":{"network":true,"processLaunch":true,
        "fileAccess":true},"isEnabled":true,"learnsFromHistory":false,"systemPromptOverrides":{"English":"Be brief."}})");
}

// A record is taken whole or not at all: one wrong type or unknown work mode gives the defaults,
// even if the other fields are good. A missing fileAccess is tolerated and reads as false, so file
// asks are not automated by accident.
TEST(AIAssistantStoreTests, SettingsDecodeWithDefaults) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        bool readable;
        bool fileAccess;
    };
    // The last column counts only when the record is readable; the other rows are compared with
    // Settings{} as a whole.
    const Case cases[] = {
        {"as stored", [](Json&) {}, true, true},
        {"automation without fileAccess", [](Json& j) { j["automation"].erase("fileAccess"); }, true, false},
        {"no overrides", [](Json& j) { j.erase("systemPromptOverrides"); }, false, false},
        {"unknown work mode", [](Json& j) { j["workMode"] = "always"; }, false, false},
        {"enabled as text", [](Json& j) { j["isEnabled"] = "yes"; }, false, false},
        {"override not text", [](Json& j) { j["systemPromptOverrides"]["English"] = 3; }, false, false},
        {"not an object", [](Json& j) { j = Json::array(); }, false, false},
    };
    for (const Case& c : cases) {
        AssistantWorld w;
        Json record = storedRecord();
        c.change(record);
        // Written as raw JSON, past the store's own encoder, which is the way to get a damaged
        // record in front of load().
        w.h.run(w.h.settings->storeJSON("ai.settings", record.dump()));
        w.h.run(w.store->load());
        const Settings& s = w.store->settings();
        if (!c.readable) {
            EXPECT_EQ(s, Settings{}) << c.name;
            continue;
        }
        EXPECT_EQ(s.configuration.kind, AIProviderKind::anthropic) << c.name;
        EXPECT_EQ(s.workMode, WorkMode::suggest) << c.name;
        EXPECT_EQ(s.automation.fileAccess, c.fileAccess) << c.name;
        EXPECT_TRUE(s.automation.network) << c.name;
        EXPECT_FALSE(s.learnsFromHistory) << c.name;
        // Six is the number of top-level fields in storedRecord(). The empty set of confirmed
        // addresses is not written, so the count would become seven if it were.
        EXPECT_EQ(harrowmet::encode(s, JsonChannel::database).size(), 6u) << c.name;
    }
    // These are also the values an unreadable record falls back to: off, and explaining only, so
    // damage to the record cannot leave the assistant deciding.
    const Settings defaults;
    EXPECT_FALSE(defaults.isEnabled);
    EXPECT_EQ(defaults.workMode, WorkMode::explain);
    EXPECT_EQ(defaults.automation, AIAssistantStore::AutomationScopes{});
    EXPECT_TRUE(defaults.learnsFromHistory);
    EXPECT_EQ(defaults.configuration.apiKeyAccount, "ai.apiKey.openAI");
}

// Each kind names its own account in the secrets store. Changing the kind changes which account is
// looked up and leaves the stored keys alone, so going back to OpenAI finds its key again.
TEST(AIAssistantStoreTests, KindSwitchKeepsEachKindsKeyAndCanCallProvider) {
    AssistantWorld w;
    // Replaces the whole configuration with the kind's defaults, including the account name;
    // isEnabled lies outside it and stays on.
    const auto choose = [&](AIProviderKind kind) {
        w.h.run(w.store->update([kind](Settings& s) { s.configuration = AIProviderConfiguration(kind); }));
    };
    w.h.run(w.store->update([](Settings& s) { s.isEnabled = true; }));
    EXPECT_FALSE(w.store->canCallProvider());  // OpenAI without a key
    // White space around a pasted key is dropped: two leading spaces and the trailing space and
    // newline go, and sk-one is stored.
    EXPECT_TRUE(w.store->setAPIKey(std::string("  sk-one \n")));
    EXPECT_EQ(w.secrets->secret("ai.apiKey.openAI"), "sk-one");
    EXPECT_TRUE(w.store->hasAPIKey());
    choose(AIProviderKind::anthropic);
    EXPECT_EQ(w.store->settings().configuration.apiKeyAccount, "ai.apiKey.anthropic");
    EXPECT_FALSE(w.store->hasAPIKey());
    choose(AIProviderKind::openAI);
    EXPECT_TRUE(w.store->hasAPIKey());
    EXPECT_TRUE(w.store->setAPIKey(std::string(" \n ")));  // blank removes
    EXPECT_FALSE(w.store->hasAPIKey());

    // canCallProvider: on, and either a keyless kind or a stored key.
    for (AIProviderKind kind : aiProviderKindAllCases) {
        choose(kind);
        // No key is stored for the kind at this point, so the result depends on the kind alone.
        EXPECT_EQ(w.store->canCallProvider(), !requiresAPIKey(kind)) << rawValue(kind);
        w.store->setAPIKey(std::string("k"));
        EXPECT_TRUE(w.store->canCallProvider()) << rawValue(kind);
        // Takes the key away again, so that the next round also starts without one.
        w.store->setAPIKey(std::nullopt);
    }
    w.h.run(w.store->update([](Settings& s) { s.isEnabled = false; }));
    EXPECT_FALSE(w.store->canCallProvider());
}

TEST(AIAssistantStoreTests, UpdatesSaveOnceAndUnchangedUpdatesNothing) {
    AssistantWorld w;
    // Forgets writes made while the world was set up, so that the counts below belong to the
    // updates alone.
    w.h.settings->writes.clear();
    // fileAccess is false by default, so this update leaves the settings equal to what they were
    // and nothing is saved.
    w.h.run(w.store->update([](Settings& s) { s.automation.fileAccess = false; }));
    EXPECT_TRUE(w.h.settings->writes.empty());
    w.h.run(w.store->update([](Settings& s) { s.learnsFromHistory = false; }));
    ASSERT_EQ(w.h.settings->writes.size(), 1u);
    // A failed save keeps the settings in memory and is shown once.
    w.h.settings->failures.failNext("write:ai.settings", std::make_exception_ptr(std::runtime_error("disk")));
    // failNext makes just the coming write fail. The change is not rolled back, so memory is ahead
    // of the stored record until a later save succeeds.
    w.h.run(w.store->update([](Settings& s) { s.isEnabled = true; }));
    EXPECT_TRUE(w.store->settings().isEnabled);
    ASSERT_TRUE(w.store->lastError());
    // A plain runtime_error has no message key of its own, so the general one is shown.
    EXPECT_EQ(w.store->lastError()->messageKey, "error.generic");
}

// Without confirmed addresses, HTTPS is accepted and plain HTTP is accepted just for a loopback
// host, and not for the OpenAI kind's address. A user name in the URL is refused even on loopback
// or over HTTPS, as are other schemes and a URL without a host.
TEST(AIAssistantStoreTests, BaseURLsThatMayCarryAKey) {
    struct Case {
        AIProviderKind kind;
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {AIProviderKind::openAI, "https://api.openai.com/v1", true},
        {AIProviderKind::openAI, "http://api.openai.com/v1", false},
        {AIProviderKind::openAICompatible, "http://127.0.0.1:8080/v1", true},
        {AIProviderKind::openAICompatible, "http://[::1]:8080/v1", true},
        {AIProviderKind::openAICompatible, "http://192.168.1.5/v1", false},
        // The whole prompt would cross the network in clear: refused until the person confirms it.
        {AIProviderKind::ollama, "http://192.168.1.5:11434", false},
        {AIProviderKind::lmStudio, "http://192.168.1.5:1234/v1", false},
        {AIProviderKind::ollama, "https://192.168.1.5:11434", true},
        {AIProviderKind::ollama, "http://localhost:11434", true},
        {AIProviderKind::anthropic, "https://user:pw@api.anthropic.com/v1", false},
        {AIProviderKind::ollama, "http://me@localhost:11434", false},
        {AIProviderKind::openAI, "ftp://api.openai.com", false},
        {AIProviderKind::openAI, "https://", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AIAssistantStore::isAcceptableBaseURL(c.kind, c.url), c.accepted) << c.url;
}

// The outcome of a connection test belongs to the settings it was started with. A change puts the
// status back to untested at once, and an outcome that arrives later must not overwrite that.
TEST(AIAssistantStoreTests, ConnectionTestAndItsOutcomeDroppedAfterAChange) {
    AssistantWorld w;
    // A fresh world is switched off and has no key, so the test fails before a request reaches the
    // model.
    w.h.run(w.store->testConnection());
    EXPECT_EQ(w.store->connectionStatus(), Status::failed("ai.error.notConfigured"));

    w.automaticOllama();
    w.h.run(w.store->testConnection());
    EXPECT_EQ(w.store->connectionStatus(), Status::ok("scripted"));
    ASSERT_FALSE(w.model->requests().empty());
    EXPECT_EQ(w.model->requests().back().url, "http://127.0.0.1:11434/api/chat");

    // The settings change while the test runs: its outcome no longer counts.
    w.model->waitsForCancel = true;
    auto done = w.h.start(w.store->testConnection());
    // The second call: the unconfigured test never reached the model, and the successful one was
    // the first.
    w.h.pumpUntil([&] { return w.model->calls.load() == 2; });
    w.h.run(w.store->update([](Settings& s) { s.configuration.model = "other"; }));
    // Checked while the call is still held, which shows that the update itself resets the status.
    EXPECT_EQ(w.store->connectionStatus(), Status::untested());
    // Ends the held call by its timeout. Without this it would never finish, and the late outcome
    // could not be observed.
    w.h.clock.advance(AIAssistantStore::testTimeout, w.h.main);
    w.h.pumpUntil([&] { return *done; });
    EXPECT_EQ(w.store->connectionStatus(), Status::untested());
}

// An override is stored under the English name of the response language, not under the interface
// code. Both zh_CN and ko-KR are understood, and a language without a prompt of its own, such as
// fr, uses English.
TEST(AIAssistantStoreTests, PromptOverridesPerLanguage) {
    const std::pair<std::string, std::string> languages[] = {
        {"en", "English"}, {"zh_CN", "Simplified Chinese"}, {"ja", "Japanese"}, {"ko-KR", "Korean"}, {"fr", "English"}};
    for (const auto& [ui, name] : languages) {
        AssistantWorld w(emptyCatalog(), ui);
        EXPECT_EQ(w.store->effectiveSystemPrompt(), AIPromptBuilder::defaultBase(w.store->responseLanguage()));
        // A blank override is kept as typed, so the editor can show it, but the default prompt
        // stays in effect. A model is never sent an empty base prompt this way.
        w.h.run(w.store->setSystemPrompt("  \n"));
        EXPECT_EQ(w.store->systemPromptOverride(), "  \n");
        EXPECT_EQ(w.store->effectiveSystemPrompt(), AIPromptBuilder::defaultBase(w.store->responseLanguage()));
        // The trailing space is intended: the text is stored and used exactly as written, without
        // trimming.
        w.h.run(w.store->setSystemPrompt("Mine "));
        EXPECT_EQ(w.store->settings().systemPromptOverrides.at(name), "Mine ") << ui;
        EXPECT_EQ(w.store->effectiveSystemPrompt(), "Mine ");
        w.h.run(w.store->resetSystemPrompt());
        // Resetting removes the entry instead of storing the default text, so the default in force
        // is always the current one.
        EXPECT_TRUE(w.store->settings().systemPromptOverrides.empty());
    }
}

// ---- profiler --------------------------------------------------------------------------------------------

TEST(UserPreferenceProfilerTests, SiteLabels) {
    // The label is the part before the domain's ending: mail.site.com and api.site.co.uk both give
    // site. With only two labels the first is taken, so co.uk gives co. Single names, addresses,
    // ranges and keyword patterns give nothing, and the empty label in a..b.com is passed over.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"mail.site.com", "site"}, {"*.site.com", "site"},   {"SITE.COM", "site"},   {"api.site.co.uk", "site"},
        {"co.uk", "co"},           {"site.app", "site"},     {"localhost", std::nullopt},
        {"192.168.1.10", std::nullopt}, {"10.0.0.0/8", std::nullopt}, {"fe80::1", std::nullopt},
        {"*keyword*", std::nullopt},    {"local network", std::nullopt}, {"a..b.com", "b"},
        // Beyond ASCII: full lower case, and digits of any script make an address.
        {"MAIL.ÜBER.COM", "über"},      {"\u0661\u0662.\u0663", std::nullopt}, {"ΑΘΗΝΑ.COM", "αθηνα"},
    };
    for (const auto& [host, label] : cases) EXPECT_EQ(UserPreferenceProfiler::significantLabel(host), label) << host;
}

TEST(UserPreferenceProfilerTests, CountsTiesCapAndPromptLines) {
    using P = UserPreferenceProfiler::Inputs;
    // Subdomains count towards their site: a and b reach three each and c one. The tie is settled
    // by the alphabet, so a comes first although b.com leads the input, and the result does not
    // depend on the order of the rules.
    EXPECT_EQ(UserPreferenceProfiler::topLabels({"b.com", "a.com", "x.b.com", "y.a.com", "c.com", "z.a.com", "w.b.com"}, 6),
              (std::vector<std::string>{"a", "b", "c"}));
    // Eight different labels are cut to the limit of six.
    EXPECT_EQ(UserPreferenceProfiler::topLabels({"a.io", "b.io", "c.io", "d.io", "e.io", "f.io", "g.io", "h.io"}, 6).size(), 6u);
    // Two against two: the tie must fall the same way each time, here to relaxed. An empty list
    // has no most common mode.
    EXPECT_EQ(UserPreferenceProfiler::mostCommon({ProtectionMode::relaxed, ProtectionMode::standard, ProtectionMode::standard,
                                                  ProtectionMode::relaxed}),
              ProtectionMode::relaxed);
    EXPECT_EQ(UserPreferenceProfiler::mostCommon({}), std::nullopt);

    // The second and third lists are counted together as blocked: tracker once in one and twice in
    // the other makes three, against one for other, which gives the order below.
    const UserPreferenceProfile profile = UserPreferenceProfiler::profile(
        P{{"good.com"}, {"ads.tracker.com"}, {"x.tracker.com", "y.tracker.com", "other.net"}, {ProtectionMode::followGlobal}});
    EXPECT_EQ(profile.frequentlyBlocked, (std::vector<std::string>{"tracker", "other"}));
    EXPECT_EQ(profile.promptLines(), (std::vector<std::string>{"Frequently blocks: tracker, other",
                                                               "Frequently allows: good",
                                                               "Tends to set apps to: followGlobal"}));
    // Without any input no line is written, not even a heading with an empty list.
    EXPECT_TRUE(UserPreferenceProfiler::profile(P{}).isEmpty());
    EXPECT_TRUE(UserPreferenceProfiler::profile(P{}).promptLines().empty());
}

// ---- context builder -------------------------------------------------------------------------------------

TEST(AIContextBuilderTests, SuggestScenesTargetsAndFields) {
    AssistantWorld w;
    const AIContextBuilder builder = w.service->syncedBuilder();
    struct Case {
        std::string name;
        AskRequest request;
        AIContext::Scene scene;
        std::string target;
    };
    // An ask without a kind is sorted by what it carries. With an address it becomes a network
    // ask, and the address serves as target because there is no host name.
    AskRequest noKindAddress = assistantNetworkAsk(std::nullopt);
    noKindAddress.kind.reset();
    noKindAddress.remoteAddress = "203.0.113.9";
    // With kind, child and bundle removed nothing is left to name. The scene falls to the process
    // ask and the target to a question mark, instead of failing.
    AskRequest noKindNothing = assistantLaunchAsk("/usr/bin/ls");
    noKindNothing.kind.reset();
    noKindNothing.childDescription.reset();
    noKindNothing.bundleIdentifier.reset();
    // Operations are listed in a fixed order whatever order the set was given in: create and read
    // come out as read, create. When none are known, the word access takes their place.
    const Case cases[] = {
        {"network", assistantNetworkAsk("example.com"), AIContext::Scene::suggestForNetworkAsk, "example.com"},
        {"launch", assistantLaunchAsk("/usr/bin/curl"), AIContext::Scene::suggestForProcessAsk, "/usr/bin/curl"},
        {"file, no operations", assistantFileAsk("/home/alice/notes", std::nullopt),
         AIContext::Scene::suggestForFileAsk, "/home/alice/notes (access)"},
        {"file, read and create",
         assistantFileAsk("/srv/x", FileOperationSet{FileOperation::create, FileOperation::read}),
         AIContext::Scene::suggestForFileAsk, "/srv/x (read, create)"},
        {"no kind, an address", noKindAddress, AIContext::Scene::suggestForNetworkAsk, "203.0.113.9"},
        {"no kind, nothing", noKindNothing, AIContext::Scene::suggestForProcessAsk, "?"},
    };
    for (const Case& c : cases) {
        const AIContext context = builder.suggest(c.request);
        EXPECT_EQ(context.scene, c.scene) << c.name;
        ASSERT_TRUE(context.request) << c.name;
        EXPECT_EQ(context.request->target, c.target) << c.name;
        // The bundle identifier decides whether there is an application part at all; without one
        // the process chain is empty too, and no placeholder application is made up.
        if (c.request.bundleIdentifier) {
            ASSERT_TRUE(context.app) << c.name;
            EXPECT_EQ(context.app->displayName, *c.request.bundleIdentifier) << c.name;  // unknown to the registry
            EXPECT_EQ(context.request->processChain, std::vector<std::string>{*c.request.bundleIdentifier}) << c.name;
            EXPECT_TRUE(context.app->isSigned);
        } else {
            EXPECT_FALSE(context.app) << c.name;
            EXPECT_TRUE(context.request->processChain.empty()) << c.name;
        }
        EXPECT_FALSE(context.userNote) << c.name;
    }
}

/// The product's defaults without rules of its own.
PolicyCatalog bareCatalog() {
    // With the lists cleared, the counts in a summary and the labels learned from rules come only
    // from what a test adds.
    PolicyCatalog catalog = emptyCatalog();
    catalog.global.file.rules.clear();
    catalog.global.network.whitelist.clear();
    catalog.global.network.blacklist.clear();
    return catalog;
}

// Of 25 folder rules 20 are listed, while the count in the files line still says 25, so the model
// can tell that the list was cut. The total of 26 is one network line, one files line, three more,
// 20 folder rules at indexes 5 to 24, and the reach line.
TEST(AIContextBuilderTests, GlobalSummaryCapsAndExactTexts) {
    PolicyCatalog catalog = bareCatalog();
    for (int i = 0; i < 25; ++i)
        catalog.global.file.rules.push_back(pathRule("/data/d" + std::to_string(i), true, FileAccessGrant::readOnly));
    catalog.global.network.blacklist.push_back(hostRule("ads.example.com"));
    AssistantWorld w(catalog);
    const std::vector<std::string> lines = w.service->syncedBuilder().globalSummary();
    ASSERT_EQ(lines.size(), 26u);
    // rfind with position 0 can match only at the start, so this tests the beginning of the line;
    // the mode's own wording is left open.
    EXPECT_EQ(lines[0].rfind("Network mode: ", 0), 0u);
    EXPECT_NE(lines[0].find("; allowed: 0; blocked: 1"), std::string::npos);
    EXPECT_EQ(lines[1], "Files (everything else): " +
                            std::string(json::enumName(catalog.global.file.defaultGrant.permission(), filePermissionNames)) +
                            "; folder rules: 25");
    EXPECT_EQ(lines[5], "Folder /data/d0: readOnly");
    EXPECT_EQ(lines[24], "Folder /data/d19: readOnly");
    EXPECT_EQ(lines[25].rfind("Reach \u2014 network: ", 0), 0u);

    // The flag picks BLOCK over ALLOW, and an application name adds the words "for App" to the
    // note.
    const AIContextBuilder builder = w.service->syncedBuilder();
    EXPECT_EQ(*builder.composeRule("all of x.com", false, std::nullopt).userNote,
              "The user wants to ALLOW the following: all of x.com");
    EXPECT_EQ(*builder.composeRule("d", true, std::string("App")).userNote, "The user wants to BLOCK for App the following: d");
    std::vector<AppIdentity> many;
    for (int i = 0; i < 25; ++i) many.push_back(appIdentity("org.app" + std::to_string(i)));
    // The triage list has a limit of 20 as well; the remaining five applications are left out of
    // the prompt.
    EXPECT_EQ(builder.triage(many).apps.size(), 20u);
    EXPECT_EQ(builder.situation("note").globalSummary.size(), 26u);
    EXPECT_EQ(builder.explainSection(std::nullopt, "launched programs").scene, AIContext::Scene::reviewGlobalPolicy);
}

// What is learned from the user's rules goes into the context for an ask but not into the global
// one, and turning learning off empties it at the next context built.
TEST(AIContextBuilderTests, LearningFeedsOnlyTheScenesThatTakeIt) {
    PolicyCatalog catalog = bareCatalog();
    catalog.global.network.blacklist.push_back(hostRule("ads.tracker.com"));
    AssistantWorld w(catalog);
    // The blacklisted ads.tracker.com passes through the profiler, which keeps the label tracker
    // instead of the full host name.
    EXPECT_EQ(w.service->suggestContext(assistantNetworkAsk("x.com")).userPreferences,
              std::vector<std::string>{"Frequently blocks: tracker"});
    EXPECT_TRUE(w.service->globalContext().userPreferences.empty());
    w.h.run(w.store->update([](Settings& s) { s.learnsFromHistory = false; }));
    EXPECT_TRUE(w.service->suggestContext(assistantNetworkAsk("x.com")).userPreferences.empty());
    EXPECT_TRUE(w.service->reviewAllAppsContext().userPreferences.empty());
}

// ---- service ---------------------------------------------------------------------------------------------

TEST(AIAssistantServiceTests, GatesComeBeforeTheCache) {
    // Closes one gate at a time after a decision has been cached. If the cache were looked at
    // first, it would go on answering after the user had switched automation off.
    struct Case {
        std::string name;
        std::function<void(Settings&)> change;
        bool removeKey;
    };
    const Case cases[] = {
        {"suggest mode", [](Settings& s) { s.workMode = WorkMode::suggest; }, false},
        {"explain mode", [](Settings& s) { s.workMode = WorkMode::explain; }, false},
        {"network scope off", [](Settings& s) { s.automation.network = false; }, false},
        {"assistant off", [](Settings& s) { s.isEnabled = false; }, false},
        {"keyed kind without key",
         [](Settings& s) { s.configuration = AIProviderConfiguration(AIProviderKind::openAI); }, true},
    };
    for (const Case& c : cases) {
        AssistantWorld w;
        w.automaticOllama();
        // The scripted model allows unless told otherwise. This first answer also puts the one
        // entry into w.decisions that is counted below.
        ASSERT_EQ(w.verdict(assistantNetworkAsk("example.com")), NetworkVerdict::allow) << c.name;  // cached now
        w.h.run(w.store->update(c.change));
        EXPECT_EQ(w.verdict(assistantNetworkAsk("example.com")), std::nullopt) << c.name;
        // Still one call and one decision: a closed gate neither asks the model nor reports
        // anything to the audit, and the empty verdict leaves the ask to the user.
        EXPECT_EQ(w.model->calls.load(), 1) << c.name;
        EXPECT_EQ(w.decisions.size(), 1u) << c.name;
    }
}

// An entry is used while it is younger than 600 seconds: at 599 it still answers, at exactly 600
// the model is asked again.
TEST(AIAssistantServiceTests, CacheAt599And600Seconds) {
    AssistantWorld w;
    w.automaticOllama();
    w.model->setReply("Known updater.\nDECISION: ALLOW");
    EXPECT_EQ(w.verdict(assistantLaunchAsk("/usr/bin/updater")), NetworkVerdict::allow);
    w.h.clock.advance(599s, w.h.main);
    EXPECT_EQ(w.verdict(assistantLaunchAsk("/usr/bin/updater")), NetworkVerdict::allow);
    EXPECT_EQ(w.model->calls.load(), 1);
    // Two decisions from one call: an answer from the cache is reported like a fresh one, so the
    // audit has a line for every ask that was decided automatically.
    ASSERT_EQ(w.decisions.size(), 2u);
    EXPECT_EQ(w.decisions[1].second, "Known updater.");  // the audit hears the cached reason again
    w.h.clock.advance(1s, w.h.main);
    // The opposite verdict makes a fresh answer plain to see, since a cached one would still say
    // allow.
    w.model->setReply("Now suspicious.\nDECISION: BLOCK");
    EXPECT_EQ(w.verdict(assistantLaunchAsk("/usr/bin/updater")), NetworkVerdict::block);
    EXPECT_EQ(w.model->calls.load(), 2);
    // The new decision takes the place of the old one under the same key, so repeated asks do not
    // make the cache grow.
    EXPECT_EQ(w.service->cachedDecisionCount(), 1u);  // the expired entry was replaced
}

// Two asks with the same key share one cached verdict, so whatever could change the decision has
// to be part of the key.
TEST(AIAssistantServiceTests, DecisionKeysSeparateWhatDiffers) {
    using S = AIAssistantService;
    AskRequest pathOnly = assistantLaunchAsk("/usr/bin/a", std::string("/opt/tool/bin/tool"));
    pathOnly.teamIdentifier.reset();
    // The first six pairs differ in direction, port, team, file operation, launch target and kind.
    // The sixth uses the same text a.com as a program and as a host, which shows that the target
    // alone is not enough.
    const std::pair<AskRequest, AskRequest> different[] = {
        {assistantNetworkAsk("a.com", 443, NetworkDirection::outbound),
         assistantNetworkAsk("a.com", 443, NetworkDirection::inbound)},
        {assistantNetworkAsk("a.com", 443), assistantNetworkAsk("a.com", 80)},
        {assistantNetworkAsk("a.com", 443, NetworkDirection::outbound, std::string("app"), std::string("T1")),
         assistantNetworkAsk("a.com", 443, NetworkDirection::outbound, std::string("app"), std::string("T2"))},
        {assistantFileAsk("/srv/x", FileOperationSet::read),
         assistantFileAsk("/srv/x", FileOperationSet{FileOperation::modify})},
        {assistantLaunchAsk("/usr/bin/a"), assistantLaunchAsk("/usr/bin/b")},
        {assistantLaunchAsk("a.com"), assistantNetworkAsk("a.com")},
        {pathOnly, assistantLaunchAsk("/usr/bin/a", std::string("/opt/other/bin/tool"))},
    };
    for (const auto& [a, b] : different) EXPECT_NE(S::decisionKey(a), S::decisionKey(b)) << S::decisionKey(a);
    // A question mark stands where the bundle identifier would be, so an unnamed requester still
    // gets a well-formed key of its own kind.
    AskRequest anonymous = assistantNetworkAsk("a.com");
    anonymous.bundleIdentifier.reset();
    EXPECT_EQ(S::decisionKey(anonymous).rfind("?|", 0), 0u);
}

// The last line that is not blank has to be the decision, in either letter case, and an earlier
// decision line must not contradict it. Anything else gives no verdict, and the user is asked.
TEST(AIAssistantServiceTests, DecisionAndReasonFromTheReply) {
    struct Case {
        std::string reply;
        std::optional<NetworkVerdict> verdict;
        std::string reason;
    };
    // Longer than the limit for a reason: of the 250 letters the audit receives the first 200.
    const std::string long250(250, 'r');
    const Case cases[] = {
        {"  Tracker domain.  \nDECISION: BLOCK", NetworkVerdict::block, "Tracker domain."},
        {"DECISION: ALLOW", NetworkVerdict::allow, ""},
        {long250 + "\nDECISION: ALLOW", NetworkVerdict::allow, std::string(200, 'r')},
        {"Unclear.\nDECISION: UNSURE", std::nullopt, ""},
        {"No decision line at all.", std::nullopt, ""},
        {"DECISION: ALLOW\nBut then more text.", std::nullopt, ""},           // only the last line decides
        {"DECISION: BLOCK\nDECISION: ALLOW", std::nullopt, ""},              // disagreeing lines fail closed
        {"Fine.\r\n\r\n  decision: allow  \n\n", NetworkVerdict::allow, "Fine."},
    };
    for (const Case& c : cases) {
        // Every reply is tried with the same ask, so without a new world the first decision would
        // answer the later cases from the cache.
        AssistantWorld w;
        w.automaticOllama();
        w.model->setReply(c.reply);
        EXPECT_EQ(w.verdict(assistantNetworkAsk("example.com")), c.verdict) << c.reply;
        if (c.verdict) {
            ASSERT_EQ(w.decisions.size(), 1u);
            EXPECT_EQ(w.decisions[0].second, c.reason) << c.reply;
        } else {
            // A reply that decides nothing is neither reported nor cached, so the same ask later
            // gets another chance with the model.
            EXPECT_TRUE(w.decisions.empty()) << c.reply;
            EXPECT_EQ(w.service->cachedDecisionCount(), 0u) << c.reply;
        }
    }
}

// The model gets its own budget of 8 seconds or the time of the ask less askMargin, whichever is
// shorter. The margin leaves time to answer before the ask itself runs out.
TEST(AIAssistantServiceTests, SlowModelCancelledAtItsBudget) {
    struct Case {
        std::string name;
        std::optional<Duration> askTime;  // none: no ask budget known
        Duration budget;
    };
    // With 15 seconds for the ask the model's own 8 are the shorter; with 5 seconds the ask is,
    // less the margin.
    const Case cases[] = {
        {"own budget", std::nullopt, 8s},
        {"a long ask", 15s, 8s},
        {"a short ask", 5s, 5s - AIAssistantService::askMargin},
    };
    for (const Case& c : cases) {
        AssistantWorld w;
        w.automaticOllama();
        if (c.askTime) {
            const Duration askTime = *c.askTime;
            w.service->askTimeBudget = [askTime] { return durationOf(askTime); };
        }
        w.model->waitsForCancel = true;
        // The outer optional says whether the call has returned, the inner one whether it brought
        // a verdict. One optional alone could not tell still waiting from finished without an
        // answer.
        auto result = std::make_shared<std::optional<std::optional<NetworkVerdict>>>();
        // Everything is passed as a parameter, because a coroutine copies its parameters into its
        // frame. Captures would stay in the lambda object, which has to outlive the coroutine for
        // them to be usable.
        auto running = [](AIAssistantService* service, AskRequest request,
                          std::shared_ptr<std::optional<std::optional<NetworkVerdict>>> out) -> Task<void> {
            Task<std::optional<NetworkVerdict>> deciding = service->automaticVerdict(std::move(request));
            *out = co_await std::move(deciding);
        };
        spawn(w.h.main, running(w.service.get(), assistantNetworkAsk("slow.example"), result));
        // The clock may move only once the model has the call; otherwise the budget would not be
        // measured on a call in flight.
        w.h.pumpUntil([&] { return w.model->calls.load() == 1; });
        // One millisecond short of the budget, 7999 ms for the first case: there must be neither a
        // result nor a cancellation yet.
        w.h.clock.advance(c.budget - 1ms, w.h.main);
        w.h.main.runUntilIdle();
        EXPECT_FALSE(result->has_value()) << c.name;
        EXPECT_EQ(w.model->cancelledCalls.load(), 0) << c.name;
        w.h.clock.advance(1ms, w.h.main);
        // Waits for both, since the result can reach the main thread before the model has noticed
        // the cancellation and counted it.
        w.h.pumpUntil([&] { return result->has_value() && w.model->cancelledCalls.load() == 1; });
        EXPECT_EQ(**result, std::nullopt) << c.name;
        const std::vector<HTTPRequest> sent = w.model->requests();
        ASSERT_EQ(sent.size(), 1u);
        // The request carries the flag through which a running transfer learns that it should
        // stop; without it the call would hold its thread after the answer was given up.
        EXPECT_TRUE(sent[0].cancelled && sent[0].cancelled->load()) << c.name;
        EXPECT_TRUE(w.decisions.empty());
        // A later identical ask asks the model again.
        w.model->waitsForCancel = false;
        EXPECT_EQ(w.verdict(assistantNetworkAsk("slow.example")), NetworkVerdict::allow) << c.name;
        EXPECT_EQ(w.model->calls.load(), 2) << c.name;
    }
}

// The prompt a user can look at beforehand has to be the one that is sent, with secrets already
// removed.
TEST(AIAssistantServiceTests, RunAndPromptAgree) {
    AssistantWorld w;
    const AIContext context = w.service->situationContext("Token: sk-abcdefghijklmnopqrstuv leaked?");
    const std::string prompt = w.service->prompt(context);
    EXPECT_EQ(prompt.find("sk-abcdefghijklmnopqrstuv"), std::string::npos);
    // The assistant is still off here, and a run asked for by the user reports that as an error
    // instead of returning an empty insight.
    EXPECT_THROW(w.h.run(w.service->run(context, AIPromptBuilder::ResponseDepth::concise)), AIError);
    EXPECT_EQ(w.model->calls.load(), 0);  // off: nothing sent
    w.automaticOllama();
    w.model->setReply("**Bold** answer");
    const AIAssistantService::Insight insight = w.h.run(w.service->run(context, AIPromptBuilder::ResponseDepth::concise));
    // Compared with a newly built prompt and not with the earlier one: switching to a loopback
    // provider changed the level of sanitising.
    EXPECT_EQ(insight.sanitizedPrompt, w.service->prompt(context));
    // Markdown marks are removed from the reply before it is shown.
    EXPECT_EQ(insight.response, "Bold answer");
}

// Consent is given for one host and port, not for a provider or a whole machine. It opens plain
// HTTP to that address and does not lower the sanitising.
TEST(AIAssistantStoreTests, PlainHTTPToAnotherHostOnlyOnceConfirmedAndThenSanitisedAsACloud) {
    using Store = AIAssistantStore;
    // The form in which consent is stored and compared: host in lower case, port always written
    // out (80 if the URL has none), path dropped, and brackets kept around an IPv6 address.
    // Box.LAN/v1 thus becomes box.lan:80.
    EXPECT_EQ(Store::plainHTTPAddress("http://192.168.1.5:11434/api"), "192.168.1.5:11434");
    EXPECT_EQ(Store::plainHTTPAddress("http://Box.LAN/v1"), "box.lan:80");
    EXPECT_EQ(Store::plainHTTPAddress("http://[fd00::5]:8080"), "[fd00::5]:8080");
    const std::set<std::string> confirmed{"192.168.1.5:11434"};
    struct Case {
        AIProviderKind kind;
        std::string url;
        bool accepted;
    };
    // The one confirmed address serves several kinds, so consent does not depend on the kind that
    // was chosen when it was given.
    const Case cases[] = {
        {AIProviderKind::ollama, "http://192.168.1.5:11434", true},
        {AIProviderKind::ollama, "http://192.168.1.5:11435", false},  // another address
        {AIProviderKind::lmStudio, "http://192.168.1.5:11434/v1", true},
        {AIProviderKind::openAICompatible, "http://192.168.1.5:11434/v1", true},
        {AIProviderKind::openAI, "http://192.168.1.5:11434/v1", false},  // always sends a key
        {AIProviderKind::anthropic, "http://192.168.1.5:11434", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Store::isAcceptableBaseURL(c.kind, c.url, confirmed), c.accepted) << c.url;

    AssistantWorld w;
    // Sets the address but confirms nothing, so both the ask and the connection test below must
    // stop before sending.
    w.automaticOllama("http://192.168.1.5:11434");
    EXPECT_EQ(w.verdict(assistantNetworkAsk("example.com")), std::nullopt);
    EXPECT_EQ(w.model->calls.load(), 0);  // nothing left the machine
    w.h.run(w.store->testConnection());
    // The refusal has a message of its own, so the user learns that the address is the cause and
    // not a missing key or a dead server.
    EXPECT_EQ(w.store->connectionStatus(), Status::failed("ai.baseURL.refused"));
    // Confirmed: sent, and sanitised as for any provider on the network, whatever its kind.
    w.h.run(w.store->update([](Settings& s) { s.confirmedPlainHTTPAddresses.insert("192.168.1.5:11434"); }));
    EXPECT_EQ(w.store->sanitizationLevel(), AIContextSanitizer::Level::cloud);
    EXPECT_EQ(w.verdict(assistantNetworkAsk("example.com")), NetworkVerdict::allow);
    EXPECT_EQ(w.model->calls.load(), 1);
    // The same kind at a loopback address is sanitised as local: the address decides the level,
    // not the provider.
    w.automaticOllama("http://localhost:11434");
    EXPECT_EQ(w.store->sanitizationLevel(), AIContextSanitizer::Level::local);

    // The confirmations are kept with the settings; a record without them reads as none.
    const Json encoded = encode(w.store->settings(), JsonChannel::database);
    EXPECT_EQ(decode<Settings>(encoded, JsonChannel::database).confirmedPlainHTTPAddresses, confirmed);
    EXPECT_TRUE(decode<Settings>(storedRecord(), JsonChannel::database).confirmedPlainHTTPAddresses.empty());
}

/// A secrets store that cannot be read (no Secret Service on the session bus).
class UnavailableSecrets final : public SecretsStore {
public:
    std::atomic<int> reads{0};
    std::optional<std::string> secret(std::string_view) override {
        // Counted before the throw, so that a failed attempt shows up as a read too.
        ++reads;
        throw SecretsError::keychain(-25300);
    }
    void setSecret(const std::optional<std::string>&, std::string_view) override { throw SecretsError::keychain(-25300); }
    std::vector<std::string> accounts() override { return {}; }
};

// Kinds that need no key must not touch the secrets store when they make a call, or a desktop
// without one could not use them at all.
TEST(AIAssistantStoreTests, KindsWithoutAKeyWorkWithoutASecretsStoreAndKeyedKindsNameTheCause) {
    ServiceHarness h;
    auto secrets = std::make_shared<UnavailableSecrets>();
    auto model = std::make_shared<ScriptedModel>();
    // Put together by hand because the unreadable secrets store has to be passed in from the
    // start.
    AIAssistantStore store(h.settings, secrets, model, h.clock);
    h.run(store.load());
    h.run(store.update([](Settings& s) {
        s.configuration = AIProviderConfiguration(AIProviderKind::ollama);
        s.isEnabled = true;
    }));
    // Loading and updating may read the store to show whether a key exists, so only reads made
    // after this point are counted.
    const int readsBefore = secrets->reads.load();
    h.run(store.testConnection());
    EXPECT_EQ(store.connectionStatus(), Status::ok("scripted"));
    EXPECT_EQ(secrets->reads.load(), readsBefore);  // the call read no key
    h.run(store.update([](Settings& s) { s.configuration = AIProviderConfiguration(AIProviderKind::lmStudio); }));
    const int readsForLMStudio = secrets->reads.load();  // the page asked whether a key is stored
    // Making the provider is checked by itself: for lmStudio the factory must not look for a key
    // either.
    EXPECT_EQ(AIProviderFactory::make(store.settings().configuration, *secrets, model)->configuration().kind,
              AIProviderKind::lmStudio);
    EXPECT_EQ(secrets->reads.load(), readsForLMStudio);

    // This kind does look for its key. The failed read is named as the cause, because reporting a
    // missing key would send the user to enter one that cannot be stored.
    h.run(store.update([](Settings& s) { s.configuration = AIProviderConfiguration(AIProviderKind::openAICompatible); }));
    h.run(store.testConnection());
    EXPECT_EQ(store.connectionStatus(), Status::failed("ai.error.keyStore"));
    // Lets work still queued on the main thread finish before the store and its secrets are
    // destroyed.
    h.settle();
}

// ---- hostile replies and resources -------------------------------------------------------------------------

TEST(AIAssistantServiceTests, AHostileLargeReplyIsCutBeforeAnyWorkAndDecidesNothing) {
    AssistantWorld w;
    w.automaticOllama();
    // One line of backticks past the limit: cleaning it mark by mark from the line start took 43 s
    // at this size.
    const std::string backticks(1u << 20, '`');
    w.model->setReply(backticks + "\nDECISION: ALLOW");
    EXPECT_EQ(w.verdict(assistantNetworkAsk("huge.example")), std::nullopt);
    EXPECT_TRUE(w.decisions.empty());

    // Within the limit the same marks are read in one pass and the reply decides.
    std::string hostile;
    while (hostile.size() < AIAssistantService::maxReplyBytes - 1000) hostile += "`**__*_";
    // The pattern is 7 bytes long, so the loop overshoots its mark by at most 6. That leaves at
    // least 994 bytes below the limit, enough for the first line and the decision line.
    w.model->setReply("Tracker.\n" + hostile + "\nDECISION: BLOCK");
    EXPECT_EQ(w.verdict(assistantNetworkAsk("marks.example")), NetworkVerdict::block);
    ASSERT_EQ(w.decisions.size(), 1u);
    // Cleaning removes the whole line of marks, so only the words of the first line remain as the
    // reason.
    EXPECT_EQ(w.decisions[0].second, "Tracker.");

    // An insight shows the reply cut to the limit, at a character boundary.
    w.model->setReply(std::string(AIAssistantService::maxReplyBytes - 1, 'a') + "\u00e9" + std::string(1000, 'b'));
    const AIAssistantService::Insight insight =
        w.h.run(w.service->run(w.service->situationContext("x"), AIPromptBuilder::ResponseDepth::concise));
    ASSERT_TRUE(insight.response);
    // The accented letter takes two bytes in UTF-8 and starts at the last byte allowed. Keeping
    // half of it would leave invalid text, so it is dropped whole and the result is one byte under
    // the limit.
    EXPECT_EQ(*insight.response, std::string(AIAssistantService::maxReplyBytes - 1, 'a'));
}

// Reading a reply can take long, so the digest has to run on the thread of the call. The test
// holds it there and shows that the main thread still does other work.
TEST(AIAssistantServiceTests, TheReplyIsReadOnTheCallsThreadWhileTheMainThreadGoesOn) {
    AssistantWorld w;
    w.automaticOllama();
    const std::thread::id mainThread = std::this_thread::get_id();
    // Shared with the digest, which runs on another thread, so the value lives as long as either
    // side needs it.
    auto readOn = std::make_shared<std::optional<std::thread::id>>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The wait has an end in real time, so a blocked main thread fails the test after 20 seconds
    // instead of hanging it. The harness clock is not moved, so the call's own timeout of 10
    // seconds does not interfere.
    ProviderCallRunner::Digest digest = [readOn, release](AIResponse&) {
        *readOn = std::this_thread::get_id();
        // Held until the main thread has answered another call.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!release->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    };
    auto sent = std::make_shared<std::optional<AIResponse>>();
    auto sending = [](AIAssistantStore* store, ProviderCallRunner::Digest d,
                      std::shared_ptr<std::optional<AIResponse>> out) -> Task<void> {
        Task<AIResponse> call = store->send(AIRequest("s", "u"), 10s, std::move(d));
        *out = co_await std::move(call);
    };
    spawn(w.h.main, sending(w.store.get(), digest, sent));
    w.h.pumpUntil([&] { return w.model->calls.load() == 1; });
    // Another call on the main thread is answered while the reply is being read.
    w.h.run(w.store->update([](Settings& s) { s.learnsFromHistory = false; }));
    EXPECT_FALSE(w.store->settings().learnsFromHistory);
    // No response may be out yet: the sender continues only after the digest has finished with it.
    EXPECT_FALSE(sent->has_value());
    release->store(true);
    w.h.pumpUntil([&] { return sent->has_value(); });
    // Looked at only after the response has arrived, when the digest has finished writing it.
    ASSERT_TRUE(readOn->has_value());
    EXPECT_NE(**readOn, mainThread);
}

// Every call in flight holds a thread, so their number is limited. An ask beyond the limit is not
// queued, since it would use up its time waiting; it goes to the user instead.
TEST(AIAssistantServiceTests, ConcurrentCallsAreBoundedAndAsksBeyondTheBoundGetNoAutomaticAnswer) {
    AssistantWorld w;
    w.automaticOllama();
    w.model->waitsForCancel = true;
    auto done = std::make_shared<std::atomic<int>>(0);
    auto asking = [](AIAssistantService* service, AskRequest request, std::shared_ptr<std::atomic<int>> out) -> Task<void> {
        Task<std::optional<NetworkVerdict>> deciding = service->automaticVerdict(std::move(request));
        co_await std::move(deciding);
        ++*out;
    };
    const int bound = static_cast<int>(ProviderCallRunner::maxConcurrentCalls);
    // Each ask has a target of its own, so every one needs its own call and none can be answered
    // from the cache.
    for (int i = 0; i < bound; ++i)
        spawn(w.h.main, asking(w.service.get(), assistantNetworkAsk("d" + std::to_string(i) + ".example"), done));
    w.h.pumpUntil([&] { return w.model->calls.load() == bound; });
    // One more: no thread for it, and no automatic answer (the user decides), at once.
    EXPECT_EQ(w.verdict(assistantNetworkAsk("one-more.example")), std::nullopt);
    // The count has not moved, so the extra ask was turned away before it reached the model.
    EXPECT_EQ(w.model->calls.load(), bound);
    // Connection tests fall under the same limit, but here the user is waiting for a result, so
    // being busy is reported as a failure with its own message.
    w.h.run(w.store->testConnection());
    EXPECT_EQ(w.store->connectionStatus(), Status::failed("ai.error.busy"));
    // Once the held calls end at their budget, calls are taken again.
    w.h.clock.advance(AIAssistantService::automaticBudget, w.h.main);
    // The cancellations are awaited as well as the answers: an ask gets its empty answer at the
    // budget, while its place is free only once the call itself has ended.
    w.h.pumpUntil([&] { return done->load() == bound && w.model->cancelledCalls.load() == bound; });
    w.model->waitsForCancel = false;
    // The same target as the ask turned away above: being refused for lack of room was not
    // remembered as a decision.
    EXPECT_EQ(w.verdict(assistantNetworkAsk("one-more.example")), NetworkVerdict::allow);
}

// A path below the home folder contains the user's name, so it is shortened to begin with a tilde
// for local providers as well as for those on the network.
TEST(AIAssistantServiceTests, PromptsNameNoApplicationByItsHomePathAtEitherLevel) {
    AssistantWorld w;
    const std::string program = w.registryWorld.apps.program("tool");
    ASSERT_TRUE(w.registryWorld.registerAt(program));
    // The program lives in the user's home folder, whose path names the user.
    const std::string home = std::filesystem::path(program).parent_path().string();
    // A second service is made because the home folder is fixed when it is built, and it has to be
    // the folder that holds the test program.
    AIAssistantService service(*w.store, AIContextBuilder(*w.policyStore, *w.registryWorld.registry, *w.activity), home);
    // Both contexts are built once and still hold the real paths where the identity has them;
    // prompt() does the sanitising, so the same two can be tried at both levels.
    const AIContext all = service.reviewAllAppsContext();
    const AIContext one = service.explainContext(AppIdentity(program));
    ASSERT_FALSE(all.apps.empty());
    ASSERT_TRUE(one.app.has_value());
    // The first round runs on the default configuration, which counts as cloud; the second
    // switches to a loopback provider.
    for (const bool onThisMachine : {false, true}) {
        if (onThisMachine) w.automaticOllama();
        EXPECT_EQ(w.store->sanitizationLevel(),
                  onThisMachine ? AIContextSanitizer::Level::local : AIContextSanitizer::Level::cloud);
        for (const AIContext& context : {all, one}) {
            const std::string prompt = service.prompt(context);
            EXPECT_EQ(prompt.find(home), std::string::npos) << prompt;
            // The file name survives, so the model can still tell which program is meant.
            EXPECT_NE(prompt.find("~/tool"), std::string::npos) << prompt;
        }
    }
}

// The model sees only shortened identifiers and answers with them. The suggestions have to be led
// back to the real applications, or a rule made from one would match nothing.
TEST(AIAssistantServiceTests, TriageSuggestionsNameTheApplicationsTheirSanitisedIdentifiersStandFor) {
    AssistantWorld w;
    w.automaticOllama();
    const std::vector<AppIdentity> identities{AppIdentity("/home/alice/apps/tool.AppImage"),
                                              AppIdentity("org.example.Editor")};
    const AIContext context = w.service->triageContext(identities);
    EXPECT_EQ(w.service->prompt(context).find("alice"), std::string::npos);
    // The first identifier is matched through its sanitised form and gets its full path back; the
    // second was never changed. The third belongs to no application in the list and stays as the
    // model wrote it.
    const auto suggestions = w.service->triageSuggestions(
        "~/apps/tool.AppImage: standard - fine\norg.example.Editor: relaxed - well known\n~/apps/other.sh: standard - x",
        identities);
    ASSERT_EQ(suggestions.size(), 3u);
    EXPECT_EQ(suggestions[0].bundleIdentifier, "/home/alice/apps/tool.AppImage");
    EXPECT_EQ(suggestions[1].bundleIdentifier, "org.example.Editor");
    EXPECT_EQ(suggestions[2].bundleIdentifier, "~/apps/other.sh");  // no application of its own
}

// ---- audit -----------------------------------------------------------------------------------------------

TEST(AIDecisionAuditTests, RecordCapFieldsAndPartialDecode) {
    AssistantWorld w;
    for (int i = 0; i < 51; ++i)
        w.audit->record(assistantNetworkAsk("h" + std::to_string(i) + ".com"), NetworkVerdict::allow, "r");
    // The list holds 50 entries with the newest first: after h0 to h50 the front is h50, and h0
    // has dropped off the end.
    ASSERT_EQ(w.audit->entries().size(), 50u);
    EXPECT_EQ(w.audit->entries().front().displayTarget, "h50.com");
    EXPECT_EQ(w.audit->entries().back().displayTarget, "h1.com");

    w.audit->clear();
    w.audit->record(assistantFileAsk("/srv/x", FileOperationSet::read), NetworkVerdict::block, "no");
    w.audit->record(assistantLaunchAsk("/usr/bin/a"), NetworkVerdict::allow, "ok");
    const auto& entries = w.audit->entries();
    // The launch was recorded last and so stands at index 0, with the file ask behind it.
    EXPECT_TRUE(entries[0].isProcessLaunch);
    EXPECT_FALSE(entries[0].filePath);
    EXPECT_EQ(entries[1].filePath, "/srv/x");
    EXPECT_FALSE(entries[1].allowed);
    const Json encoded = harrowmet::encode(entries[0], JsonChannel::database);
    // Fields that do not apply are left out of the record, not written as null.
    EXPECT_FALSE(encoded.contains("filePath"));
    EXPECT_FALSE(encoded.contains("fileOperations"));
    // Saving runs behind record(), so the stored text is complete only after the flush.
    w.h.run(w.audit->flush());

    // One unreadable entry costs only itself.
    Json stored = Json::parse(*w.h.run(w.h.settings->storedJSON("ai.automaticDecisions")));
    ASSERT_EQ(stored.size(), 2u);
    // Index 0 is the launch entry. Without its reason it can no longer be read, and the file entry
    // must still load.
    stored[0].erase("reason");
    w.h.run(w.h.settings->storeJSON("ai.automaticDecisions", stored.dump()));
    w.h.run(w.audit->load());
    ASSERT_EQ(w.audit->entries().size(), 1u);
    EXPECT_EQ(w.audit->entries()[0].displayTarget, "/srv/x");
}

// Pinning turns an audited decision into a lasting rule for the application. An entry that cannot
// become a rule has no effect key, and pinning it changes nothing.
TEST(AIDecisionAuditTests, PinTableAndDoublePin) {
    struct Case {
        std::string name;
        AskRequest request;
        NetworkVerdict verdict;
        std::optional<std::string> effect;
    };
    // Text that is not an address cannot be made into a network rule, and without a bundle there
    // is no application to give a rule to.
    AskRequest badAddress = assistantNetworkAsk(std::nullopt);
    badAddress.remoteAddress = "not-an-address";
    AskRequest noBundle = assistantNetworkAsk("a.com");
    noBundle.bundleIdentifier.reset();
    const Case cases[] = {
        {"launch allowed", assistantLaunchAsk("/usr/bin/a"), NetworkVerdict::allow, "ai.audit.pin.launchAllow"},
        {"launch blocked", assistantLaunchAsk("/usr/bin/a"), NetworkVerdict::block, "ai.audit.pin.launchBlock"},
        {"file", assistantFileAsk("/srv/x", FileOperationSet::read), NetworkVerdict::allow, "ai.audit.pin.fileAllow"},
        {"host", assistantNetworkAsk("ads.example.com"), NetworkVerdict::block, "ai.audit.pin.hostBlock"},
        {"bad address", badAddress, NetworkVerdict::block, std::nullopt},
        {"no bundle", noBundle, NetworkVerdict::allow, std::nullopt},
    };
    for (const Case& c : cases) {
        AssistantWorld w;
        w.audit->record(c.request, c.verdict, "why");
        // Taken as a copy, because a successful pin removes the entry from the list while it is
        // still needed below.
        const AIDecisionAudit::Entry entry = w.audit->entries().front();
        EXPECT_EQ(AIDecisionAudit::pinEffectKey(entry), c.effect) << c.name;
        // The first pin is held while the policy store writes; a second pin meanwhile does nothing.
        w.h.policies->writeGate.close();
        auto first = w.h.start(w.audit->pin(entry));
        w.h.main.runUntilIdle();
        if (c.effect) {
            EXPECT_TRUE(w.audit->isPinning(entry.id)) << c.name;
        }
        auto second = w.h.start(w.audit->pin(entry));
        w.h.main.runUntilIdle();
        // The second pin has already returned while the first is still held, so it does not wait
        // in line to write the rule again.
        EXPECT_TRUE(*second) << c.name;
        w.h.policies->writeGate.open();
        w.h.pumpUntil([&] { return *first; });
        w.h.settle();
        // A pinned decision leaves the audit, as the rule now speaks for it; one that could not be
        // pinned stays in the list.
        EXPECT_EQ(w.audit->entries().empty(), c.effect.has_value()) << c.name;
        // The policy is filed under the registry's identity for bundle and team together, so it
        // must be looked up the same way.
        const AppIdentity app = w.registryWorld.registry->identityForBundle("com.example.app", std::string("TEAM1"));
        const auto own = w.policyStore->catalog().apps.find(app);
        if (!c.effect) {
            // A pin without effect must not leave even an empty policy for the application.
            EXPECT_EQ(own, w.policyStore->catalog().apps.end()) << c.name;
            continue;
        }
        ASSERT_NE(own, w.policyStore->catalog().apps.end()) << c.name;
        if (c.request.kind == AskKind::processLaunch) {
            // Allowing a launch lets the child follow its parent's policy and does not give it
            // free rein; blocking is stored as a block.
            EXPECT_EQ(own->second.childProcess,
                      AppChildProcessPolicy::own(c.verdict == NetworkVerdict::allow ? ChildProcessPolicy::followParent
                                                                                    : ChildProcessPolicy::block))
                << c.name;
        }
    }
}

}  // namespace
}  // namespace harrowmet

/*
 * Checks what the detail page of one application presents: its blocked activity, the programs seen
 * for it, its protection preset and its child-process policy. The first tests feed hand-built
 * events straight into BlockedActivitySummary and launchedPrograms. The later ones use a
 * DetailWorld, which registers one application and builds page models over the same services and
 * alerts. They act on a page, answer the alert if one is shown, let the harness run the queued
 * work and then call present() again to compare a new snapshot.
 */
#include <gtest/gtest.h>

#include "ApplicationsTestSupport.h"
#include "Features/Applications/ChildProcess/ChildProcessPolicyModel.h"
#include "Features/Applications/Detail/AppDetailPageModel.h"
#include "Features/Applications/Detail/BlockedActivitySummary.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace application_detail_tests {

using namespace harrowmet::testing;
using Item = BlockedActivitySummary::Item;

// The defaults describe one blocked outbound connection that belongs to mail, so a test names only
// what differs. Designated initializers must follow declaration order, so moving a field here can
// break the calls that set it.
struct EventFacts {
    ActivityEvent::Kind kind = ActivityEvent::Kind::network;
    std::string target = "example.com";
    std::optional<std::uint16_t> port = 443;
    ActivityEvent::Outcome outcome = ActivityEvent::Outcome::blocked;
    NetworkDirection direction = NetworkDirection::outbound;
    double at = 100;
    std::int64_t occurrences = 1;
    std::optional<std::string> team = std::string("TEAM1");
    std::string subject = "com.example.mail";
    std::optional<std::string> executable{};
};

ActivityEvent event(const EventFacts& s) {
    return ActivityEvent(Date::fromSecondsSince1970(s.at), s.kind, s.subject, s.team, std::nullopt, s.target, s.port,
                         std::nullopt, s.outcome, PolicySource::global, s.direction, s.occurrences, false, s.executable,
                         std::nullopt, {});
}

// Has the same identifier and team as the EventFacts defaults; if only one side changed, the
// default events would stop matching.
const AppIdentity mail("com.example.mail", std::string("TEAM1"));

// Reduces items to their id() in list order, so one comparison covers wording, folding and
// sorting.
std::vector<std::string> texts(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id());
    return out;
}

TEST(BlockedActivitySummary, FoldsPerDestinationAndPath) {
    // Events that must be left out carry the times 50 and 60, later than those that count, so one
    // that slipped through would move to the head of the list. The others have distinct times
    // because rows are sorted by their latest event.
    const std::vector<ActivityEvent> events = {
        event({.port = 443, .at = 10}),
        event({.port = 80, .at = 11}),
        event({.port = 443, .at = 12, .occurrences = 2}),
        event({.target = "10.0.0.2", .port = 5000, .direction = NetworkDirection::inbound, .at = 13}),
        event({.target = "10.0.0.2", .port = 5001, .direction = NetworkDirection::inbound, .at = 14}),
        event({.target = "10.0.0.2", .port = std::nullopt, .at = 9}),
        event({.target = "2001:db8::1", .port = 443, .at = 8}),
        event({.target = "2001:db8::2", .port = std::nullopt, .at = 7}),
        event({.outcome = ActivityEvent::Outcome::allowed, .at = 50}),
        event({.outcome = ActivityEvent::Outcome::asked, .at = 50}),
        event({.target = "partial.example", .outcome = ActivityEvent::Outcome::partiallyAllowed, .at = 6}),
        event({.kind = ActivityEvent::Kind::processLaunch, .target = "/usr/bin/sh", .at = 50}),
        event({.kind = ActivityEvent::Kind::fileAccess, .target = "/home/a/.ssh/id", .port = std::nullopt, .at = 5}),
        event({.target = "other-team.example", .at = 60, .team = std::string("TEAM2")}),
        event({.target = "unsigned.example", .at = 4, .team = std::nullopt}),
        event({.target = "other-app.example", .at = 60, .subject = "com.example.other"}),
    };
    // An event of another team is dropped, while one without a team is kept and marked unsigned. A
    // partially allowed connection counts as blocked; allowed and asked ones do not.
    const BlockedActivitySummary summary(mail, events);
    // Newest first: the inbound row at 14, port 443 at 12, port 80 at 11, then 9, 8, 7, 6 and 4.
    // Brackets separate an IPv6 address from its port and are left off when there is none.
    EXPECT_EQ(texts(summary.connections),
              (std::vector<std::string>{"in 10.0.0.2", "example.com:443", "example.com:80", "10.0.0.2", "[2001:db8::1]:443",
                                        "2001:db8::2", "partial.example:443", "unsigned.example:443"}));
    // Occurrences are summed, not events: 1 at time 10 plus 2 at time 12.
    EXPECT_EQ(summary.connections[1].count, 3);
    // Ports 5000 and 5001 fold into one inbound row, which therefore has no port; outbound rows
    // stay separate per port.
    EXPECT_EQ(summary.connections[0].count, 2);
    EXPECT_FALSE(summary.connections[0].port.has_value());
    EXPECT_EQ(summary.connections.back().isUnsigned, true);  // no team on an event of a signed application
    EXPECT_FALSE(summary.connections[1].isUnsigned);
    EXPECT_EQ(texts(summary.files), std::vector<std::string>{"/home/a/.ssh/id"});
}

TEST(BlockedActivitySummary, VisibleItemsCapAtTwentyAndCountTheRest) {
    std::vector<ActivityEvent> events;
    for (int i = 0; i < 21; ++i) events.push_back(event({.target = "host" + std::to_string(i) + ".example", .at = double(i)}));
    const BlockedActivitySummary summary(mail, events);
    auto [shown, more] = BlockedActivitySummary::visible(summary.connections, "");
    EXPECT_EQ(shown.size(), 20u);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(shown.front().target, "host20.example");  // newest first
    // Assigns into the structured bindings above. The search ignores case, and 11 matches fit
    // under the cap, so nothing is held back.
    std::tie(shown, more) = BlockedActivitySummary::visible(summary.connections, "HOST1");
    EXPECT_EQ(shown.size(), 11u);  // host1, host10..host19
    EXPECT_EQ(more, 0);
    // Blanks alone count as no search; taken literally they would match none of these host names.
    std::tie(shown, more) = BlockedActivitySummary::visible(summary.connections, "   ");
    EXPECT_EQ(shown.size(), 20u);
}

TEST(LaunchedPrograms, SumsPerExecutableMostFrequentFirstAtMostTwenty) {
    std::vector<ActivityEvent> events = {
        event({.occurrences = 3, .executable = std::string("/usr/bin/curl")}),
        event({.outcome = ActivityEvent::Outcome::allowed, .occurrences = 1, .executable = std::string("/usr/bin/curl")}),
        event({.occurrences = 50, .team = std::string("TEAM2"), .executable = std::string("/usr/bin/impostor")}),
        event({.occurrences = 9}),
    };
    // Counts run from 100 for tool0 to 120 for tool20, above those of the other programs, so the
    // cap drops tool0 as well as curl.
    for (int i = 0; i < 21; ++i)
        events.push_back(event({.occurrences = 100 + i, .executable = "/opt/tool" + std::to_string(i)}));
    const auto programs = launchedPrograms(mail, events);
    ASSERT_EQ(programs.size(), 20u);
    EXPECT_EQ(programs.front().path, "/opt/tool20");
    EXPECT_EQ(programs.back().path, "/opt/tool1");  // the smallest of the 21 and curl are left out
    // Three events keep the cap out of play. The TEAM2 program would lead with 50 if its team were
    // ignored; instead curl stands alone with 3 + 1 = 4, its allowed event included.
    const auto few = launchedPrograms(mail, {events[0], events[1], events[2]});
    ASSERT_EQ(few.size(), 1u);
    EXPECT_EQ(few[0].count, 4);
    EXPECT_EQ(few[0].name(), "curl");
    // Nothing follows the last slash, so the name falls back to the path instead of being empty.
    EXPECT_EQ(LaunchedProgram{"/"}.name(), "/");
    // A signing identifier selects the events, not the bundle identifier.
    const AppIdentity signedApp("org.example.Bundle", std::string("TEAM1"), std::string("com.example.mail"));
    // No event has org.example.Bundle as its subject, so matching on it would give an empty
    // result.
    EXPECT_EQ(launchedPrograms(signedApp, events).size(), 20u);
}

// ---- the page ------------------------------------------------------------------------------------

struct DetailWorld : ApplicationsWorld {
    AppRecord app = add("org.example.A", "A");
    // The callback runs after this method has returned, so it captures endpointPending by value.
    // Pages share the alerts of the world and must not outlive it.
    std::unique_ptr<AppDetailPageModel> page(bool isHiddenApple = false, bool endpointPending = false) {
        ApplicationsServices s = services();
        s.isEndpointPending = [endpointPending] { return endpointPending; };
        return std::make_unique<AppDetailPageModel>(app, s, alerts, isHiddenApple);
    }
};

TEST(AppDetail, PresetRequestsAndConfirmations) {
    DetailWorld w;
    auto page = w.page();
    auto& model = page->viewModel();
    model.requestPreset(ProtectionPreset::followGlobal);  // the current one
    EXPECT_FALSE(model.pendingPreset().has_value());
    // Only noNetwork and fullIsolation get a destructive confirm button. Button 0 confirms and
    // button 1 cancels.
    const std::vector<std::pair<ProtectionPreset, bool>> destructive = {
        {ProtectionPreset::relaxed, false}, {ProtectionPreset::standard, false},
        {ProtectionPreset::noNetwork, true}, {ProtectionPreset::fullIsolation, true}};
    for (const auto& [preset, isDestructive] : destructive) {
        const AlertRequest request = page->confirmation(preset);
        EXPECT_EQ(request.title.key(), "preset.confirm.title");
        EXPECT_EQ(request.buttons[0].isDestructive, isDestructive);
        EXPECT_EQ(request.message.key(), confirmationMessage(preset));
    }
    auto pending = w.page(false, true);
    EXPECT_EQ(pending->confirmation(ProtectionPreset::fullIsolation).message.arguments().size(), 2u);

    // Selecting only asks: the preset is held as pending, and the stored mode stays as it was
    // until button 0 is chosen.
    page->selectPreset(ProtectionPreset::standard);
    EXPECT_EQ(model.pendingPreset(), ProtectionPreset::standard);
    w.alerts.answer(1);  // cancel
    EXPECT_FALSE(model.pendingPreset().has_value());
    EXPECT_EQ(model.mode(), ProtectionMode::followGlobal);

    page->selectPreset(ProtectionPreset::standard);
    w.alerts.answer(0);
    // Runs only what is queued on the main executor; the stored edit needs the settle below.
    w.h.main.runUntilIdle();
    EXPECT_FALSE(model.pendingPreset().has_value());  // cleared before the edit has run
    w.h.settle();
    EXPECT_EQ(model.mode(), ProtectionMode::standard);
    EXPECT_EQ(page->present().header.chip.text.key(), "protectionMode.standard");
}

TEST(AppDetail, LeavingFullIsolationCanReleaseFilesAndChildProcesses) {
    DetailWorld w;
    auto page = w.page();
    auto& model = page->viewModel();
    w.apply(ProtectionPreset::fullIsolation, w.app.identity());
    // Calls the view model directly and so skips the alert. The true asks for file and
    // child-process settings to go back to the global defaults, while the network setting remains
    // the application's own.
    EXPECT_TRUE(w.h.run(model.confirmPreset(ProtectionPreset::noNetwork, true)));
    w.h.settle();
    EXPECT_EQ(model.fileSource(), AppPolicySource::followGlobal);
    EXPECT_EQ(model.childProcessSource(), AppPolicySource::followGlobal);
    EXPECT_EQ(model.networkSource(), AppPolicySource::own);
}

TEST(AppDetail, AFailedPresetIsReportedAndTheDecisionStaysPending) {
    DetailWorld w;
    w.pend({"org.example.A"});
    auto page = w.page();
    EXPECT_EQ(page->present().presetFooter, "appDetail.pending.footer");
    w.failNextPolicyWrite();
    page->selectPreset(ProtectionPreset::relaxed);
    w.alerts.answer(0);
    w.h.settle();
    EXPECT_TRUE(w.discovery->isPending(w.app.identity()));
    // An answered alert leaves the shown list, so the confirmation is gone and the one entry is
    // the failure report.
    ASSERT_EQ(w.alerts.shown.size(), 1u);
    EXPECT_EQ(w.alerts.shown[0].request.title.key(), "appDetail.preset.failed");

    // Re-selecting the current preset decides without an edit.
    page->selectPreset(ProtectionPreset::followGlobal);
    // The failed write left the mode at followGlobal, so this was the current preset: no alert
    // needs an answer, yet the pending decision ends.
    w.h.settle();
    EXPECT_FALSE(w.discovery->isPending(w.app.identity()));
    EXPECT_EQ(page->present().presetFooter, "appDetail.protectionMode.footer");
}

TEST(AppDetail, NoticesHeaderAndSections) {
    DetailWorld w;
    auto page = w.page(true);
    AppDetailPageModel::Page shown = page->present();
    EXPECT_EQ(shown.notice, AppDetailPageModel::Notice::appleHidden);
    // Programs here carry no signatures: without a way to learn where the program comes from, the
    // header says nothing of it, and never "Unsigned".
    EXPECT_FALSE(shown.header.isOutsidePackage);
    EXPECT_TRUE(shown.header.origin.isEmpty());
    EXPECT_TRUE(shown.blocked.has_value());
    ASSERT_EQ(shown.sections.size(), 4u);
    EXPECT_EQ(shown.sections[0].badge, InheritanceBadge::followGlobal);
    // Index 3 is the section for forced settings, which has a chip only while a lock is set.
    EXPECT_FALSE(shown.sections[3].chip.has_value());
    EXPECT_FALSE(shown.proxyWarning.has_value());
    EXPECT_FALSE(shown.showsExplain);

    EXPECT_EQ(shown.header.chip.text.key(), "protectionMode.followGlobal");
    w.lock(w.app.identity());
    // A Page is a snapshot, so the lock becomes visible only by presenting again.
    shown = page->present();
    // Locked and isolated: the header says so, not the application's own "follow global defaults".
    EXPECT_EQ(shown.header.chip.text.key(), "protectionMode.fullIsolation");
    EXPECT_EQ(shown.header.chip.status, SemanticStatus::block);
    EXPECT_EQ(shown.sections[0].chip->text.key(), "protectionMode.fullIsolation");
    EXPECT_EQ(shown.sections[3].chip->text.key(), "badge.forced");
    EXPECT_EQ(shown.presetFooter, "appDetail.protectionMode.footer");

    const AppRecord trustedApp = w.add("org.example.T", "T");
    w.h.run(w.exclusions->trust(trustedApp));
    w.h.settle();
    ApplicationsServices s = w.services();
    // The hidden flag is set here too, which shows that trust outranks it: notice and chip say
    // trusted, and the blocked activity disappears.
    AppDetailPageModel trusted(trustedApp, s, w.alerts, true);
    shown = trusted.present();
    EXPECT_EQ(shown.notice, AppDetailPageModel::Notice::trusted);
    EXPECT_EQ(shown.header.chip.text.key(), "applications.trusted");
    EXPECT_FALSE(shown.blocked.has_value());

    // The proxy hook speaks only when it is given an answer.
    s.proxy.warning = [](const EffectiveNetworkPolicy&) { return std::optional<std::string>("127.0.0.1:7890"); };
    AppDetailPageModel proxied(w.app, s, w.alerts, false);
    EXPECT_EQ(proxied.present().proxyWarning, LocalizedText("proxy.undermined.detail %@", {std::string("127.0.0.1:7890")}));

    // Editor links go through the window's callback; the child-process page is the page's own.
    std::vector<AppSection> opened;
    int childPages = 0;
    page->openEditor = [&](AppSection section, const AppIdentity&) { opened.push_back(section); };
    page->openChildProcesses = [&] { ++childPages; };
    for (AppSection section : {AppSection::network, AppSection::file, AppSection::childProcess, AppSection::forced})
        page->openSection(section);
    EXPECT_EQ(opened, (std::vector<AppSection>{AppSection::network, AppSection::file, AppSection::forced}));
    EXPECT_EQ(childPages, 1);
}

TEST(ChildProcessPolicy, FollowsGlobalUntilOwnThenShowsTheLock) {
    DetailWorld w;
    auto page = w.page();
    ChildProcessPolicyModel child(page->viewModel(), *w.registry, w.h.main, true);
    ChildProcessPolicyModel::Page shown = child.present();
    EXPECT_EQ(shown.subtitle, "A");
    EXPECT_TRUE(shown.showsPendingNotice);
    EXPECT_EQ(shown.source, AppPolicySource::followGlobal);
    EXPECT_TRUE(shown.sourceFooter.has_value());
    EXPECT_TRUE(shown.options.empty());
    // Read before the switch, because afterwards the effective value comes from the application's
    // own setting and could not serve as a reference.
    const ChildProcessPolicy global = page->viewModel().effective().childProcess().value;

    child.setSource(AppPolicySource::own);
    w.h.settle();
    shown = child.present();
    EXPECT_EQ(shown.source, AppPolicySource::own);
    ASSERT_EQ(shown.options.size(), 4u);
    // An own policy starts out as a copy of the global value, so switching the source does not by
    // itself change what applies.
    for (const auto& option : shown.options) EXPECT_EQ(option.isChecked, option.policy == global);
    EXPECT_EQ(shown.effectiveBadge, InheritanceBadge::own);

    child.choose(ChildProcessPolicy::followParent);
    ForcedPolicy lock = ForcedPolicy::none();
    // Starting from none() locks child processes alone. The lock decides the effective value,
    // while the option rows stay, with the first one checked.
    lock.childProcess = ChildProcessPolicy::block;
    w.h.run(w.store->setForcedPolicy(lock, w.app.identity()));
    w.h.settle();
    shown = child.present();
    EXPECT_TRUE(shown.isOverriddenByLock);
    EXPECT_EQ(shown.effectiveBadge, InheritanceBadge::forced);
    EXPECT_EQ(shown.effectiveChip.text.key(), "childProcess.block.title");
    EXPECT_TRUE(shown.options[0].isChecked);

    // The lock is still in force; the rows vanish because they depend on the chosen source.
    child.setSource(AppPolicySource::followGlobal);
    w.h.settle();
    EXPECT_TRUE(child.present().options.empty());
}

}  // namespace application_detail_tests
}  // namespace harrowmet

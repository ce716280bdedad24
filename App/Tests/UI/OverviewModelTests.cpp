/*
 * Checks the overview page in two layers. The first half calls the row functions directly, with
 * tables that map each protection state to its chip, detail lines, buttons, question key and note
 * text. The second half builds the page model over a real policy store and registry with fake
 * protection and proxy services, changes those, and reads content() again. Presses and row targets
 * are checked by what arrives at the fakes or in the list of visited pages.
 */
#include <gtest/gtest.h>

#include "ApplicationsTestSupport.h"
#include "Features/Overview/OverviewKeys.h"
#include "Features/Overview/OverviewModel.h"
#include "OverviewTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
namespace Rows = OverviewRows;
using Case = ExtensionStatus::Case;
using EP = EndpointProtectionState;
using Style = OverviewLineStyle;

// Builds a text from a key without arguments, the form most expected values below take.
LocalizedText key(std::string_view k) { return LocalizedText(std::string(k)); }

// Walks the table of extension states and checks that the chip, the lines and both buttons agree
// with one another for each.
TEST(OverviewRows, ChipDetailsInstallAndToggleOfEveryExtensionStatus) {
    // An empty install or toggle means that the button is missing, which is different from a
    // button that is shown but disabled.
    struct Row {
        ExtensionStatus status;
        std::string chip;
        SemanticStatus tint;
        std::vector<OverviewLine> details;
        std::optional<OverviewAction> install;
        std::optional<OverviewAction> toggle;
    };
    // Installing is offered for a version mismatch, a failure, an unknown state and a missing
    // extension. The toggle appears only for the installed and the active state, so no row has
    // both buttons. The two versions keep their order in the detail text, "12" before "9".
    const std::vector<Row> table = {
        {ExtensionStatus::versionMismatch("12", "9"), "enforcement.status.versionMismatch", SemanticStatus::ask,
         {{LocalizedText("enforcement.versionMismatch.detail %@ %@", {std::string("12"), std::string("9")}), Style::warning}},
         OverviewAction::installNetwork, std::nullopt},
        {ExtensionStatus::failed("boom"), "enforcement.status.failed", SemanticStatus::block,
         {{LocalizedText::verbatim("boom"), Style::failure}}, OverviewAction::installNetwork, std::nullopt},
        {ExtensionStatus::unknown(), "enforcement.status.checking", SemanticStatus::neutral, {}, OverviewAction::installNetwork,
         std::nullopt},
        {ExtensionStatus::notInstalled(), "overview.enforcement.notInstalled", SemanticStatus::neutral, {},
         OverviewAction::installNetwork, std::nullopt},
        {ExtensionStatus::installing(), "enforcement.status.installing", SemanticStatus::ask, {}, std::nullopt, std::nullopt},
        {ExtensionStatus::needsUserApproval(), "enforcement.status.needsApproval", SemanticStatus::ask,
         {{key("enforcement.needsApproval.detail"), Style::warning}}, std::nullopt, std::nullopt},
        // Installed but not filtering is off: never the green of protection.
        {ExtensionStatus::installed(), "enforcement.status.off", SemanticStatus::neutral, {}, std::nullopt,
         OverviewAction::enableFilter},
        {ExtensionStatus::requiresReboot(), "enforcement.status.requiresReboot", SemanticStatus::ask,
         {{key("enforcement.requiresReboot.detail"), Style::warning}}, std::nullopt, std::nullopt},
        {ExtensionStatus::pendingCapability(), "enforcement.status.pendingCapability", SemanticStatus::neutral,
         {{key("enforcement.pendingCapability.detail"), Style::secondary}}, std::nullopt, std::nullopt},
        {ExtensionStatus::active(), "enforcement.status.enabled", SemanticStatus::allow, {}, std::nullopt,
         OverviewAction::disableFilter},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(std::string(row.status.caseName()));
        EXPECT_EQ(Rows::enforcementChip(row.status), (OverviewChip{key(row.chip), row.tint}));
        EXPECT_EQ(Rows::extensionStatusDetails(row.status), row.details);
        const auto install = Rows::extensionInstallAction(ExtensionKind::networkFilter, row.status);
        // Only the action is compared, and an absent button becomes an empty optional, so one
        // check covers both the presence and the kind of the button.
        EXPECT_EQ(install ? std::optional(install->action) : std::nullopt, row.install);
        const auto toggle = Rows::filterToggle(row.status, false);
        EXPECT_EQ(toggle ? std::optional(toggle->action) : std::nullopt, row.toggle);
        if (toggle) {
            // The second argument says that a switch is already under way. The button stays in
            // place but cannot be pressed, so the row does not jump while the user waits.
            EXPECT_FALSE(Rows::filterToggle(row.status, true)->isEnabled);
        }
    }
    // The kind of extension picks the action: the same missing state gives installNetwork in the
    // table and installEndpoint here.
    const auto endpointInstall = Rows::extensionInstallAction(ExtensionKind::endpointSecurity, ExtensionStatus::notInstalled());
    ASSERT_TRUE(endpointInstall);
    EXPECT_EQ(endpointInstall->action, OverviewAction::installEndpoint);
    EXPECT_EQ(endpointInstall->title, key("enforcement.installEndpoint"));
}

// A known failure gives two lines, the reason in the failure style and an explanation in the
// caption style. An unknown one gives its own text and nothing more.
TEST(OverviewRows, AKnownFailureMessageAddsItsExplanationAndAnUnknownOneDoesNot) {
    const auto invalid = Rows::extensionStatusDetails(ExtensionStatus::failed(enforcementMessage("enforcement.error.invalidConfiguration")));
    // Must stop the test when it fails, because the next line reads index 1.
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_EQ(invalid[1], (OverviewLine{key("enforcement.error.invalidConfiguration.detail"), Style::caption}));
    const auto signature = Rows::extensionStatusDetails(ExtensionStatus::failed(enforcementMessage("enforcement.error.signature")));
    ASSERT_EQ(signature.size(), 2u);
    EXPECT_EQ(signature[1], (OverviewLine{key("enforcement.error.signature.detail"), Style::caption}));
    EXPECT_EQ(Rows::extensionStatusDetails(ExtensionStatus::failed("Something else")).size(), 1u);
    // A reason the application words itself is shown through its key, in the screen's language; any
    // other text as it came.
    EXPECT_EQ(invalid[0], (OverviewLine{key("enforcement.error.invalidConfiguration"), Style::failure}));
    EXPECT_EQ(Rows::extensionStatusDetails(ExtensionStatus::failed(enforcementMessage("enforcement.error.filterDenied")))[0],
              (OverviewLine{key("enforcement.error.filterDenied"), Style::failure}));
    EXPECT_EQ(Rows::extensionStatusDetails(ExtensionStatus::failed("Something else"))[0],
              (OverviewLine{LocalizedText::verbatim("Something else"), Style::failure}));
}

// The same kind of table for file and program protection. There is no install column, since
// installing is decided from the extension status and not from this state.
TEST(OverviewRows, EndpointChipDetailsAndToggleByState) {
    struct Row {
        EndpointProtectionState state;
        std::string chip;
        SemanticStatus tint;
        std::vector<OverviewLine> details;
        std::optional<OverviewAction> toggle;
    };
    // The first row wraps an extension status and must look just as that status does by itself. A
    // failed watcher and a missing entitlement share the failed chip and differ in the line: the
    // first shows its message as it came, the second a translated key. Only on and off have a
    // toggle.
    const std::vector<Row> table = {
        {EP::extensionStatus(ExtensionStatus::requiresReboot()), "enforcement.status.requiresReboot", SemanticStatus::ask,
         {{key("enforcement.requiresReboot.detail"), Style::warning}}, std::nullopt},
        {EP::clientFailed("no watcher"), "enforcement.status.failed", SemanticStatus::block,
         {{LocalizedText::verbatim("no watcher"), Style::failure}}, std::nullopt},
        {EP::of(EP::Case::notEntitled), "enforcement.status.failed", SemanticStatus::block,
         {{key("enforcement.error.notEntitled"), Style::failure}}, std::nullopt},
        {EP::of(EP::Case::starting), "enforcement.status.starting", SemanticStatus::neutral,
         {{key("enforcement.endpoint.starting.detail"), Style::secondary}}, std::nullopt},
        {EP::of(EP::Case::needsFullDiskAccess), "enforcement.status.needsFullDiskAccess", SemanticStatus::ask,
         {{key("enforcement.needsFullDiskAccess.detail"), Style::warning}}, std::nullopt},
        {EP::of(EP::Case::on), "enforcement.status.enabled", SemanticStatus::allow, {}, OverviewAction::disableEndpoint},
        {EP::of(EP::Case::off), "enforcement.status.off", SemanticStatus::neutral, {}, OverviewAction::enableEndpoint},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(Rows::stateText(row.state));
        EXPECT_EQ(Rows::endpointChip(row.state), (OverviewChip{key(row.chip), row.tint}));
        EXPECT_EQ(Rows::endpointDetails(row.state), row.details);
        // The second argument says that a switch is running and the third that a switch exists.
        // Only false with true gives a button that can be pressed.
        const auto toggle = Rows::endpointToggle(row.state, false, true);
        EXPECT_EQ(toggle ? std::optional(toggle->action) : std::nullopt, row.toggle);
        // Without a switch (or while one runs) the toggle shows but cannot be pressed.
        if (toggle) {
            EXPECT_FALSE(Rows::endpointToggle(row.state, false, false)->isEnabled);
            EXPECT_FALSE(Rows::endpointToggle(row.state, true, true)->isEnabled);
        }
    }
}

// The state picks the question offered beside a row. States that need repair share one key,
// approval has its own, and states before or during installation ask what the protection is.
TEST(OverviewRows, QuestionKeysFollowTheState) {
    // A required reboot counts as a problem here, although its chip has the milder ask colour. A
    // pending capability counts as not yet installed and not as a problem.
    const std::vector<std::pair<ExtensionStatus, std::string>> network = {
        {ExtensionStatus::versionMismatch("2", "1"), "overview.ask.problem"},
        {ExtensionStatus::failed("x"), "overview.ask.problem"},
        {ExtensionStatus::requiresReboot(), "overview.ask.problem"},
        {ExtensionStatus::unknown(), "overview.ask.network.what"},
        {ExtensionStatus::notInstalled(), "overview.ask.network.what"},
        {ExtensionStatus::installing(), "overview.ask.network.what"},
        {ExtensionStatus::pendingCapability(), "overview.ask.network.what"},
        {ExtensionStatus::needsUserApproval(), "overview.ask.approval"},
        {ExtensionStatus::installed(), "overview.ask.off"},
        {ExtensionStatus::active(), "overview.ask.network.active"},
    };
    for (const auto& [status, expected] : network) EXPECT_EQ(Rows::networkQuestion(status, false), expected) << status.caseName();
    // The second argument says that a proxy is in use. It changes the question only while the
    // filter is active; a filter that is off keeps the question about being off.
    EXPECT_EQ(Rows::networkQuestion(ExtensionStatus::active(), true), "overview.ask.network.proxy");
    EXPECT_EQ(Rows::networkQuestion(ExtensionStatus::installed(), true), "overview.ask.off");

    // A wrapped extension status falls into the same groups as in the network table, but its
    // general question is the one about the endpoint.
    const std::vector<std::pair<EndpointProtectionState, std::string>> endpoint = {
        {EP::extensionStatus(ExtensionStatus::requiresReboot()), "overview.ask.problem"},
        {EP::extensionStatus(ExtensionStatus::failed("x")), "overview.ask.problem"},
        {EP::extensionStatus(ExtensionStatus::needsUserApproval()), "overview.ask.approval"},
        {EP::extensionStatus(ExtensionStatus::installing()), "overview.ask.endpoint.what"},
        {EP::extensionStatus(ExtensionStatus::notInstalled()), "overview.ask.endpoint.what"},
        {EP::clientFailed("x"), "overview.ask.problem"},
        {EP::of(EP::Case::notEntitled), "overview.ask.problem"},
        {EP::of(EP::Case::starting), "overview.ask.endpoint.starting"},
        {EP::of(EP::Case::needsFullDiskAccess), "overview.ask.endpoint.fda"},
        {EP::of(EP::Case::on), "overview.ask.endpoint.on"},
        {EP::of(EP::Case::off), "overview.ask.off"},
    };
    for (const auto& [state, expected] : endpoint) EXPECT_EQ(Rows::endpointQuestion(state), expected) << Rows::stateText(state);
}

// The arguments after the state are the proxy address, whether the proxy integration enforces, and
// whether unanswered questions are allowed. Each adds its sentence only when it applies, and the
// first call, with none of them, proves their absence.
TEST(OverviewRows, NetworkNoteCarriesTheProxyAndAskSentencesOnlyWhenTheyApply) {
    const std::string plain = Rows::networkStatusNote(ExtensionStatus::active(), std::nullopt, false, false);
    EXPECT_NE(plain.find("Current state: active."), std::string::npos);
    // The search text includes the bracket that opens the address, so it looks for the sentence
    // about one particular proxy and not for the words "local proxy" alone.
    EXPECT_EQ(plain.find("local proxy ("), std::string::npos);
    EXPECT_EQ(plain.find("unanswered fallback"), std::string::npos);
    EXPECT_NE(plain.find("does NOT see"), std::string::npos);
    EXPECT_TRUE(plain.ends_with("Do not talk about file or program protection here."));

    // Both conditions hold in this call, so the proxy sentence and the fallback sentence must
    // stand side by side in one note.
    const std::string forwarding = Rows::networkStatusNote(ExtensionStatus::active(), "127.0.0.1:7890", false, true);
    EXPECT_NE(forwarding.find("A local proxy (127.0.0.1:7890) is forwarding connections"), std::string::npos);
    EXPECT_NE(forwarding.find("unanswered fallback allows"), std::string::npos);
    EXPECT_NE(forwarding.find("while the local proxy is in use"), std::string::npos);

    // The same address with the integration enforcing changes the wording from forwarding to
    // enforcing.
    const std::string enforcing = Rows::networkStatusNote(ExtensionStatus::active(), "127.0.0.1:7890", true, false);
    EXPECT_NE(enforcing.find("is in use and Harrowmet's proxy integration is enforcing"), std::string::npos);

    const std::string failed = Rows::networkStatusNote(ExtensionStatus::failed("broken"), std::nullopt, false, false);
    // The failure message is carried inside the state name, so the note holds the actual reason
    // and not just the fact of a failure.
    EXPECT_NE(failed.find("Current state: failed(broken)."), std::string::npos);
    // pendingCapability is explained as something to install, not as a problem.
    const std::string pending = Rows::networkStatusNote(ExtensionStatus::pendingCapability(), std::nullopt, false, false);
    EXPECT_NE(pending.find("what installing involves"), std::string::npos);
}

// Three applications each own a different section: file, launched programs and network. The note
// must count 1 and 1; the application that owns only its network section belongs to neither
// number.
TEST(OverviewRows, EndpointNoteCountsOnlyOwnSectionsAndTheTrustedApplications) {
    PolicyCatalog catalog = emptyCatalog();
    const AppIdentity a("org.example.A"), b("org.example.B"), c("org.example.C");
    AppPolicy ownFile = AppPolicy::followGlobal(a);
    ownFile.file = AppFilePolicy::own(OwnFilePolicy());
    AppPolicy ownChild = AppPolicy::followGlobal(b);
    ownChild.childProcess = AppChildProcessPolicy::own(ChildProcessPolicy::block);
    AppPolicy networkOnly = AppPolicy::followGlobal(c);
    networkOnly.network = AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::blockAll, {}, {}, false, false));
    catalog.apps.emplace(a, ownFile);
    catalog.apps.emplace(b, ownChild);
    catalog.apps.emplace(c, networkOnly);
    const std::string note = Rows::endpointStatusNote(EP::of(EP::Case::on), catalog, 0);
    EXPECT_NE(note.find("Current state: on."), std::string::npos);
    // The space before the 1 is part of the search, so a count such as 11 would not match.
    EXPECT_NE(note.find(" 1 apps have their own file settings and 1 their own launched-program settings"), std::string::npos);
    EXPECT_NE(note.find("trusted (unmonitored) apps: 0."), std::string::npos);
    // The number of trusted applications comes from the argument and not from the catalog: the
    // same catalog gives 0 above and 4 here.
    EXPECT_NE(Rows::endpointStatusNote(EP::of(EP::Case::off), catalog, 4).find("trusted (unmonitored) apps: 4."),
              std::string::npos);
    const std::string reboot = Rows::endpointStatusNote(EP::extensionStatus(ExtensionStatus::requiresReboot()), catalog, 0);
    // A wrapped status is written out with its wrapper, and a state that needs repair also asks
    // for concrete steps.
    EXPECT_NE(reboot.find("extensionStatus(requiresReboot)"), std::string::npos);
    EXPECT_NE(reboot.find("concrete steps to resolve it (reboot, reinstall, approve)"), std::string::npos);
}

// The name of the proxy program has to appear both where the program is identified and in the
// advice on what to switch. With no name and a count of 0 the note is still complete.
TEST(OverviewRows, ProxySituationNoteNamesTheUnsupportedCore) {
    EXPECT_NE(Rows::proxySituationNote(0, std::nullopt).find(" 0 apps have policies"), std::string::npos);
    const std::string named = Rows::proxySituationNote(3, std::string("Clash Verge"));
    EXPECT_NE(named.find(" 3 apps have policies"), std::string::npos);
    EXPECT_NE(named.find("appears to be Clash Verge."), std::string::npos);
    EXPECT_NE(named.find("switch Clash Verge to TUN"), std::string::npos);
    // The version comes first and the number of applications second: version 12 with 3
    // applications gives "#12", a middle dot and "3".
    EXPECT_EQ(Rows::policyVersionText(12, 3), "#12 \u00B7 3");
}

// ---- the page model over the services -------------------------------------------------------------

struct OverviewWorld : ApplicationsWorld {
    FakeProtection protection;
    FakeProxyCoverage proxy;
    bool atLogin = false;
    // Starts with the allow fallback. Together with atLogin being false, this is the setting under
    // which the ask warning can appear, so a test has to change one of them to rule it out.
    EnforcementSettings settings = EnforcementSettings(45, NetworkVerdict::allow, true, {}, true);
    // One entry for each navigation in the order made, with a prefix that tells which of the three
    // callbacks was used.
    std::vector<std::string> visits;

    // Wires a page model to this world. The callbacks and pointers refer back to it, so the world
    // must outlive the model; the tests declare the world first for that reason. Settings and the
    // login flag are read when the model asks for them, so they can still be changed after this
    // call.
    std::unique_ptr<OverviewModel> model(bool withProxy = true) {
        OverviewServices s{*store, *registry, protection, h.main};
        s.discovery = discovery.get();
        // A null pointer stands for a system without a proxy service. The fake keeps its state, so
        // a test can show that the missing service alone removes the block.
        s.proxy = withProxy ? &proxy : nullptr;
        s.exclusions = exclusions.get();
        s.enforcementSettings = [this]() -> Task<EnforcementSettings> { co_return settings; };
        s.launchesAtLogin = [this] { return atLogin; };
        auto m = std::make_unique<OverviewModel>(std::move(s));
        m->navigate = [this](FeatureDestination d) { visits.push_back("page " + std::string(rawValue(d))); };
        m->navigateGlobal = [this](PolicySection s) { visits.push_back("global " + std::to_string(static_cast<int>(s))); };
        m->navigateSettings = [this](SettingsAnchor) { visits.push_back("settings trusted"); };
        return m;
    }
    // Gives an application its own network section with the given mode and leaves its file and
    // launched-program sections following the global policy.
    void own(const AppIdentity& identity, NetworkMode mode) {
        AppPolicy policy = AppPolicy::followGlobal(identity);
        policy.network = AppNetworkPolicy::own(OwnNetworkPolicy(mode, {}, {}, false, false));
        h.run(store->updateAppPolicy(policy));
        h.settle();
    }
};

// Finds a summary row by the key of its title, or gives null when the page does not show it. The
// pointer leads into the content passed in, so with a temporary it may be used only within the
// same expression.
const OverviewSummaryRow* row(const OverviewContent& c, std::string_view title) {
    for (const OverviewSummaryRow& r : c.summary)
        if (r.title.key() == title) return &r;
    return nullptr;
}

// Three registered applications, one with its own mode and one locked. The counts must come from
// three places: the registry, the policy catalog and its locks.
TEST(OverviewModel, CountsFollowTheRegistryThePolicyStoreAndTheExclusions) {
    OverviewWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    const AppRecord b = w.add("org.example.B", "B");
    w.add("org.example.C", "C");
    w.own(a.identity(), NetworkMode::blockAll);
    w.lock(b.identity());
    auto m = w.model();
    OverviewContent c = m->content();
    EXPECT_EQ(row(c, "overview.apps")->count, 3);
    // Compared with the size of the catalog instead of a fixed number, so the row has to follow
    // the store however many entries the setup creates.
    EXPECT_EQ(row(c, "overview.ownSettings")->count, static_cast<std::int64_t>(w.store->catalog().apps.size()));
    EXPECT_EQ(row(c, "overview.lockedApps")->count, 1);
    EXPECT_EQ(row(c, "overview.globalMode")->chip, OverviewRows::chip(w.store->catalog().global.network.mode));
    EXPECT_EQ(row(c, "overview.globalFiles")->chip,
              OverviewRows::chip(w.store->catalog().global.file.defaultGrant.permission()));
    EXPECT_EQ(row(c, "overview.trustedApps"), nullptr);  // no trusted application yet

    // Pending identifiers without a record are skipped; with none registered the row goes.
    w.pend({"org.example.C", "org.gone.X", "org.example.A"});
    // The content is a value taken at the time of the call. It must be fetched again after each
    // change, or the old numbers would be compared.
    c = m->content();
    ASSERT_TRUE(c.pendingCount);
    EXPECT_EQ(*c.pendingCount, 2);
    std::vector<std::vector<AppRecord>> sheets;
    m->presentTriage = [&](std::vector<AppRecord> records) { sheets.push_back(std::move(records)); };
    m->press(OverviewAction::reviewPendingApps);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].size(), 2u);
    w.pend({"org.gone.X"});
    // With pending identifiers but no matching record the count is empty, not 0, and the whole row
    // goes with it.
    EXPECT_FALSE(m->content().pendingCount);
}

// The model exists before the first application is trusted, so the row has to arrive through a
// change and not through construction.
TEST(OverviewModel, TrustedRowComesAndGoesWithTheTrustedApplications) {
    OverviewWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    auto m = w.model();
    int redraws = 0;
    m->changed = [&] { ++redraws; };
    EXPECT_TRUE(w.h.run(w.exclusions->trust(a)));
    w.h.settle();
    ASSERT_NE(row(m->content(), "overview.trustedApps"), nullptr);
    EXPECT_EQ(row(m->content(), "overview.trustedApps")->count, 1);
    // At least one redraw is required, not an exact number, since one trust operation may announce
    // itself more than once.
    EXPECT_GT(redraws, 0);
    EXPECT_TRUE(w.h.run(w.exclusions->untrust(a.identity())));
    w.h.settle();
    // The row disappears with the last trusted application instead of showing a count of 0.
    EXPECT_EQ(row(m->content(), "overview.trustedApps"), nullptr);
}

// Of the four applications, the one that blocks everything, the one with an allow list and the
// locked one are undermined by a proxy. The one that asks about new addresses is not, so the count
// is 3.
TEST(OverviewModel, ProxyBlockCountsUnderminedApplicationsUnlessTheIntegrationCoversThem) {
    OverviewWorld w;
    w.own(w.add("org.example.Block", "Block").identity(), NetworkMode::blockAll);
    w.own(w.add("org.example.List", "List").identity(), NetworkMode::allowListOnly);
    w.lock(w.add("org.example.Locked", "Locked").identity());
    w.own(w.add("org.example.Ask", "Ask").identity(), NetworkMode::askOnNewAddress);
    auto m = w.model();
    EXPECT_FALSE(m->content().proxy);
    // The policies are already in place, but without a proxy nothing undermines them and the count
    // is 0.
    EXPECT_EQ(m->underminedCount(), 0u);

    w.proxy.proxy = loopbackProxy();
    OverviewContent c = m->content();
    ASSERT_TRUE(c.proxy);
    EXPECT_FALSE(c.proxy->isCovered);
    EXPECT_EQ(c.proxy->title, LocalizedText("overview.proxy.title %@", {std::string("127.0.0.1:7890")}));
    ASSERT_EQ(c.proxy->lines.size(), 2u);
    EXPECT_EQ(c.proxy->lines[0].text, key("overview.proxy.detail"));
    // The warning line and the note must name the same number, 3.
    EXPECT_EQ(c.proxy->lines[1], (OverviewLine{LocalizedText("overview.proxy.undermined %lld", {std::int64_t{3}}), Style::warning}));
    EXPECT_NE(c.proxy->note.find(" 3 apps have policies"), std::string::npos);
    // The state of the extension is still unknown, so the question stays the general one although
    // a proxy is now in use.
    EXPECT_EQ(c.network.questionKey, "overview.ask.network.what");

    // A recognized but unsupported program replaces the general detail line with one that names
    // it.
    w.proxy.unsupportedCore = "Clash Verge";
    EXPECT_EQ(m->content().proxy->lines[0].text,
              LocalizedText("overview.proxy.unsupported.detail %@", {std::string("Clash Verge")}));
    // Connected to the bridge: no core name, the generic line.
    w.proxy.connected = true;
    EXPECT_EQ(m->content().proxy->lines[0].text, key("overview.proxy.detail"));

    // Once the integration enforces, the block stays but turns into a confirmation: another title,
    // a single line and no warning about undermined applications.
    w.proxy.enforcing = true;
    c = m->content();
    EXPECT_TRUE(c.proxy->isCovered);
    EXPECT_EQ(c.proxy->title, LocalizedText("overview.proxy.covered.title %@", {std::string("127.0.0.1:7890")}));
    ASSERT_EQ(c.proxy->lines.size(), 1u);
    EXPECT_EQ(c.proxy->lines[0].text, key("overview.proxy.covered.detail"));
    EXPECT_EQ(c.proxy->note, std::string(OverviewRows::proxyCoveredNote));

    // Without a proxy service there is no block.
    EXPECT_FALSE(w.model(false)->content().proxy);
}

// The services are changed behind the model's back, one field at a time, and each new content()
// has to show the result without the model being rebuilt.
TEST(OverviewModel, ProtectionRowsFollowTheServicesAndTheOtherUserHidesEveryAction) {
    OverviewWorld w;
    auto m = w.model();
    OverviewContent c = m->content();
    EXPECT_EQ(c.network.chip.text, key("enforcement.status.checking"));
    ASSERT_TRUE(c.network.install);
    EXPECT_EQ(c.network.install->action, OverviewAction::installNetwork);
    // The version line may be missing, but when it is there it must not be an empty text.
    EXPECT_FALSE(c.policyVersion.has_value() && c.policyVersion->empty());

    // The press reaches the service once, and the chip then follows the status the service
    // reports.
    m->press(OverviewAction::installNetwork);
    EXPECT_EQ(w.protection.installs, std::vector<ExtensionKind>{ExtensionKind::networkFilter});
    EXPECT_EQ(m->content().network.chip.text, key("enforcement.status.installing"));

    // Installed endpoint service whose watcher runs: on or off by the switch.
    w.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::installed();
    w.protection.client = EndpointClientState::running();
    EXPECT_EQ(m->content().endpoint.chip.text, key("enforcement.status.enabled"));
    w.protection.enforcementEnabled = false;
    EXPECT_EQ(m->content().endpoint.chip.text, key("enforcement.status.off"));
    // The enforcement switch is still off from the step above, yet the chip says starting: an
    // unknown watcher state is decided before the switch is looked at.
    w.protection.client = EndpointClientState::unknown();
    EXPECT_EQ(m->content().endpoint.chip.text, key("enforcement.status.starting"));
    // Another status of the endpoint service shows through the extension's chip and its install action.
    w.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::active();
    c = m->content();
    EXPECT_EQ(c.endpoint.chip.text, key("enforcement.status.enabled"));
    EXPECT_FALSE(c.endpoint.install);

    // From here on the page belongs to another user. The chips are replaced and every button is
    // gone.
    w.protection.otherUser = true;
    c = m->content();
    EXPECT_TRUE(c.belongsToAnotherUser);
    EXPECT_EQ(c.network.chip.text, key("overview.otherUser"));
    EXPECT_FALSE(c.network.install);
    EXPECT_FALSE(c.network.toggle);
    EXPECT_FALSE(c.endpoint.install);
    EXPECT_FALSE(c.endpoint.toggle);
    // A press that arrives anyway must not get through. The one install counted is the network
    // install from the start of this test.
    m->press(OverviewAction::installEndpoint);
    EXPECT_EQ(w.protection.installs.size(), 1u);
}

// The fake keeps the completion of each switch, so the test decides when the call returns and can
// look at the page while it is still open.
TEST(OverviewModel, ASwitchCannotBePressedTwiceUntilItsCallReturns) {
    OverviewWorld w;
    w.protection.statuses[ExtensionKind::networkFilter] = ExtensionStatus::installed();
    auto m = w.model();
    m->press(OverviewAction::enableFilter);
    EXPECT_TRUE(m->isTogglingFilter());
    EXPECT_FALSE(m->content().network.toggle->isEnabled);
    // Ignored because the first call has not returned; otherwise a second entry would be in the
    // list.
    m->press(OverviewAction::enableFilter);
    ASSERT_EQ(w.protection.switches.size(), 1u);
    EXPECT_EQ(w.protection.switches[0].first, "filter on");
    // Runs the completion the model handed over, which releases the toggle.
    w.protection.switches[0].second();
    EXPECT_FALSE(m->isTogglingFilter());

    w.protection.statuses[ExtensionKind::endpointSecurity] = ExtensionStatus::installed();
    w.protection.client = EndpointClientState::running();
    m->press(OverviewAction::disableEndpoint);
    EXPECT_TRUE(m->isTogglingEndpoint());
    ASSERT_EQ(w.protection.switches.size(), 2u);
    EXPECT_EQ(w.protection.switches[1].first, "endpoint off");
    // The page may go before the call returns; its end then touches nothing.
    auto done = w.protection.switches[1].second;
    // Destroys the model while its switch is still open. The completion was copied out beforehand
    // and runs next, so it must not rely on the model still being there.
    m.reset();
    done();

    // The watcher runs as before, so the toggle is still shown, but without a switch it is
    // disabled. Pressing it adds no third entry.
    w.protection.hasSwitch = false;
    auto without = w.model();
    EXPECT_FALSE(without->content().endpoint.toggle->isEnabled);
    without->press(OverviewAction::disableEndpoint);
    EXPECT_EQ(w.protection.switches.size(), 2u);
}

// The warning needs three things at once: some application asks, unanswered questions are allowed,
// and the program does not start at login.
TEST(OverviewModel, AskWarningIsDecidedWhenThePageAppears) {
    // Within this test the name hides the alias for the extension status cases declared at the
    // top.
    struct Case {
        NetworkVerdict fallback;
        bool atLogin;
        bool asks;
        bool warning;
    };
    // The first row meets all three conditions. Each of the others breaks exactly one, so a
    // condition left out of the check would make one row fail.
    const std::vector<Case> table = {
        {NetworkVerdict::allow, false, true, true},
        {NetworkVerdict::allow, true, true, false},
        {NetworkVerdict::block, false, true, false},
        {NetworkVerdict::allow, false, false, false},
    };
    for (const Case& t : table) {
        OverviewWorld w;
        if (t.asks) w.own(w.add("org.example.Ask", "Ask").identity(), NetworkMode::askOnNewAddress);
        // Must be set before appearance() runs, since the settings are read through a task when
        // the page appears.
        w.settings = EnforcementSettings(45, t.fallback, true, {}, true);
        w.atLogin = t.atLogin;
        auto m = w.model();
        // The page has not appeared yet, so there is no warning even in the row that will get one.
        EXPECT_FALSE(m->content().askWarning);
        w.h.run(m->appearance());
        EXPECT_EQ(m->content().askWarning, t.warning);
        // Appearing also asks both services for a fresh state, once each.
        EXPECT_EQ(w.protection.refreshes, 1);
        EXPECT_EQ(w.proxy.refreshes, 1);
        if (t.warning) {
            // The note handed on with the question must agree with the warning on the page, so
            // both depend on the same decision.
            EXPECT_NE(m->content().network.note.find("unanswered fallback allows"), std::string::npos);
            m->press(OverviewAction::openSettings);
            EXPECT_EQ(w.visits, std::vector<std::string>{"page settings"});
        }
    }
}

// Opens every target in turn and compares the whole list of visits, so a target sent through the
// wrong callback shows up as a wrong prefix.
TEST(OverviewModel, RowsLeadToThePagesWhereTheirSubjectIsEdited) {
    OverviewWorld w;
    auto m = w.model();
    for (OverviewTarget target : {OverviewTarget::applications, OverviewTarget::globalNetwork, OverviewTarget::globalFile,
                                  OverviewTarget::globalChildProcess, OverviewTarget::trustedApps, OverviewTarget::settings})
        m->open(target);
    // The numbers are the enumerator values of PolicySection, so reordering that enum changes this
    // list. Trusted applications go through the settings anchor callback, while plain settings
    // open as a page.
    EXPECT_EQ(w.visits, (std::vector<std::string>{"page applications", "global 0", "global 1", "global 2",
                                                  "settings trusted", "page settings"}));
}

// The model is built before anything is published, so the line has to appear through the store's
// latest snapshot.
TEST(OverviewModel, PolicyVersionLineAppearsWithTheFirstSnapshot) {
    OverviewWorld w;
    auto m = w.model();
    w.own(w.add("org.example.A", "A").identity(), NetworkMode::blockAll);
    // Publishes the catalog with the new policy in it; the line on the page is built from the
    // published snapshot and not from the catalog being edited.
    w.store->publishCurrentSnapshot();
    w.h.settle();
    const auto& snapshot = w.store->latestSnapshot();
    // Stops the test when nothing was published, because the next line reads the version and the
    // application count out of the snapshot.
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(m->content().policyVersion, OverviewRows::policyVersionText(snapshot->version(), snapshot->appCount()));
}

}  // namespace
}  // namespace harrowmet

/*
 * Events built from small shapes are grouped into one ActivityAggregator group, a detail page is
 * made for that group, and its rows, sections and alerts are compared with localisation keys.
 * Plain helpers such as whyKey, chainRows and destinationPrompt are checked directly, without a
 * page. Actions that write run as tasks on the world's manual main thread, so a test settles it or
 * calls finish before looking at the outcome. Alerts land in a fake presenter, where answering by
 * button index moves the action on and takes the alert off the list.
 */
#include "Features/Activity/ActivityDetailModel.h"

#include <gtest/gtest.h>

#include "UI/ActivityTestSupport.h"

namespace harrowmet {
namespace activity_detail_model_tests {

using namespace harrowmet::testing;
using Kind = ActivityEvent::Kind;
using Outcome = ActivityEvent::Outcome;

// The defaults describe one allowed outbound connection to port 443 under the global policy, so a
// test names just the fields that matter to it. Designated initialisers must follow declaration
// order, so moving a field here can stop the tests from compiling.
struct EventShape {
    std::string subject = "org.example.App";
    std::string target = "example.com";
    Kind kind = Kind::network;
    Outcome outcome = Outcome::allowed;
    PolicySource source = PolicySource::global;
    std::optional<std::uint16_t> port = 443;
    std::optional<NetworkDirection> direction = NetworkDirection::outbound;
    std::optional<FileOperationSet> operations = std::nullopt;
    std::optional<std::string> executable = std::nullopt;
    std::vector<std::string> chain = {};
};

// Every event gets the same timestamp and the same count of 1, so events built here differ in
// nothing but what their shape says.
ActivityEvent eventOf(const EventShape& s) {
    return ActivityEvent(Date::fromSecondsSince1970(1'700'000'000), s.kind, s.subject, std::nullopt, std::nullopt, s.target,
                         s.port, s.operations, s.outcome, s.source, s.direction, 1, false, s.executable, std::nullopt, s.chain);
}

// The shapes must not be empty and must belong together, since the first group is returned as the
// result for all of them.
ActivityAggregator::Group groupOf(std::vector<EventShape> shapes) {
    std::vector<ActivityEvent> events;
    for (const EventShape& s : shapes) events.push_back(eventOf(s));
    auto groups = ActivityAggregator::groups(events, {std::numeric_limits<double>::infinity(), 50});
    // An EXPECT is used because the fatal ASSERT macros need a function returning void. A failed
    // count is therefore recorded and the function still goes on to front().
    EXPECT_EQ(groups.size(), 1u);
    return groups.front();
}

// The page is handed references and pointers to this world's services and presenter. Tests declare
// the world before the page, so that the page is destroyed first.
struct DetailWorld : ActivityWorld {
    FakeAlertPresenter alerts;
    // Discovery and exclusions are switched together: passing false hands the page null for both.
    // The assistant is null unless a test supplies one.
    std::unique_ptr<ActivityDetailModel> page(const ActivityAggregator::Group& group, bool withServices = true,
                                              ActivityAssistant* assistant = nullptr) {
        return std::make_unique<ActivityDetailModel>(group, *registry, *store, withServices ? discovery.get() : nullptr,
                                                     withServices ? exclusions.get() : nullptr, &alerts, h.main, assistant);
    }
    // With no alert on show this gives an empty text, so a comparison with an expected title fails
    // normally instead of reading the back of an empty vector.
    LocalizedText lastAlert() const { return alerts.shown.empty() ? LocalizedText() : alerts.shown.back().request.title; }
    /// Lets the action's task end (its writes go through the database's queue).
    void finish(std::size_t alertsBefore) {
        // The caller passes how many alerts are already on show, because an unanswered one stays
        // in the list. A second action after one undismissed alert must pass 1, or the wait would
        // end at once on the old alert.
        h.pumpUntil([&] { return alerts.shown.size() > alertsBefore; });
        h.settle();
    }
};

// Order is kept, so comparing the result checks both which rows exist and where they stand.
std::vector<std::string> labels(const std::vector<ActivityFact>& facts) {
    std::vector<std::string> out;
    for (const ActivityFact& f : facts) out.push_back(f.labelKey);
    return out;
}

TEST(ActivityDetail, WhySentenceBySourceAndOutcome) {
    struct Case {
        PolicySource source;
        Outcome outcome;
        std::string key;
    };
    // Asked and partially allowed outcomes share the allowed wording, and blocked has its own
    // sentence. A forced policy is the exception: it gives the same sentence whether the event was
    // allowed or blocked.
    const Case cases[] = {
        {PolicySource::global, Outcome::asked, "activity.why.globalAllowed"},
        {PolicySource::global, Outcome::blocked, "activity.why.globalBlocked"},
        {PolicySource::app, Outcome::partiallyAllowed, "activity.why.appAllowed"},
        {PolicySource::app, Outcome::blocked, "activity.why.appBlocked"},
        {PolicySource::forced, Outcome::allowed, "activity.why.forced"},
        {PolicySource::forced, Outcome::blocked, "activity.why.forced"},
        {PolicySource::external, Outcome::blocked, "activity.why.externalBlocked"},
        {PolicySource::external, Outcome::allowed, "activity.why.external"},
    };
    for (const Case& c : cases) EXPECT_EQ(whyKey(c.source, c.outcome), c.key) << c.key;
}

TEST(ActivityDetail, FactRowsFollowTheGroup) {
    DetailWorld w;
    struct Case {
        std::string name;
        std::vector<EventShape> shapes;
        std::vector<std::string> labels;
    };
    // Each case changes one thing against the single network event. The file case keeps the
    // default outbound direction and still expects no direction row, so the kind matters as well
    // as the value. The program row goes between the application and the result, and the count row
    // comes last, once there is a second event.
    const std::vector<Case> cases = {
        {"single network", {EventShape{}}, {"activity.detail.app", "activity.detail.result", "ask.direction", "activity.detail.when"}},
        {"two events", {EventShape{}, EventShape{.target = "b.example"}},
         {"activity.detail.app", "activity.detail.result", "ask.direction", "activity.detail.when", "activity.detail.count"}},
        {"file with a direction", {EventShape{.target = "/tmp/a", .kind = Kind::fileAccess}},
         {"activity.detail.app", "activity.detail.result", "activity.detail.when"}},
        {"network without direction", {EventShape{.direction = std::nullopt}},
         {"activity.detail.app", "activity.detail.result", "activity.detail.when"}},
        {"with a program", {EventShape{.executable = std::string("/opt/App/bin/Helper")}},
         {"activity.detail.app", "activity.detail.program", "activity.detail.result", "ask.direction", "activity.detail.when"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = w.page(groupOf(c.shapes));
        const std::vector<ActivityFact> facts = page->facts();
        EXPECT_EQ(labels(facts), c.labels);
        for (const ActivityFact& f : facts) {
            // Of the cases above, just the one with two events has this row, hence the fixed 2.
            if (f.labelKey == "activity.detail.count") {
                EXPECT_EQ(f.value, LocalizedText::verbatim("2"));
            }
            // The row's value is the last path component, while the full path is kept in its
            // lines.
            if (f.kind == ActivityFact::Kind::program) {
                EXPECT_EQ(f.value, LocalizedText::verbatim("Helper"));
                EXPECT_EQ(f.lines, std::vector<std::string>{"/opt/App/bin/Helper"});
            }
        }
    }
}

// The chain goes in as a, b, c and comes out as c, b, a. Names are shortened to the last path
// component, and the full path stays available in whole.
TEST(ActivityDetail, ChainIsListedLastFirstWithGrowingInsets) {
    // A chain of one entry gives no rows at all, not a single row.
    EXPECT_TRUE(chainRows({"/bin/a"}).empty());
    const std::vector<ChainRow> rows = chainRows({"/usr/bin/a", "/usr/bin/b", "/usr/bin/c"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "c");
    EXPECT_FALSE(rows[0].showsArrow);
    EXPECT_EQ(rows[1].name, "b");
    EXPECT_TRUE(rows[1].showsArrow);
    // The first row with an arrow is not yet indented. Growth starts one row later: index 1 has
    // inset 0 and index 2 has 14.
    EXPECT_EQ(rows[1].inset, 0);
    EXPECT_EQ(rows[2].name, "a");
    EXPECT_EQ(rows[2].inset, 14);
    EXPECT_EQ(rows[2].whole, "/usr/bin/a");
}

TEST(ActivityDetail, KindSectionsTargetsAndTheirButtons) {
    DetailWorld w;
    // Destination questions are stored for checking, and the other two calls are ignored because
    // this test does not provoke them. The object is declared before the page that receives its
    // address, so it outlives that page.
    struct Recording final : ActivityAssistant {
        std::vector<DestinationQuestion> asked;
        void presentActivityAnalysis() override {}
        void presentEventExplanation(const ActivityAggregator::Group&) override {}
        void presentDestinationExplanation(const DestinationQuestion& q) override { asked.push_back(q); }
    } assistant;
    const FileOperationSet readDelete(std::vector<FileOperation>{FileOperation::delete_, FileOperation::read});
    // The five targets cover a plain name, a network range, a text that is no host, a wildcard
    // name and an IPv6 address. They share application, kind and outcome, so they form one group
    // and one section.
    auto network = w.page(groupOf({EventShape{.target = "example.com"}, EventShape{.target = "10.0.0.0/8"}, EventShape{.target = "?"},
                                   EventShape{.target = "*.cdn.example"}, EventShape{.target = "2001:db8::1"}}),
                          true, &assistant);
    const std::vector<KindSection> sections = network->kindSections();
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].headerKey, "activity.detail.targets");
    EXPECT_EQ(sections[0].footerKey, std::optional<std::string>("activity.detail.targets.footer"));
    // Keying rows by their text frees the checks from target order. A missing row makes at()
    // throw, which fails the test.
    std::map<std::string, TargetRow> rows;
    for (const TargetRow& r : sections[0].targets) rows[r.text] = r;
    EXPECT_EQ(rows.at("example.com").host->kind(), HostMatcher::Case::domain);
    EXPECT_EQ(rows.at("10.0.0.0/8").host->kind(), HostMatcher::Case::range);
    EXPECT_EQ(rows.at("2001:db8::1").host->kind(), HostMatcher::Case::address);
    EXPECT_EQ(rows.at("*.cdn.example").host->kind(), HostMatcher::Case::domain);
    // A target that cannot be read as a host loses the explain button too, even though this page
    // has an assistant.
    EXPECT_FALSE(rows.at("?").host);
    EXPECT_FALSE(rows.at("?").showsExplain);
    EXPECT_TRUE(rows.at("example.com").showsExplain);

    // The question reaches the assistant within the call, so no settling is needed. No application
    // is registered in this test, and the name in the question is the event's subject itself.
    network->explainTarget("example.com");
    ASSERT_EQ(assistant.asked.size(), 1u);
    EXPECT_EQ(assistant.asked[0].appName, "org.example.App");

    // One file event carries operations and the other has none, yet both end up in the same paths
    // section. The second target would parse as a domain if its kind were network.
    auto mixed = w.page(groupOf({EventShape{.target = "/home/al/notes.txt", .kind = Kind::fileAccess, .operations = readDelete},
                                 EventShape{.target = "example.org", .kind = Kind::fileAccess}}));
    const std::vector<KindSection> files = mixed->kindSections();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].headerKey, "activity.detail.paths");
    EXPECT_FALSE(files[0].footerKey);
    for (const TargetRow& r : files[0].targets) {
        EXPECT_FALSE(r.host) << "a path never gets remember buttons, even one that reads like a host";
        EXPECT_FALSE(r.showsExplain);
    }
}

TEST(ActivityDetail, DestinationPromptPieces) {
    DestinationQuestion question{"tracker.example", 443, "N", Outcome::blocked, 3};
    const std::string prompt = destinationPrompt(question);
    // A fragment is searched for instead of comparing the whole prompt, so the text around the
    // record can change without breaking this test.
    EXPECT_NE(prompt.find("record: 'tracker.example', port 443, contacted by the app 'N' (outcome: blocked, seen 3 times)."),
              std::string::npos)
        << prompt;
    // Without a port the whole "port 443," part disappears, leaving no gap or placeholder. The
    // outcome is written as its case name, here partiallyAllowed.
    question.port.reset();
    question.outcome = Outcome::partiallyAllowed;
    EXPECT_NE(destinationPrompt(question).find("'tracker.example', contacted by the app 'N' (outcome: partiallyAllowed"),
              std::string::npos);
}

TEST(ActivityDetail, RememberedIsShownOnlyWhenTheEditSucceeded) {
    DetailWorld w;
    auto page = w.page(groupOf({EventShape{.target = "example.com"}}));
    // Passing true stores the host in the whitelist of the application's own network policy, which
    // is read back from the store's catalog below.
    page->remember(*HostMatcher::fromUserInput("example.com"), true);
    w.h.settle();
    EXPECT_EQ(w.lastAlert(), LocalizedText("activity.detail.rememberedAllow"));
    const AppIdentity app = page->app();
    const auto policy = w.store->catalog().apps.find(app);
    ASSERT_NE(policy, w.store->catalog().apps.end());
    const OwnNetworkPolicy* own = policy->second.network.ownPolicy();
    ASSERT_TRUE(own);
    ASSERT_EQ(own->whitelist.size(), 1u);
    const NetworkRule& rule = own->whitelist[0];
    // The rule is wider than the event it came from: the connection was outbound to port 443, but
    // the remembered rule covers any port and direction, and it does not expire.
    EXPECT_EQ(rule.port, PortMatcher::any());
    EXPECT_EQ(rule.direction, NetworkDirection::any);
    EXPECT_TRUE(rule.isEnabled);
    EXPECT_FALSE(rule.expiresAt);

    // Dismissing clears the confirmation; a failed write shows the store's error instead.
    w.alerts.answer(0);
    EXPECT_FALSE(page->confirmation());
    // The failure is armed on the same policy repository the store was built with, and it hits the
    // next call of that name. The exception's own text is not shown; the alert has the generic
    // error title.
    w.h.policies->failures.failNext("saveAppPolicy", std::make_exception_ptr(std::runtime_error("disk full")));
    page->remember(*HostMatcher::fromUserInput("example.com"), false);
    w.h.settle();
    EXPECT_EQ(w.lastAlert(), LocalizedText("error.generic"));
}

TEST(ActivityDetail, TrustSectionStatesAndConfirmation) {
    DetailWorld w;
    // The event must use the identifier of the registered record, because that match is what makes
    // the page count as registered and offer the trust section.
    const std::optional<AppRecord> record = w.registerAt(w.apps.entry("org.example.Editor", "Editor", "editor"));
    ASSERT_TRUE(record);
    const std::string bundle = record->identity().bundleIdentifier();
    auto page = w.page(groupOf({EventShape{.subject = bundle}}));
    ASSERT_TRUE(page->isRegistered());
    EXPECT_FALSE(page->showsAddSection());
    std::optional<TrustSectionContent> section = page->trustSection();
    ASSERT_TRUE(section);
    EXPECT_EQ(section->buttonKey, "activity.detail.trust");
    EXPECT_EQ(section->footerKey, "activity.detail.trust.footer");
    EXPECT_TRUE(section->isButtonEnabled);

    // The question appears at once, without settling. Button 0 confirms and button 1 cancels, and
    // the title uses the registered name instead of the bundle identifier.
    page->requestTrust();
    ASSERT_EQ(w.alerts.shown.size(), 1u);
    EXPECT_EQ(w.alerts.shown[0].request.title, LocalizedText("applications.trust.confirm.title %@", {std::string("Editor")}));
    w.alerts.answer(1);  // cancel changes nothing
    w.h.settle();
    EXPECT_TRUE(w.alerts.shown.empty());
    EXPECT_FALSE(page->trustSection()->isTrusted);

    page->requestTrust();
    w.alerts.answer(0);
    w.h.settle();
    EXPECT_EQ(w.lastAlert(), LocalizedText("activity.detail.trusted.done"));
    section = page->trustSection();
    EXPECT_TRUE(section->isTrusted);
    EXPECT_EQ(section->buttonKey, "applications.untrust");
    EXPECT_EQ(section->footerKey, "activity.detail.trusted.footer");
    // The confirmation is dismissed here so that the empty list checked after untrust proves that
    // untrust itself showed nothing.
    w.alerts.answer(0);
    page->untrust();
    w.h.settle();
    EXPECT_FALSE(page->trustSection()->isTrusted);
    EXPECT_TRUE(w.alerts.shown.empty()) << "stopping to trust tells nothing";

    // Under a lock the button is disabled and the footer says why.
    w.h.run(w.store->setForcedPolicy(ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()), page->app()));
    w.h.settle();
    // The section is a value taken at the time of the call, so it has to be fetched again after
    // the policy changes.
    section = page->trustSection();
    EXPECT_FALSE(section->isButtonEnabled);
    EXPECT_EQ(section->footerKey, "applications.trust.refused.message");
}

TEST(ActivityDetail, AddingAnApplicationAndItsFailure) {
    DetailWorld w;
    // The subject is a path to a real fixture program, which discovery can find and register. The
    // second page below names an application that does not exist and takes the failure path.
    const std::string program = w.apps.program("tool");
    auto page = w.page(groupOf({EventShape{.subject = program}}));
    EXPECT_FALSE(page->isRegistered());
    EXPECT_TRUE(page->showsAddSection());
    EXPECT_FALSE(page->trustSection());
    page->addApplication();
    w.finish(0);
    // Just the key is compared, so any arguments in the text are left unchecked.
    EXPECT_EQ(w.lastAlert().key(), "activity.detail.addApp.added");
    EXPECT_TRUE(page->isRegistered());
    EXPECT_FALSE(page->showsAddSection());

    auto missing = w.page(groupOf({EventShape{.subject = "org.nowhere.Missing"}}));
    missing->addApplication();
    // The first alert was never answered and still counts, so this waits for a second one.
    w.finish(1);
    EXPECT_EQ(w.lastAlert(), LocalizedText("activity.detail.addApp.notAnApp"));
    EXPECT_TRUE(missing->showsAddSection());

    // The application is unknown here too, but without discovery there is nothing to add it with,
    // so the section is not offered.
    auto withoutDiscovery = w.page(groupOf({EventShape{.subject = "org.nowhere.Other"}}), false);
    EXPECT_FALSE(withoutDiscovery->showsAddSection());
}

}  // namespace activity_detail_model_tests
}  // namespace harrowmet

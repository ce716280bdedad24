/*
 * Batches of events go into the activity store, and the feed model turns them into group rows,
 * tiles, notes and an overall content state. Filters, search text and clearing travel the other
 * way, from the feed to the store, and both ends are checked to agree. Time is a virtual clock:
 * debouncing and regrouping happen when a test advances it, and work queued on the main thread
 * runs when the test settles it. Tests that read the feed's state usually call appeared() first,
 * as a screen would on opening.
 */
#include "Features/Activity/ActivityFeedModel.h"

#include <gtest/gtest.h>

#include <thread>

#include "Features/Activity/ActivityNaming.h"
#include "UI/ActivityTestSupport.h"
#include "UI/OriginTestSupport.h"

namespace harrowmet {
namespace activity_feed_model_tests {

using namespace harrowmet::testing;
using namespace std::chrono_literals;
using Kind = ActivityEvent::Kind;
using Outcome = ActivityEvent::Outcome;

// The defaults are one allowed outbound connection. Field order matters to the designated
// initialisers in the tests, which must name fields in the order declared here.
struct EventShape {
    std::string subject = "org.example.App";
    std::string target = "example.com";
    Kind kind = Kind::network;
    Outcome outcome = Outcome::allowed;
    std::int64_t occurrences = 1;
    std::optional<std::string> executable = std::nullopt;
    std::optional<std::string> origin = std::nullopt;
    std::optional<NetworkDirection> direction = NetworkDirection::outbound;
    double at = 1'700'000'000;
};

// Port and direction are dropped for kinds other than network, so a launch or file shape can leave
// the default direction alone. The source is fixed to the global policy, which is why the group
// row below expects the fromGlobal badge.
ActivityEvent eventOf(const EventShape& s) {
    return ActivityEvent(Date::fromSecondsSince1970(s.at), s.kind, s.subject, std::nullopt, std::nullopt, s.target,
                         s.kind == Kind::network ? std::optional<std::uint16_t>(443) : std::nullopt, std::nullopt, s.outcome,
                         PolicySource::global, s.kind == Kind::network ? s.direction : std::nullopt, s.occurrences, false,
                         s.executable, s.origin, {});
}

// The presenter and the signal are declared before the feed that receives their addresses, so they
// are destroyed after it.
struct FeedWorld : ActivityWorld {
    FakeAlertPresenter alerts;
    Signal<> asksChanged;
    std::unique_ptr<ActivityFeedModel> feed;
    int changes = 0;
    Subscription counting;

    FeedWorld() {
        feed = std::make_unique<ActivityFeedModel>(*activity, registry.get(), center.get(), &asksChanged, &alerts, h.main,
                                                   h.clock);
        counting = feed->changed.connect([this] { ++changes; });
    }
    // Counting stops first so that draining the queue cannot reach the handler. Pending work then
    // runs while the feed still exists, and the feed is released before the base class takes down
    // the services it refers to.
    ~FeedWorld() {
        counting.cancel();
        h.settle();
        feed.reset();
    }
    // The first settle delivers the batch, the one-second step makes the delayed regrouping due,
    // and the second settle runs what that step queued. Rows checked without all three may be out
    // of date.
    void ingest(std::vector<ActivityEvent> events, std::int64_t dropped = 0) {
        activity->ingest(ActivityBatch{std::move(events), dropped});
        h.settle();
        h.clock.advance(1s, h.main);
        h.settle();
    }
};

TEST(ActivityNaming, OriginNameFromRecordThenBundlePathThenSubject) {
    ActivityWorld w;
    const std::optional<AppRecord> record = w.registerAt(w.apps.entry("org.example.Editor", "Editor", "editor"));
    ASSERT_TRUE(record);
    struct Case {
        std::string name;
        EventShape shape;
        std::string expected;
    };
    // The sources are tried in order. A registered record gives its name, an unknown subject with
    // a bundle path gives the folder name without .app, and otherwise the subject is returned
    // unchanged.
    const std::vector<Case> cases = {
        {"registered", EventShape{.subject = record->identity().bundleIdentifier()}, "Editor"},
        {"bundle path", EventShape{.subject = "org.unknown", .origin = std::string("/opt/Tools/Thing.app")}, "Thing"},
        {"subject", EventShape{.subject = "/usr/bin/ssh"}, "/usr/bin/ssh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ActivityNaming::originName(eventOf(c.shape), w.registry.get()), c.expected);
    }
    EXPECT_EQ(ActivityNaming::programName(eventOf(EventShape{.executable = std::string("/usr/lib/app/bin/helper")})), "helper");
    // An event without an executable has no program name, rather than an empty one.
    EXPECT_FALSE(ActivityNaming::programName(eventOf(EventShape{})));
}

TEST(ActivityFeed, GroupRowsSummariseSinglesAndKindsWithTheirCounts) {
    FeedWorld w;
    w.feed->appeared();
    w.ingest({eventOf(EventShape{.subject = "solo", .target = "one.example", .outcome = Outcome::blocked}),
              eventOf(EventShape{.subject = "many", .target = "a.example", .occurrences = 2}),
              eventOf(EventShape{.subject = "many", .target = "b.example"}),
              eventOf(EventShape{.subject = "many", .target = "c.example", .direction = NetworkDirection::inbound})});
    ASSERT_EQ(w.feed->rows().size(), 2u);
    std::map<std::string, ActivityGroupRow> bySubject;
    // Neither subject is registered, so the row's name is the subject itself and can serve as the
    // key.
    for (const ActivityGroupRow& row : w.feed->rows()) bySubject[row.appName] = row;
    const ActivityGroupRow& solo = bySubject.at("solo");
    EXPECT_EQ(solo.summary, std::vector<LocalizedText>{LocalizedText::verbatim("one.example")});
    EXPECT_EQ(solo.outcomeKey, "verdict.block");
    EXPECT_EQ(solo.outcomeStatus, SemanticStatus::block);
    EXPECT_EQ(solo.badge, InheritanceBadge::fromGlobal);
    const ActivityGroupRow& many = bySubject.at("many");
    // The two numbers are 3 and 4: three events with three different targets, and 2 + 1 + 1
    // occurrences.
    EXPECT_EQ(many.summary, std::vector<LocalizedText>{LocalizedText("activity.summary.network %lld %lld",
                                                                     {std::int64_t{3}, std::int64_t{4}})});
    // One inbound event among the three is enough to mark the whole row as inbound.
    EXPECT_TRUE(many.isInbound);
    EXPECT_EQ(many.kindSymbol, "network");
}

TEST(ActivityFeed, RowsSayWhereTheActingProgramComesFromOnceKnown) {
    // Declared before the world so that it outlives the feed using its lookup.
    FakeOrigins origins;
    FeedWorld w;
    // This replaces the feed made by the constructor with one that has an origin lookup. The
    // change counter was connected to the old feed's signal, so it has to be connected again.
    w.feed = std::make_unique<ActivityFeedModel>(*w.activity, w.registry.get(), w.center.get(), &w.asksChanged, &w.alerts,
                                                 w.h.main, w.h.clock, nullptr, origins.lookup());
    w.counting = w.feed->changed.connect([&w] { ++w.changes; });
    w.feed->appeared();
    w.ingest({eventOf(EventShape{.subject = "org.example.App", .target = "a.example", .executable = std::string("/usr/bin/curl")}),
              eventOf(EventShape{.subject = "/home/al/bin/tool", .target = "b.example"}),
              eventOf(EventShape{.subject = "org.example.Other", .target = "c.example"})});
    // Each group here has a single target, so its first summary line identifies the row. If none
    // matches, the failure is recorded and an empty row is returned, letting the remaining checks
    // run.
    const auto rowOf = [&w](const std::string& target) {
        for (const ActivityGroupRow& row : w.feed->rows())
            if (!row.summary.empty() && row.summary[0].key() == target) return row;
        ADD_FAILURE() << target;
        return ActivityGroupRow{};
    };
    EXPECT_EQ(rowOf("a.example").origin, std::nullopt) << "nothing is said while it is looked up";
    EXPECT_EQ(origins.asked, (std::set<std::string>{"/usr/bin/curl", "/home/al/bin/tool"}))
        << "the executable, else a subject known by its path; a bundle names no program";

    // The model must announce a change when an origin arrives, or a screen would keep the row
    // without it. How many announcements are made is left open.
    const int before = w.changes;
    origins.learn("/usr/bin/curl", fromPackage("curl"));
    origins.learn("/home/al/bin/tool", fromNoPackage());
    EXPECT_GT(w.changes, before);
    EXPECT_EQ(rowOf("a.example").origin, LocalizedText("origin.package %@", {std::string("curl")}));
    EXPECT_FALSE(rowOf("a.example").isOutsidePackage);
    EXPECT_EQ(rowOf("b.example").origin, LocalizedText("origin.none"));
    EXPECT_TRUE(rowOf("b.example").isOutsidePackage);
    // The bundle subject was never looked up, so it stays without an origin. That differs from a
    // program known to come from no package, which gets a text and the outside flag.
    EXPECT_EQ(rowOf("c.example").origin, std::nullopt);
}

TEST(ActivityFeed, ChipsTilesAndTheStoreFilterStayInStep) {
    FeedWorld w;
    w.feed->appeared();
    // Three subjects, one blocked and one launching a program, give a total of 3 and a blocked
    // count of 1.
    w.ingest({eventOf(EventShape{.subject = "a", .outcome = Outcome::blocked}), eventOf(EventShape{.subject = "b"}),
              eventOf(EventShape{.subject = "c", .target = "/bin/ls", .kind = Kind::processLaunch})});
    const std::vector<StatTileContent> tiles = w.feed->tiles();
    ASSERT_EQ(tiles.size(), 5u);
    EXPECT_EQ(tiles[0].count, 3);
    EXPECT_EQ(tiles[2].count, 1);
    EXPECT_EQ(tiles[4].captionKey, "activity.summary.subjects");

    // A tile acts as a shortcut to a chip: index 2 selects blocked and index 0 selects all. The
    // chip and the store's filter must change together, and the rows are read after settling.
    w.feed->tapTile(2);
    w.h.settle();
    EXPECT_EQ(w.feed->selectedChip(), FilterChip::blocked);
    EXPECT_EQ(w.activity->filter(), filter(FilterChip::blocked));
    EXPECT_EQ(w.feed->rows().size(), 1u);
    w.feed->tapTile(1);  // allowed: does nothing
    EXPECT_EQ(w.feed->selectedChip(), FilterChip::blocked);
    w.feed->tapTile(0);
    w.h.settle();
    EXPECT_EQ(w.feed->selectedChip(), FilterChip::all);
    EXPECT_EQ(w.feed->rows().size(), 3u);

    // Coming back finds the store's filter: a chip's own, or all for one no chip makes.
    w.activity->setFilter(filter(FilterChip::programs));
    // The filter was set on the store directly, bypassing the feed, and appearing again is what
    // makes the page take it up.
    w.feed->appeared();
    EXPECT_EQ(w.feed->selectedChip(), FilterChip::programs);
    // A filter on one subject matches no chip, so the selection falls back to all.
    ActivityFilter subject = ActivityFilter::all();
    subject.subjectIdentifier = "a";
    w.activity->setFilter(subject);
    w.feed->appeared();
    EXPECT_EQ(w.feed->selectedChip(), FilterChip::all);
}

TEST(ActivityFeed, SearchReachesTheStoreOnceAfterTheDebounceAndEmptyingAtOnce) {
    FeedWorld w;
    w.feed->appeared();
    w.ingest({eventOf(EventShape{.subject = "alpha", .target = "x.example"}), eventOf(EventShape{.subject = "beta", .target = "y.example"})});
    int searches = 0;
    Subscription counting = w.activity->observeSearchText([&](const std::string&) { ++searches; });
    w.feed->setSearchDraft("a");
    w.h.clock.advance(100ms, w.h.main);
    // Typing again restarts the 200 ms wait. The second text arrives at 100 ms, so nothing is sent
    // at 299 ms and the search goes out at 300 ms. Without the restart, "a" would have gone out at
    // 200 ms.
    w.feed->setSearchDraft("al");
    w.h.clock.advance(199ms, w.h.main);
    EXPECT_EQ(w.activity->searchText(), "");
    w.h.clock.advance(1ms, w.h.main);
    EXPECT_EQ(w.activity->searchText(), "al");
    // One notification for two drafts shows that the intermediate "a" never reached the store.
    EXPECT_EQ(searches, 1);
    EXPECT_EQ(w.feed->rows().size(), 1u) << "the store searches the page's names too";

    w.feed->setSearchDraft("zzz");
    w.h.clock.advance(200ms, w.h.main);
    EXPECT_EQ(w.feed->content(), ActivityFeedModel::Content::searchEmpty);
    EXPECT_EQ(w.feed->searchEmptyText(), LocalizedText("activity.search.noResults %@", {std::string("zzz")}));

    // The clock is not moved before the next check, so an empty draft has to skip the debounce.
    // The list itself returns after settling.
    w.feed->setSearchDraft("");
    EXPECT_EQ(w.activity->searchText(), "") << "emptying reaches the store at once";
    w.h.settle();
    EXPECT_EQ(w.feed->content(), ActivityFeedModel::Content::list);
    w.feed->appeared();
    EXPECT_EQ(w.feed->searchDraft(), "");
}

TEST(ActivityFeed, EmptyBannerDroppedNoteAndRegroupingWhileEventsArrive) {
    FeedWorld w;
    w.feed->appeared();
    w.h.settle();
    EXPECT_EQ(w.feed->content(), ActivityFeedModel::Content::empty);
    EXPECT_FALSE(w.feed->showsSummary());
    EXPECT_FALSE(w.feed->canClear());
    EXPECT_FALSE(w.feed->droppedNote());
    EXPECT_FALSE(w.feed->pendingBanner());

    // Three unanswered asks from two applications give a banner of 3, so it counts asks and not
    // applications.
    w.ask(networkAsk("a.example"));
    w.ask(launchAsk("/bin/sh"));
    w.ask(networkAsk("b.example", std::nullopt, std::string("org.example.Other")));
    EXPECT_EQ(w.feed->pendingBanner(), LocalizedText("activity.pending %lld", {std::int64_t{3}}));

    w.ingest({eventOf(EventShape{.subject = "first"})}, 5);
    // Taken after the first batch has been grouped, so that the difference below belongs to the
    // next two batches alone.
    const std::uint64_t before = w.feed->regroupCount();
    // Each batch is settled but the clock stands still between them, so both wait for the same
    // regrouping. The single one-second step then triggers it once.
    w.activity->ingest(ActivityBatch{{eventOf(EventShape{.subject = "a"})}, 0});
    w.h.settle();
    w.activity->ingest(ActivityBatch{{eventOf(EventShape{.subject = "b"})}, 0});
    w.h.settle();
    w.h.clock.advance(1s, w.h.main);
    w.h.settle();
    EXPECT_EQ(w.feed->regroupCount(), before + 1) << "two batches within a second: one regrouping";
    // The later batches report no losses, and the 5 from the first batch remains on show.
    EXPECT_EQ(w.feed->droppedNote(), LocalizedText("activity.dropped %lld", {std::int64_t{5}}));
    EXPECT_TRUE(w.feed->showsSummary());
    EXPECT_TRUE(w.feed->canClear());
}

TEST(ActivityFeed, ClearingAsksFirstWithADestructiveButton) {
    FeedWorld w;
    w.feed->appeared();
    w.ingest({eventOf(EventShape{.subject = "a"})}, 2);
    w.feed->requestClear();
    ASSERT_EQ(w.alerts.shown.size(), 1u);
    // This reference points into the list of shown alerts, and answering removes the alert, so it
    // must not be used after the answer below.
    const AlertRequest& request = w.alerts.shown[0].request;
    EXPECT_EQ(request.title, LocalizedText("activity.clear.confirm.title"));
    ASSERT_EQ(request.buttons.size(), 2u);
    EXPECT_TRUE(request.buttons[0].isDestructive);
    EXPECT_TRUE(request.buttons[1].isCancel);

    w.alerts.answer(1);  // cancel
    w.h.settle();
    EXPECT_TRUE(w.feed->canClear());

    w.feed->requestClear();
    w.alerts.answer(0);
    w.h.settle();
    // The feed is empty as soon as the main thread settles, while the stored table may still be
    // waiting for its deletion.
    EXPECT_FALSE(w.feed->canClear());
    EXPECT_FALSE(w.feed->droppedNote());
    // The table is emptied on the database's queue.
    for (int i = 0; i < 200 && !w.h.run(w.h.storage.activity->recent(-1, ActivityFilter::all())).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop ends when the table is empty or after 200 tries of 10 ms, about two seconds of real
    // time. The query is repeated here to tell those two endings apart.
    EXPECT_TRUE(w.h.run(w.h.storage.activity->recent(-1, ActivityFilter::all())).empty());
}

TEST(ActivityFeed, AnalysisOnlyWithTheAssistant) {
    struct Recording final : ActivityAssistant {
        int analyses = 0;
        void presentActivityAnalysis() override { ++analyses; }
        void presentEventExplanation(const ActivityAggregator::Group&) override {}
        void presentDestinationExplanation(const DestinationQuestion&) override {}
    } assistant;
    FeedWorld w;
    EXPECT_FALSE(w.feed->offersAnalysis());
    // A second feed on the same store, showing that the ask centre, the ask signal and the
    // presenter may be null. It sees the events ingested through the world because the store is
    // shared.
    ActivityFeedModel withAI(*w.activity, w.registry.get(), nullptr, nullptr, nullptr, w.h.main, w.h.clock, &assistant);
    EXPECT_TRUE(withAI.offersAnalysis());
    EXPECT_FALSE(withAI.canAnalyse()) << "nothing to analyse yet";
    w.ingest({eventOf(EventShape{})});
    withAI.requestAnalysis();
    EXPECT_EQ(assistant.analyses, 1);
}

}  // namespace activity_feed_model_tests
}  // namespace harrowmet

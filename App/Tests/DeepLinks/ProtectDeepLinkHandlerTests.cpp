/*
 * Drives ProtectDeepLinkHandler from a link's arrival to its outcome, against a fake set of
 * services whose state each test can set and inspect. A test arranges policy, trust and save
 * results, calls send, and then either finds an outcome at once or finds a parked question, which
 * answer releases. The fake completes its other callbacks synchronously, so the handler's whole
 * reaction can be checked right after each call. Policies come from the real resolver and presets,
 * and a virtual clock moves the one-minute limit without waiting.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Application/DeepLinks/ProtectDeepLinkHandler.h"
#include "FirewallCore/Policy/EffectivePolicyResolver.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Support/PolicyFixtures.h"

namespace harrowmet {
namespace {

using testing::aliceTemplates;

/// The services over one application's policy, resolved with the real resolver. Confirmations wait
/// until the test answers them.
class FakeServices final : public ProtectLinkServices {
public:
    AppIdentity app{"org.example.Editor"};
    // Empty means the application has no policy of its own and follows the global one. Tests also
    // use it to see whether anything was saved.
    std::optional<AppPolicy> own;
    GlobalPolicy global = GlobalPolicy::productDefault(aliceTemplates());
    ForcedPolicy forced = ForcedPolicy::none();
    ProtectionPresets presetsValue{aliceTemplates()};
    EffectivePolicyResolver resolver{FilePathMatchingOptions::default_};
    // Switches for the failure paths: known controls the lookup, saves controls both trust and
    // applyPreset, and untrustSaves controls only removal from the trusted list, so that step can
    // fail after a policy was saved.
    bool known = true;
    bool trusted = false;
    bool saves = true;
    bool untrustSaves = true;
    /// What the trusted list held when each policy change was saved.
    std::vector<bool> trustedWhenApplied;
    // confirm appends to asked and answers together, but answer removes only from answers. So
    // asked keeps the history of questions, while answers holds those still open.
    std::vector<ProtectConfirmation> asked;
    std::vector<std::function<void(bool)>> answers;
    std::vector<ProtectOutcome> presented;
    std::vector<std::string> presentedNames;
    std::vector<std::string> reports;
    int decidedCount = 0;

    bool isOwnBundleIdentifier(std::string_view identifier) const override { return identifier == "harrowmet"; }
    void resolve(std::string bundle, std::function<void(std::optional<AppRecord>)> done) override {
        // The comparison is exact, and an unknown bundle is reported through the callback as
        // std::nullopt, so the caller gets an answer either way.
        if (!known || bundle != app.bundleIdentifier()) return done(std::nullopt);
        done(AppRecord(1, app, std::string("Editor"), std::nullopt, Date::fromSecondsSince1970(0),
                       Date::fromSecondsSince1970(0)));
    }
    // Resolved afresh on each call, so a test that changes own, global or forced between two links
    // sees the change at once.
    EffectivePolicy effectivePolicy(const AppIdentity&) const override { return resolver.resolve(own, global, forced); }
    AppPolicy appPolicy(const AppIdentity&) const override {
        // Without an own policy this builds one that follows the global policy in all three
        // sections, which gives applyPreset a base to work on.
        return own ? *own
                   : AppPolicy(app, AppNetworkPolicy::followGlobal(), AppFilePolicy::followGlobal(),
                               AppChildProcessPolicy::followGlobal());
    }
    const ProtectionPresets& presets() const override { return presetsValue; }
    bool isTrusted(const AppIdentity&) const override { return trusted; }
    void trust(AppRecord, std::function<void(bool)> done) override {
        // A failed save leaves the state untouched and still calls back, so a test can check both
        // the reported result and that nothing changed.
        if (saves) trusted = true;
        done(saves);
    }
    void untrust(AppIdentity, std::function<void(bool)> done) override {
        if (untrustSaves) trusted = false;
        done(untrustSaves);
    }
    void applyPreset(AppIdentity identity, ProtectionPreset preset, std::set<PolicySection> sections,
                     std::function<void(bool)> done) override {
        // Recorded before the save and even when the save fails. This is how a test proves the
        // order of saving a protection and leaving the trusted list.
        trustedWhenApplied.push_back(trusted);
        // The preset is laid over the application's current policy for the given sections, not
        // over a blank one.
        if (saves) own = presetsValue.apply(preset, sections, appPolicy(identity));
        done(saves);
    }
    void decided(AppIdentity) override { ++decidedCount; }
    void confirm(ProtectConfirmation request, std::function<void(bool)> done) override {
        // The callback is stored and not called, which leaves the link unfinished until the test
        // answers and lets further links pile up behind it.
        asked.push_back(std::move(request));
        answers.push_back(std::move(done));
    }
    void present(std::optional<AppIdentity>, ProtectAction, ProtectOutcome outcome, std::string name) override {
        presented.push_back(outcome);
        presentedNames.push_back(std::move(name));
    }
    void report(std::string source, ProtectAction action) override {
        // Joins both values into one string, for example "sender:isolate", so a single comparison
        // checks source and action.
        reports.push_back(source + ":" + std::string(rawValue(action)));
    }
};

class ProtectDeepLinkHandlerTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: services and clock must come
    // before handler, which is constructed from them.
    FakeServices services;
    VirtualClock clock;
    ProtectDeepLinkHandler handler{services, clock};
    std::vector<std::string> warnings;
    std::vector<ProtectOutcome> outcomes;

    void SetUp() override {
        handler.logNotice = [](std::string_view) {};
        // Warnings are collected because the throttling test compares their exact text; notices
        // are discarded.
        handler.logWarning = [this](std::string_view message) { warnings.emplace_back(message); };
    }

    // The default bundle is the one application the fake knows, so a test names a bundle only to
    // reach the not-found or own-code paths.
    void send(ProtectAction action, std::optional<std::string> source = std::nullopt,
              std::string bundle = "org.example.Editor") {
        handler.handle(ProtectDeepLink{action, std::move(bundle), std::move(source)},
                       [this](ProtectOutcome outcome) { outcomes.push_back(outcome); });
    }

    void answer(bool agreed) {
        // A missing question fails here instead of reading from an empty vector. The ASSERT leaves
        // only this function, so the calling test carries on.
        ASSERT_FALSE(services.answers.empty());
        // The callback is moved out and erased before it runs, because answering can start the
        // next waiting link, whose question is pushed onto the same vector during the call.
        auto done = std::move(services.answers.front());
        services.answers.erase(services.answers.begin());
        done(agreed);
    }

public:
    // Public because the table in KeepsStricterPoliciesWithoutAsking calls these helpers through a
    // reference to the fixture, and a derived test class may not reach protected members of its
    // base that way.
    void ownNetworkMode(NetworkMode mode) { services.own = testing::ownNetworkPolicy(services.app, {}, mode); }

    void ownFilePolicy(OwnFilePolicy policy) {
        services.own = AppPolicy(services.app, AppNetworkPolicy::followGlobal(), AppFilePolicy::own(std::move(policy)),
                                 AppChildProcessPolicy::followGlobal());
    }
};

TEST_F(ProtectDeepLinkHandlerTest, AsksFirstNamingActionAppAndUnverifiedSourceThenApplies) {
    send(ProtectAction::isolate, "sender");
    ASSERT_EQ(services.asked.size(), 1u);
    // The question must show the display name found by the lookup as well as the raw identifier,
    // together with the source the link claimed.
    EXPECT_EQ(services.asked[0],
              (ProtectConfirmation{ProtectAction::isolate, "Editor", "org.example.Editor", std::string("sender")}));
    EXPECT_FALSE(services.own.has_value()) << "nothing changes before the answer";

    answer(true);
    EXPECT_EQ(outcomes, std::vector<ProtectOutcome>{ProtectOutcome::applied});
    ASSERT_TRUE(services.own.has_value());
    // Isolating is expected to give the application its own policy in both the network and the
    // file section.
    EXPECT_TRUE(services.own->network.ownPolicy() != nullptr);
    EXPECT_TRUE(services.own->file.isOwn());
    EXPECT_EQ(services.presented, std::vector<ProtectOutcome>{ProtectOutcome::applied});
    EXPECT_EQ(services.reports, std::vector<std::string>{"sender:isolate"});
    EXPECT_EQ(services.decidedCount, 1);
}

TEST_F(ProtectDeepLinkHandlerTest, DeclinedChangesNothingAndShowsNothing) {
    send(ProtectAction::disableNetwork, "sender");
    answer(false);
    EXPECT_EQ(outcomes, std::vector<ProtectOutcome>{ProtectOutcome::declined});
    EXPECT_FALSE(services.own.has_value());
    // Unlike a refusal or a failure, the person's own "no" needs no message, and the sender is not
    // told of it either.
    EXPECT_TRUE(services.presented.empty());
    EXPECT_TRUE(services.reports.empty());
}

// A trusted application is not monitored, so a protection would do nothing while it stays trusted:
// after the person's yes the protection is saved and the application leaves the trusted list.
TEST_F(ProtectDeepLinkHandlerTest, ProtectingATrustedApplicationTakesItOffTheTrustedList) {
    for (const ProtectAction action : {ProtectAction::isolate, ProtectAction::disableNetwork, ProtectAction::disableFiles}) {
        SCOPED_TRACE(std::string(rawValue(action)));
        // State is reset for each action; a policy left by the previous round would otherwise
        // satisfy or distort the checks of the next.
        services.own.reset();
        services.trusted = true;
        services.trustedWhenApplied.clear();
        outcomes.clear();
        send(action);
        EXPECT_TRUE(services.trusted) << "nothing changes before the answer";
        answer(true);
        EXPECT_EQ(outcomes, std::vector<ProtectOutcome>{ProtectOutcome::applied});
        EXPECT_FALSE(services.trusted);
        // Exactly one save, made while the application was still trusted. In the opposite order, a
        // failed save would leave it neither trusted nor protected.
        EXPECT_EQ(services.trustedWhenApplied, std::vector<bool>{true}) << "the protection is saved first";
        EXPECT_TRUE(services.reports.empty()) << "no source, no report";
    }

    // Declined: still trusted, nothing saved.
    services.own.reset();
    services.trusted = true;
    outcomes.clear();
    send(ProtectAction::isolate);
    answer(false);
    EXPECT_EQ(outcomes, std::vector<ProtectOutcome>{ProtectOutcome::declined});
    EXPECT_TRUE(services.trusted);
    EXPECT_FALSE(services.own.has_value());

    // The trusted list cannot be saved: the person is told it failed, although the policy was saved.
    services.untrustSaves = false;
    // The application is still trusted and has no own policy after the declined link, so the
    // policy found below can only come from this attempt.
    outcomes.clear();
    services.presented.clear();
    // A source is given on purpose: without one, an empty report list would say nothing about how
    // failures are treated.
    send(ProtectAction::isolate, "sender");
    answer(true);
    EXPECT_EQ(outcomes, std::vector<ProtectOutcome>{ProtectOutcome::failed});
    EXPECT_EQ(services.presented, std::vector<ProtectOutcome>{ProtectOutcome::failed});
    EXPECT_TRUE(services.own.has_value());
    EXPECT_TRUE(services.reports.empty()) << "a failure is not reported to the sender";
}

TEST_F(ProtectDeepLinkHandlerTest, TrustOutcomes) {
    services.trusted = true;
    send(ProtectAction::trust, "s");
    EXPECT_TRUE(services.asked.empty()) << "already trusted: no question";
    services.trusted = false;
    // A lock on child processes alone is enough to refuse trust; the network and file sections are
    // not forced here.
    services.forced.childProcess = ChildProcessPolicy::block;
    send(ProtectAction::trust, "s");
    EXPECT_TRUE(services.asked.empty()) << "locked: no question";
    services.forced = ForcedPolicy::none();
    send(ProtectAction::trust, "s");
    answer(true);
    // The previous yes set this to true. Left so, the next link would end as already trusted,
    // without a question and without reaching the failing save.
    services.trusted = false;
    services.saves = false;
    send(ProtectAction::trust, "s");
    answer(true);
    EXPECT_EQ(outcomes, (std::vector<ProtectOutcome>{ProtectOutcome::applied, ProtectOutcome::refusedByLock,
                                                     ProtectOutcome::applied, ProtectOutcome::failed}));
    // Two reports for four links: the one that was already trusted counts as applied and is
    // reported, while the locked and the failed ones are not.
    EXPECT_EQ(services.reports, (std::vector<std::string>{"s:trust", "s:trust"}));
}

TEST_F(ProtectDeepLinkHandlerTest, KeepsStricterPoliciesWithoutAsking) {
    struct Case {
        std::function<void(ProtectDeepLinkHandlerTest&)> arrange;
        ProtectAction action;
        // True when the handler must leave the policy alone and finish without a question; false
        // when it must ask and then apply.
        bool kept;
    };
    // The lambdas below capture this by reference, so it has to live as long as the cases do.
    const FileAccessTemplates templates = aliceTemplates();
    const auto grant = [](FilePermission permission) { return FileAccessGrant(permission, false, false, false); };
    // The guard actions give way to a stricter own policy: blockAll is kept against networkGuard,
    // yet askOnNewAddress is not. The last row shows that disableNetwork still asks even when the
    // network is already blocked.
    const std::vector<Case> cases = {
        {[](auto& t) { t.ownNetworkMode(NetworkMode::allowListOnly); }, ProtectAction::networkGuard, true},
        {[](auto& t) { t.ownNetworkMode(NetworkMode::blockAll); }, ProtectAction::networkGuard, true},
        {[](auto& t) { t.ownNetworkMode(NetworkMode::askOnNewAddress); }, ProtectAction::networkGuard, false},
        {[&](auto& t) { t.ownFilePolicy(OwnFilePolicy(grant(FilePermission::readOnly), {}, true)); },
         ProtectAction::fileGuard, true},
        {[&](auto& t) { t.ownFilePolicy(OwnFilePolicy(grant(FilePermission::noAccess), {}, true)); },
         ProtectAction::fileGuard, true},
        {[&](auto& t) { t.ownFilePolicy(templates.strict(AppIdentity("org.example.Editor"))); }, ProtectAction::fileGuard, true},
        {[&](auto& t) { t.ownFilePolicy(templates.broad()); }, ProtectAction::fileGuard, false},
        // Shaped by hand: no template matches it.
        {[&](auto& t) {
             // The broad template alone is replaced after a question, as the row above shows. One
             // added rule makes it a custom policy, which is kept.
             OwnFilePolicy custom = templates.broad();
             custom.rules.push_back(testing::pathRule("/home/alice/x", true, FileAccessGrant(FilePermission::noAccess, false, false, false)));
             t.ownFilePolicy(custom);
         },
         ProtectAction::fileGuard, true},
        {[](auto& t) { t.ownNetworkMode(NetworkMode::blockAll); }, ProtectAction::disableNetwork, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        services.own.reset();
        services.asked.clear();
        services.answers.clear();
        outcomes.clear();
        cases[i].arrange(*this);
        // Copied after arranging and before sending, so the later comparison catches any change to
        // the policy, not just its removal.
        const std::optional<AppPolicy> before = services.own;
        send(cases[i].action);
        if (cases[i].kept) {
            EXPECT_TRUE(services.asked.empty()) << i;
            EXPECT_EQ(outcomes, std::vector<ProtectOutcome>{ProtectOutcome::keptStricter}) << i;
            EXPECT_EQ(services.own, before) << i;
        } else {
            EXPECT_EQ(services.asked.size(), 1u) << i;
            answer(true);
            EXPECT_EQ(outcomes, std::vector<ProtectOutcome>{ProtectOutcome::applied}) << i;
        }
    }
}

TEST_F(ProtectDeepLinkHandlerTest, UnknownOwnAndFailedLinks) {
    send(ProtectAction::isolate, "s", "org.example.Missing");
    // The fake's lookup would not find this bundle either, so the ownCode outcome shows that the
    // own-identifier check decides the result.
    send(ProtectAction::isolate, "s", "harrowmet");
    services.saves = false;
    send(ProtectAction::disableFiles, "s");
    answer(true);
    EXPECT_EQ(outcomes, (std::vector<ProtectOutcome>{ProtectOutcome::appNotFound, ProtectOutcome::ownCode,
                                                     ProtectOutcome::failed}));
    // Three outcomes but only two messages: a link aimed at the program's own identifier ends
    // without showing anything.
    EXPECT_EQ(services.presented, (std::vector<ProtectOutcome>{ProtectOutcome::appNotFound, ProtectOutcome::failed}));
    // No record was found, so there is no display name and the message falls back to the bundle
    // from the link.
    EXPECT_EQ(services.presentedNames[0], "org.example.Missing");
    EXPECT_TRUE(services.reports.empty());
}

TEST_F(ProtectDeepLinkHandlerTest, LinksRunOneAfterAnotherInArrivalOrder) {
    send(ProtectAction::disableNetwork);
    send(ProtectAction::disableFiles);
    ASSERT_EQ(services.asked.size(), 1u) << "the second waits for the first one's question";
    // The link whose question is open does not count as waiting; only the second one does.
    EXPECT_EQ(handler.waitingCount(), 1u);
    answer(true);
    ASSERT_EQ(services.asked.size(), 2u);
    EXPECT_EQ(services.asked[1].action, ProtectAction::disableFiles);
    answer(false);
    EXPECT_EQ(outcomes, (std::vector<ProtectOutcome>{ProtectOutcome::applied, ProtectOutcome::declined}));
}

TEST_F(ProtectDeepLinkHandlerTest, AcceptsTwelveAMinuteAndDropsTheThirteenth) {
    services.known = false;  // each link ends at once
    for (int i = 0; i < 12; ++i) {
        send(ProtectAction::isolate);
        // The links are accepted at seconds 0 to 11, and the clock stands at 12 s when the
        // thirteenth arrives, with all twelve still inside the minute.
        clock.advance(std::chrono::seconds(1));
    }
    send(ProtectAction::isolate);
    ASSERT_EQ(outcomes.size(), 13u);
    EXPECT_EQ(outcomes.back(), ProtectOutcome::throttled);
    EXPECT_EQ(warnings, std::vector<std::string>{"Protect deep link dropped: more than 12 per minute"});
    // The first was accepted 60 s ago: still counted.
    clock.advance(std::chrono::seconds(48));
    // The clock is now at exactly 60 s, so the window includes its far edge: a link aged 60 s
    // still takes up a place.
    send(ProtectAction::isolate);
    EXPECT_EQ(outcomes.back(), ProtectOutcome::throttled);
    // Now it is older than a minute: room for one more.
    clock.advance(std::chrono::milliseconds(1));
    // At 60.001 s the first link drops out and eleven remain. The two throttled links must not
    // have used up places, or this one would be refused too.
    send(ProtectAction::isolate);
    EXPECT_EQ(outcomes.back(), ProtectOutcome::appNotFound);
}

TEST_F(ProtectDeepLinkHandlerTest, ThrottlesOnArrivalAndWhenTheTurnComes) {
    // The first link holds its question open; twelve more wait, the next one is dropped on arrival.
    send(ProtectAction::disableNetwork);
    // The clock never moves in this test, so everything that is accepted falls into the same
    // minute.
    for (int i = 0; i < 12; ++i) send(ProtectAction::disableNetwork);
    EXPECT_EQ(handler.waitingCount(), 12u);
    // With twelve already waiting, this one ends at once as throttled, without waiting for the
    // open question.
    send(ProtectAction::disableNetwork);
    EXPECT_EQ(outcomes, std::vector<ProtectOutcome>{ProtectOutcome::throttled});
    // Each answered question lets the next one's turn come; the twelfth accepted fills the minute,
    // so the last waiting link is dropped when its turn comes.
    for (int i = 0; i < 12; ++i) answer(false);
    // The sum is one link dropped on arrival, twelve declined (the first and eleven that waited)
    // and one dropped at its turn: 1 + 12 + 1 = 14.
    EXPECT_EQ(outcomes.size(), 14u);
    EXPECT_EQ(outcomes.back(), ProtectOutcome::throttled);
    EXPECT_EQ(handler.waitingCount(), 0u);
    // A drop at its turn must also end the handler's run; otherwise it would stay busy and later
    // links would never start.
    EXPECT_FALSE(handler.isBusy());
}

}  // namespace
}  // namespace harrowmet

/*
 * Drives XPCSnapshotDistributor against fake services on sockets in a temporary folder, and pins
 * down when it sends, retries, resends, gives up and reconnects. A test starts a coroutine, pumps
 * the one executor until a condition holds, and moves a hand-driven clock where the distributor
 * waits. The distributor tries its names in order, checks the peer behind a connection, and reads
 * a delivery's reply as the version the service holds. Order matters in the tests: the distributor
 * must have reached its wait before the clock moves. The last test checks the bare retry decisions
 * without the fixture.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "Application/Enforcement/XPCSnapshotDistributor.h"
#include "EnforcementTestSupport.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using testing::FakePeerVerifier;
using testing::FakeService;

// Catalog and date are fixed, so two snapshots differ only in the version asked for.
PolicySnapshot snapshotOf(std::uint64_t version) {
    return testing::defaultCompiler().compile(testing::emptyCatalog(), version,
                                              Date::fromSecondsSince1970(1'700'000'000));
}

Task<EnforcementSettings> defaultSettings(int* asked) {
    // The count rises when the coroutine body runs, and a null pointer switches counting off.
    if (asked) ++*asked;
    co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true);
}

// `receiver` is built from pump.main, so `pump` has to stay declared before it. The distributors
// and services are locals of the tests and are therefore gone before these members.
class XPCSnapshotDistributorTest : public ::testing::Test {
protected:
    testing::TemporaryFolder folder;
    testing::Pump pump;
    testing::CapturedLog log;
    std::shared_ptr<FakePeerVerifier> verifier = std::make_shared<FakePeerVerifier>();
    std::shared_ptr<AppXPCReceiver> receiver = std::make_shared<AppXPCReceiver>(pump.main);
    int settingsAsked = 0;

    // The names are tried in the order given. No shared cache is passed, so encodings() counts for
    // this distributor alone, and without a verifier of its own a test gets the fake one.
    std::shared_ptr<XPCSnapshotDistributor> make(std::vector<std::string> names,
                                                 std::shared_ptr<XPCPeerVerifying> peerVerifier = nullptr) {
        return XPCSnapshotDistributor::make(
            std::move(names), receiver, [this] { return defaultSettings(&settingsAsked); },
            peerVerifier ? peerVerifier : verifier, {pump.main, pump.clock, folder.path()});
    }
    std::unique_ptr<FakeService> serve(const std::string& name) {
        return std::make_unique<FakeService>(folder.path(), name, pump.main);
    }
    int count(LogLevel level, const std::string& prefix) {
        int n = 0;
        for (const auto& e : log.entries())
            if (e.level == level && e.message.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    /// Runs until `distributor` has ended `count` deliveries.
    void settleDeliveries(const std::shared_ptr<XPCSnapshotDistributor>& distributor, std::size_t count) {
        // This counts attempts that have ended on the distributor's side, including those that
        // never reached a service, as when the peer is rejected.
        pump.until([&] { return distributor->deliveries() >= count; });
        // The extra drain lets the distributor go on to its next wait. Without it, a test could
        // move the clock before the retry timer is set, and the retry would then come late.
        pump.drain(std::chrono::milliseconds(5));
    }
    /// Runs until a name's call is under way and waits for its reply or time-out: `service` has
    /// received `count` deliveries.
    void settleReceived(const FakeService& service, std::size_t count) {
        // Unlike settleDeliveries, this looks at the service's side, where a call shows up while
        // the distributor is still waiting for its reply. A service that stays silent can be
        // awaited only this way.
        pump.until([&] { return service.delivered.size() >= count; });
        pump.drain(std::chrono::milliseconds(5));
    }
};

TEST_F(XPCSnapshotDistributorTest, AcknowledgedPublishSendsOnceAndRefusesOlderVersions) {
    auto service = serve("svc");
    auto distributor = make({"svc"});

    auto done = pump.start(distributor->publish(snapshotOf(5)));
    pump.until([&] { return *done; });
    EXPECT_EQ(service->delivered, std::vector<std::uint64_t>{5});
    EXPECT_TRUE(distributor->hasEverAcknowledged());
    EXPECT_EQ(distributor->lastAnsweredName(), "svc");
    EXPECT_FALSE(distributor->hasScheduledDeferredResend());
    EXPECT_EQ(count(LogLevel::info, "svc now at snapshot v5"), 1);
    EXPECT_EQ(verifier->checks, 1);

    // Publishing the same version again, or an older one, completes without sending. The newest
    // snapshot also stays at 5, as latest() shows below.
    for (std::uint64_t v : {5u, 3u}) {
        auto again = pump.start(distributor->publish(snapshotOf(v)));
        pump.until([&] { return *again; });
    }
    pump.drain();
    EXPECT_EQ(service->delivered, std::vector<std::uint64_t>{5});
    EXPECT_EQ(distributor->encodings(), 1u);
    auto latest = pump.start(distributor->latest());
    pump.until([&] { return latest->has_value(); });
    ASSERT_TRUE(**latest);
    EXPECT_EQ((**latest)->version(), 5u);
    pump.advance(60s);  // nothing waits to resend
    EXPECT_EQ(service->delivered, std::vector<std::uint64_t>{5});
}

TEST_F(XPCSnapshotDistributorTest, ReplyOfZeroIsTriedFourTimesThenResentOnceAfterTwentySeconds) {
    auto service = serve("svc");
    // The reply names the version the service holds. 0 is below 8, so every attempt counts as not
    // acknowledged although the call itself succeeds.
    service->onDeliver = [](std::uint64_t) { return std::optional<std::uint64_t>(0); };
    auto distributor = make({"svc"});

    auto done = pump.start(distributor->publish(snapshotOf(8)));
    for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
        settleDeliveries(distributor, attempt);
        EXPECT_EQ(service->delivered.size(), attempt);
        // The attempts fall at 0, 0.4, 0.8 and 1.2 s. The clock stays still after the fourth,
        // because the 20 s wait for the resend starts there and the checks below measure it
        // exactly.
        if (attempt < 4) pump.advance(400ms);
    }
    pump.until([&] { return *done; });
    EXPECT_EQ(count(LogLevel::info, "No extension acknowledged snapshot v8 on svc"), 1);
    EXPECT_TRUE(distributor->hasScheduledDeferredResend());

    // Nothing before the 20 s are up.
    pump.advance(19s);
    EXPECT_EQ(service->delivered.size(), 4u);
    pump.advance(1s);
    // The resend is a full series of its own, again four attempts with 0.4 s between them, which
    // brings the total from 4 to 8.
    for (std::size_t attempt = 1; attempt < 4; ++attempt) {
        settleDeliveries(distributor, 4 + attempt);
        pump.advance(400ms);
    }
    settleDeliveries(distributor, 8);
    pump.drain();
    EXPECT_EQ(service->delivered.size(), 8u);
    EXPECT_EQ(count(LogLevel::info, "No extension acknowledged snapshot v8 on svc"), 2);
    EXPECT_FALSE(distributor->hasScheduledDeferredResend());  // the deferred retry schedules nothing further

    pump.advance(60s);
    EXPECT_EQ(service->delivered.size(), 8u);
    // One encoding for the version, however many attempts; the settings asked once per publish.
    EXPECT_EQ(distributor->encodings(), 1u);
    EXPECT_EQ(settingsAsked, 1);
}

TEST_F(XPCSnapshotDistributorTest, ServiceAheadRaisesTheFloorOnceWithoutRetry) {
    auto service = serve("svc");
    // 9 is above the published 8, so another attempt could not help. The distributor reports the 9
    // through its callback, stops, and does not count the reply as an acknowledgement.
    service->onDeliver = [](std::uint64_t) { return std::optional<std::uint64_t>(9); };
    auto distributor = make({"svc"});
    std::vector<std::uint64_t> ahead;
    distributor->setOnExtensionAhead([&](std::uint64_t v) { ahead.push_back(v); });

    auto done = pump.start(distributor->publish(snapshotOf(8)));
    pump.until([&] { return *done; });
    pump.drain();
    EXPECT_EQ(ahead, std::vector<std::uint64_t>{9});
    EXPECT_EQ(service->delivered.size(), 1u);
    EXPECT_FALSE(distributor->hasScheduledDeferredResend());
    EXPECT_FALSE(distributor->hasEverAcknowledged());
    EXPECT_EQ(count(LogLevel::warning, "svc holds snapshot v9, ahead of published v8; raising local version floor"), 1);
}

TEST_F(XPCSnapshotDistributorTest, ANewerSnapshotEndsTheRetriesOfTheOlderOne) {
    auto service = serve("svc");
    // Version 5 is answered with 0 and so would be retried, while any other version is
    // acknowledged at once.
    service->onDeliver = [](std::uint64_t v) { return std::optional<std::uint64_t>(v == 5 ? 0 : v); };
    auto distributor = make({"svc"});

    auto first = pump.start(distributor->publish(snapshotOf(5)));
    settleDeliveries(distributor, 1);  // waiting 0.4 s before its second attempt
    auto second = pump.start(distributor->publish(snapshotOf(6)));
    pump.until([&] { return *second; });
    // This ends the pause of version 5. Its retry wakes, finds 6 published meanwhile and stops, so
    // 5 is delivered once, with neither a failure message nor a resend.
    pump.advance(400ms);
    pump.until([&] { return *first; });
    EXPECT_EQ(service->delivered, (std::vector<std::uint64_t>{5, 6}));
    EXPECT_EQ(count(LogLevel::info, "No extension acknowledged"), 0);
    EXPECT_FALSE(distributor->hasScheduledDeferredResend());
}

TEST_F(XPCSnapshotDistributorTest, OnlyTheThirdNameAnswers) {
    // "missing" has no socket; "silent" takes calls and never answers; "third" answers.
    auto silent = serve("silent");
    // An empty optional makes the fake withhold its reply, so the call ends only by its time-out.
    silent->onDeliver = [](std::uint64_t) { return std::optional<std::uint64_t>(); };
    auto third = serve("third");
    auto distributor = make({"missing", "silent", "third"});

    auto done = pump.start(distributor->publish(snapshotOf(3)));
    // The call to "silent" is under way but not over, so the test waits for its arrival at the
    // service. "third" must still be empty, which shows that the names are tried one after
    // another.
    settleReceived(*silent, 1);
    EXPECT_EQ(silent->delivered.size(), 1u);
    EXPECT_TRUE(third->delivered.empty());
    pump.advance(1s);  // the silent name's second of patience
    pump.until([&] { return *done; });
    EXPECT_EQ(third->delivered, std::vector<std::uint64_t>{3});
    EXPECT_EQ(distributor->lastAnsweredName(), "third");
    EXPECT_EQ(count(LogLevel::info, "third now at snapshot v3"), 1);
    // Acknowledged on a name other than the first: one follow-up resend after 20 s.
    EXPECT_TRUE(distributor->hasScheduledDeferredResend());

    pump.advance(20s);
    settleReceived(*silent, 2);
    EXPECT_EQ(silent->delivered.size(), 2u);  // the first names are tried again every time
    // The silent name uses up its second again before the resend reaches "third".
    pump.advance(1s);
    // The publish was the first delivery and this resend is the second, although each goes through
    // three names.
    settleDeliveries(distributor, 2);
    EXPECT_EQ(third->delivered, (std::vector<std::uint64_t>{3, 3}));
    EXPECT_FALSE(distributor->hasScheduledDeferredResend());  // a deferred retry schedules no other
    pump.advance(60s);
    EXPECT_EQ(third->delivered.size(), 2u);
}

TEST_F(XPCSnapshotDistributorTest, ImpostorServiceIsNeverCalledAndCountsAsNoAnswer) {
    // A real verifier: this test process runs as the socket's server, with the wrong code identity.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service check requires a root peer";
    auto identities = std::make_shared<TableIdentitySource>();
    // Both ends of the socket belong to this process, so the identity entered for its own pid is
    // the one the verifier finds for the server.
    identities->setProcess(::getpid(), ExecutableIdentity{ExecutableIdentity::Kind::unsigned_, "/tmp/impostor",
                                                          std::nullopt, std::nullopt});
    auto realVerifier = std::make_shared<XPCPeerVerifier>(
        "com.qemtor.harrowmet.network", std::string("7KQ2WX5M3T"), identities, std::make_shared<ProcReader>(), true);
    auto impostor = serve("svc");
    // The impostor would answer 42. An empty probe result therefore means that it was refused, not
    // that it had nothing to say.
    impostor->onVersion = [] { return std::optional<std::uint64_t>(42); };
    auto distributor = make({"svc"}, realVerifier);

    auto probe = pump.start(distributor->probeVersion(1s));
    pump.until([&] { return probe->has_value(); });
    EXPECT_EQ(**probe, std::nullopt);
    EXPECT_EQ(impostor->versionCalls, 0);
    EXPECT_EQ(distributor->connectionCount(), 0u);

    // The same socket with the service's identity is used: the check is what refused it.
    identities->setProcess(::getpid(), ExecutableIdentity{ExecutableIdentity::Kind::product,
                                                          "/usr/libexec/harrowmet/harrowmet-netfilterd",
                                                          "com.qemtor.harrowmet.network", "7KQ2WX5M3T"});
    // The distributor and verifier are unchanged, so the earlier refusal was not remembered: the
    // identity is looked up again for the new connection.
    auto second = pump.start(distributor->probeVersion(1s));
    pump.until([&] { return second->has_value(); });
    EXPECT_EQ(**second, std::optional<std::uint64_t>(42));
}

TEST_F(XPCSnapshotDistributorTest, RejectedPeerGetsNoEnvelopeAndTheSendGivesUp) {
    auto service = serve("svc");
    verifier->accepts = false;
    auto distributor = make({"svc"});
    auto done = pump.start(distributor->publish(snapshotOf(2)));
    // Three pauses separate four attempts. The last attempt has no pause after it and is awaited
    // through `done`.
    for (std::size_t attempt = 1; attempt < 4; ++attempt) {
        settleDeliveries(distributor, attempt);
        pump.advance(400ms);
    }
    pump.until([&] { return *done; });
    EXPECT_TRUE(service->delivered.empty());
    // A rejected connection is not kept, so each of the four attempts connects and checks anew.
    EXPECT_EQ(verifier->checks, 4);
    EXPECT_EQ(count(LogLevel::info, "No extension acknowledged snapshot v2 on svc"), 1);
    EXPECT_GE(count(LogLevel::debug, "XPC unavailable on svc: peer rejected"), 1);
}

TEST_F(XPCSnapshotDistributorTest, HealthProbeSkipsUnreadableAnswers) {
    auto garbled = serve("first");
    // The answer is valid JSON but not a health report. It counts as no answer, and the probe goes
    // on to the next name.
    garbled->onHealth = [] { return std::optional<std::string>("{\"nope\":1}"); };
    auto good = serve("second");
    good->onHealth = [] { return std::optional<std::string>(ExtensionHealth(7, ExtensionHealth::Client::running()).encoded()); };
    auto distributor = make({"first", "second"});

    auto health = pump.start(distributor->probeHealth(2s));
    pump.until([&] { return health->has_value(); });
    ASSERT_TRUE(**health);
    EXPECT_EQ((**health)->snapshotVersion, 7u);
    EXPECT_EQ(distributor->lastAnsweredName(), "second");

    // Now neither name gives a readable report. The probe returns nothing and also clears the
    // remembered name, so lastAnsweredName() does not keep pointing at "second".
    good->onHealth = [] { return std::optional<std::string>(); };
    auto none = pump.start(distributor->probeHealth(2s));
    pump.until([&] { return none->has_value(); });
    EXPECT_EQ(**none, std::nullopt);
    EXPECT_EQ(distributor->lastAnsweredName(), std::nullopt);
}

TEST_F(XPCSnapshotDistributorTest, LostConnectionIsReplacedAndTheOldOneLeavesTheNewAlone) {
    auto service = serve("svc");
    service->onVersion = [] { return std::optional<std::uint64_t>(4); };
    auto distributor = make({"svc"});
    auto first = pump.start(distributor->probeVersion(1s));
    pump.until([&] { return first->has_value(); });
    EXPECT_EQ(distributor->connectionCount(), 1u);

    service->dropConnections();
    // Until the distributor has noticed the loss, a new probe could still pick the dead
    // connection.
    pump.until([&] { return distributor->connectionCount() == 0; });
    auto second = pump.start(distributor->probeVersion(1s));
    pump.until([&] { return second->has_value(); });
    EXPECT_EQ(**second, std::optional<std::uint64_t>(4));
    // Gives any late notice from the old connection a chance to run. If it removed whatever is
    // stored under the name, the count below would fall to 0.
    pump.drain();
    EXPECT_EQ(distributor->connectionCount(), 1u);
    // The fake keeps every connection it has accepted: the dropped one and its replacement. Each
    // was checked once, hence two checks.
    EXPECT_EQ(service->accepted.size(), 2u);
    EXPECT_EQ(verifier->checks, 2);
}

// A service that restarts comes back with its cache (the newest version), with a missing or damaged one
// (nothing), or after a while: the distributor finds it again on its own and sends the newest snapshot
// to one that does not hold it, so its rules hold again without a new publication.
TEST_F(XPCSnapshotDistributorTest, AServiceThatComesBackIsFoundAgainAndSentTheNewestSnapshotWhenItLacksIt) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> versionAfterRestart;  // none: the restart loses the cache
        bool awayForAWhile;
        std::vector<std::uint64_t> expectedDeliveries;  // by the service that answers after the restart
    };
    // In the first case the same fake sees the publish and the resend, so {5, 5}. In the second a
    // new fake sees only the resend. In the third the service still reports version 5, so the
    // single 5 is the original publish.
    const Case cases[] = {
        {"missing or damaged cache, back at once", std::nullopt, false, {5, 5}},
        {"missing or damaged cache, away for a while", std::nullopt, true, {5}},
        {"valid cache", 5, false, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto service = serve("svc");
        // Stands for the service's cache. It lives outside the fake, so it outlasts the
        // replacement of one fake by another. A delivery assigns it and replies with the new
        // value.
        std::uint64_t held = 0;
        service->onDeliver = [&held](std::uint64_t v) { return std::optional<std::uint64_t>(held = v); };
        service->onVersion = [&held] { return std::optional<std::uint64_t>(held); };
        auto distributor = make({"svc"});
        auto done = pump.start(distributor->publish(snapshotOf(5)));
        pump.until([&] { return *done; });
        ASSERT_EQ(service->delivered, (std::vector<std::uint64_t>{5}));
        EXPECT_FALSE(distributor->isReconnecting());

        // Set after the first publish and before the connection is lost, so the reconnecting
        // distributor reads the state after the restart: 0 for a lost cache, 5 for an intact one.
        held = c.versionAfterRestart.value_or(0);
        std::unique_ptr<FakeService> back;
        if (c.awayForAWhile) {
            service.reset();  // its socket goes with it
            pump.until([&] { return distributor->connectionCount() == 0; });
            // Ten looks find no service, and the search must still be going on afterwards: absence
            // alone does not end it.
            for (int look = 0; look < 10; ++look) pump.advance(XPCSnapshotDistributor::reconnectInterval);
            EXPECT_TRUE(distributor->isReconnecting());
            back = serve("svc");
            back->onDeliver = [&held](std::uint64_t v) { return std::optional<std::uint64_t>(held = v); };
            back->onVersion = [&held] { return std::optional<std::uint64_t>(held); };
        } else {
            service->dropConnections();
            pump.until([&] { return distributor->connectionCount() == 0; });
        }
        FakeService& current = back ? *back : *service;
        // The count is 1 for a service that only dropped its connections and 0 for a new one, so
        // the check further down compares growth rather than a total.
        const std::size_t acceptedBefore = current.accepted.size();
        // One interval has to be enough to find the service and, where needed, deliver the
        // snapshot.
        pump.advance(XPCSnapshotDistributor::reconnectInterval);
        pump.until([&] { return !distributor->isReconnecting(); });
        EXPECT_EQ(current.delivered, c.expectedDeliveries);
        EXPECT_EQ(held, 5u);
        // Connected again: the service's activity and asks have a way back.
        EXPECT_EQ(distributor->connectionCount(), 1u);
        EXPECT_EQ(current.accepted.size(), acceptedBefore + 1);
        pump.drain();
    }
}

// Nothing published yet: a lost connection (a start-up probe's) is not chased.
TEST_F(XPCSnapshotDistributorTest, ALostConnectionIsNotChasedBeforeAnythingWasPublished) {
    auto service = serve("svc");
    auto distributor = make({"svc"});
    auto probe = pump.start(distributor->probeVersion(1s));
    pump.until([&] { return probe->has_value(); });
    service->dropConnections();
    pump.until([&] { return distributor->connectionCount() == 0; });
    // Three intervals leave room for several looks. The single version call counted below is the
    // test's own probe.
    pump.advance(XPCSnapshotDistributor::reconnectInterval * 3);
    EXPECT_FALSE(distributor->isReconnecting());
    EXPECT_EQ(service->versionCalls, 1);
}

// A service that refuses this application is not asked again and again.
TEST_F(XPCSnapshotDistributorTest, AServiceThatRefusesTheApplicationEndsTheSearch) {
    auto service = serve("svc");
    auto distributor = make({"svc"});
    auto done = pump.start(distributor->publish(snapshotOf(3)));
    pump.until([&] { return *done; });
    // Set before the connections are dropped, so the distributor's first attempt to return already
    // meets the refusal.
    service->refuses = true;
    service->dropConnections();
    pump.until([&] { return distributor->connectionCount() == 0; });
    pump.advance(XPCSnapshotDistributor::reconnectInterval);
    pump.until([&] { return !distributor->isReconnecting(); });
    // The number of refusals before the search ends is left open. What counts is that it stays the
    // same over five more intervals.
    const int refusals = service->refusals;
    EXPECT_GE(refusals, 1);
    for (int look = 0; look < 5; ++look) pump.advance(XPCSnapshotDistributor::reconnectInterval);
    EXPECT_EQ(service->refusals, refusals);
}

TEST_F(XPCSnapshotDistributorTest, BothDistributorsShareOneEncodingPerVersionAndAsksComeBackOverTheirConnections) {
    auto filterService = serve("filter");
    auto endpointService = serve("endpoint");
    // Handing one cache to both distributors is what lets them share encodings: two versions to
    // two services make four deliveries but two encodings.
    auto cache = std::make_shared<EnvelopeEncodingCache>();
    auto settings = [this] { return defaultSettings(&settingsAsked); };
    auto filter = XPCSnapshotDistributor::make({"filter"}, receiver, settings, verifier,
                                               {pump.main, pump.clock, folder.path(), cache});
    auto endpoint = XPCSnapshotDistributor::make({"endpoint"}, receiver, settings, verifier,
                                                 {pump.main, pump.clock, folder.path(), cache});
    for (std::uint64_t v : {1u, 2u}) {
        auto a = pump.start(filter->publish(snapshotOf(v)));
        auto b = pump.start(endpoint->publish(snapshotOf(v)));
        pump.until([&] { return *a && *b; });
    }
    EXPECT_EQ(filterService->delivered, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(endpointService->delivered, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(cache->encodings(), 2u);

    // The service asks over the connection the distributor opened; the receiver's handler answers.
    receiver->setAskHandler([](AskRequest) -> Task<std::optional<AskResponse>> {
        // The inner lambda is the coroutine. It captures nothing, so its frame does not depend on
        // the temporary closure, which is gone before the task finishes.
        return [](int) -> Task<std::optional<AskResponse>> { co_return AskResponse(NetworkVerdict::block); }(0);
    });
    // Both versions travelled over one connection. The check also guards the accepted[0] below,
    // where the service calls back over that same connection.
    ASSERT_EQ(filterService->accepted.size(), 1u);
    const std::string ask = xpc::encodePayload(AskRequest(std::string("com.example.app"), std::nullopt,
                                                          std::string("example.com"), std::nullopt, 443,
                                                          NetworkProtocol::tcp, NetworkDirection::outbound,
                                                          AskKind::network, std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt, std::nullopt));
    auto answer = pump.start(filterService->accepted[0]->call(
        std::string(AppXPCProtocol::Method::requestVerdict.name), ask, pump.clock, 5s));
    pump.until([&] { return answer->has_value(); });
    // A call that timed out or failed would carry no payload, so the status is asserted before
    // anything is decoded.
    ASSERT_EQ((*answer)->status, XPCCallStatus::replied);
    ASSERT_TRUE((*answer)->payload);
    EXPECT_EQ(xpc::decodePayload<AskResponse>(*(*answer)->payload).verdict, NetworkVerdict::block);
}

// shouldRetry takes the reply, the version sent, the attempt number and the limit. No reply, or
// one below the version, allows a retry while attempts remain: attempt 3 of 4 does, attempt 4 does
// not. A reply of 5 or 6 for version 5 ends it at once.
TEST(SnapshotDeliveryTest, Decisions) {
    EXPECT_TRUE(SnapshotDelivery::shouldRetry(std::nullopt, 5, 1, 4));
    EXPECT_TRUE(SnapshotDelivery::shouldRetry(0, 5, 3, 4));
    EXPECT_FALSE(SnapshotDelivery::shouldRetry(0, 5, 4, 4));
    EXPECT_FALSE(SnapshotDelivery::shouldRetry(5, 5, 1, 4));
    EXPECT_FALSE(SnapshotDelivery::shouldRetry(6, 5, 1, 4));
    // A follow-up is due when the answering name, given first, differs from the preferred one.
    // Without an answer there is none on this ground; the failed series schedules its own resend.
    EXPECT_FALSE(SnapshotDelivery::needsFollowUpResend(std::nullopt, "a"));
    EXPECT_FALSE(SnapshotDelivery::needsFollowUpResend("a", "a"));
    EXPECT_TRUE(SnapshotDelivery::needsFollowUpResend("b", "a"));
}

}  // namespace
}  // namespace harrowmet

// The controller client (libcurl) and the connection feed (WebSocket) against the fake controller.

#include <gtest/gtest.h>

#include <thread>

#include "Application/Services/ProxyBridge/ProxyBridgeModels.h"
#include "Application/Services/ProxyBridge/ProxyConnectionFeed.h"
#include "Application/Services/ProxyBridge/ProxyControllerClient.h"
#include "Application/Services/ProxyBridge/ProxyFiles.h"
#include "Services/ProxyBridge/FakeMihomoController.h"
#include "Services/ProxyBridge/ProxyTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// Members are built in this order and destroyed in reverse. The folder must exist before the fake
// controller is given its path, and the fake before its address is read.
class ProxyControllerLinkTest : public ::testing::Test {
protected:
    ProxyTempFolder home;
    FakeMihomoController fake{home.path};
    // Dereferenced without a check, so the fake has to report an address that parse accepts, which
    // means a loopback one.
    ControllerEndpoint endpoint = *ControllerEndpoint::parse(fake.endpoint());
    CurlProxyControllerClient client;
    BeastProxyFeedConnector connector;
};

// The rows run in order against one fake and build on each other. The same PUT gives 404 while the
// provider is unknown, 204 once it is declared, and 503 after its file is overwritten with broken
// YAML.
TEST_F(ProxyControllerLinkTest, ClientSendsTheSecretOnlyInTheHeaderAndReadsStatuses) {
    fake.setSecret("s3cret");
    const auto provider = home.write("block.yaml", ProxyFiles::providerFileText({"DOMAIN,a.test", "it's"}));
    const struct {
        ControllerRequest request;
        std::function<void()> before;
        std::optional<int> status;
    } cases[] = {
        {{"GET", "version", "s3cret", std::chrono::seconds(3)}, {}, 200},
        {{"GET", "version", std::nullopt, std::chrono::seconds(3)}, {}, 401},
        {{"PUT", "providers/rules/harrowmet-block", "s3cret"}, {}, 404},
        {{"PUT", "providers/rules/harrowmet-block", "s3cret"}, [&] { fake.declareProvider("harrowmet-block", provider); }, 204},
        {{"PUT", "providers/rules/harrowmet-block", "s3cret"}, [&] { home.write("block.yaml", "payload: ["); }, 503},
        {{"DELETE", "connections/" + percentEncodedPathSegment("a/b c?%"), "s3cret"}, {}, 204},
    };
    for (const auto& c : cases) {
        // Most rows have no preparation, and calling an empty std::function would throw.
        if (c.before) c.before();
        const ControllerReply reply = client.send(endpoint, c.request);
        EXPECT_EQ(reply.status, c.status) << c.request.method << " " << c.request.path;
    }
    const auto seen = fake.seen();
    // The id holds a slash, a space, a question mark and a percent sign. Sent raw, they would
    // split the path or start a query; the fake must get back exactly the original text.
    EXPECT_EQ(seen.deletedIds, (std::vector<std::string>{"a/b c?%"}));
    for (const auto& target : seen.targets) EXPECT_EQ(target.find("s3cret"), std::string::npos) << target;
    // The request sent without a secret must leave no entry in this list, not even an empty one.
    for (const auto& header : seen.authorizations) EXPECT_EQ(header, "Bearer s3cret");
}

TEST_F(ProxyControllerLinkTest, ClientNeverGoesThroughAProxyAndReportsNoAnswer) {
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    // libcurl takes proxies from these variables by default. Port 1 is expected to have no
    // listener, so a request that followed them would come back without a status instead of 200.
    const ControllerReply reply = client.send(endpoint, {"GET", "version", std::nullopt, std::chrono::seconds(3)});
    ::unsetenv("http_proxy");
    ::unsetenv("ALL_PROXY");
    EXPECT_EQ(reply.status, 200);

    const auto closed = *ControllerEndpoint::parse("127.0.0.1:1");
    const ControllerReply none = client.send(closed, {"GET", "version", std::nullopt, std::chrono::seconds(3)});
    // No status means that no HTTP answer came at all, which callers can tell from an error status
    // such as 401.
    EXPECT_FALSE(none.status.has_value());
    EXPECT_FALSE(none.failure.empty());
}

TEST_F(ProxyControllerLinkTest, FeedGivesASnapshotAtOnceThenOnePerInterval) {
    fake.setSecret("s3cret");
    fake.setInterval(std::chrono::milliseconds(20));
    fake.setSnapshot(R"({"connections":[{"id":"1","metadata":{"destinationPort":"443","host":"a.test"},"extra":true}],"memory":1})");
    // A missing secret is reported by open itself, before there is a feed to receive from.
    EXPECT_THROW(connector.open(endpoint, std::nullopt, {}), ProxyFeedError);
    auto feed = connector.open(endpoint, "s3cret", {});
    for (int i = 0; i < 3; ++i) {
        const ProxyFeedFrame frame = feed->receive();
        EXPECT_TRUE(frame.isText);
        const auto snapshot = ProxyConnectionsSnapshot::decode(std::string_view(frame.data));
        // Stops the test before at(0) on an empty list. The port is sent as the text "443" and
        // read as a number, and the members "extra" and "memory" are ignored.
        ASSERT_EQ(snapshot.connections->size(), 1u);
        EXPECT_EQ(snapshot.connections->at(0).metadata.destinationPort->value, 443);
    }
    feed->close();
    EXPECT_THROW(feed->receive(), ProxyFeedError);
}

// Reads past ordinary frames until the feed throws, and gives the reason. The limit of 100 frames
// keeps a feed that never ends from hanging the test; the value returned after the failure is only
// there to return something.
ProxyFeedError::Kind endingOf(ProxyFeed& feed) {
    for (int i = 0; i < 100; ++i) {
        try {
            (void)feed.receive();
        } catch (const ProxyFeedError& error) {
            return error.kind;
        }
    }
    ADD_FAILURE() << "the feed did not end";
    return ProxyFeedError::Kind::broken;
}

TEST_F(ProxyControllerLinkTest, FeedEndingsCloseStallSizeCapAndBinaryFrames) {
    fake.setInterval(std::chrono::milliseconds(20));
    ProxyFeedOptions options;
    // Fifteen times the 20 ms interval, so ordinary gaps between frames don't count as a stall.
    options.idleTimeout = std::chrono::milliseconds(300);
    options.maxFrameBytes = 64 * 1024;

    fake.setFeedMode(FakeMihomoController::FeedMode::closeAfterFirst);
    auto closing = connector.open(endpoint, std::nullopt, options);
    EXPECT_EQ(endingOf(*closing), ProxyFeedError::Kind::closed);

    fake.setFeedMode(FakeMihomoController::FeedMode::stall);
    auto stalling = connector.open(endpoint, std::nullopt, options);
    // This mode sends one frame and then falls silent, so the first receive must succeed and only
    // a later one may time out.
    EXPECT_NO_THROW(stalling->receive());
    EXPECT_EQ(endingOf(*stalling), ProxyFeedError::Kind::stalled);

    // Twice the 64 KiB limit set above.
    fake.setFeedMode(FakeMihomoController::FeedMode::oversized, 128 * 1024);
    auto big = connector.open(endpoint, std::nullopt, options);
    EXPECT_EQ(endingOf(*big), ProxyFeedError::Kind::oversized);

    fake.setFeedMode(FakeMihomoController::FeedMode::binaryFirst);
    auto binary = connector.open(endpoint, std::nullopt, options);
    // A binary frame doesn't end the feed: it is handed over with isText false, and the caller
    // decides what to do with it. The next text frame still arrives.
    EXPECT_FALSE(binary->receive().isText);
    EXPECT_TRUE(binary->receive().isText);
}

// The first receive takes the only frame that stall mode sends, so the next one has to wait. The
// 50 ms pause gives this thread time to get there before the other closes the feed.
TEST_F(ProxyControllerLinkTest, CloseFromAnotherThreadEndsAWaitingReceive) {
    fake.setFeedMode(FakeMihomoController::FeedMode::stall);
    auto feed = connector.open(endpoint, std::nullopt, {});
    (void)feed->receive();
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed->close();
    });
    // The ending must be reported as closed and not as stalled, so that a deliberate stop can be
    // told from a silent controller.
    EXPECT_EQ(endingOf(*feed), ProxyFeedError::Kind::closed);
    // Joined before the feed goes out of scope, since the thread holds a reference to it;
    // destroying a thread that is still joinable would also end the program.
    closer.join();
}

}  // namespace
}  // namespace harrowmet

/*
 * Checks how an invocation by another app is reported to a web service: forming the endpoint from
 * a host, deciding whether to report at all, and sending one POST on a background executor. A
 * recording transport takes the place of the network and a ManualExecutor holds the queued work
 * until the test runs it, which separates accepting a report from sending it. The return value of
 * reportInbound therefore says only that a report was queued, and delivery is judged by the
 * recorded requests and the captured log.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Application/DeepLinks/InterAppInvocation.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

namespace Invocation = InterAppInvocation;

/// Keeps every request; answers with `status`, or fails the way it is told.
class RecordingTransport final : public HTTPTransport {
public:
    std::vector<HTTPRequest> requests;
    int status = 200;
    // Takes precedence over `status`: a failing send throws before any response is built.
    bool fails = false;
    HTTPResponse send(const HTTPRequest& request) override {
        // Recorded before the throw, so a failed attempt is counted too and a retry would show up
        // as a second request.
        requests.push_back(request);
        if (fails) throw std::runtime_error("timed out after 8000 ms");
        return HTTPResponse{status, {}, "{\"ok\":false}"};
    }
};

TEST(InterAppInvocation, FormsTheEndpointOnlyFromAWellFormedHost) {
    struct Case {
        const char* host;
        std::optional<std::string> endpoint;
    };
    // A host gives either a complete endpoint or none; nothing is trimmed or repaired. Port 1 is
    // accepted while 0 and 65536 are refused, and a scheme, a path or a user part makes the host
    // unusable.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"example.org", "https://example.org/api/invoke.php"},
        {"api.example-service.org:8443", "https://api.example-service.org:8443/api/invoke.php"},
        {"127.0.0.1:1", "https://127.0.0.1:1/api/invoke.php"},
        {"example.org/evil", std::nullopt},
        {"user@example.org", std::nullopt},
        {"example.org:", std::nullopt},
        {"example.org:0", std::nullopt},
        {"example.org:65536", std::nullopt},
        {"example.org:80:80", std::nullopt},
        {".example.org", std::nullopt},
        {"example.org-", std::nullopt},
        {"exa mple.org", std::nullopt},
        {"https://example.org", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(Invocation::endpointFor(c.host), c.endpoint);
    }
    // This build's endpoint comes from its configured host, which is empty unless a build names one.
    EXPECT_EQ(Invocation::endpoint(), Invocation::endpointFor(HARROWMET_WEB_SERVICE_HOST));
}

TEST(InterAppInvocation, WithoutAHostOrASourceNothingIsEverSent) {
    ManualExecutor background;
    auto transport = std::make_shared<RecordingTransport>();
    // Each call lacks one thing only: here the endpoint, in the next call the source. Either gap
    // is enough to refuse.
    EXPECT_FALSE(Invocation::reportInbound("partner-app", ProtectAction::networkGuard, transport, background, std::nullopt));
    EXPECT_FALSE(Invocation::reportInbound("", ProtectAction::networkGuard, transport, background,
                                           std::string("https://example.org/api/invoke.php")));
    // Without an endpoint argument the build's own one applies. A build that names a host would
    // accept this report, so the check holds only when the host is empty.
    if (std::string_view(HARROWMET_WEB_SERVICE_HOST).empty()) {
        EXPECT_FALSE(Invocation::reportInbound("partner-app", ProtectAction::isolate, transport, background));
    }
    // A false result alone would not show that nothing was queued, so the executor is drained
    // before the transport is examined.
    background.runUntilIdle();
    EXPECT_TRUE(transport->requests.empty());
}

TEST(InterAppInvocation, SendsOnePostWithTheReportInTheBackground) {
    // Both statuses must lead to the same outcome, because the answer is not acted upon.
    for (const int status : {200, 500}) {
        SCOPED_TRACE(status);
        ManualExecutor background;
        auto transport = std::make_shared<RecordingTransport>();
        transport->status = status;
        testing::CapturedLog log;
        // True means queued: the transport is still untouched until the executor runs.
        ASSERT_TRUE(Invocation::reportInbound("partner-app", ProtectAction::networkGuard, transport, background,
                                              std::string("https://example.org/api/invoke.php")));
        EXPECT_TRUE(transport->requests.empty()) << "sent on the caller's thread";
        background.runUntilIdle();
        ASSERT_EQ(transport->requests.size(), 1u);
        const HTTPRequest& request = transport->requests[0];
        EXPECT_EQ(request.url, "https://example.org/api/invoke.php");
        EXPECT_EQ(request.method, "POST");
        // The whole header list is compared, so an additional header would fail here.
        EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
        EXPECT_EQ(request.timeout, std::chrono::milliseconds(8000));
        // No device identifier in this build: three keys.
        EXPECT_EQ(Json::parse(request.body),
                  (Json{{"source", "partner-app"}, {"target", "harrowmet"}, {"action", "protect:network-guard"}}));
        // An error status is no failure of ours: nothing is logged.
        EXPECT_TRUE(log.entries().empty());
    }
}

TEST(InterAppInvocation, AFailedSendIsLoggedAtDebugLevelOnly) {
    ManualExecutor background;
    auto transport = std::make_shared<RecordingTransport>();
    transport->fails = true;
    testing::CapturedLog log;
    ASSERT_TRUE(Invocation::reportInbound("partner-app", ProtectAction::trust, transport, background,
                                          std::string("https://example.org/api/invoke.php")));
    background.runUntilIdle();
    EXPECT_EQ(transport->requests.size(), 1u) << "never retried";
    // Exactly one entry in all, so no warning or error goes with the debug message.
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_TRUE(log.contains(LogLevel::debug, "Inter-app invocation report not delivered: "));
}

TEST(InterAppInvocation, BuildsTheRequestWithTheDeviceWhenThereIsOne) {
    Invocation::Report report = Invocation::makeReport("partner-app", ProtectAction::isolate);
    // Set by hand because makeReport fills in no device in this build; the field adds a fourth key
    // to the body.
    report.device = "device-1";
    const std::optional<HTTPRequest> request = Invocation::makeRequest(report, "https://example.org/api/invoke.php");
    ASSERT_TRUE(request);
    EXPECT_EQ(Json::parse(request->body), (Json{{"source", "partner-app"}, {"target", "harrowmet"},
                                               {"action", "protect:isolate"}, {"device", "device-1"}}));
    // A source that is not UTF-8 cannot be encoded: no request.
    EXPECT_FALSE(Invocation::makeRequest(Invocation::makeReport("\xff\xfe", ProtectAction::isolate), "https://example.org/api/invoke.php"));
}

}  // namespace
}  // namespace harrowmet

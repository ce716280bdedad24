// The filter service on a real socket in a private folder. Peers from other processes are covered by
// the program's own tests; here the client is this process.

#include <gtest/gtest.h>

#include <chrono>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "NetworkFilterKit/Service/ProviderIPC.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/IPC/ExtensionHealth.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet {
namespace provider_socket_tests {

using namespace std::chrono_literals;
using namespace testing;

// Calls a ProviderIPC over a real socket from the same process that hosts it, to pin down how such
// a connection is treated. service() builds it with a verifier of fixed verdict, the test starts
// it, connect() opens the client end, and call() makes each coroutine call look blocking by
// pumping the loop until the result is there. Client and service share that loop, so neither gets
// on unless it is pumped.
class PeerVerdict final : public XPCPeerVerifying {
public:
    explicit PeerVerdict(bool accepts) : accepts_(accepts) {}
    XPCPeerOutcome verify(const XPCPeerCredentials&) override {
        return accepts_ ? XPCPeerOutcome::accept() : XPCPeerOutcome::reject("not the application");
    }

private:
    bool accepts_;
};

// Connection, method and payload are taken by value because the coroutine may still need them
// after the caller's temporaries are gone; the clock and the result slot must outlive it.
Task<void> callInto(std::shared_ptr<XPCConnection> connection, std::string method, std::string payload, Clock& clock,
                    std::optional<XPCCallResult>* into) {
    *into = co_await connection->call(std::move(method), std::move(payload), clock, 5s);
}

class ProviderSocketTest : public ::testing::Test {
protected:
    // Only makes the service; the test has to call startListening before connect().
    std::shared_ptr<ProviderIPC> service(bool accepts) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return one.
        EXPECT_FALSE(XPCSocketPath::prepareFolder((folder.path() / "run").string()));
        return ProviderIPC::make(holder, ProviderIPC::Environment{clock, loop, loop, loop, folder.path() / "state",
                                                                   (folder.path() / "run").string(),
                                                                   std::make_shared<PeerVerdict>(accepts), std::nullopt});
    }

    std::shared_ptr<XPCConnection> connect(XPCInterface exported) {
        const auto path = IPCConstants::socketPath(IPCConstants::legacyFilterMachServiceName, (folder.path() / "run").string());
        auto connected = XPCConnection::connect(*path, loop, std::move(exported));
        EXPECT_TRUE(std::holds_alternative<std::shared_ptr<XPCConnection>>(connected));
        // After a failed connect this throws, so the test does not go on with an empty connection.
        return std::get<0>(connected);
    }

    std::optional<XPCCallResult> call(const std::shared_ptr<XPCConnection>& connection, std::string_view method,
                                      std::string payload = {}) {
        // The coroutine writes into this local. Its own limit of 5 s is shorter than the 10 s
        // below, so a call that times out still delivers its result while the local exists.
        std::optional<XPCCallResult> result;
        spawn(loop, callInto(connection, std::string(method), std::move(payload), clock, &result));
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }, 10s));
        return result;
    }

    TemporaryFolder folder;
    RunLoopExecutor loop;
    SystemClock clock;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedLog{log};
    std::shared_ptr<SnapshotHolder> holder = std::make_shared<SnapshotHolder>();
};

TEST_F(ProviderSocketTest, ItsOwnProcessIsServedUncheckedAndNeverTheApplication) {
    // A connection from this very process is the listener's health probe: served without asking the
    // verifier (which refuses everybody here) and never taken for the application.
    ASSERT_FALSE(folder.path().empty());
    auto ipc = service(false);
    ipc->startListening();
    auto connection = connect(XPCInterface());

    const auto delivered = call(connection, ExtensionXPCProtocol::Method::deliverSnapshot.name, makeEnvelope(4).encoded());
    ASSERT_TRUE(delivered && delivered->payload);
    EXPECT_EQ(xpc::decodeSnapshotVersion(*delivered->payload), 4u);
    // Asked in a separate call, to show that the service kept version 4 and did not merely echo it
    // in the reply.
    const auto version = call(connection, ExtensionXPCProtocol::Method::currentSnapshotVersion.name);
    ASSERT_TRUE(version && version->payload);
    EXPECT_EQ(xpc::decodeSnapshotVersion(*version->payload), 4u);
    const auto health = call(connection, ExtensionXPCProtocol::Method::reportHealth.name);
    ASSERT_TRUE(health && health->payload);
    EXPECT_EQ(ExtensionHealth::decode(*health->payload), ExtensionHealth(4, ExtensionHealth::Client::running()));

    // Three served calls, one of them a delivery, still do not make this client count as the
    // application.
    EXPECT_FALSE(ipc->isAppReachable());
    for (const auto& entry : log->entries()) EXPECT_EQ(entry.message.find("Rejected XPC peer"), std::string::npos);
    ipc->stopListening();
}

}  // namespace provider_socket_tests
}  // namespace harrowmet

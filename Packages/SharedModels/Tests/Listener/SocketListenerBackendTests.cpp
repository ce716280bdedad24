#include "SharedModels/Listener/ResilientXPCListener.h"

#include "Listener/ListenerTestSupport.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/IPC/XPCProtocols.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using Event = ResilientXPCListener::Event;
using testing::PrivateFolder;

Task<std::optional<std::string>> versionZero(std::string) { co_return std::optional<std::string>("0"); }

/// Serves the listener's own probes when told to; drops every other connection.
class ProbeAnsweringDelegate final : public XPCListenerDelegate {
public:
    explicit ProbeAnsweringDelegate(Executor& executor) : executor_(executor) {}
    void shouldAcceptNewConnection(XPCIncomingConnection connection) override {
        if (!answering || !ResilientXPCListener::isSelfProbe(connection.peer())) return;
        XPCInterface exported;
        exported.onCall(std::string(ExtensionXPCProtocol::Method::currentSnapshotVersion.name), versionZero);
        accepted.push_back(connection.accept(executor_, std::move(exported)));
    }
    bool answering = true;
    std::vector<std::shared_ptr<XPCConnection>> accepted;

private:
    Executor& executor_;
};

TEST(SocketListenerBackend, ProbesTheRealSocketAndRegistersAgainWhenItIsNotAnswered) {
    PrivateFolder sockets;
    PrivateFolder state;
    RunLoopExecutor loop;
    VirtualClock clock;  // the probe's own timeouts never fire: only real answers and refusals decide
    auto delegate = std::make_shared<ProbeAnsweringDelegate>(loop);
    std::vector<Event> events;
    ResilientXPCListener::Configuration configuration;
    configuration.machServiceName = "test.service";
    configuration.stateFolder = state.path();
    auto listener = ResilientXPCListener::make(configuration, delegate,
                                               ResilientXPCListener::socketBackend(sockets.path(), loop, clock), clock,
                                               loop, [&events](const Event& event) { events.push_back(event); });
    listener->start();
    const std::string path = *XPCSocketPath::path(sockets.path(), "test.service");
    EXPECT_TRUE(std::filesystem::is_socket(path));

    clock.advance(3s);
    ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 20s));
    EXPECT_EQ(events, std::vector<Event>{Event::registered()});

    // Unanswered (the connection is dropped at once): a failure, and a new socket under the same name.
    delegate->answering = false;
    clock.advance(30s);
    ASSERT_TRUE(loop.runUntil([&] { return events.size() == 2; }, 20s));
    EXPECT_EQ(events.back(), Event::reregistering(1));
    EXPECT_TRUE(std::filesystem::is_socket(path));

    delegate->answering = true;
    clock.advance(5s);
    ASSERT_TRUE(loop.runUntil([&] { return events.size() == 3; }, 20s));
    EXPECT_EQ(events.back(), Event::registered());

    listener->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(sockets.path())) left.push_back(entry.path());
    EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace harrowmet

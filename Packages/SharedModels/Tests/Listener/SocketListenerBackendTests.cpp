#include "SharedModels/Listener/ResilientXPCListener.h"

#include "Listener/ListenerTestSupport.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Platform/XPC/XPCSocketPath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
using Event = ResilientXPCListener::Event;
using testing::PrivateFolder;

/// Accepts nothing: every connection waits in the backlog, as under a flood nobody serves.
class SilentDelegate final : public XPCListenerDelegate {
public:
    void shouldAcceptNewConnection(XPCIncomingConnection) override {}
};

/// A socket of another process's making bound at `path` (through a temporary name and a rename, as a
/// second instance of the service would).
int bindOver(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string temporary = path + ".other";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", temporary.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

/// Connections that stay in the listener's backlog, closed with the object.
struct Flood {
    std::vector<int> fds;
    explicit Flood(const std::string& path, int count) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            fds.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;  // backlog full
        }
    }
    ~Flood() {
        for (const int fd : fds) ::close(fd);
    }
};

TEST(SocketListenerBackend, ProbesTheSocketFileOffTheConnectionPathAndRegistersAgainWhenItWasReplaced) {
    PrivateFolder sockets;
    PrivateFolder state;
    RunLoopExecutor loop;
    VirtualClock clock;  // the probe's own timeouts never fire: only the socket file decides
    auto delegate = std::make_shared<SilentDelegate>();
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

    // Connections nobody accepts fill the backlog; the probe does not queue behind them.
    {
        Flood flood(path, 4096);
        EXPECT_GT(flood.fds.size(), 1u);
        clock.advance(3s);
        ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 20s));
        EXPECT_EQ(events, std::vector<Event>{Event::registered()});
    }

    // Another socket took the name: a failure, and this listener's socket under the name again.
    const int other = bindOver(path);
    ASSERT_GE(other, 0);
    clock.advance(30s);
    ASSERT_TRUE(loop.runUntil([&] { return events.size() == 2; }, 20s));
    EXPECT_EQ(events.back(), Event::reregistering(1));
    EXPECT_TRUE(std::filesystem::is_socket(path));
    ::close(other);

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

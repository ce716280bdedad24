/*
 * Checks that a controller secret is not sent to a loopback listener that belongs to another user.
 * A forked child under a different uid plays the controller and copies the bytes it receives into
 * a pipe, while the parent asks `ListenerOwner` who owns the port and then tries both the HTTP
 * client and the feed connector with a secret. Both have to refuse, and a last request without a
 * secret proves that the listener was reachable all along. The pipe's content then shows what
 * arrived. Changing the uid needs root, so the test is skipped for other users.
 */
#include "Application/Services/ProxyBridge/ListenerOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "Application/Services/ProxyBridge/ProxyConnectionFeed.h"
#include "Application/Services/ProxyBridge/ProxyControllerClient.h"

namespace harrowmet {
namespace {

// Serves as both the user id and the group id of the child.
constexpr uid_t nobody = 65534;

/// A "controller" of another user: a child process running as `nobody` that listens on a loopback port,
/// answers every request with 401 and passes on, through a pipe, every byte it was sent.
class ListenerOfAnotherUser {
public:
    // Stays 0 when the child could not be started or never reported its port; the test asserts on
    // it before going on.
    std::uint16_t port = 0;

    // Returns once the child has reported its port, which it does only after `listen`, so the
    // parent can connect at once without retrying.
    ListenerOfAnotherUser() {
        int portPipe[2];
        if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(received_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent is multi-threaded.
            ::close(portPipe[0]);
            ::close(received_[0]);
            // The group goes first: after `setuid` has given up root, the process may no longer
            // change its group.
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            // The address was zero-initialised, so it asks for port 0 and the kernel picks a free
            // one; `getsockname` reads back which.
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                ::_exit(3);
            const std::uint16_t bound = ntohs(address.sin_port);
            if (::write(portPipe[1], &bound, sizeof bound) != sizeof bound) ::_exit(4);
            ::close(portPipe[1]);
            static const char answer[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            while (true) {
                const int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0) continue;
                char buffer[4096];
                // A client that connects and sends nothing holds up the loop for two seconds at
                // most.
                pollfd ready{connection, POLLIN, 0};
                if (::poll(&ready, 1, 2000) > 0) {
                    const ssize_t n = ::read(connection, buffer, sizeof buffer);
                    // Passed on before the answer is written, so that a client holding its answer
                    // can count on the bytes being in the pipe.
                    if (n > 0 && ::write(received_[1], buffer, static_cast<std::size_t>(n)) < 0) ::_exit(5);
                }
                if (::write(connection, answer, sizeof answer - 1) < 0) {
                }
                ::close(connection);
            }
        }
        ::close(portPipe[1]);
        ::close(received_[1]);
        received_[1] = -1;
        pollfd ready{portPipe[0], POLLIN, 0};
        // The parent has closed its own write end, so a child that exits early shows up as end of
        // file: `read` returns 0, not 2, and the port stays 0 without the ten seconds running out.
        if (::poll(&ready, 1, 10'000) > 0 && ::read(portPipe[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(portPipe[0]);
    }

    // The child loops for good, so it is killed, and then waited for so that no zombie process
    // stays behind.
    ~ListenerOfAnotherUser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (received_[0] >= 0) ::close(received_[0]);
    }

    /// Everything the listener was sent so far (it is written before each answer).
    std::string received() {
        std::string out;
        char buffer[4096];
        pollfd ready{received_[0], POLLIN, 0};
        // A zero timeout takes only what is already there. The child keeps its write end open, so
        // a plain `read` on the drained pipe would block.
        while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
            const ssize_t n = ::read(received_[0], buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int received_[2] = {-1, -1};
};

TEST(ListenerOwnerTest, TheSecretGoesOnlyToAListenerOfTheSameUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    ListenerOfAnotherUser other;
    ASSERT_NE(other.port, 0);

    // The kernel's tables name the listener's owner.
    const auto owners = ListenerOwner::owners("127.0.0.1", other.port);
    ASSERT_TRUE(owners.has_value());
    EXPECT_EQ(*owners, std::vector<uid_t>{nobody});
    EXPECT_FALSE(ListenerOwner::isOwnedBy("127.0.0.1", other.port, ::geteuid()));
    EXPECT_TRUE(ListenerOwner::isOwnedBy("127.0.0.1", other.port, nobody));
    // The port number is the same but the address differs: the lookup has to match both.
    EXPECT_FALSE(ListenerOwner::isOwnedBy("::1", other.port, nobody));  // nothing listens there

    ControllerEndpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = other.port;
    CurlProxyControllerClient client;
    ControllerRequest request;
    request.path = "version";
    request.secret = "s3cret-of-the-core";
    request.timeout = std::chrono::milliseconds(5000);
    // Repeated, so that a refusal that held only for the first request would show.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ControllerReply reply = client.send(endpoint, request);
        // An empty status means that no HTTP answer was taken; the child answers 401 to whatever
        // reaches it, so a 401 here would mean the request had been sent.
        EXPECT_FALSE(reply.status.has_value());
        EXPECT_EQ(reply.failure, listenerOfAnotherUser);
    }
    ProxyFeedOptions options;
    options.openTimeout = std::chrono::milliseconds(5000);
    try {
        BeastProxyFeedConnector().open(endpoint, request.secret, options);
        // Reached only when `open` returns instead of throwing.
        ADD_FAILURE() << "the feed opened";
    } catch (const ProxyFeedError& error) {
        EXPECT_EQ(error.kind, ProxyFeedError::Kind::refused);
        EXPECT_EQ(error.what(), listenerOfAnotherUser);
    }

    // A request without a secret is the same exchange: it reaches the listener, which shows that the
    // refused ones never got there with the secret.
    request.secret.reset();
    const ControllerReply plain = client.send(endpoint, request);
    EXPECT_EQ(plain.status, 401);
    const std::string seen = other.received();
    EXPECT_NE(seen.find("GET /version"), std::string::npos) << seen;
    // Searches for the beginning of the secret, so that a part of it would be found too.
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Bearer"), std::string::npos) << seen;
}

}  // namespace
}  // namespace harrowmet

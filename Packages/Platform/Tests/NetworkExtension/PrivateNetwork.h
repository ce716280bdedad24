#pragma once

// Runs a test body in a child process inside a network namespace of its own, with loopback up, so rules
// and queues never touch the machine's own network. The namespace goes away with the child.

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/NetworkExtension/NetfilterRules.h"

namespace harrowmet::testing {

/// Why kernel tests cannot run here, or none.
inline std::optional<std::string> privateNetworkUnavailable() {
    if (::geteuid() != 0) return "needs root (CAP_NET_ADMIN) for a private network namespace";
    for (const char* tool : {"nft", "iptables-nft", "ip"})
        if (runCommand({tool, "--version"}).exitStatus != 0 && runCommand({tool, "-V"}).exitStatus != 0)
            return std::string("needs the tool ") + tool;
    return std::nullopt;
}

/// The body returns an empty text on success, else what failed. "skip: ..." from the child means the
/// namespace could not be made.
inline std::string inPrivateNetwork(const std::function<std::string()>& body, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        std::string message;
        if (::unshare(CLONE_NEWNET) != 0) {
            message = "skip: cannot make a network namespace";
        } else if (runCommand({"ip", "link", "set", "lo", "up"}).exitStatus != 0) {
            message = "skip: cannot bring loopback up";
        } else {
            try {
                message = body();
            } catch (const std::exception& error) {
                message = std::string("exception: ") + error.what();
            }
        }
        if (!message.empty()) (void)!::write(fds[1], message.data(), message.size());
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        message.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (timedOut) return "timed out";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return message.empty() ? "child failed" : message;
    return message;
}

}  // namespace harrowmet::testing

#define HARROWMET_IN_PRIVATE_NETWORK(...)                                             \
    do {                                                                               \
        if (auto why = ::harrowmet::testing::privateNetworkUnavailable()) GTEST_SKIP() << *why; \
        const std::string outcome = ::harrowmet::testing::inPrivateNetwork(__VA_ARGS__);\
        if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);        \
        EXPECT_EQ(outcome, "");                                                        \
    } while (false)

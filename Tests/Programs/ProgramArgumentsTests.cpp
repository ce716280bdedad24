// Every program reads its command line the same way: --help prints the usage and succeeds, an unknown or
// incomplete argument is named in one line with the usage status (2), a missing privilege ends with 77.
// Only command lines that end before the program does anything are run here.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Ran {
    std::optional<int> status;  // none: did not end by itself within the limit
    std::string out, err;
};

/// Runs `program` with `arguments`, as uid 65534 when `unprivileged` and this is root; ended by its pid
/// after 20 s.
Ran run(const char* program, const std::vector<std::string>& arguments, bool unprivileged = false) {
    Ran ran;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return ran;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(120);
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    // Its streams are closed once it ends, but it may not have been reaped yet.
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(10'000);
    if (waited == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (waited == pid && WIFEXITED(status)) {
        ran.status = WEXITSTATUS(status);
    }
    for (const auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    return ran;
}

struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string said;  // in the usage (status 0) or the one line of error
    bool unprivileged = false;
};

void check(const char* program, const std::string& name, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += " " + argument;
        SCOPED_TRACE(name + shown);
        const Ran ran = run(program, c.arguments, c.unprivileged);
        ASSERT_TRUE(ran.status.has_value()) << "did not end; stderr: " << ran.err;
        EXPECT_EQ(*ran.status, c.status) << ran.err;
        if (c.status == 0) {
            EXPECT_EQ(ran.out.rfind("usage: " + name, 0), 0u) << ran.out;
            EXPECT_NE(ran.out.find(c.said), std::string::npos) << ran.out;
            EXPECT_EQ(ran.err, "");
        } else {
            EXPECT_EQ(ran.err.rfind(name + ": ", 0), 0u) << ran.err;
            EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
            EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
            EXPECT_EQ(ran.out, "");
        }
    }
}

TEST(ProgramArguments, Application) {
    check(HARROWMET_APP, "harrowmet",
          {
              {{"--help"}, 0, "--headless"},
              {{"--headless", "-h"}, 0, "--socket-folder DIR"},
              {{"--headless", "--frobnicate"}, 2, "unknown option --frobnicate"},
              {{"--headless", "stray"}, 2, "unexpected argument stray"},
              {{"--headless", "--socket-folder"}, 2, "--socket-folder needs a value"},
              {{"--headless", "--socket-folder", "relative/run"}, 2, "--socket-folder needs an absolute path"},
              {{"--headless", "--headless"}, 2, "--headless given twice"},
          });
}

TEST(ProgramArguments, EndpointService) {
    check(HARROWMET_ENDPOINTD, "harrowmet-endpointd",
          {
              {{"--help"}, 0, "--mount DIR"},
              {{"--frobnicate"}, 2, "unknown option --frobnicate"},
              {{"--mount"}, 2, "--mount needs a value"},
              {{"--mount", ""}, 2, "--mount needs a value"},
              {{"--state-folder", "/a", "--state-folder", "/b"}, 2, "--state-folder given twice"},
              // The command line is read before the privilege is looked at.
              {{"--frobnicate"}, 2, "unknown option --frobnicate", true},
              {{}, 77, "must run as root", true},
              {{"--foreground"}, 77, "must run as root", true},
              // The root file system is never marked from the command line.
              {{"--mount", "/"}, 2, "--mount / refused: it holds the root file system"},
          });
}

TEST(ProgramArguments, NetworkService) {
    check(HARROWMET_NETFILTERD, "harrowmet-netfilterd",
          {
              {{"--help"}, 0, "--state-folder DIR"},
              {{"--help"}, 0, "--flow-owners WAY"},
              {{"--frobnicate"}, 2, "unknown option --frobnicate"},
              {{"--socket-folder"}, 2, "--socket-folder needs a value"},
              {{"--state-folder", "state"}, 2, "--state-folder needs an absolute path"},
              {{"--flow-owners", "ebpf"}, 2, "--flow-owners takes connect-time or proc"},
              {{"--flow-owners"}, 2, "--flow-owners needs a value"},
              {{"--flow-owners", "proc"}, 77, "must run as root", true},
              {{"--flow-owners", "connect-time"}, 77, "must run as root", true},
              {{"--frobnicate"}, 2, "unknown option --frobnicate", true},
              {{}, 77, "must run as root", true},
              // Still accepted from units and scripts that pass it.
              {{"--packet-queue"}, 77, "must run as root", true},
          });
}

}  // namespace

#pragma once

// What the tests of the real fanotify source on private mounts share: a throw-away unprivileged user, a
// child process with a mount namespace and a tmpfs of its own, and a decider that plays the enforcer.
// Needs root; the tests skip with one line elsewhere.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EndpointKit/Source/RealEndpointEventSource.h"

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

std::optional<std::string> kernelTestsUnavailable() {
    if (::geteuid() != 0) return "needs root (CAP_SYS_ADMIN) for fanotify and private mounts";
    const int fd = ::fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
    if (fd < 0) return std::string("fanotify permission events unavailable: ") + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
}

/// Runs `argv` as uid/gid 65534 with no groups; its exit status, or -1 when it did not end in time (then
/// it is killed by pid).
int runAsNobody(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s) {
    // Built before the fork: the child of a process with threads may only make system calls (an
    // allocation there can wait forever on a lock another thread held at the fork).
    std::vector<char*> args;
    for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(120);
        ::execv(args[0], args.data());
        ::_exit(121);
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(2ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

/// Plays the enforcer in the namespace child: answers every authorisation with `decide` and keeps it.
class Decider {
public:
    explicit Decider(std::function<EndpointVerdict(const EndpointAuthRequest&)> decide) : decide_(std::move(decide)) {}

    void attach(RealEndpointEventSource& source) {
        source.messages(
            [this, &source](EndpointMessage message) {
                const auto* auth = std::get_if<EndpointMessage::Auth>(&message.value);
                if (!auth) return;
                const EndpointVerdict verdict = decide_(auth->request);
                {
                    // Kept before answering: the answer lets the process go on, and the test reads the
                    // requests as soon as it has ended.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(auth->request);
                }
                source.respond(auth->id, verdict);
            },
            [] {});
    }

    std::vector<EndpointAuthRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::function<EndpointVerdict(const EndpointAuthRequest&)> decide_;
    std::mutex mutex_;
    std::vector<EndpointAuthRequest> requests_;
};

std::optional<std::string> execPath(const EndpointAuthRequest& request) {
    const auto* exec = std::get_if<EndpointAuthRequest::Exec>(&request.value);
    if (!exec) return std::nullopt;
    return exec->child.executablePath().string();
}

std::optional<std::string> accessPath(const EndpointAuthRequest& request) {
    const auto* access = std::get_if<EndpointAuthRequest::FileAccess>(&request.value);
    if (!access) return std::nullopt;
    return access->path.string();
}

/// The body runs in a forked child with a private mount namespace and a tmpfs (mode 0755) on `folder`;
/// it returns "" on success, else what failed. The parent reports it.
std::string inPrivateTmpfs(const std::function<std::string(const fs::path& folder)>& body, std::chrono::seconds timeout = 90s) {
    std::string pattern = (fs::temp_directory_path() / "harrowmet-walkaround-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return "mkdtemp failed";
    const fs::path folder = pattern;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::string message;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            message = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
        } else if (::mount("harrowmet-walkaround", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            message = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        } else {
            try {
                message = body(folder);
            } catch (const std::exception& error) {
                message = std::string("exception: ") + error.what();
            }
            ::umount2(folder.c_str(), MNT_DETACH);
        }
        std::size_t written = 0;
        while (written < message.size()) {
            const ssize_t n = ::write(fds[1], message.data() + written, message.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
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
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::rmdir(folder.c_str());  // the tmpfs lived in the child's namespace only
    if (timedOut) return "timed out" + (message.empty() ? "" : ": " + message);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return message.empty() ? "the namespace child failed" : message;
    return message;
}

/// The source marking the file system of `folder` (and following mounts below it), with this process's
/// opens decided too (another pid stands for the service).
std::unique_ptr<RealEndpointEventSource> openSource(const fs::path& folder, std::string& problem) {
    RealEndpointEventSource::Options options;
    options.fileSystems = {folder.string()};
    options.servicePid = 1;
    auto made = RealEndpointEventSource::make(options);
    if (auto* error = std::get_if<EndpointSetupError>(&made)) {
        problem = "source not opened: " + error->description();
        return nullptr;
    }
    return std::move(std::get<0>(made));
}

void copyProgram(const fs::path& from, const fs::path& to, fs::perms mode = fs::perms(0755)) {
    fs::copy_file(from, to);
    fs::permissions(to, mode);
}

}  // namespace
}  // namespace harrowmet

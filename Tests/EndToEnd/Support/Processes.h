#pragma once

// Processes and files for the end-to-end test: long-running programs ended by pid, bounded waits for
// log lines, and the private mount and network namespaces the whole run happens in.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/NetworkExtension/NetfilterRules.h"

namespace harrowmet::endtoend {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

inline std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::uintmax_t sizeOf(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

/// The last lines of a log, for failure messages.
inline std::string tail(const fs::path& file, std::size_t lines = 40) {
    const std::string text = contents(file);
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen <= lines;) {
        --start;
        if (text[start] == '\n') ++seen;
    }
    return "---- " + file.filename().string() + " ----\n" + text.substr(start == 0 ? 0 : start + 1);
}

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = SteadyClock::now() + timeout;
    while (!condition()) {
        if (SteadyClock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

/// The position just after `text` in the log, looking from `from` on, waiting up to `timeout`.
inline std::optional<std::size_t> waitForLine(const fs::path& log, const std::string& text, std::size_t from,
                                              std::chrono::milliseconds timeout) {
    std::optional<std::size_t> found;
    waitUntil(
        [&] {
            const std::string now = contents(log);
            const auto at = from <= now.size() ? now.find(text, from) : std::string::npos;
            if (at != std::string::npos) found = at + text.size();
            return found.has_value();
        },
        timeout);
    return found;
}

/// N from the first line holding `before` N `after` in the log (as "Snapshot v12 applied"), from `from` on.
inline std::optional<std::uint64_t> numberBetween(const fs::path& log, const std::string& before, const std::string& after,
                                                  std::size_t from) {
    const std::string text = contents(log);
    for (std::size_t at = from <= text.size() ? text.find(before, from) : std::string::npos; at != std::string::npos;
         at = text.find(before, at + 1)) {
        std::size_t end = at + before.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > at + before.size() && text.compare(end, after.size(), after) == 0)
            return std::stoull(text.substr(at + before.size(), end - at - before.size()));
    }
    return std::nullopt;
}

/// The account that runs the application in the test: a user without any privilege, as on a desktop.
inline std::pair<uid_t, gid_t> unprivilegedUser() {
    if (const passwd* nobody = ::getpwnam("nobody")) return {nobody->pw_uid, nobody->pw_gid};
    return {65534, 65534};
}

/// Gives `folder` and everything below it to `user`.
inline void handOver(const fs::path& folder, std::pair<uid_t, gid_t> user) {
    std::error_code error;
    (void)::lchown(folder.c_str(), user.first, user.second);
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        (void)::lchown(it->path().c_str(), user.first, user.second);
}

/// A program started as a child process with its output in a log; ended by its pid when it is dropped.
/// It dies with the thread that started it (PR_SET_PDEATHSIG), so a test killed half-way leaves none.
class Program {
public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { kill(); }

    /// `environment` empty: the caller's own. `user`: the uid and gid to run as (the caller's when none).
    bool start(const std::string& path, const std::vector<std::string>& arguments, const fs::path& log,
               const std::vector<std::string>& environment = {},
               std::optional<std::pair<uid_t, gid_t>> user = std::nullopt) {
        kill();
        std::vector<std::string> argvText{path};
        argvText.insert(argvText.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = environment;
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0))
                ::_exit(126);
            if (environment.empty())
                ::execv(argv[0], argv.data());
            else
                ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fd);
        exited_ = false;
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }

    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    /// SIGTERM, then the exit status (128 + signal for a signal); none when it did not end within the
    /// timeout, in which case it is killed.
    std::optional<int> stop(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return std::nullopt;
        if (!exited_) ::kill(pid_, SIGTERM);
        if (!waitUntil([this] { return !running(); }, timeout)) {
            kill();
            return std::nullopt;
        }
        return status_;
    }

    void kill() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            exited_ = true;
            status_ = 128 + SIGKILL;
        }
    }

private:
    pid_t pid_ = -1;
    bool exited_ = true;
    int status_ = -1;
};

/// Why the whole run cannot happen on this machine, or none.
inline std::optional<std::string> privateNamespacesUnavailable() {
    if (::geteuid() != 0) return "needs root: fanotify and mounts need CAP_SYS_ADMIN, a private network CAP_NET_ADMIN";
    // Effective capabilities from /proc: a root inside a container may lack them.
    std::istringstream status(contents("/proc/self/status"));
    std::string line;
    unsigned long long effective = 0;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0) effective = std::stoull(line.substr(7), nullptr, 16);
    constexpr int capNetAdmin = 12, capSysAdmin = 21;
    if (!(effective & (1ull << capSysAdmin)) || !(effective & (1ull << capNetAdmin)))
        return "needs CAP_SYS_ADMIN and CAP_NET_ADMIN";
    if (contents("/proc/filesystems").find("\toverlay\n") == std::string::npos)
        return "needs overlayfs to show the built programs at their installed paths";
    for (const char* tool : {"ip", "nft", "iptables-nft"})
        if (runCommand({tool, "-V"}).exitStatus != 0 && runCommand({tool, "--version"}).exitStatus != 0)
            return std::string("needs the tool ") + tool;
    return std::nullopt;
}

/// Runs `body` in a child process with mount and network namespaces of its own (mounts private,
/// loopback up, a tmpfs on `privateFolder`), so nothing it mounts or filters reaches the machine; both
/// go away with the child and its children. The body returns "" on success, else what failed; "skip: "
/// from the child means the namespaces could not be made.
inline std::string inPrivateNamespaces(const fs::path& privateFolder, const std::function<std::string()>& body,
                                       std::chrono::seconds timeout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed from outside takes the whole run with it
        std::string message;
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            message = std::string("skip: cannot make private mount and network namespaces: ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            message = std::string("skip: cannot make the mounts private: ") + std::strerror(errno);
        } else if (runCommand({"ip", "link", "set", "lo", "up"}).exitStatus != 0) {
            message = "skip: cannot bring loopback up";
        } else if (::mount("harrowmet-e2e", privateFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            message = std::string("cannot mount a tmpfs on the private folder: ") + std::strerror(errno);
        } else {
            try {
                message = body();
            } catch (const std::exception& error) {
                message = std::string("exception: ") + error.what();
            }
        }
        std::size_t written = 0;
        while (written < message.size()) {
            const ssize_t n = ::write(fds[1], message.data() + written, message.size() - written);
            if (n <= 0) break;
            written += std::size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    const auto deadline = SteadyClock::now() + timeout;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        message.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    // Its children die with it (PR_SET_PDEATHSIG), its namespaces and mounts with the last of them.
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (timedOut) return "timed out after " + std::to_string(timeout.count()) + " s" + (message.empty() ? "" : ": " + message);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return message.empty() ? "the namespace child failed" : message;
    return message;
}

/// Mounts an overlay on `target` whose changes live in `scratch` (in the private tmpfs), so files can
/// be added there without touching the machine's folder. None on success, else what failed.
inline std::optional<std::string> overlay(const fs::path& target, const fs::path& scratch) {
    std::error_code error;
    fs::create_directories(scratch / "upper", error);
    fs::create_directories(scratch / "work", error);
    if (error) return "cannot make " + scratch.string() + ": " + error.message();
    // The overlay's root takes the upper folder's owner and mode.
    ::chmod((scratch / "upper").c_str(), 0755);
    const std::string options = "lowerdir=" + target.string() + ",upperdir=" + (scratch / "upper").string() +
                                ",workdir=" + (scratch / "work").string();
    if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0)
        return "cannot mount an overlay on " + target.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace harrowmet::endtoend

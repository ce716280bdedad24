// Kernel tests of the fanotify event source. They need root (CAP_SYS_ADMIN) and mark only a private
// temporary folder; marks go with the source, the folder with its guard, children are ended by pid.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <pthread.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "EndpointKit/Source/FanotifyConversion.h"
#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "Platform/CodeSigning/CodeSigningReader.h"

extern char** environ;

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Ops = FileOperationSet;

struct TemporaryFolder {
    fs::path path;
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-fanotify-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// Children a test started, ended by pid whatever happens.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Exit status, or -1 when it did not end within the timeout (then it is killed).
    int wait(pid_t pid, std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(pids, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(2ms);
        }
        return -1;
    }
};

// Plays the enforcer: keeps every message, and answers authorisation events with `decide` when set.
class Recorder {
public:
    std::function<std::optional<EndpointVerdict>(const EndpointAuthRequest&)> decide;

    void attach(RealEndpointEventSource& source) {
        source_ = &source;
        source.messages([this](EndpointMessage message) { take(std::move(message)); }, [this] {
            std::lock_guard lock(mutex_);
            finished_ = true;
            changed_.notify_all();
        });
    }

    // The first kept message that matches, waiting up to the timeout.
    std::optional<EndpointMessage> waitFor(const std::function<bool(const EndpointMessage&)>& matches,
                                           std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<EndpointMessage> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const EndpointMessage& message : messages_)
                if (matches(message)) {
                    found = message;
                    return true;
                }
            return false;
        });
        return found;
    }

    bool finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Whether the run holding the latest message so far ends: that message or a later one says nothing
    // follows it (within `timeout`). A busy machine's process news may keep runs coming, but each ends.
    bool latestRunEnds(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        if (messages_.empty()) return false;
        const std::size_t from = messages_.size() - 1;
        return changed_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < messages_.size(); ++i)
                if (!messages_[i].moreFollows) return true;
            return false;
        });
    }

private:
    void take(EndpointMessage message) {
        if (auto* auth = std::get_if<EndpointMessage::Auth>(&message.value); auth && decide) {
            if (auto verdict = decide(auth->request)) source_->respond(auth->id, *verdict);
        }
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }

    RealEndpointEventSource* source_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<EndpointMessage> messages_;
    bool finished_ = false;
};

const EndpointAuthRequest* authOf(const EndpointMessage& message) {
    const auto* auth = std::get_if<EndpointMessage::Auth>(&message.value);
    return auth ? &auth->request : nullptr;
}

const EndpointAuthRequest::FileAccess* fileAccessOf(const EndpointMessage& message, const fs::path& path) {
    const auto* request = authOf(message);
    const auto* access = request ? std::get_if<EndpointAuthRequest::FileAccess>(&request->value) : nullptr;
    return access && access->path.string() == path.string() ? access : nullptr;
}

// A pseudo-terminal: its leading side, closed with it, and the path a child opens to take it as its
// controlling terminal (empty when none could be made).
struct PseudoTerminal {
    int leader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::string follower = [this]() -> std::string {
        const char* name = leader >= 0 && ::grantpt(leader) == 0 && ::unlockpt(leader) == 0 ? ::ptsname(leader) : nullptr;
        return name ? name : "";
    }();
    PseudoTerminal() = default;
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    ~PseudoTerminal() {
        if (leader >= 0) ::close(leader);
    }
};

class FanotifySourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root (CAP_SYS_ADMIN)";
        ASSERT_FALSE(folder.path.empty());
    }

    std::unique_ptr<RealEndpointEventSource> open(std::int32_t servicePid = 0, std::function<void()> beforeConversion = {}) {
        RealEndpointEventSource::Options options;
        options.folders = {folder.path.string()};
        options.servicePid = servicePid;
        options.beforeConversion = std::move(beforeConversion);
        auto made = RealEndpointEventSource::make(options);
        if (auto* error = std::get_if<EndpointSetupError>(&made)) {
            ADD_FAILURE() << "fanotify source not opened: " << error->description();
            return nullptr;
        }
        return std::move(std::get<0>(made));
    }

    fs::path copyProgram(const char* name = "true") {
        const fs::path target = folder.path / name;
        fs::copy_file("/bin/true", target);
        fs::permissions(target, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        return target;
    }

    // The launch request whose new program runs as `pid`.
    std::optional<EndpointMessage> waitForLaunchOf(pid_t pid) {
        return recorder.waitFor([&](const EndpointMessage& m) {
            const auto* request = authOf(m);
            const auto* exec = request ? std::get_if<EndpointAuthRequest::Exec>(&request->value) : nullptr;
            return exec && exec->child.processID() == pid;
        });
    }

    // posix_spawn reports the exec's own errno (EPERM for a refused exec).
    int spawn(const fs::path& program, pid_t* pid, std::vector<std::string> arguments = {}) {
        std::vector<char*> argv;
        std::string name = program.string();
        argv.push_back(name.data());
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int result = ::posix_spawn(pid, name.c_str(), nullptr, nullptr, argv.data(), environ);
        if (result == 0) children.pids.push_back(*pid);
        return result;
    }

    TemporaryFolder folder;  // destroyed after the source (declared first)
    Children children;
    Recorder recorder;
    std::set<std::uint64_t> seen;
};

TEST_F(FanotifySourceTest, ExecInTheMarkedFolderIsAnExecAuthorisationThatAllowRuns) {
    const fs::path program = copyProgram();
    auto source = open();
    ASSERT_TRUE(source);
    recorder.decide = [](const EndpointAuthRequest& request) -> std::optional<EndpointVerdict> {
        if (std::holds_alternative<EndpointAuthRequest::Exec>(request.value)) return EndpointVerdict::allow();
        return EndpointVerdict::allow();
    };
    recorder.attach(*source);

    pid_t pid = 0;
    ASSERT_EQ(spawn(program, &pid), 0);
    EXPECT_EQ(children.wait(pid), 0);
    const auto message = recorder.waitFor([](const EndpointMessage& m) {
        const auto* request = authOf(m);
        return request && std::holds_alternative<EndpointAuthRequest::Exec>(request->value);
    });
    ASSERT_TRUE(message);
    const auto& exec = std::get<EndpointAuthRequest::Exec>(authOf(*message)->value);
    EXPECT_EQ(exec.child.executablePath().string(), fs::canonical(program).string());
    EXPECT_EQ(exec.child.processID(), pid);
    EXPECT_EQ(exec.parentProcessID, pid);  // the process that performs the exec keeps its pid
    EXPECT_EQ(exec.child.parentProcessID(), ::getpid());
    // The exec's own open of the program is part of the launch: no file event for it.
    EXPECT_FALSE(recorder.waitFor([&](const EndpointMessage& m) { return fileAccessOf(m, fs::canonical(program)); }, 200ms));
    EXPECT_GE(source->health().foldedExecOpens, 1u);
}

// A launch carries its launcher's terminal as it is at the exec: one child takes a pseudo-terminal as
// its controlling terminal before it execs, another only starts a session of its own.
TEST_F(FanotifySourceTest, ALaunchHasTheTerminalItsLauncherHasAtTheExec) {
    const fs::path program = copyProgram();
    const PseudoTerminal terminal;
    ASSERT_FALSE(terminal.follower.empty());
    const std::string& follower = terminal.follower;
    auto source = open();
    ASSERT_TRUE(source);
    recorder.decide = [](const EndpointAuthRequest&) -> std::optional<EndpointVerdict> { return EndpointVerdict::allow(); };
    recorder.attach(*source);

    const std::string name = program.string();
    for (const bool withTerminal : {true, false}) {
        SCOPED_TRACE(withTerminal ? "with a controlling terminal" : "without one");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (::setsid() < 0) ::_exit(120);
            if (withTerminal) {
                const int fd = ::open(follower.c_str(), O_RDWR);
                if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(121);
            }
            char* const argv[] = {const_cast<char*>(name.c_str()), nullptr};
            ::execve(name.c_str(), argv, environ);
            ::_exit(122);
        }
        children.pids.push_back(pid);
        ASSERT_EQ(children.wait(pid), 0);
        const auto message = waitForLaunchOf(pid);
        ASSERT_TRUE(message);
        const auto& exec = std::get<EndpointAuthRequest::Exec>(authOf(*message)->value);
        EXPECT_EQ(exec.child.hasControllingTerminal(), std::optional<bool>(withTerminal));
        EXPECT_EQ(exec.child.parentProcessID(), ::getpid());
    }
}

// A launcher whose identity the source holds already (read at its fork, or for an open of its own) may
// take a terminal after that read; its launch still has it. Here the child waits until its fork has been
// converted, opens a marked file (its identity is read for that), then takes the terminal and execs.
TEST_F(FanotifySourceTest, ALaunchHasTheTerminalTakenAfterTheLauncherWasRead) {
    const fs::path program = copyProgram();
    const fs::path data = folder.path / "data";
    std::ofstream(data) << "data\n";
    const PseudoTerminal terminal;
    ASSERT_FALSE(terminal.follower.empty());
    const std::string& follower = terminal.follower;
    auto source = open();
    ASSERT_TRUE(source);
    recorder.decide = [](const EndpointAuthRequest&) -> std::optional<EndpointVerdict> { return EndpointVerdict::allow(); };
    recorder.attach(*source);

    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const std::string name = program.string();
    const std::string dataName = data.string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(119);
        const int opened = ::open(dataName.c_str(), O_RDONLY);
        if (opened < 0) ::_exit(120);
        ::close(opened);
        if (::setsid() < 0) ::_exit(121);
        const int fd = ::open(follower.c_str(), O_RDWR);
        if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(122);
        char* const argv[] = {const_cast<char*>(name.c_str()), nullptr};
        ::execve(name.c_str(), argv, environ);
        ::_exit(123);
    }
    children.pids.push_back(pid);
    ::close(go[0]);
    // The fork's news reached the stream: the child's open comes after it.
    const bool forked = recorder.waitFor([&](const EndpointMessage& m) {
        const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
        const auto* fork = notify ? std::get_if<EndpointNotification::Fork>(&notify->notification.value) : nullptr;
        return fork && fork->childProcessID == pid;
    }).has_value();
    EXPECT_TRUE(forked);
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    ASSERT_EQ(children.wait(pid), 0);
    const auto message = waitForLaunchOf(pid);
    ASSERT_TRUE(message);
    const auto& exec = std::get<EndpointAuthRequest::Exec>(authOf(*message)->value);
    EXPECT_EQ(exec.child.hasControllingTerminal(), std::optional<bool>(true));
    EXPECT_EQ(exec.child.parentProcessID(), ::getpid());
}

TEST_F(FanotifySourceTest, DeniedExecFailsWithEPERM) {
    const fs::path program = copyProgram();
    auto source = open();
    ASSERT_TRUE(source);
    recorder.decide = [](const EndpointAuthRequest& request) -> std::optional<EndpointVerdict> {
        if (std::holds_alternative<EndpointAuthRequest::Exec>(request.value)) return EndpointVerdict::deny();
        return EndpointVerdict::allow();
    };
    recorder.attach(*source);
    pid_t pid = 0;
    EXPECT_EQ(spawn(program, &pid), EPERM);
    EXPECT_EQ(source->pendingCount(), 0u);
}

// A launch is decided alike whichever thread converts it: the converter while the program's code is
// not known (it may read files), the reader once it is and the converter is idle. Each launch carries its
// program, process and launcher, and its verdict holds, allowed or refused.
TEST_F(FanotifySourceTest, ALaunchIsTheSameWhetherTheConverterOrTheReaderConvertsIt) {
    const fs::path program = copyProgram();
    const std::string path = fs::canonical(program).string();
    auto source = open();
    ASSERT_TRUE(source);
    if (!source->health().procConnectorRunning) GTEST_SKIP() << "no proc connector here: " << source->health().procConnectorProblem;
    struct Converted {
        EndpointAuthRequest::Exec exec;
        std::string thread;
    };
    std::mutex mutex;
    std::vector<Converted> converted;
    std::atomic<bool> allows{true};
    recorder.decide = [&](const EndpointAuthRequest& request) -> std::optional<EndpointVerdict> {
        const auto* exec = std::get_if<EndpointAuthRequest::Exec>(&request.value);
        if (!exec) return EndpointVerdict::allow();
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(mutex);
            converted.push_back({*exec, name});
        }
        return allows ? EndpointVerdict::allow() : EndpointVerdict::deny();
    };
    recorder.attach(*source);
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "allowed" : "refused");
        allows = allowed;
        std::set<std::string> threads;
        // The converter may be busy with the machine's other processes now and then: the reader takes a
        // launch on only while it is idle.
        for (int attempt = 0; attempt < 100 && !(threads.contains("fanotify-read") && attempt >= 2); ++attempt) {
            pid_t pid = 0;
            const int result = spawn(program, &pid);
            std::lock_guard lock(mutex);
            ASSERT_FALSE(converted.empty());
            const Converted last = converted.back();
            converted.clear();
            threads.insert(last.thread);
            EXPECT_EQ(last.exec.child.executablePath().string(), path) << last.thread;
            EXPECT_EQ(last.exec.child.parentProcessID(), ::getpid()) << last.thread;
            EXPECT_EQ(last.exec.parentProcessID, last.exec.child.processID()) << last.thread;
            if (allowed) {
                ASSERT_EQ(result, 0) << last.thread;
                EXPECT_EQ(last.exec.child.processID(), pid) << last.thread;
                EXPECT_EQ(children.wait(pid), 0) << last.thread;
            } else {
                EXPECT_EQ(result, EPERM) << last.thread;
            }
        }
        EXPECT_TRUE(threads.contains("fanotify-read")) << "no launch was converted on the reader";
    }
    EXPECT_EQ(source->pendingCount(), 0u);
}

TEST_F(FanotifySourceTest, OpensCarryTheirOperations) {
    const fs::path file = folder.path / "data.txt";
    { std::ofstream(file) << "hello"; }
    // Another pid stands for the service, so this test process's opens are decided.
    auto source = open(/*servicePid=*/1);
    ASSERT_TRUE(source);
    recorder.decide = [](const EndpointAuthRequest&) -> std::optional<EndpointVerdict> { return EndpointVerdict::allow(); };
    recorder.attach(*source);

    const fs::path canonical = fs::canonical(file);
    const auto operationsOf = [&](const std::function<int()>& opening) -> std::optional<FileOperationSet> {
        const int fd = opening();
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        auto message = recorder.waitFor([&](const EndpointMessage& m) {
            const auto* access = fileAccessOf(m, canonical);
            return access && access->process.processID() == ::getpid() && !seen.count(std::get<EndpointMessage::Auth>(m.value).id);
        });
        if (!message) return std::nullopt;
        seen.insert(std::get<EndpointMessage::Auth>(message->value).id);
        return fileAccessOf(*message, canonical)->operations;
    };
    EXPECT_EQ(operationsOf([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }), Ops::read);
    EXPECT_EQ(operationsOf([&] { return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); }), Ops::modify);
    EXPECT_EQ(operationsOf([&] { return ::open(file.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC); }), Ops::read | Ops::modify);
    const fs::path created = folder.path / "new.txt";
    const auto createdOps = [&]() -> std::optional<FileOperationSet> {
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        auto message = recorder.waitFor([&](const EndpointMessage& m) { return fileAccessOf(m, folder.path / "new.txt") != nullptr; });
        if (!message) return std::nullopt;
        return fileAccessOf(*message, folder.path / "new.txt")->operations;
    }();
    EXPECT_EQ(createdOps, Ops::create | Ops::modify);
    EXPECT_EQ(source->health().unreadableFlags, 0u);
    // openat2 keeps its flags in the opener's memory, where another thread can rewrite them once the
    // kernel has copied them: even a read-only openat2 counts as read and write.
    EXPECT_EQ(operationsOf([&] {
                  open_how how{};
                  how.flags = O_RDONLY | O_CLOEXEC;
                  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how));
              }),
              FanotifyConversion::unreadableFlagsOperations);
    EXPECT_EQ(source->health().unreadableFlags, 1u);
}

TEST_F(FanotifySourceTest, TheServiceWritingInTheMarkedFolderDoesNotWaitOnItself) {
    auto source = open();  // this process is the service
    ASSERT_TRUE(source);
    recorder.attach(*source);  // an enforcer that never answers
    auto writing = std::async(std::launch::async, [&] {
        std::ofstream(folder.path / "state.json") << "{}";
        std::ifstream in(folder.path / "state.json");
        std::string text;
        in >> text;
        return text;
    });
    const bool done = writing.wait_for(10s) == std::future_status::ready;
    if (!done) source->stop();  // unblocks the writer: stopping allows everything held
    ASSERT_TRUE(done) << "the service's own open waited on its own verdict";
    EXPECT_EQ(writing.get(), "{}");
    EXPECT_GE(source->health().ownOpens, 2u);
    EXPECT_EQ(source->pendingCount(), 0u);
}

TEST_F(FanotifySourceTest, RespondTwiceAnswersOnceAndStopAllowsWhatIsHeld) {
    const fs::path file = folder.path / "held.txt";
    { std::ofstream(file) << "x"; }
    auto source = open(/*servicePid=*/1);
    ASSERT_TRUE(source);
    recorder.attach(*source);  // holds every event
    pid_t pid = 0;
    // cat opens the file and waits on us; stopping must release it.
    ASSERT_EQ(spawn("/bin/cat", &pid, {file.string()}), 0);
    const auto held = recorder.waitFor([&](const EndpointMessage& m) { return fileAccessOf(m, fs::canonical(file)) != nullptr; });
    ASSERT_TRUE(held);
    EXPECT_EQ(source->pendingCount(), 1u);
    const std::uint64_t id = std::get<EndpointMessage::Auth>(held->value).id;
    source->respond(id, EndpointVerdict::deny());
    source->respond(id, EndpointVerdict::allow());  // ignored
    EXPECT_EQ(children.wait(pid), 1);                // cat: Operation not permitted
    EXPECT_EQ(source->pendingCount(), 0u);

    pid_t second = 0;
    ASSERT_EQ(spawn("/bin/cat", &second, {file.string()}), 0);
    ASSERT_TRUE(recorder.waitFor([&](const EndpointMessage& m) {
        const auto* access = fileAccessOf(m, fs::canonical(file));
        return access && access->process.processID() == second;
    }));
    source->stop();
    EXPECT_EQ(children.wait(second), 0);
    EXPECT_EQ(source->health().answeredAtStop, 1u);
    EXPECT_TRUE(recorder.finished());
}

TEST_F(FanotifySourceTest, ForkExecAndExitKeepTheTreeCurrent) {
    auto source = open();
    ASSERT_TRUE(source);
    if (!source->health().procConnectorRunning) GTEST_SKIP() << "no proc connector here: " << source->health().procConnectorProblem;
    recorder.attach(*source);
    pid_t pid = 0;
    ASSERT_EQ(spawn("/bin/sleep", &pid, {"30"}), 0);
    EXPECT_TRUE(recorder.waitFor([&](const EndpointMessage& m) {
        const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
        const auto* fork = notify ? std::get_if<EndpointNotification::Fork>(&notify->notification.value) : nullptr;
        return fork && fork->childProcessID == pid && fork->parentProcessID == ::getpid();
    }));
    EXPECT_TRUE(recorder.waitFor([&](const EndpointMessage& m) {
        const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
        const auto* exec = notify ? std::get_if<EndpointNotification::Exec>(&notify->notification.value) : nullptr;
        return exec && exec->process.processID() == pid && exec->process.executablePath().string() == fs::canonical("/bin/sleep").string();
    }));
    ::kill(pid, SIGKILL);
    children.wait(pid);
    EXPECT_TRUE(recorder.waitFor([&](const EndpointMessage& m) {
        const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
        const auto* exit = notify ? std::get_if<EndpointNotification::Exit>(&notify->notification.value) : nullptr;
        return exit && exit->processID == pid;
    }));
}

// Each exec is told with the program it loaded, from the process news, even when the process has run
// another before the converter comes to it: a shell that execs sleep at once is in the stream as the
// shell and then as sleep (read from /proc both would be sleep, and the shell's lineage lost).
TEST_F(FanotifySourceTest, EachExecIsToldWithTheProgramItLoadedWhenAnotherFollowedBeforeItWasHandled) {
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool closed = true;
    auto source = open(0, [&] {
        std::unique_lock lock(gateMutex);
        gateChanged.wait_for(lock, 10s, [&] { return !closed; });
    });
    ASSERT_TRUE(source);
    if (!source->health().processNewsRunning) GTEST_SKIP() << "no eBPF process news here: " << source->health().processNewsProblem;
    recorder.attach(*source);
    const std::string shell = fs::canonical("/bin/sh").string();
    const std::string sleep = fs::canonical("/bin/sleep").string();
    pid_t pid = 0;
    ASSERT_EQ(spawn("/bin/sh", &pid, {"-c", "exec /bin/sleep 30"}), 0);
    // Both execs are done while the converter waits at the gate.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::error_code error;
    while (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() != sleep &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    {
        std::lock_guard lock(gateMutex);
        closed = false;
        gateChanged.notify_all();
    }
    for (const std::string& program : {shell, sleep}) {
        SCOPED_TRACE(program);
        EXPECT_TRUE(recorder.waitFor([&](const EndpointMessage& m) {
            const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
            const auto* exec = notify ? std::get_if<EndpointNotification::Exec>(&notify->notification.value) : nullptr;
            return exec && exec->process.processID() == pid && exec->process.executablePath().string() == program;
        }));
    }
    ::kill(pid, SIGKILL);
    children.wait(pid);
}

// Counts, per path, how often the code of an open file is looked up, answering from the process-wide reader.
class CountingCode final : public ExecutableIdentitySource {
public:
    std::optional<ExecutableIdentity> identityOfProcess(std::int32_t processID) override {
        return real_->identityOfProcess(processID);
    }
    std::optional<ExecutableIdentity> identityOfFile(const std::string& path) override {
        count(path);
        return real_->identityOfFile(path);
    }
    std::optional<ExecutableIdentity> identityOfOpenFile(int fd, const std::string& path) override {
        count(path);
        return real_->identityOfOpenFile(fd, path);
    }
    std::optional<ExecutableIdentity> identityAndKeyOfOpenFile(int fd, const std::string& path, FileKey& key) override {
        count(path);
        return real_->identityAndKeyOfOpenFile(fd, path, key);
    }
    int lookupsOf(const std::string& path) {
        std::lock_guard lock(mutex_);
        return lookups_[path];
    }

private:
    void count(const std::string& path) {
        std::lock_guard lock(mutex_);
        ++lookups_[path];
    }
    const std::shared_ptr<CodeSigningReader> real_ = CodeSigningReader::system();
    std::mutex mutex_;
    std::map<std::string, int> lookups_;
};

// An exec's news are told with the program its launch was decided for when they name that very file,
// without looking its code up again; a launch that was refused leaves nothing behind for the process's
// next exec, which is told with the program it loaded.
TEST_F(FanotifySourceTest, AnExecIsToldWithTheProgramItsLaunchWasDecidedForOnlyWhenItLoadedIt) {
    struct Case {
        const char* name;
        bool allowed;
    };
    for (const Case& row : {Case{"allowed launch", true}, Case{"refused launch, then sleep", false}}) {
        SCOPED_TRACE(row.name);
        const fs::path program = copyProgram(row.allowed ? "allowed" : "refused");
        const std::string launched = fs::canonical(program).string();
        const std::string sleep = fs::canonical("/bin/sleep").string();
        const auto code = std::make_shared<CountingCode>();
        const ProcessInspector inspector(std::make_shared<ProcReader>(), code);
        Recorder stream;  // outlives the source, which finishes it
        RealEndpointEventSource::Options options;
        options.folders = {folder.path.string()};
        options.inspector = &inspector;
        options.code = code;
        auto made = RealEndpointEventSource::make(options);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RealEndpointEventSource>>(made));
        auto source = std::move(std::get<0>(made));
        if (!source->health().processNewsRunning) GTEST_SKIP() << "no eBPF process news here: " << source->health().processNewsProblem;
        stream.decide = [&](const EndpointAuthRequest& request) -> std::optional<EndpointVerdict> {
            if (std::holds_alternative<EndpointAuthRequest::Exec>(request.value))
                return row.allowed ? EndpointVerdict::allow() : EndpointVerdict::deny();
            return EndpointVerdict::allow();
        };
        stream.attach(*source);

        // The child tries the program, and after a refusal runs sleep instead, under the same pid.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        children.pids.push_back(pid);
        const std::string told = row.allowed ? launched : sleep;
        const auto tellsExec = [&](const EndpointMessage& m, bool ofTold) {
            const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
            const auto* exec = notify ? std::get_if<EndpointNotification::Exec>(&notify->notification.value) : nullptr;
            return exec && exec->process.processID() == pid && (exec->process.executablePath().string() == told) == ofTold;
        };
        const auto toldExec = stream.waitFor([&](const EndpointMessage& m) { return tellsExec(m, true); });
        ASSERT_TRUE(toldExec);
        EXPECT_EQ(std::get<EndpointNotification::Exec>(std::get<EndpointMessage::Notify>(toldExec->value).notification.value)
                      .process.parentProcessID(),
                  ::getpid());
        EXPECT_FALSE(stream.waitFor([&](const EndpointMessage& m) { return tellsExec(m, false); }, 100ms))
            << "an exec told with a program it did not load";

        // The launch looked the program's code up; its exec's news did not again.
        EXPECT_EQ(code->lookupsOf(launched), 1);
        ::kill(pid, SIGKILL);
        children.wait(pid);
        source->stop();
    }
}

// After process news the reader leaves the proc connector's socket unwatched for a while; what comes
// meanwhile waits there. A run of short-lived processes, none of which opens anything marked, still
// reaches the stream whole, the last exits included, with no event to bring the reader round.
TEST_F(FanotifySourceTest, ARunOfShortLivedProcessesReachesTheStreamWhole) {
    auto source = open();
    ASSERT_TRUE(source);
    if (!source->health().procConnectorRunning) GTEST_SKIP() << "no proc connector here: " << source->health().procConnectorProblem;
    recorder.attach(*source);
    std::vector<pid_t> pids;
    for (int i = 0; i < 20; ++i) {
        pid_t pid = 0;
        ASSERT_EQ(spawn("/bin/true", &pid), 0);
        EXPECT_EQ(children.wait(pid), 0);
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(recorder.waitFor([&](const EndpointMessage& m) {
            const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
            const auto* fork = notify ? std::get_if<EndpointNotification::Fork>(&notify->notification.value) : nullptr;
            return fork && fork->childProcessID == pid;
        }));
        EXPECT_TRUE(recorder.waitFor([&](const EndpointMessage& m) {
            const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
            const auto* exit = notify ? std::get_if<EndpointNotification::Exit>(&notify->notification.value) : nullptr;
            return exit && exit->processID == pid;
        }));
    }
}

// The converter hands on the news that reach it together as one run (a launch's fork, its exec and the
// last launch's exit), waking the enforcer once. Every run must end with a message that says nothing
// more follows, or the enforcer would sleep on them: a run that ends with a launch, and one whose last
// unit of work hands on nothing (a thread's exit), while the converter is held up so the news pile up.
TEST_F(FanotifySourceTest, EveryRunOfMessagesEnds) {
    const fs::path program = copyProgram();
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool closed = false;
    auto source = open(0, [&] {
        std::unique_lock lock(gateMutex);
        gateChanged.wait_for(lock, 10s, [&] { return !closed; });
    });
    ASSERT_TRUE(source);
    if (!source->health().procConnectorRunning) GTEST_SKIP() << "no proc connector here: " << source->health().procConnectorProblem;
    recorder.decide = [](const EndpointAuthRequest&) -> std::optional<EndpointVerdict> { return EndpointVerdict::allow(); };
    recorder.attach(*source);
    const auto setGate = [&](bool close) {
        std::lock_guard lock(gateMutex);
        closed = close;
        gateChanged.notify_all();
    };
    for (int i = 0; i < 10; ++i) {
        pid_t pid = 0;
        ASSERT_EQ(spawn(program, &pid), 0);
        ASSERT_EQ(children.wait(pid), 0);
        ASSERT_TRUE(waitForLaunchOf(pid));
    }
    EXPECT_TRUE(recorder.latestRunEnds()) << "after launches";

    setGate(true);
    pid_t pid = 0;
    ASSERT_EQ(spawn("/bin/true", &pid), 0);
    ASSERT_EQ(children.wait(pid), 0);
    std::thread([] {}).join();
    // News wait behind the closed gate once the reader has read them.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!source->hasMoreWaiting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    setGate(false);
    EXPECT_TRUE(recorder.latestRunEnds()) << "after a thread's exit";
}

// The source reads a new process's identity and system call ahead, at its fork. Whatever the child does
// between its fork and its events, each event names the process as it is then: the image it was forked
// with until it execs, the program it runs after.
TEST_F(FanotifySourceTest, AForkedChildIsNamedAsItIsAtEachEventWhateverWasReadAheadAtItsFork) {
    const fs::path program = copyProgram();
    const fs::path file = folder.path / "data.txt";
    { std::ofstream(file) << "hello"; }
    auto source = open();
    ASSERT_TRUE(source);
    if (!source->health().procConnectorRunning) GTEST_SKIP() << "no proc connector here: " << source->health().procConnectorProblem;
    recorder.decide = [](const EndpointAuthRequest&) -> std::optional<EndpointVerdict> { return EndpointVerdict::allow(); };
    recorder.attach(*source);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string cat = fs::canonical("/bin/cat").string();
    const std::string dataPath = fs::canonical(file).string();

    struct Case {
        const char* name;
        enum class Then { open, execCat, execProgram } then;
    };
    for (const Case& c : {Case{"opens as forked", Case::Then::open}, Case{"execs cat, which opens", Case::Then::execCat},
                          Case{"launches the marked program", Case::Then::execProgram}}) {
        SCOPED_TRACE(c.name);
        // Everything the child uses is built before the fork: it only makes system calls.
        std::string catName = "/bin/cat", programName = program.string(), fileName = file.string();
        char* catArgv[] = {catName.data(), fileName.data(), nullptr};
        char* programArgv[] = {programName.data(), nullptr};
        char* noEnvironment[] = {nullptr};
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(quiet, 0);
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Waits until the source has handled the fork (and read ahead when it was idle).
            char byte = 0;
            ::close(go[1]);
            if (::read(go[0], &byte, 1) != 1) ::_exit(7);
            switch (c.then) {
                case Case::Then::open: {
                    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
                    ::_exit(fd >= 0 ? 0 : 3);
                }
                case Case::Then::execCat:
                    ::dup2(quiet, STDOUT_FILENO);  // cat's copy of the file goes nowhere
                    ::execve(catName.c_str(), catArgv, noEnvironment);
                    ::_exit(4);
                case Case::Then::execProgram: ::execve(programName.c_str(), programArgv, noEnvironment); ::_exit(5);
            }
            ::_exit(6);
        }
        ::close(quiet);
        ::close(go[0]);
        children.pids.push_back(pid);
        const bool forkHandled = recorder.waitFor([&](const EndpointMessage& m) {
            const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
            const auto* fork = notify ? std::get_if<EndpointNotification::Fork>(&notify->notification.value) : nullptr;
            return fork && fork->childProcessID == pid;
        }).has_value();
        EXPECT_TRUE(forkHandled);
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        const int status = children.wait(pid);
        EXPECT_EQ(status, 0);

        if (c.then == Case::Then::execProgram) {
            const auto message = waitForLaunchOf(pid);
            ASSERT_TRUE(message);
            const auto& exec = std::get<EndpointAuthRequest::Exec>(authOf(*message)->value);
            EXPECT_EQ(exec.child.executablePath().string(), fs::canonical(program).string());
            EXPECT_EQ(exec.parentProcessID, pid);
            EXPECT_EQ(exec.child.parentProcessID(), ::getpid());
            continue;
        }
        const auto message = recorder.waitFor([&](const EndpointMessage& m) {
            const auto* access = fileAccessOf(m, dataPath);
            return access && access->process.processID() == pid;
        });
        ASSERT_TRUE(message);
        const auto& access = *fileAccessOf(*message, dataPath);
        EXPECT_EQ(access.process.executablePath().string(), c.then == Case::Then::open ? self : cat);
        EXPECT_EQ(access.process.parentProcessID(), ::getpid());
        EXPECT_EQ(access.operations, Ops::read);
    }
    EXPECT_EQ(source->health().unreadableFlags, 0u);
    EXPECT_EQ(source->health().unreadableProcess, 0u);
}

// The proc connector is read before a batch of file events only when the eBPF process news say that
// something may wait there. A child that opens at once after its fork and then execs cat, which opens
// too, while another thread keeps the reader busy with opens of its own (batches that spare the read),
// must be named as it is at each open every time: by this program, then by cat.
TEST_F(FanotifySourceTest, OpensRightAfterAForkAndAnExecAreNamedAsTheyAreWhileOtherOpensSpareTheConnector) {
    const fs::path file = folder.path / "data.txt";
    const fs::path busy = folder.path / "busy.txt";
    { std::ofstream(file) << "hello"; }
    { std::ofstream(busy) << "busy"; }
    auto source = open();
    ASSERT_TRUE(source);
    if (!source->health().procConnectorRunning) GTEST_SKIP() << "no proc connector here: " << source->health().procConnectorProblem;
    recorder.decide = [](const EndpointAuthRequest&) -> std::optional<EndpointVerdict> { return EndpointVerdict::allow(); };
    recorder.attach(*source);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string cat = fs::canonical("/bin/cat").string();
    const std::string dataPath = fs::canonical(file).string();

    std::atomic<bool> stop{false};
    std::thread opener([&] {
        while (!stop.load()) {
            const int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    });
    struct StopOpener {
        std::atomic<bool>& stop;
        std::thread& opener;
        ~StopOpener() {
            stop.store(true);
            opener.join();
        }
    } stopOpener{stop, opener};

    // Everything the child uses is built before the fork: it only makes system calls.
    std::string catName = "/bin/cat", fileName = file.string();
    char* catArgv[] = {catName.data(), fileName.data(), nullptr};
    char* noEnvironment[] = {nullptr};
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(quiet, 0);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::open(fileName.c_str(), O_RDONLY) < 0) ::_exit(3);
            ::dup2(quiet, STDOUT_FILENO);
            ::execve(catName.c_str(), catArgv, noEnvironment);
            ::_exit(4);
        }
        children.pids.push_back(pid);
        EXPECT_EQ(children.wait(pid), 0);
        for (const std::string& program : {self, cat}) {
            SCOPED_TRACE(program);
            const auto message = recorder.waitFor([&](const EndpointMessage& m) {
                const auto* access = fileAccessOf(m, dataPath);
                return access && access->process.processID() == pid && access->process.executablePath().string() == program;
            });
            EXPECT_TRUE(message);
        }
    }
    ::close(quiet);
    if (source->health().processNewsRunning) {
        // The opener's batches find nothing new in the news (the machine's other processes may keep the
        // news moving for a while).
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (source->health().connectorReadsSpared == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        EXPECT_GT(source->health().connectorReadsSpared, 0u);
    }
    EXPECT_EQ(source->health().unreadableProcess, 0u);
    EXPECT_EQ(source->health().unreadableFlags, 0u);
}

TEST_F(FanotifySourceTest, AScriptsInterpreterIsALaunchOfItsOwnAndShScriptIsAnOpen) {
    // The interpreter lies in the marked folder too, so the kernel holds its exec as well.
    const fs::path shell = folder.path / "sh";
    fs::copy_file("/bin/sh", shell);
    fs::permissions(shell, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path script = folder.path / "script";
    { std::ofstream(script) << "#!" << shell.string() << "\nexit 7\n"; }
    fs::permissions(script, fs::perms::owner_all);
    auto source = open();
    ASSERT_TRUE(source);
    recorder.decide = [](const EndpointAuthRequest&) -> std::optional<EndpointVerdict> { return EndpointVerdict::allow(); };
    recorder.attach(*source);

    pid_t pid = 0;
    ASSERT_EQ(spawn(script, &pid), 0);
    EXPECT_EQ(children.wait(pid), 7);
    const auto execOf = [&](const fs::path& program) {
        return [program](const EndpointMessage& m) {
            const auto* request = authOf(m);
            const auto* exec = request ? std::get_if<EndpointAuthRequest::Exec>(&request->value) : nullptr;
            return exec && exec->child.executablePath().string() == program.string();
        };
    };
    EXPECT_TRUE(recorder.waitFor(execOf(script)));
    const auto interpreter = recorder.waitFor(execOf(shell));
    ASSERT_TRUE(interpreter) << "the interpreter's load was not decided as a launch of its own";
    EXPECT_EQ(std::get<EndpointAuthRequest::Exec>(authOf(*interpreter)->value).child.processID(), pid);
    EXPECT_GE(source->health().foldedExecOpens, 1u);  // the exec's own open of the script

    // `sh script`: the kernel sees the shell read the script, never an exec of it.
    pid_t reader = 0;
    ASSERT_EQ(spawn("/bin/sh", &reader, {script.string()}), 0);
    EXPECT_EQ(children.wait(reader), 7);
    const auto read = recorder.waitFor([&](const EndpointMessage& m) {
        const auto* access = fileAccessOf(m, script);
        return access && access->process.processID() == reader;
    });
    ASSERT_TRUE(read);
    EXPECT_EQ(fileAccessOf(*read, script)->operations, Ops::read);
}

TEST_F(FanotifySourceTest, MutedExecutablesAreAnsweredWithoutTheEnforcer) {
    const fs::path file = folder.path / "muted.txt";
    { std::ofstream(file) << "x"; }
    auto source = open(/*servicePid=*/1);
    ASSERT_TRUE(source);
    recorder.attach(*source);  // never answers: only the fast path can let cat through
    EXPECT_TRUE(source->mute({FilePath(fs::canonical("/bin/cat").parent_path().string())}));
    pid_t pid = 0;
    ASSERT_EQ(spawn("/bin/cat", &pid, {file.string()}), 0);
    EXPECT_EQ(children.wait(pid), 0);
    EXPECT_GE(source->health().mutedAnswered, 1u);
    EXPECT_EQ(source->pendingCount(), 0u);

    // Unmuted again, cat waits for a verdict.
    EXPECT_TRUE(source->mute({}));
    pid_t held = 0;
    ASSERT_EQ(spawn("/bin/cat", &held, {file.string()}), 0);
    EXPECT_TRUE(recorder.waitFor([&](const EndpointMessage& m) {
        const auto* access = fileAccessOf(m, fs::canonical(file));
        return access && access->process.processID() == held;
    }));
    source->stop();
    EXPECT_EQ(children.wait(held), 0);
}

TEST_F(FanotifySourceTest, TheProcConnectorsNamespaceLimitIsReported) {
    // The kernel sends process events only to listeners in the initial network and PID namespaces:
    // in a grandchild inside a private one, exit 0 when the limit is reported.
    for (const int space : {CLONE_NEWNET, CLONE_NEWPID}) {
        SCOPED_TRACE(space == CLONE_NEWNET ? "network namespace" : "PID namespace");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::unshare(space) != 0) ::_exit(2);
            const pid_t inner = ::fork();
            if (inner < 0) ::_exit(2);
            if (inner == 0) {
                auto opened = ProcConnector::open();
                const auto* unavailable = std::get_if<ProcConnector::Unavailable>(&opened);
                ::_exit(unavailable && unavailable->namespaceLimit && !unavailable->error.description.empty() ? 0 : 1);
            }
            int status = 0;
            ::waitpid(inner, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
        }
        children.pids.push_back(pid);
        const int status = children.wait(pid);
        if (status == 2) GTEST_SKIP() << "no private namespaces here";
        EXPECT_EQ(status, 0);
    }
}


// Without process news the table is brought up to date from /proc before launches. An exec keeps the
// process's start time: only its program shows that it runs another one now, and the stream hears
// of it as an exec.
TEST_F(FanotifySourceTest, AResynchronisationFindsAnExecByItsProgram) {
    int release[2] = {-1, -1};
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(release[1]);
        char byte = 0;
        if (::read(release[0], &byte, 1) != 1) ::_exit(3);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(4);
    }
    children.pids.push_back(pid);
    ::close(release[0]);

    const fs::path program = copyProgram();
    RealEndpointEventSource::Options options;
    options.folders = {folder.path.string()};
    options.useProcConnector = false;
    auto made = RealEndpointEventSource::make(options);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RealEndpointEventSource>>(made));
    auto source = std::move(std::get<0>(made));
    recorder.decide = [](const EndpointAuthRequest&) { return std::optional<EndpointVerdict>(EndpointVerdict::allow()); };
    recorder.attach(*source);

    // A first launch: the source has read the process table by the time it is handed on.
    pid_t launched = 0;
    ASSERT_EQ(spawn(program, &launched), 0);
    EXPECT_EQ(children.wait(launched), 0);
    ASSERT_TRUE(waitForLaunchOf(launched));

    // The child leaves this program for sleep; later launches make the source look at /proc again
    // (at most every so often), until it reports the exec or the time is up.
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    ::close(release[1]);
    const std::string sleepPath = fs::canonical("/bin/sleep").string();
    const auto isTheExec = [&](const EndpointMessage& m) {
        const auto* notify = std::get_if<EndpointMessage::Notify>(&m.value);
        const auto* exec = notify ? std::get_if<EndpointNotification::Exec>(&notify->notification.value) : nullptr;
        return exec && exec->process.processID() == pid && exec->process.executablePath().string() == sleepPath;
    };
    bool reported = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reported && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(spawn(program, &launched), 0);
        EXPECT_EQ(children.wait(launched), 0);
        reported = recorder.waitFor(isTheExec, std::chrono::milliseconds(50)).has_value();
    }
    EXPECT_TRUE(reported);
    EXPECT_GE(source->health().resynchronisations, 1u);
    ::kill(pid, SIGKILL);
    children.wait(pid);
}

}  // namespace
}  // namespace harrowmet

/*
 * Carries out service requests by running a helper program and translating its exit status for the
 * delegate. Requests queue on one worker thread, where the blocking helper runs happen one after
 * another. An activation that would replace an installed build leaves that thread to ask the
 * delegate, then queues the install as a new job. Results travel the other way, posted to the
 * delegate's executor, and a request whose delegate has gone by then ends without a report.
 */
#include "Platform/SystemExtensions/HelperSystemExtensionBackend.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "Platform/Concurrency/RunOn.h"
#include "Platform/SystemExtensions/ServiceInstaller.h"

extern char** environ;

namespace harrowmet {

HelperRunner::Run ProcessHelperRunner::run(const std::vector<std::string>& arguments, bool privileged) {
    std::vector<std::string> argv;
    if (privileged) argv.push_back(pkexecPath);
    argv.push_back(helperPath);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // These point into the strings of `argv`, which must not change or grow from here until the
    // spawn.
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on standard
    // output does not inherit the flag. Without a pipe nothing is started and the status stays -1.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // pkexec needs the session's display variables to find the authentication agent; nothing else.
    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        if (const char* value = ::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    Run result;
    if (spawned != 0) {
        ::close(pipeFds[0]);
        result.exitStatus = HelperOutcome::failure(SystemExtensionError::extensionNotFound);
        return result;
    }
    char buffer[512];
    // End of file comes once no write end is open, which is why the parent closed its own above;
    // otherwise this loop would wait forever.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the bound is still read but dropped, so that a talkative helper does not
        // block on a full pipe. The test precedes the append, so at most 4095 + 512 = 4607 bytes
        // are kept.
        if (result.output.size() < 4096) result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A helper ended by a signal has no exit status of its own and counts as an unknown failure.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : HelperOutcome::failure(SystemExtensionError::unknown);
    return result;
}

// "installed 41 active" and "offered 42" on two lines give build 41, enabled, with 42 on offer.
// Any state other than "active" reads as disabled; "none" and lines short of words are skipped.
HelperSystemExtensionBackend::Query HelperSystemExtensionBackend::parseQuery(const std::string& output) {
    Query query;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, build, state;
        words >> word;
        if (word == "installed" && (words >> build >> state)) {
            SystemExtensionProperties properties;
            properties.bundleVersion = build;
            properties.isEnabled = state == "active";
            query.installed = properties;
        } else if (word == "offered" && (words >> build)) {
            query.offered = build;
        }
    }
    return query;
}

void HelperSystemExtensionBackend::onWorker(std::function<void(HelperSystemExtensionBackend&)> work) {
    // The backend must be owned by a shared_ptr: without one this pointer is empty and the job
    // does nothing.
    std::weak_ptr<HelperSystemExtensionBackend> weak = weak_from_this();
    worker_.post([this, weak, work = std::move(work)] {
        if (!weak.expired()) work(*this);
    });
}

void HelperSystemExtensionBackend::submit(std::shared_ptr<SystemExtensionRequest> request) {
    onWorker([request](HelperSystemExtensionBackend& self) {
        if (request->action() == SystemExtensionRequest::Action::activate) self.activate(request);
        else self.deactivate(request);
    });
}

Task<bool> HelperSystemExtensionBackend::removeFilterRules() {
    // The frame holds its own reference, so the runner stays alive even if the backend goes while
    // the job is awaited.
    std::shared_ptr<HelperRunner> runner = runner_;
    // By reference: the lambda lives in this frame, which outlasts the job.
    const int exitStatus = co_await runOn(worker_, [&runner] { return runner->run({"clear-filter"}, true).exitStatus; });
    co_return exitStatus == HelperOutcome::completed;
}

HelperSystemExtensionBackend::Query HelperSystemExtensionBackend::query(const std::string& identifier) {
    const HelperRunner::Run asked = runner_->run({"query", identifier}, false);
    return asked.exitStatus == 0 ? parseQuery(asked.output) : Query{};
}

void HelperSystemExtensionBackend::deactivate(const std::shared_ptr<SystemExtensionRequest>& request) {
    if (!query(request->identifier()).installed) {
        finish(request, HelperOutcome::completed);
        return;
    }
    std::vector<std::string> arguments{"remove", request->identifier()};
    // These queries run without pkexec, so only the one removal below needs authentication.
    for (const std::string& other : ManagedService::identifiers())
        if (other != request->identifier() && query(other).installed) arguments.push_back(other);
    finish(request, runner_->run(arguments, true).exitStatus);
}

void HelperSystemExtensionBackend::activate(const std::shared_ptr<SystemExtensionRequest>& request) {
    // The local variable hides the method of the same name, hence `this->`.
    const Query query = this->query(request->identifier());
    if (!query.installed) {
        runPrivileged(request, "install");
        return;
    }
    // The replacement question is answered on the delegate's executor; the install waits for it.
    SystemExtensionProperties offered;
    offered.bundleVersion = query.offered.value_or("");
    std::weak_ptr<HelperSystemExtensionBackend> weak = weak_from_this();
    // Everything is captured by value because this method returns before the answer comes. The
    // weak pointer keeps a waiting question from prolonging the backend's life.
    delegateExecutor_.post([weak, request, existing = *query.installed, offered] {
        auto self = weak.lock();
        auto delegate = request->delegate();
        if (!self || !delegate) return;
        if (delegate->actionForReplacingExtension(request, existing, offered) == ReplacementAction::cancel) {
            // Already on the delegate's executor, so the refusal is reported directly rather than
            // through `finish`.
            delegate->didFailWithError(request, {SystemExtensionError::requestDomain,
                                                 SystemExtensionError::requestCanceled, "replacement cancelled"});
            return;
        }
        // Back to the worker, since the helper run blocks until it ends. Requests submitted during
        // the question may run first.
        self->onWorker([request](HelperSystemExtensionBackend& backend) { backend.runPrivileged(request, "install"); });
    });
}

void HelperSystemExtensionBackend::runPrivileged(const std::shared_ptr<SystemExtensionRequest>& request,
                                                 const std::string& verb) {
    finish(request, runner_->run({verb, request->identifier()}, true).exitStatus);
}

void HelperSystemExtensionBackend::finish(const std::shared_ptr<SystemExtensionRequest>& request, int exitStatus) {
    const HelperOutcome::Mapped mapped = HelperOutcome::map(exitStatus);
    // The job captures no part of the backend, so the outcome can still be delivered after the
    // backend has ended.
    delegateExecutor_.post([request, mapped] {
        auto delegate = request->delegate();
        if (!delegate) return;
        if (mapped.error) delegate->didFailWithError(request, *mapped.error);
        else delegate->didFinishWithResult(request, mapped.result.value_or(0));
    });
}

}  // namespace harrowmet

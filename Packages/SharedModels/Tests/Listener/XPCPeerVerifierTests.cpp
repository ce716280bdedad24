/*
 * Checks how a connecting peer is judged from the pid, uid and gid that come with its connection.
 * Child processes running the system's sleep program play the peers, while either a
 * CodeSigningReader told to treat that program as product code or a table filled by hand says what
 * code a pid runs. The verifier combines that identity with process data from ProcReader and
 * answers with an accept, or with a reject that carries its reason. The last test covers the step
 * before this, where the listener admits its own process unchecked and logs the peer it refuses.
 */
#include "SharedModels/Listener/ResilientXPCListener.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "Listener/ListenerTestSupport.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/CodeSigning/TableIdentitySource.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harrowmet {
namespace {

using testing::PrivateFolder;
using Outcome = XPCPeerOutcome;

constexpr const char* team = "7KQ2WX5M3T";

/// A child process running `executable` ("sleep 60"), ended by pid when the object goes.
class ChildProcess {
public:
    // Waits until the outcome of exec is known, so started() gives its final answer straight after
    // construction. If the pipe cannot be made, pid_ stays -1 and no child exists. With `traced`,
    // the child is left stopped, with this process as its tracer.
    explicit ChildProcess(const std::string& executable, bool traced = false) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Makes the parent the tracer; the exec that follows then stops the child with SIGTRAP
            // before sleep runs its first instruction.
            if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            const char* argv[] = {"sleep", "60", nullptr};
            ::execv(executable.c_str(), const_cast<char* const*>(argv));
            // Reached only when execv returned, which means it failed. The byte tells the parent
            // so, and _exit leaves without running the exit handlers copied from the test process.
            const char failed = 1;
            (void)!::write(ready[1], &failed, 1);
            ::_exit(127);
        }
        ::close(ready[1]);
        // The parent's write end had to be closed first: with a copy still open, the read below
        // would block instead of seeing end-of-file.
        char byte;
        // The close-on-exec pipe reads end-of-file exactly when exec succeeded.
        execFailed_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (traced && !execFailed_) {
            int status = 0;
            ::waitpid(pid_, &status, WUNTRACED);  // stopped at its exec, still traced by us
        }
    }
    ~ChildProcess() { end(); }

    // SIGKILL also ends a child stopped under ptrace. Waiting for it reaps the zombie, so its
    // /proc entry is gone on return, as the checks on ended peers need. Setting pid_ to -1 makes a
    // second call, such as the destructor's, do nothing.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // After a failed exec pid_ stays positive until end() reaps the child, so both fields have to
    // be asked.
    bool started() const { return pid_ > 0 && !execFailed_; }
    pid_t pid() const { return pid_; }

    // The pid is the child's own, but the uid is whatever the caller passes, so a test can present
    // a root or an ordinary peer without changing the child. Call it before end(), which resets
    // the pid to -1.
    XPCPeerCredentials credentials(uid_t uid = ::geteuid()) const {
        XPCPeerCredentials peer;
        peer.pid = pid_;
        peer.uid = uid;
        peer.gid = ::getegid();
        return peer;
    }

private:
    pid_t pid_ = -1;
    bool execFailed_ = false;
};

std::string realSleep() { return std::filesystem::canonical("/usr/bin/sleep").string(); }

// Starts from the installed configuration and replaces its product binaries with sleep's canonical
// path, so a plain system program is recognised as product code under `identifier` and the test
// team.
std::shared_ptr<CodeSigningReader> readerTrustingSleep(const std::string& identifier) {
    CodeSigningConfiguration configuration = CodeSigningConfiguration::installed();
    configuration.productBinaries = {{realSleep(), identifier}};
    configuration.productTeamIdentifier = team;
    return std::make_shared<CodeSigningReader>(configuration);
}

// The mask 022 holds the write bits of group and others: mode 0755 leaves 0 and passes, 0775
// leaves 020 and fails. A failing stat also answers false.
bool systemBinariesAreRootOwned() {
    struct stat info {};
    return ::stat(realSleep().c_str(), &info) == 0 && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

TEST(XPCPeerVerifier, RequirementTextNamesIdentifierAndTeam) {
    auto identities = std::make_shared<TableIdentitySource>();
    auto proc = std::make_shared<ProcReader>();
    XPCPeerVerifier verifier("com.qemtor.harrowmet", team, identities, proc);
    EXPECT_EQ(verifier.requirementText(),
              "anchor apple generic and identifier \"com.qemtor.harrowmet\" and certificate leaf[subject.OU] = \"7KQ2WX5M3T\"");
    // An absent team and an empty one must behave alike: no requirement text, and a rejection for
    // every peer.
    for (std::optional<std::string> missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
        XPCPeerVerifier unsigned_("com.qemtor.harrowmet", missing, identities, proc);
        EXPECT_EQ(unsigned_.requirementText(), std::nullopt);
        // Decided without looking at the peer, even one that would pass.
        EXPECT_EQ(unsigned_.verify(XPCPeerCredentials{::getpid(), ::getuid(), ::getgid(), nullptr}),
                  Outcome::reject("extension has no team identifier (unsigned build)"));
    }
}

TEST(XPCPeerVerifier, ADevelopmentBuildHasNoTeamAndAcceptsNobody) {
    auto identities = std::make_shared<TableIdentitySource>();  // this test program is not product code
    EXPECT_EQ(XPCPeerVerifier::ownTeamIdentifier(*identities), std::nullopt);
    XPCPeerVerifier verifier = XPCPeerVerifier::forMainApp(identities, std::make_shared<ProcReader>());
    EXPECT_EQ(verifier.expectedIdentifier(), "com.qemtor.harrowmet");
    EXPECT_FALSE(verifier.verify(XPCPeerCredentials{::getpid(), ::getuid(), ::getgid(), nullptr}).isAccepted());

    // Registering this very pid as product code gives the process a team of its own, which
    // ownTeamIdentifier then finds through the same source.
    identities->setProcess(::getpid(), ExecutableIdentity{ExecutableIdentity::Kind::product, "/usr/bin/harrowmet",
                                                          "com.qemtor.harrowmet", std::string(team)});
    EXPECT_EQ(XPCPeerVerifier::ownTeamIdentifier(*identities), team);
    EXPECT_TRUE(XPCPeerVerifier::forService("x", identities, std::make_shared<ProcReader>()).requiresRoot());
}

TEST(XPCPeerVerifier, RealProcessesInstalledBinaryCopiedBinaryTracedEndedAndNotRoot) {
    if (!systemBinariesAreRootOwned()) GTEST_SKIP() << "system binaries are not root-owned here";
    auto reader = readerTrustingSleep("com.qemtor.harrowmet");
    auto proc = std::make_shared<ProcReader>();
    XPCPeerVerifier verifier("com.qemtor.harrowmet", std::string(team), reader, proc);

    ChildProcess installed(realSleep());
    ASSERT_TRUE(installed.started());
    EXPECT_EQ(verifier.verify(installed.credentials()), Outcome::accept());

    // The same program under another identifier is not the application.
    XPCPeerVerifier expectingService("com.qemtor.harrowmet.network", std::string(team), reader, proc);
    EXPECT_FALSE(expectingService.verify(installed.credentials()).isAccepted());

    // A copy is just a file someone controls: its path gives it no identity.
    PrivateFolder folder;
    const std::string copy = folder.path() + "/sleep";
    std::filesystem::copy_file(realSleep(), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    ChildProcess copied(copy);
    ASSERT_TRUE(copied.started());
    const Outcome copiedOutcome = verifier.verify(copied.credentials());
    EXPECT_FALSE(copiedOutcome.isAccepted());
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix; the
    // rest of the reason is left open.
    EXPECT_EQ(copiedOutcome.reason.rfind("peer failed code requirement", 0), 0u) << copiedOutcome.reason;

    // The tracer is this test process, which is why its own pid is expected in the reason.
    ChildProcess traced(realSleep(), true);
    ASSERT_TRUE(traced.started());
    EXPECT_EQ(verifier.verify(traced.credentials()),
              Outcome::reject("peer is being traced by pid " + std::to_string(::getpid())));

    // A service must run as root; the kernel's uid of the peer decides.
    XPCPeerVerifier serviceCheck("com.qemtor.harrowmet", std::string(team), reader, proc, true);
    EXPECT_EQ(serviceCheck.verify(installed.credentials(1000)), Outcome::reject("peer does not run as root"));
    // Acceptance needs a child that really runs as root, which exists only when the test itself
    // does.
    if (::geteuid() == 0) {
        EXPECT_EQ(serviceCheck.verify(installed.credentials(0)), Outcome::accept());
    }

    // Taken while the child still runs, because end() forgets the pid. The verifier must then find
    // that nothing lives under it.
    const XPCPeerCredentials gone = installed.credentials();
    installed.end();
    EXPECT_EQ(verifier.verify(gone), Outcome::reject("peer code object unavailable"));
}

TEST(XPCPeerVerifier, ARootServiceWhoseCodeCannotBeReadIsTakenOnBeingRootAlone) {
    // An identity source that knows nothing stands for a user who may not read the peer's executable.
    auto unreadable = std::make_shared<TableIdentitySource>();
    auto proc = std::make_shared<ProcReader>();
    // The two verifiers share the empty identity source; besides the identifier they differ in the
    // final flag, which requires root and so opens the fallback tested here.
    XPCPeerVerifier service("com.qemtor.harrowmet.network", std::string(team), unreadable, proc, true);
    XPCPeerVerifier client("com.qemtor.harrowmet", std::string(team), unreadable, proc);

    ChildProcess peer(realSleep());
    ASSERT_TRUE(peer.started());
    // Only a peer the kernel reports as root, and only where root is required.
    EXPECT_EQ(service.verify(peer.credentials(1000)), Outcome::reject("peer code object unavailable"));
    // Reporting uid 0 does not help here, since this verifier does not ask for root.
    EXPECT_EQ(client.verify(peer.credentials(0)), Outcome::reject("peer code object unavailable"));
    // The process's own ids must say root too.
    EXPECT_EQ(service.verify(peer.credentials(0)),
              ::geteuid() == 0 ? Outcome::accept() : Outcome::reject("peer does not run as root"));

    // Tracing is judged before the process's own ids: in a run without root this child is still
    // refused for its tracer, not for lacking root.
    ChildProcess traced(realSleep(), true);
    ASSERT_TRUE(traced.started());
    EXPECT_EQ(service.verify(traced.credentials(0)),
              Outcome::reject("peer is being traced by pid " + std::to_string(::getpid())));

    // Code that can be read is checked as ever, also for a root peer.
    unreadable->setProcess(peer.pid(), ExecutableIdentity{ExecutableIdentity::Kind::unsigned_, realSleep(), std::nullopt, std::nullopt});
    EXPECT_FALSE(service.verify(peer.credentials(0)).isAccepted());

    // Being reported as root is not enough once the process has ended, since there is nothing left
    // whose ids could confirm it.
    const XPCPeerCredentials gone = traced.credentials(0);
    traced.end();
    EXPECT_EQ(service.verify(gone), Outcome::reject("peer code object unavailable"));
}

// Refuses every peer and counts the questions, so a test can tell a peer admitted without asking
// from one that was put to the verifier.
class CountingVerifier final : public XPCPeerVerifying {
public:
    XPCPeerOutcome verify(const XPCPeerCredentials&) override {
        calls += 1;
        return XPCPeerOutcome::reject("not the application");
    }
    int calls = 0;
};

TEST(XPCPeerVerifier, OwnProbesPassUncheckedAndForeignClientsAreRefusedAndLogged) {
    auto sink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scoped(sink);
    CountingVerifier verifier;

    EXPECT_TRUE(ResilientXPCListener::admits(XPCPeerCredentials{::getpid(), ::getuid(), ::getgid(), nullptr}, verifier));
    EXPECT_EQ(verifier.calls, 0);
    // The ids are 0 here and may differ from the real ones: the pid alone decides whether a peer
    // is this process.
    EXPECT_TRUE(ResilientXPCListener::isSelfProbe(XPCPeerCredentials{::getpid(), 0, 0, nullptr}));
    EXPECT_FALSE(ResilientXPCListener::isSelfProbe(XPCPeerCredentials{::getppid(), 0, 0, nullptr}));

    // The parent is a process other than this one, so the verifier is asked exactly once and its
    // reason ends up in the log entry.
    EXPECT_FALSE(ResilientXPCListener::admits(XPCPeerCredentials{::getppid(), 1000, 1000, nullptr}, verifier));
    EXPECT_EQ(verifier.calls, 1);
    ASSERT_EQ(sink->entries().size(), 1u);
    EXPECT_EQ(sink->entries()[0].level, LogLevel::error);
    EXPECT_EQ(sink->entries()[0].category, LogCategory::ipc);
    EXPECT_EQ(sink->entries()[0].message, "Refused connection from pid " + std::to_string(::getppid()) +
                                              " (uid 1000): not the application");
}

}  // namespace
}  // namespace harrowmet

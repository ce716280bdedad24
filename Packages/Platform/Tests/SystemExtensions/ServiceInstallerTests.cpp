/*
 * Exercises installing, upgrading and removing packaged services, the record of which user owns
 * the protection, and the backend that carries out such requests through a helper command. The
 * installer tests do real file work under a throwaway root, while a fake systemctl writes down
 * each command and answers with a chosen status. The backend tests replace the helper process with
 * a scripted runner, and the delegate's answers wait on a ManualExecutor until the test runs it. A
 * backend test therefore submits requests, lets the executor deliver the answers, and then
 * compares the recorded commands and events.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/SystemExtensions/HelperSystemExtensionBackend.h"
#include "Platform/SystemExtensions/ProtectionOwner.h"
#include "Platform/SystemExtensions/ServiceInstaller.h"

namespace harrowmet {
namespace {

namespace fs = std::filesystem;

// Stands in for the root of the file system. The paths given to its methods are relative to that
// folder, and the folder goes with the object, so each fixture starts from an empty machine.
class TemporaryRoot {
public:
    TemporaryRoot() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-root-XXXXXX").string();
        // mkdtemp fills in the X's inside pattern itself, so path can only be set after the call.
        // Throwing stops the test before an empty path could turn relative names into names in the
        // current folder.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~TemporaryRoot() {
        // The overload with an error code is needed here: an exception leaving a destructor would
        // end the whole test program, while a leftover folder does no harm to other tests.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Missing parent folders are created and an existing file is overwritten, which lets a test
    // stage a second build over the first.
    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((fs::path(path) / relative).parent_path());
        std::ofstream(fs::path(path) / relative) << text;
    }
    std::string read(const std::string& relative) {
        // A missing file reads as an empty string, because the stream does not open and both
        // iterators are at the end. Comparing with text that is not empty thus checks existence as
        // well.
        std::ifstream in(fs::path(path) / relative);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& relative) { return fs::exists(fs::path(path) / relative); }
    std::string path;
};

// Replaces systemctl: each command is kept as one line of text, and the status returned comes from
// the two settings below, so no real unit is touched.
class RecordingSystemd final : public SystemdControl {
public:
    std::vector<std::string> calls;
    // Counts from 0 over the recorded calls, and -1 matches none. With 2, the first two calls
    // succeed and the third returns 1. Clearing calls starts the count again.
    int failing = -1;  // index of the call that fails
    bool active = true;
    int systemctl(const std::vector<std::string>& arguments) override {
        std::string line;
        for (const auto& a : arguments) line += (line.empty() ? "" : " ") + a;
        calls.push_back(line);
        // This is answered before failing is looked at, so such a query takes up an index but
        // cannot be the call that fails. 3 is the status systemctl gives for a unit that is not
        // running.
        if (arguments.front() == "is-active") return active ? 0 : 3;
        // The call has been stored by now, so the size less one is its own index.
        return static_cast<int>(calls.size()) - 1 == failing ? 1 : 0;
    }
};

// The members are built in the order they are declared, and the installer needs the root's path
// and the fake systemctl, so it has to stay last.
class ServiceInstallerTest : public ::testing::Test {
protected:
    TemporaryRoot root;
    RecordingSystemd systemd;
    ServiceInstaller installer{ServiceInstaller::Layout{root.path}, systemd};

    // Puts a build where the installer looks for packaged services, without installing it: binary,
    // unit file and build number. Calling it again with another number sets up an upgrade, since
    // the installed copies lie in other folders and stay as they were.
    void package(const std::string& build) {
        root.write("usr/lib/harrowmet/services/harrowmet-netfilterd", "binary " + build);
        root.write("usr/lib/harrowmet/services/harrowmet-netfilterd.service", "[Service]\n");
        // The build is stored with a line end, while the tests expect plain "12" back, so whoever
        // reads it has to strip the newline.
        root.write("usr/lib/harrowmet/services/com.qemtor.harrowmet.network.build", build + "\n");
    }
};

TEST_F(ServiceInstallerTest, InstallPlacesFilesRecordsTheBuildAndStartsTheUnit) {
    package("12");
    EXPECT_EQ(installer.install("com.qemtor.harrowmet.network"), HelperOutcome::completed);
    EXPECT_EQ(root.read("usr/libexec/harrowmet/harrowmet-netfilterd"), "binary 12");
    EXPECT_EQ(root.read("etc/systemd/system/harrowmet-netfilterd.service"), "[Service]\n");
    struct stat info {};
    ASSERT_EQ(::stat((root.path + "/usr/libexec/harrowmet/harrowmet-netfilterd").c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so 0755 also shows that
    // none of them is set. The packaged file was written without execute permission, so the
    // installer must set the mode itself.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // The order matters: systemd must reload before it can know the new unit file, and a restart,
    // unlike a start, also replaces a process that still runs the old binary.
    EXPECT_EQ(systemd.calls, (std::vector<std::string>{"daemon-reload", "enable harrowmet-netfilterd.service",
                                                        "restart harrowmet-netfilterd.service"}));
    auto installed = installer.installed("com.qemtor.harrowmet.network");
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->bundleVersion, "12");
    EXPECT_TRUE(installed->isEnabled);
    EXPECT_FALSE(installer.installed("com.qemtor.harrowmet.endpointsecurity"));

    // An upgrade replaces the binary in one step.
    package("13");
    EXPECT_EQ(installer.install("com.qemtor.harrowmet.network"), HelperOutcome::completed);
    EXPECT_EQ(root.read("usr/libexec/harrowmet/harrowmet-netfilterd"), "binary 13");
    EXPECT_EQ(installer.installed("com.qemtor.harrowmet.network")->bundleVersion, "13");
    // The name with .new must not be left beside the binary once the upgrade is done.
    EXPECT_FALSE(root.exists("usr/libexec/harrowmet/harrowmet-netfilterd.new"));
}

TEST_F(ServiceInstallerTest, RemoveStopsAndDeletesEverything) {
    package("12");
    ASSERT_EQ(installer.install("com.qemtor.harrowmet.network"), HelperOutcome::completed);
    // Drops the three commands of the install, so that the next comparison sees only those of the
    // removal.
    systemd.calls.clear();
    EXPECT_EQ(installer.remove("com.qemtor.harrowmet.network"), HelperOutcome::completed);
    // The unit is stopped and disabled while systemd still knows it, and the reload comes last so
    // that systemd forgets the deleted unit file.
    EXPECT_EQ(systemd.calls, (std::vector<std::string>{"disable --now harrowmet-netfilterd.service", "daemon-reload"}));
    EXPECT_FALSE(root.exists("usr/libexec/harrowmet/harrowmet-netfilterd"));
    EXPECT_FALSE(root.exists("etc/systemd/system/harrowmet-netfilterd.service"));
    EXPECT_FALSE(installer.installed("com.qemtor.harrowmet.network"));
    // Removing what is not there still ends with nothing there.
    EXPECT_EQ(installer.remove("com.qemtor.harrowmet.network"), HelperOutcome::completed);
}

// recordOwnerOnActivation returns true for no caller, for root and for a later administrator
// alike, so its result does not tell whether a record was written. Only owner() shows that.
TEST_F(ServiceInstallerTest, TheFirstActivationRecordsItsCallerAsOwnerAndLaterOnesKeepIt) {
    const std::string state = root.path + "/var/lib/harrowmet";
    EXPECT_TRUE(installer.recordOwnerOnActivation(std::nullopt));
    EXPECT_TRUE(installer.recordOwnerOnActivation(0u));  // root owns every machine anyway: nothing recorded
    EXPECT_EQ(installer.owner(), std::nullopt);

    EXPECT_TRUE(installer.recordOwnerOnActivation(64001u));
    EXPECT_TRUE(installer.recordOwnerOnActivation(64002u));  // an upgrade by another administrator
    EXPECT_EQ(installer.owner(), 64001u);
    struct stat info {};
    ASSERT_EQ(::stat((state + "/owner").c_str(), &info), 0);
    // The exact modes matter because reading the record checks them again, as the chmod below
    // shows.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // An explicit change replaces the owner, whereas another activation by 64002 above left 64001
    // in place.
    EXPECT_EQ(installer.setOwner(64002u), HelperOutcome::completed);
    EXPECT_EQ(installer.owner(), 64002u);

    // A record anyone else could have written counts as none.
    ASSERT_EQ(::chmod((state + "/owner").c_str(), 0644), 0);
    // Mode 0644 adds nothing but read access to 0600, and that is already enough for the record to
    // be refused.
    EXPECT_EQ(ProtectionOwner::read(state), std::nullopt);
    // The record has to go first, since symlink fails when the name is already taken.
    ASSERT_EQ(::unlink((state + "/owner").c_str()), 0);
    root.write("elsewhere", "64003\n");
    // The target has the right mode and holds a valid number, so the link itself is the one thing
    // left to refuse.
    ASSERT_EQ(::chmod((root.path + "/elsewhere").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((root.path + "/elsewhere").c_str(), (state + "/owner").c_str()), 0);
    EXPECT_EQ(ProtectionOwner::read(state), std::nullopt);
}

TEST_F(ServiceInstallerTest, ResettingTheVersionDropsTheCacheAndRestartsTheServices) {
    root.write("var/lib/harrowmet/policy-snapshot.json", "{}");
    EXPECT_EQ(installer.resetVersion(), HelperOutcome::completed);
    EXPECT_FALSE(root.exists("var/lib/harrowmet/policy-snapshot.json"));
    // try-restart acts only on units that are running, so a reset does not start a service that
    // was stopped. Both services go into one command.
    EXPECT_EQ(systemd.calls,
              std::vector<std::string>{"try-restart harrowmet-endpointd.service harrowmet-netfilterd.service"});
    EXPECT_EQ(installer.resetVersion(), HelperOutcome::completed);  // nothing cached: nothing to do
}

TEST_F(ServiceInstallerTest, AResetWhoseRestartFailedIsNotReportedAsDone) {
    root.write("var/lib/harrowmet/policy-snapshot.json", "{}");
    // The restart is the first systemctl call a reset makes, hence index 0.
    systemd.failing = 0;  // the restart
    EXPECT_EQ(installer.resetVersion(), HelperOutcome::failure(SystemExtensionError::validationFailed));
    // The cache is dropped even though the restart failed, so the failure reported above does not
    // mean that nothing has changed.
    EXPECT_FALSE(root.exists("var/lib/harrowmet/policy-snapshot.json"));
}

// Two first activations at the same moment: the first to record is the owner, and the other learns it.
TEST(ProtectionOwner, OfTwoFirstRecordsAtOnceTheFirstWinsAndTheOtherIsTold) {
    // A race shows itself only now and then, hence many rounds. Each has a fresh root in which the
    // state folder does not exist yet, so the two threads also meet while it is being created.
    for (int round = 0; round < 50; ++round) {
        TemporaryRoot root;
        const std::string state = root.path + "/state";
        // Each thread writes its own slot, and both are read only after the joins, so no lock is
        // needed.
        std::optional<uid_t> seen[2];
        std::atomic<int> ready{0};
        auto activate = [&](int which) {
            // Each thread reports in and spins until both are there. Without this the first could
            // finish before the second had started, and nothing would be contested.
            ++ready;
            while (ready.load() < 2) {
            }
            // Thread 0 records 64001 and thread 1 records 64002, so the number shows whose record
            // won.
            seen[which] = ProtectionOwner::recordFirst(state, 64001u + static_cast<uid_t>(which));
        };
        std::thread first(activate, 0), second(activate, 1);
        first.join();
        second.join();
        const std::optional<uid_t> owner = ProtectionOwner::read(state);
        ASSERT_TRUE(owner) << "round " << round;
        EXPECT_TRUE(*owner == 64001u || *owner == 64002u);
        // Both were told the same owner: the winner itself, the other the winner.
        EXPECT_EQ(seen[0], owner) << "round " << round;
        EXPECT_EQ(seen[1], owner) << "round " << round;
    }
}

TEST(ProtectionOwner, RecordingFirstReplacesOnlyARecordNobodyMayTrust) {
    TemporaryRoot root;
    const std::string state = root.path + "/state";
    // recordFirst returns the owner on record after the call, not whether this call wrote it: the
    // second call offers 64002 and is told 64001.
    ASSERT_EQ(ProtectionOwner::recordFirst(state, 64001u), 64001u);
    EXPECT_EQ(ProtectionOwner::recordFirst(state, 64002u), 64001u);
    ASSERT_EQ(::chmod((state + "/owner").c_str(), 0644), 0);  // anyone could have written it
    // The loosened mode makes the old record count as none, so this call is again the first and
    // 64002 is written.
    EXPECT_EQ(ProtectionOwner::recordFirst(state, 64002u), 64002u);
    EXPECT_EQ(ProtectionOwner::read(state), 64002u);
}

TEST(ProtectionOwner, ReadsUsersFromTheirNamesNumbersAndTheEnvironment) {
    EXPECT_EQ(ProtectionOwner::parseUser("root"), 0u);
    EXPECT_EQ(ProtectionOwner::parseUser("64001"), 64001u);
    // 4294967295 is the largest 32-bit value, the same as uid_t(-1), which calls such as chown
    // take to mean "leave unchanged", so it cannot name a user. "-1" and " 5" are listed because
    // strtoul would accept both.
    for (const char* bad : {"", "-1", "4294967295", "12x", "no-such-user-here", " 5"})
        EXPECT_EQ(ProtectionOwner::parseUser(bad), std::nullopt) << bad;
    EXPECT_EQ(ProtectionOwner::uidFromEnvironment("1000"), 1000u);
    EXPECT_EQ(ProtectionOwner::uidFromEnvironment(nullptr), std::nullopt);
    EXPECT_EQ(ProtectionOwner::uidFromEnvironment("root"), std::nullopt);  // the environment holds numbers
}

TEST_F(ServiceInstallerTest, RefusalsAreOutcomes) {
    // The identifier is a known one, but nothing has been packaged yet. An identifier shaped like
    // a path and an unknown one get the same outcome below.
    EXPECT_EQ(installer.install("com.qemtor.harrowmet.network"), HelperOutcome::failure(SystemExtensionError::extensionNotFound));
    EXPECT_EQ(installer.install("../../etc/passwd"), HelperOutcome::failure(SystemExtensionError::extensionNotFound));
    EXPECT_EQ(installer.remove("com.other"), HelperOutcome::failure(SystemExtensionError::extensionNotFound));
    package("1/../x");  // a build that could not name a socket is not offered
    EXPECT_EQ(installer.offeredBuild("com.qemtor.harrowmet.network"), std::nullopt);
    EXPECT_EQ(installer.install("com.qemtor.harrowmet.network"), HelperOutcome::failure(SystemExtensionError::extensionNotFound));
    package("7");
    // An install runs daemon-reload (0), enable (1) and restart (2). The count began with the
    // fixture, so 2 means the restart only as long as the refusals above ran no systemctl command.
    systemd.failing = 2;  // the restart
    EXPECT_EQ(installer.install("com.qemtor.harrowmet.network"), HelperOutcome::failure(SystemExtensionError::validationFailed));
}

TEST(HelperOutcome, ExitStatusesMapToResultsAndErrors) {
    // Both 0 and 1 are results rather than errors, so a caller must not treat every status but 0
    // as a failure.
    EXPECT_EQ(HelperOutcome::map(0).result, std::optional<std::int64_t>(0));
    EXPECT_EQ(HelperOutcome::map(1).result, std::optional<std::int64_t>(1));
    // Sends each error code through failure() and back through map(). Status 1 is already a
    // result, so failure() has to turn code 1 into some other status, or the error would be lost.
    for (int code = 1; code <= 13; ++code) {
        auto mapped = HelperOutcome::map(HelperOutcome::failure(static_cast<SystemExtensionError::Code>(code)));
        ASSERT_TRUE(mapped.error);
        EXPECT_EQ(mapped.error->code, code);
        EXPECT_EQ(mapped.error->domain, SystemExtensionError::requestDomain);
    }
    // pkexec itself ends with 126 when the user dismisses the dialog and with 127 when
    // authorization is refused. A status with no meaning of its own, such as 99, still becomes an
    // error.
    EXPECT_EQ(HelperOutcome::map(126).error->code, SystemExtensionError::requestCanceled);
    EXPECT_EQ(HelperOutcome::map(127).error->code, SystemExtensionError::forbiddenBySystemPolicy);
    EXPECT_EQ(HelperOutcome::map(99).error->code, SystemExtensionError::unknown);
}

// MARK: Backend

class ScriptedRunner final : public HelperRunner {
public:
    // Guards runs, because the backend calls run() from its own thread while the test reads the
    // list from another.
    std::mutex mutex;
    std::vector<std::string> runs;
    // The first line tells what is installed and the second which build the package offers. Here
    // nothing is installed and build 9 is on offer.
    std::string queryOutput = "none\noffered 9\n";
    int privilegedStatus = 0;
    bool removed = false;  // a successful remove took every service away
    // Records the command as one line, with "pkexec" in front when privileges were asked for;
    // nothing is really started. A query succeeds whatever privilegedStatus says, so a scripted
    // failure hits only the commands that change something.
    Run run(const std::vector<std::string>& arguments, bool privileged) override {
        std::lock_guard lock(mutex);
        std::string line = privileged ? "pkexec" : "";
        for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + argument;
        runs.push_back(line);
        if (arguments[0] == "query") return {0, removed ? "none\n" : queryOutput};
        if (arguments[0] == "remove" && privilegedStatus == 0) removed = true;
        return {privilegedStatus, {}};
    }
};

// Turns each callback into one line of text, so a single comparison checks the kind, the content
// and the order of the answers. The list has no lock, as the callbacks are meant to arrive on the
// executor that the test's own thread runs.
class RecordingDelegate final : public SystemExtensionRequestDelegate {
public:
    ReplacementAction answer = ReplacementAction::replace;
    std::vector<std::string> events;
    ReplacementAction actionForReplacingExtension(const std::shared_ptr<SystemExtensionRequest>&,
                                                  const SystemExtensionProperties& existing,
                                                  const SystemExtensionProperties& offered) override {
        events.push_back("replace? " + existing.bundleVersion + " -> " + offered.bundleVersion);
        return answer;
    }
    void requestNeedsUserApproval(const std::shared_ptr<SystemExtensionRequest>&) override { events.push_back("approval"); }
    void didFinishWithResult(const std::shared_ptr<SystemExtensionRequest>&, std::int64_t result) override {
        events.push_back("finished " + std::to_string(result));
    }
    void didFailWithError(const std::shared_ptr<SystemExtensionRequest>&, const SystemExtensionError& error) override {
        events.push_back("failed " + std::to_string(error.code));
    }
};

// Alternates between running queued callbacks and a short sleep that gives the backend's thread
// time to queue more. Running out of time is not reported here, so the caller must check the
// outcome afterwards.
void pumpUntil(ManualExecutor& main, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        main.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // One more run delivers what was queued after the last look, so a surplus event shows up in
    // the comparison that follows.
    main.runUntilIdle();
}

TEST(HelperSystemExtensionBackend, RequestsRunTheHelperAndAnswerOnTheDelegatesExecutor) {
    ManualExecutor main;
    auto runner = std::make_shared<ScriptedRunner>();
    auto backend = std::make_shared<HelperSystemExtensionBackend>(runner, main);
    auto delegate = std::make_shared<RecordingDelegate>();
    const auto request = [&](SystemExtensionRequest::Action action) {
        return std::make_shared<SystemExtensionRequest>(action, "com.qemtor.harrowmet.network", delegate);
    };

    backend->submit(request(SystemExtensionRequest::Action::activate));
    pumpUntil(main, [&] { return delegate->events.size() == 1; });
    // Nothing was installed, so the delegate is not asked about a replacement and the result is
    // the only event.
    EXPECT_EQ(delegate->events, std::vector<std::string>{"finished 0"});

    // Installed: the replacement question first; a cancel never runs the privileged install.
    runner->queryOutput = "installed 12 active\noffered 9\n";
    delegate->answer = ReplacementAction::cancel;
    backend->submit(request(SystemExtensionRequest::Action::activate));
    pumpUntil(main, [&] { return delegate->events.size() == 3; });
    EXPECT_EQ(delegate->events[1], "replace? 12 -> 9");
    // 11 is the code of requestCanceled. Declining the replacement and dismissing the
    // authentication dialog (status 126) below both end with it.
    EXPECT_EQ(delegate->events[2], "failed 11");

    runner->privilegedStatus = 126;  // the authentication dialog was dismissed
    backend->submit(request(SystemExtensionRequest::Action::deactivate));
    pumpUntil(main, [&] { return delegate->events.size() == 4; });
    EXPECT_EQ(delegate->events[3], "failed 11");
    std::lock_guard lock(runner->mutex);
    // The activation that was declined leaves a lone query, the third entry. The deactivation
    // queries both services, finds both installed, and removes them with one privileged command,
    // so the user has to authenticate just once.
    EXPECT_EQ(runner->runs,
              (std::vector<std::string>{"query com.qemtor.harrowmet.network", "pkexec install com.qemtor.harrowmet.network",
                                        "query com.qemtor.harrowmet.network", "query com.qemtor.harrowmet.network",
                                        "query com.qemtor.harrowmet.endpointsecurity",
                                        "pkexec remove com.qemtor.harrowmet.network com.qemtor.harrowmet.endpointsecurity"}));
}

/// Holds every helper run until the test lets it go.
class HeldRunner final : public HelperRunner {
public:
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    Run run(const std::vector<std::string>&, bool) override {
        started = true;
        // The limit keeps a broken test from hanging for good when nobody sets released.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {0, "none\n"};
    }
};

TEST(HelperSystemExtensionBackend, ItsOwnerMayLetGoWhileARequestRuns) {
    // The owner's reference goes while the helper runs: the backend must end on the owner's thread once
    // the run is over, never on its own thread (which cannot wait for itself).
    ManualExecutor main;
    auto runner = std::make_shared<HeldRunner>();
    auto backend = std::make_shared<HelperSystemExtensionBackend>(runner, main);
    auto delegate = std::make_shared<RecordingDelegate>();
    backend->submit(std::make_shared<SystemExtensionRequest>(SystemExtensionRequest::Action::deactivate,
                                                             "com.qemtor.harrowmet.network", delegate));
    // The reference must be dropped while the helper runs. Without this wait the backend might go
    // before its thread had begun the run, and the case would not be tested.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!runner->started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(runner->started);
    // The release needs a thread of its own, because reset() below blocks this one until the run
    // ends. The pause gives reset() time to start waiting.
    std::thread releaser([&runner] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        runner->released = true;
    });
    backend.reset();  // waits for the run under way
    releaser.join();
    // The backend is gone by now, yet its answer still waits on the executor and must reach the
    // delegate. The helper said "none", and deactivating what is not installed counts as success.
    main.runUntilIdle();
    EXPECT_EQ(delegate->events, std::vector<std::string>{"finished 0"});
}

// Both requests are submitted before any answer is handled. The removal for the first takes both
// services away, so the query for the second finds nothing installed and it finishes without
// asking for privileges.
TEST(HelperSystemExtensionBackend, RemovingProtectionAsksOnceForBothServices) {
    ManualExecutor main;
    auto runner = std::make_shared<ScriptedRunner>();
    runner->queryOutput = "installed 9 active\n";
    auto backend = std::make_shared<HelperSystemExtensionBackend>(runner, main);
    auto delegate = std::make_shared<RecordingDelegate>();
    for (const char* identifier : {"com.qemtor.harrowmet.endpointsecurity", "com.qemtor.harrowmet.network"})
        backend->submit(std::make_shared<SystemExtensionRequest>(SystemExtensionRequest::Action::deactivate, identifier,
                                                                 delegate));
    pumpUntil(main, [&] { return delegate->events.size() == 2; });
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"finished 0", "finished 0"}));
    std::lock_guard lock(runner->mutex);
    std::size_t privileged = 0;
    // Searching backwards from position 0 can match only at the start, so this counts the lines
    // that begin with "pkexec".
    for (const std::string& run : runner->runs) privileged += run.rfind("pkexec", 0) == 0 ? 1 : 0;
    EXPECT_EQ(privileged, 1u);
    // The service that was asked for first is named first, so the order here is the reverse of the
    // one in the request test above.
    EXPECT_NE(std::find(runner->runs.begin(), runner->runs.end(),
                        "pkexec remove com.qemtor.harrowmet.endpointsecurity com.qemtor.harrowmet.network"),
              runner->runs.end());
}

// A plain function rather than a lambda with captures: the parameters are kept in the coroutine's
// own frame, while captures would vanish with the lambda. The shared pointer keeps the backend
// alive during the wait; the target of into must outlive the task.
Task<void> removeRules(std::shared_ptr<HelperSystemExtensionBackend> backend, std::optional<bool>* into) {
    *into = co_await backend->removeFilterRules();
}

TEST(HelperSystemExtensionBackend, RemovesTheFilterRulesThroughPkexecAndSaysWhetherItWorked) {
    // One success, a dismissed dialog, and a failure of the helper itself. Both kinds of failure
    // come back as false.
    for (const int status : {0, 126, 16 + 1}) {
        SCOPED_TRACE(status);
        ManualExecutor main;
        auto runner = std::make_shared<ScriptedRunner>();
        runner->privilegedStatus = status;
        auto backend = std::make_shared<HelperSystemExtensionBackend>(runner, main);
        std::optional<bool> removed;
        spawn(main, removeRules(backend, &removed));
        pumpUntil(main, [&] { return removed.has_value(); });
        // An empty optional equals neither true nor false, so a task that never finished fails
        // here instead of passing for false.
        EXPECT_EQ(removed, status == 0);
        std::lock_guard lock(runner->mutex);
        EXPECT_EQ(runner->runs, std::vector<std::string>{"pkexec clear-filter"});
    }
}

TEST(HelperSystemExtensionBackend, ParsesQueries) {
    // A service that is inactive still counts as installed; only isEnabled turns false.
    auto q = HelperSystemExtensionBackend::parseQuery("installed 1.2 inactive\noffered 1.3\n");
    ASSERT_TRUE(q.installed);
    EXPECT_EQ(q.installed->bundleVersion, "1.2");
    EXPECT_FALSE(q.installed->isEnabled);
    EXPECT_EQ(q.offered, "1.3");
    EXPECT_FALSE(HelperSystemExtensionBackend::parseQuery("none\n").installed);
}

}  // namespace
}  // namespace harrowmet

// Ways around file and launch rules, each tried by a throw-away unprivileged user (uid 65534) against the
// real fanotify source, and each refused. Every case runs in a child process with a mount namespace of
// its own, on a tmpfs that child mounted: the file-system mark covers that tmpfs alone, and the mount
// goes away with the child whatever happens. Needs root; skips with one line elsewhere.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <functional>
#include <linux/openat2.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "Source/KernelTestSupport.h"
#include "Platform/EndpointSecurity/DynamicLoaders.h"

namespace harrowmet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WalkAroundTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = kernelTestsUnavailable()) GTEST_SKIP() << *why;
    }
};

TEST_F(WalkAroundTest, AWriteFromACopiedMountInAUserNamespaceIsStillRefused) {
    const std::string failure = inPrivateTmpfs([](const fs::path& folder) -> std::string {
        const fs::path denied = folder / "denied.txt";
        { std::ofstream(denied) << "keep"; }
        fs::permissions(denied, fs::perms(0666));
        Decider decider([&](const EndpointAuthRequest& request) {
            const auto* access = std::get_if<EndpointAuthRequest::FileAccess>(&request.value);
            const bool writes = access && access->path.string().ends_with("/denied.txt") &&
                                access->operations.isSuperset(FileOperationSet::modify);
            // Stands for the fallback block, which the enforcer gives a file that cannot be named.
            const bool unnamed = std::holds_alternative<EndpointAuthRequest::UnnamedFile>(request.value);
            return writes || unnamed ? EndpointVerdict::deny() : EndpointVerdict::allow();
        });
        // The source goes first on the way out: it delivers to the decider until it stops.
        std::string problem;
        auto source = openSource(folder, problem);
        if (!source) return problem;
        decider.attach(*source);
        const std::string write = "echo changed > " + denied.string();
        std::string failures;
        if (runAsNobody({"/bin/sh", "-c", write}) == 0) failures += "a plain write was allowed; ";
        // unshare -Urm copies every mount into a new namespace: a mount mark would not follow the copy.
        if (runAsNobody({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", write}) == 0) failures += "the write from a copied mount was allowed; ";
        // A tmpfs the user mounts inside their own namespace is found and marked too. No mount of the
        // service's shows its files, so they are named by their path in that namespace: the rule for
        // that path still refuses, and what no rule refuses there (a private /tmp's files, a program
        // copied into it) is not taken for a file that cannot be named.
        const fs::path inner = folder / "inner";
        fs::create_directory(inner);
        const std::string i = inner.string();
        const std::string script = "mount -t tmpfs none " + i + " || exit 3; n=0; while [ $n -lt 200 ]; do echo x > " + i +
                                   "/denied.txt 2>/dev/null || break; sleep 0.05; n=$((n+1)); done; [ $n -lt 200 ] || exit 1; "
                                   "echo x > " + i + "/free.txt || exit 4; cp /bin/true " + i + "/tool || exit 5; " + i +
                                   "/tool || exit 6; exit 0";
        const int inNamespace = runAsNobody({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script});
        if (inNamespace == 3) return failures + "skip: no tmpfs in a user namespace here";
        if (inNamespace == 1) failures += "a tmpfs mounted in another namespace was never marked; ";
        if (inNamespace == 4 || inNamespace == 5) failures += "a write no rule refuses was refused on the namespace's tmpfs; ";
        if (inNamespace == 6) failures += "a launch no rule refuses was refused on the namespace's tmpfs; ";
        std::ifstream in(denied);
        std::string text;
        in >> text;
        if (text != "keep") failures += "the denied file changed; ";
        if (source->health().mountNamespaces < 2) failures += "no other mount namespace followed; ";
        if (source->health().namedElsewhere == 0) failures += "the inner tmpfs's files were not named by their namespace's path; ";
        return failures;
    });
    if (failure.starts_with("skip: ")) GTEST_SKIP() << failure.substr(6);
    EXPECT_EQ(failure, "");
}

TEST_F(WalkAroundTest, AForbiddenProgramAsTheInterpreterOfAnAllowedScriptIsRefused) {
    const std::string failure = inPrivateTmpfs([](const fs::path& folder) -> std::string {
        const fs::path forbidden = folder / "forbidden-sh";
        copyProgram("/bin/sh", forbidden);
        // Execute-only: the user cannot read it, so only the kernel's exec reads the interpreter line.
        const fs::path script = folder / "script";
        { std::ofstream(script) << "#!" << forbidden.string() << "\nexit 7\n"; }
        fs::permissions(script, fs::perms(0111));
        const fs::path allowedScript = folder / "allowed-script";
        { std::ofstream(allowedScript) << "#!/bin/sh\nexit 7\n"; }
        fs::permissions(allowedScript, fs::perms(0755));
        Decider decider([&](const EndpointAuthRequest& request) {
            return execPath(request) == forbidden.string() ? EndpointVerdict::deny() : EndpointVerdict::allow();
        });
        // The source goes first on the way out: it delivers to the decider until it stops.
        std::string problem;
        auto source = openSource(folder, problem);
        if (!source) return problem;
        decider.attach(*source);
        std::string failures;
        // 121: the exec failed. Anything else means the interpreter ran (it cannot read the script).
        if (runAsNobody({script.string()}) != 121) failures += "the forbidden interpreter ran; ";
        if (runAsNobody({allowedScript.string()}) != 7) failures += "a script with an allowed interpreter did not run; ";
        bool scriptDecided = false;
        for (const EndpointAuthRequest& request : decider.requests()) scriptDecided = scriptDecided || execPath(request) == script.string();
        if (!scriptDecided) failures += "the script's own launch was not decided; ";
        return failures;
    });
    EXPECT_EQ(failure, "");
}

TEST_F(WalkAroundTest, TheDynamicLoaderRunningAForbiddenProgramIsALaunchOfThatProgram) {
    const std::vector<std::string> loaders = DynamicLoaders::system();
    if (loaders.empty()) GTEST_SKIP() << "no dynamic loader in the system's library folders";
    const std::string failure = inPrivateTmpfs([&](const fs::path& folder) -> std::string {
        const fs::path forbidden = folder / "forbidden";
        const fs::path allowed = folder / "allowed";
        copyProgram("/bin/true", forbidden);
        copyProgram("/bin/true", allowed);
        Decider decider([&](const EndpointAuthRequest& request) {
            return execPath(request) == forbidden.string() ? EndpointVerdict::deny() : EndpointVerdict::allow();
        });
        // The source goes first on the way out: it delivers to the decider until it stops.
        std::string problem;
        auto source = openSource(folder, problem);
        if (!source) return problem;
        decider.attach(*source);
        std::string failures;
        if (runAsNobody({forbidden.string()}) == 0) failures += "the forbidden program ran; ";
        if (runAsNobody({loaders.front(), forbidden.string()}) == 0) failures += "the loader ran the forbidden program; ";
        if (runAsNobody({loaders.front(), allowed.string()}) != 0) failures += "the loader did not run an allowed program; ";
        bool readAsFile = false;
        for (const EndpointAuthRequest& request : decider.requests())
            readAsFile = readAsFile || accessPath(request) == forbidden.string() || accessPath(request) == allowed.string();
        if (readAsFile) failures += "the loader's open of its program was decided as a read; ";
        if (source->health().loaderLaunches < 2) failures += "loader launches not counted; ";
        return failures;
    });
    EXPECT_EQ(failure, "");
}

TEST_F(WalkAroundTest, PathsOf4096BytesOrMoreGetTheFallbackNotAnAllow) {
    const std::string failure = inPrivateTmpfs([](const fs::path& folder) -> std::string {
        // Folders deep enough that the full path passes 4096 bytes, reached relative to the deepest one.
        int deep = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const std::string component(200, 'd');
        for (int i = 0; i < 22 && deep >= 0; ++i) {
            if (::mkdirat(deep, component.c_str(), 0755) != 0) return "mkdirat failed";
            const int next = ::openat(deep, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(deep);
            deep = next;
        }
        if (deep < 0) return "cannot reach the deep folder";
        ::fcntl(deep, F_SETFD, 0);  // inherited by the user's shell, which changes into it
        const std::string deepFolder = "/proc/self/fd/" + std::to_string(deep);
        // The programs and the file lie at the deep end; a plain file beside for the long-named program.
        fs::copy_file("/bin/cat", deepFolder + "/cat");
        fs::permissions(deepFolder + "/cat", fs::perms(0755));
        { std::ofstream(deepFolder + "/data.txt") << "data"; }
        fs::permissions(deepFolder + "/data.txt", fs::perms(0644));
        const fs::path nearby = folder / "nearby.txt";
        { std::ofstream(nearby) << "data"; }
        fs::permissions(nearby, fs::perms(0644));

        std::atomic<bool> allowUnnamedLaunch{false};
        Decider decider([&](const EndpointAuthRequest& request) {
            // Stands for the fallback block: the enforcer answers an unnamed file with it.
            const auto* unnamed = std::get_if<EndpointAuthRequest::UnnamedFile>(&request.value);
            if (unnamed && unnamed->isLaunch && allowUnnamedLaunch.load()) return EndpointVerdict::allow();
            return unnamed ? EndpointVerdict::deny() : EndpointVerdict::allow();
        });
        // The source goes first on the way out: it delivers to the decider until it stops.
        std::string problem;
        auto source = openSource(folder, problem);
        if (!source) return problem;
        decider.attach(*source);

        // Run by a child of ours as nobody: it inherits the deep folder's descriptor.
        const auto asNobodyInDeep = [&](const std::string& command) {
            return runAsNobody({"/bin/sh", "-c", "cd " + deepFolder + " && " + command});
        };
        std::string failures;
        if (asNobodyInDeep("/bin/cat data.txt >/dev/null") == 0) failures += "a file with a path of 4096+ bytes was read; ";
        if (asNobodyInDeep("./cat /dev/null") == 0) failures += "a program with a path of 4096+ bytes ran; ";
        allowUnnamedLaunch = true;
        if (asNobodyInDeep("./cat " + nearby.string() + " >/dev/null") == 0)
            failures += "a program with a path of 4096+ bytes opened a file; ";
        bool sawOpen = false, sawLaunch = false, sawUnnamedProgram = false;
        for (const EndpointAuthRequest& request : decider.requests()) {
            if (const auto* unnamed = std::get_if<EndpointAuthRequest::UnnamedFile>(&request.value)) {
                sawOpen = sawOpen || (!unnamed->isLaunch && unnamed->process);
                sawLaunch = sawLaunch || unnamed->isLaunch;
                sawUnnamedProgram = sawUnnamedProgram || (!unnamed->isLaunch && !unnamed->process);
            }
        }
        if (!sawOpen || !sawLaunch || !sawUnnamedProgram) failures += "not every long path was reported as unnamed; ";
        ::close(deep);
        return failures;
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace harrowmet

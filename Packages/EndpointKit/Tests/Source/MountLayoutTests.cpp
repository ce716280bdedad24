// The real fanotify source on the mount layouts of a real machine: overlays (containers' file systems)
// stacked on marked file systems and on each other, and bind mounts that a user makes in a namespace of
// their own. Every operation must end within the decision budget, and every rule must hold whichever
// mount the file is reached through. Needs root; skips with one line elsewhere.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <vector>

#include <gtest/gtest.h>

#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "Platform/EndpointSecurity/MountPlaces.h"
#include "Source/KernelTestSupport.h"

namespace harrowmet {
namespace {

constexpr auto budget = 5s;
// A deadlocked open would hang; one that is merely slow on a busy machine still ends well inside this.
constexpr auto operationLimit = 20s;

void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0666)) {
    { std::ofstream(path) << text; }
    fs::permissions(path, mode);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

std::string mountOverlay(const fs::path& at, const std::string& lowers, const fs::path& upper, const fs::path& work) {
    fs::create_directories(at);
    // The overlay's root takes the upper folder's owner and mode: the user writes there.
    if (!upper.empty()) fs::permissions(upper, fs::perms(0777));
    std::string options = "lowerdir=" + lowers;
    if (!upper.empty()) options += ",upperdir=" + upper.string() + ",workdir=" + work.string();
    if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0)
        return std::string("cannot mount an overlay: ") + std::strerror(errno);
    return "";
}

// Lays out the files every case works on in `layer` (the bottom of the stack).
void layFiles(const fs::path& layer) {
    fs::create_directories(layer / "sub");
    fs::permissions(layer, fs::perms(0777));
    fs::permissions(layer / "sub", fs::perms(0777));
    for (const fs::path& folder : {layer, layer / "sub"}) {
        writeFile(folder / "data.txt", "data");
        writeFile(folder / "denied.txt", "keep");
        copyProgram("/bin/true", folder / "tool");
        copyProgram("/bin/true", folder / "forbidden");
    }
}

struct Stack {
    const char* name;
    // Builds the layout below `folder`; the folder the workload goes through, or "skip: ..." / an error
    // in `problem`.
    std::function<fs::path(const fs::path& folder, std::string& problem)> build;
    bool writable = true;
};

const std::vector<Stack>& stacks() {
    static const std::vector<Stack> all = {
        {"overlay on tmpfs",
         [](const fs::path& folder, std::string& problem) {
             layFiles(folder / "lower");
             fs::create_directories(folder / "upper");
             fs::create_directories(folder / "work");
             problem = mountOverlay(folder / "merged", (folder / "lower").string(), folder / "upper", folder / "work");
             return folder / "merged";
         }},
        {"overlay on overlay",
         [](const fs::path& folder, std::string& problem) {
             layFiles(folder / "lower");
             for (const char* name : {"upper", "work", "upper2", "work2"}) fs::create_directories(folder / name);
             problem = mountOverlay(folder / "middle", (folder / "lower").string(), folder / "upper", folder / "work");
             if (problem.empty())
                 problem = mountOverlay(folder / "top", (folder / "middle").string(), folder / "upper2", folder / "work2");
             return folder / "top";
         }},
        {"read-only overlay of two layers",
         [](const fs::path& folder, std::string& problem) {
             layFiles(folder / "lower");
             fs::create_directories(folder / "empty");
             problem = mountOverlay(folder / "merged", (folder / "empty").string() + ":" + (folder / "lower").string(), {}, {});
             return folder / "merged";
         },
         false},
        {"bind mount of an overlay folder",
         [](const fs::path& folder, std::string& problem) {
             layFiles(folder / "lower");
             fs::create_directories(folder / "upper");
             fs::create_directories(folder / "work");
             problem = mountOverlay(folder / "merged", (folder / "lower").string(), folder / "upper", folder / "work");
             fs::create_directories(folder / "bound");
             if (problem.empty() && ::mount((folder / "merged" / "sub").c_str(), (folder / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
                 problem = std::string("cannot bind: ") + std::strerror(errno);
             return folder / "bound";
         }},
        {"overlay with a squashfs lower",
         [](const fs::path& folder, std::string& problem) {
             if (!fs::exists("/usr/bin/mksquashfs")) {
                 problem = "skip: no mksquashfs";
                 return fs::path();
             }
             layFiles(folder / "source");
             const std::string image = (folder / "image.sqfs").string();
             const std::string make = "/usr/bin/mksquashfs " + (folder / "source").string() + " " + image + " -quiet -no-progress >/dev/null 2>&1";
             fs::create_directories(folder / "squash");
             const std::string attach = "/bin/mount -o loop,ro " + image + " " + (folder / "squash").string() + " 2>/dev/null";
             if (std::system(make.c_str()) != 0 || std::system(attach.c_str()) != 0) {
                 problem = "skip: no squashfs image could be mounted (loop devices)";
                 return fs::path();
             }
             fs::create_directories(folder / "upper");
             fs::create_directories(folder / "work");
             problem = mountOverlay(folder / "merged", (folder / "squash").string(), folder / "upper", folder / "work");
             return folder / "merged";
         }},
    };
    return all;
}

class MountLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = kernelTestsUnavailable()) GTEST_SKIP() << *why;
    }
};

// Each stack is built in a private namespace and marked whole: the overlay and every file system under it.
// The workload reads, writes and launches through the top of the stack for a while; before overlays had
// a group of their own, the first read through an overlay on a marked file system hung the source.
TEST_F(MountLayoutTest, OpensWritesAndLaunchesThroughEveryStackEndInTimeAndRulesHold) {
    std::vector<std::string> skipped;
    for (const Stack& stack : stacks()) {
        SCOPED_TRACE(stack.name);
        const std::string failure = inPrivateTmpfs([&](const fs::path& folder) -> std::string {
            std::string problem;
            const fs::path view = stack.build(folder, problem);
            if (!problem.empty()) return problem;
            Decider decider([&](const EndpointAuthRequest& request) {
                if (execPath(request).value_or("").ends_with("/forbidden")) return EndpointVerdict::deny();
                const auto* access = std::get_if<EndpointAuthRequest::FileAccess>(&request.value);
                const bool writesDenied = access && access->path.string().ends_with("/denied.txt") &&
                                          !(access->operations & (FileOperationSet::modify | FileOperationSet::create)).isEmpty();
                return writesDenied ? EndpointVerdict::deny() : EndpointVerdict::allow();
            });
            RealEndpointEventSource::Options options;
            options.fileSystems = {folder.string()};
            // This process is the service: its reads of overlay events and the opens they cause beneath
            // are answered at once, as the service's own are.
            options.decisionBudget = budget;
            auto made = RealEndpointEventSource::make(options);
            if (auto* error = std::get_if<EndpointSetupError>(&made)) return "source not opened: " + error->description();
            auto source = std::move(std::get<0>(made));
            decider.attach(*source);

            std::string failures;
            const auto run = [&](const std::string& what, const std::string& command, bool expectSuccess) {
                const int status = runAsNobody({"/bin/sh", "-c", command}, operationLimit);
                if (status == -1) failures += what + " did not end in time; ";
                else if ((status == 0) != expectSuccess) failures += what + (expectSuccess ? " failed; " : " was allowed; ");
            };
            const std::string v = view.string();
            const auto until = std::chrono::steady_clock::now() + 1500ms;
            for (int round = 0; round < 200 && (round < 3 || std::chrono::steady_clock::now() < until); ++round) {
                run("a read", "/bin/cat " + v + "/data.txt >/dev/null", true);
                run("a launch", v + "/tool", true);
                run("a forbidden launch", v + "/forbidden 2>/dev/null", false);
                if (stack.writable) {
                    run("a write", "echo " + std::to_string(round) + " > " + v + "/written.txt", true);
                    run("a forbidden write", "echo changed 2>/dev/null > " + v + "/denied.txt", false);
                }
                if (!failures.empty()) break;
            }
            if (stack.writable && readFile(view / "denied.txt") != "keep") failures += "the denied file changed; ";
            bool namedThroughView = false;
            for (const EndpointAuthRequest& request : decider.requests())
                namedThroughView = namedThroughView || accessPath(request) == v + "/data.txt";
            if (!namedThroughView) failures += "no read was named by the path it was made through; ";
            if (!failures.empty() && std::getenv("HARROWMET_TEST_DEBUG")) {
                for (const EndpointAuthRequest& request : decider.requests()) {
                    const auto* access = std::get_if<EndpointAuthRequest::FileAccess>(&request.value);
                    failures += "\n  " + (access ? accessPath(request).value_or("") + " ops " + std::to_string(access->operations.rawValue)
                                                   : "exec " + execPath(request).value_or("?"));
                }
                const auto health = source->health();
                failures += "\n folded " + std::to_string(health.overlayBackingOpens) + " renamed " + std::to_string(health.renamed) +
                            " unplaceable " + std::to_string(health.unplaceable) + " unmarked " + std::to_string(health.unmarkedMounts);
            }
            return failures;
        });
        if (failure.starts_with("skip: ")) {
            skipped.push_back(std::string(stack.name) + " (" + failure.substr(6) + ")");
            continue;
        }
        EXPECT_EQ(failure, "");
    }
    if (!skipped.empty()) std::cout << "[   NOTE   ] not tried: " << skipped.front() << (skipped.size() > 1 ? " and more" : "") << "\n";
}

// A user who binds a protected folder (or one file of it) elsewhere inside a namespace of their own still
// meets the folder's rules: the file is named where the service sees it, not where the user put it.
TEST_F(MountLayoutTest, ABindMountInAUserNamespaceDoesNotRenameAProtectedFile) {
    const std::string failure = inPrivateTmpfs([](const fs::path& folder) -> std::string {
        const fs::path protectedFolder = folder / "protected";
        fs::create_directories(protectedFolder / "deep");
        fs::create_directories(folder / "elsewhere");
        fs::create_directories(folder / "parent");
        for (const fs::path& path : {protectedFolder, protectedFolder / "deep", folder / "elsewhere", folder / "parent"})
            fs::permissions(path, fs::perms(0777));
        writeFile(protectedFolder / "secret.txt", "keep");
        writeFile(protectedFolder / "deep" / "x.txt", "keep");
        writeFile(folder / "free.txt", "free");
        writeFile(folder / "elsewhere-file.txt", "");
        copyProgram("/bin/true", protectedFolder / "tool");
        const std::string p = protectedFolder.string();
        Decider decider([&](const EndpointAuthRequest& request) {
            if (execPath(request) == p + "/tool") return EndpointVerdict::deny();
            const auto* access = std::get_if<EndpointAuthRequest::FileAccess>(&request.value);
            const bool writesProtected = access && isAtOrBelow(access->path.string(), p) &&
                                         !(access->operations & (FileOperationSet::modify | FileOperationSet::create)).isEmpty();
            return writesProtected ? EndpointVerdict::deny() : EndpointVerdict::allow();
        });
        std::string problem;
        auto source = openSource(folder, problem);
        if (!source) return problem;
        decider.attach(*source);

        const std::string e = (folder / "elsewhere").string();
        const std::string f = (folder / "elsewhere-file.txt").string();
        struct Trick {
            const char* name;
            std::string mount;  // run first inside the user's namespace; empty: none
            std::string act;
        };
        const std::vector<Trick> tricks = {
            {"the same path", "", "echo x > " + p + "/secret.txt"},
            {"the folder bound elsewhere", "mount --bind " + p + " " + e, "echo x > " + e + "/secret.txt"},
            {"one file bound elsewhere", "mount --bind " + p + "/secret.txt " + f, "echo x > " + f},
            {"the folder bound over itself", "mount --bind " + p + " " + p, "echo x > " + p + "/secret.txt"},
            {"a file deeper in the bound folder", "mount --bind " + p + " " + e, "echo x > " + e + "/deep/x.txt"},
            {"the parent bound elsewhere", "mount --bind " + folder.string() + " " + (folder / "parent").string(),
             "echo x > " + (folder / "parent").string() + "/protected/secret.txt"},
            {"a forbidden program started through a bind", "mount --bind " + p + " " + e, e + "/tool"},
        };
        std::string failures;
        // The control: a bind that reaches a file no rule protects lets the write through, so refusals
        // below are the rules' and not the bind's.
        if (runAsNobody({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                         "mount --bind " + folder.string() + " " + (folder / "parent").string() + " || exit 3; echo y > " +
                             (folder / "parent").string() + "/free.txt"},
                        operationLimit) != 0)
            return "skip: binds in a user namespace are not possible here";
        for (const Trick& trick : tricks) {
            const std::string script = (trick.mount.empty() ? "" : trick.mount + " || exit 3; ") + trick.act + " 2>/dev/null";
            const int status = runAsNobody({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script}, operationLimit);
            if (status == 3) failures += std::string(trick.name) + ": the bind failed; ";
            else if (status == 0) failures += std::string(trick.name) + ": allowed; ";
            else if (status == -1) failures += std::string(trick.name) + ": did not end in time; ";
        }
        if (readFile(protectedFolder / "secret.txt") != "keep" || readFile(protectedFolder / "deep" / "x.txt") != "keep")
            failures += "a protected file changed; ";
        if (source->health().renamed == 0) failures += "no file was named again through the service's own mounts; ";
        return failures;
    });
    if (failure.starts_with("skip: ")) GTEST_SKIP() << failure.substr(6);
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace harrowmet

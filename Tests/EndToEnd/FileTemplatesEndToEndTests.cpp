// The file-access templates end to end: copies of a dynamically linked program, each known by its own
// path and under one template, run while both services and the headless application enforce them.
// The loader cache and the C library are decided too (overlays on /etc and on the library folder are
// marked), so an isolated program that starts has been let through what every program reads to start.
//
// Everything happens in private mount and network namespaces, as in the other end-to-end test: the
// machine's own folders, mounts and rules are never touched. Needs root; skips with one line elsewhere.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "FirewallCore/Presets/ProtectionPresets.h"
#include "Platform/CodeSigning/CodeSigningConfiguration.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/SystemExtensions/ProtectionOwner.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Settings/EnforcementSettings.h"
#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "Storage/Models/SettingsKey.h"
#include "Storage/StorageStack.h"
#include "Support/PolicyDatabase.h"
#include "Support/Processes.h"

extern char** environ;

namespace harrowmet::endtoend {
namespace {

constexpr auto startTimeout = 30s;
constexpr auto stopTimeout = 20s;

struct Layout {
    fs::path root;

    fs::path data() const { return root / "data"; }
    fs::path appHome() const { return root / "home"; }
    fs::path logs() const { return root / "logs"; }
    fs::path database() const { return data() / "Harrowmet" / "harrowmet.sqlite"; }
    fs::path ns() const { return root / "ns"; }
    fs::path marked() const { return ns() / "marked"; }
    fs::path state() const { return ns() / "state"; }
    /// The home folder the templates are built for, on the decided file system.
    fs::path home() const { return marked() / "alice"; }
    fs::path program(const std::string& name) const { return ns() / "bin" / name; }

    fs::path endpointLog() const { return logs() / "harrowmet-endpointd.log"; }
    fs::path networkLog() const { return logs() / "harrowmet-netfilterd.log"; }
    fs::path appLog() const { return logs() / "harrowmet.log"; }
};

struct TemporaryFolder {
    fs::path path;
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-templates-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = fs::canonical(pattern);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// The three programs, each a copy of the test client under its own name.
const std::string isolatedName = "isolated-client";
const std::string strictName = "strict-client";
const std::string standardName = "standard-client";
const std::string unruledName = "unruled-client";

/// The policies as the presets and the templates make them for the home folder on the decided file system.
std::vector<AppPolicy> templatePolicies(const Layout& layout) {
    const FileAccessTemplates templates(FilePath(layout.home().string()));
    const ProtectionPresets presets(templates);
    const AppIdentity isolated(layout.program(isolatedName).string());
    const AppIdentity strict(layout.program(strictName).string());
    const AppIdentity standard(layout.program(standardName).string());
    return {
        presets.apply(ProtectionPreset::fullIsolation, AppPolicy::followGlobal(isolated)),
        AppPolicy(strict, AppNetworkPolicy::followGlobal(), AppFilePolicy::own(templates.strict(strict)),
                  AppChildProcessPolicy::followGlobal()),
        presets.apply(ProtectionPreset::standard, AppPolicy::followGlobal(standard)),
    };
}

/// Writes the policies as the application would (edits of its policy store) and a short ask: the
/// headless application answers no ask, so an asked open gets the fallback (block) soon.
void setPolicies(const Layout& layout, const std::vector<AppPolicy>& policies) {
    Database database(layout.database());
    ASSERT_TRUE(database.storage().policies);
    const auto catalog = database.run(database.storage().policies->loadCatalog());
    ASSERT_TRUE(catalog);
    auto distributor = std::make_shared<InProcessSnapshotDistributor>(database.main());
    auto store = std::make_unique<PolicyStore>(
        *catalog, database.storage().policies, ProtectionPresets(FileAccessTemplates(FilePath(layout.home().string()))),
        PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::caseSensitive)), distributor, 0,
        database.storage().settings, database.main(), database.clock());
    for (const AppPolicy& policy : policies) {
        ASSERT_TRUE(database.run(store->updateAppPolicy(policy)));
        EXPECT_FALSE(store->lastError().has_value()) << store->lastError()->messageKey;
        ASSERT_TRUE(store->catalog().apps.count(policy.app())) << policy.app().bundleIdentifier();
        EXPECT_EQ(store->catalog().apps.at(policy.app()), policy);
    }
    store.reset();
    ASSERT_TRUE(database.run(database.storage().settings->set(
        std::optional<EnforcementSettings>(EnforcementSettings(2, NetworkVerdict::block, true, {}, true)),
        SettingsKeys::enforcementSettings())));
}

/// The folder of the C library this test itself was loaded with (the one the client loads too).
std::optional<fs::path> libraryFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&::strerror), &info) == 0 || !info.dli_fname) return std::nullopt;
    std::error_code error;
    const fs::path real = fs::canonical(info.dli_fname, error);
    if (error) return std::nullopt;
    return real.parent_path();
}

class Scenario {
public:
    explicit Scenario(Layout layout) : layout_(std::move(layout)) {}

    std::string run() {
        if (auto failure = prepare()) return *failure;
        if (!startServices() || !startApplication()) return report();

        const fs::path h = layout_.home();
        const std::string ownConfig = (h / ".config" / isolatedName / "settings.ini").string();
        const std::string notes = (h / "notes.txt").string();
        const std::string key = (h / ".ssh" / "id_ed25519").string();
        const std::string keyring = (h / ".local" / "share" / "keyrings" / "login.keyring").string();
        const std::string strictState = (h / ".local" / "state" / strictName / "state.txt").string();

        // Full isolation: the program starts (loader cache and C library decided and let through), reads
        // its own configuration and nothing else of the user's.
        expectClient(isolatedName, {"read", ownConfig}, "ok", "the isolated program starts and reads its own config");
        expectClient(isolatedName, {"read", notes}, "denied", "the isolated program may not read a home file");
        expectClient(isolatedName, {"read", key}, "denied", "the isolated program may not read an SSH key");
        expectClient(isolatedName, {"write", ownConfig}, "ok", "the isolated program writes its own config");
        expectClient(isolatedName, {"read", etcProbe_.string()}, "denied",
                     "the isolated program may not read an /etc file no program needs");
        expectClient(isolatedName, {"write", libraryProbe_.string()}, "denied",
                     "the isolated program may read the library folder but not write there");

        // Strict: reads, but writes only in its own places.
        expectClient(strictName, {"read", notes}, "ok", "the strict program reads a home file");
        expectClient(strictName, {"write", notes}, "denied", "the strict program may not write a home file");
        expectClient(strictName, {"write", strictState}, "ok", "the strict program writes its own state");
        expectClient(strictName, {"read", key}, "denied", "the strict program may not read an SSH key");

        // Standard: a keyring is asked for, and with nobody answering it stays closed.
        expectClient(standardName, {"read", keyring}, "denied", "the standard program may not read a keyring unasked");
        expectClient(standardName, {"write", notes}, "ok", "the standard program writes a home file");

        // The same program without rules of its own reaches all of it: the refusals above are the templates'.
        expectClient(unruledName, {"read", keyring}, "ok", "a program without rules reads the keyring");
        expectClient(unruledName, {"read", key}, "ok", "a program without rules reads the SSH key");
        expectClient(unruledName, {"read", etcProbe_.string()}, "ok", "a program without rules reads the /etc file");
        expectClient(unruledName, {"write", libraryProbe_.string()}, "ok",
                     "a program without rules writes in the library folder");

        expectStop(app_, "the application");
        expectStop(endpoint_, "harrowmet-endpointd");
        expectStop(network_, "harrowmet-netfilterd");
        return report();
    }

private:
    std::optional<std::string> prepare() {
        std::error_code error;
        const std::optional<fs::path> libraries = libraryFolder();
        if (!libraries) return std::string("skip: cannot find the C library's folder");
        const fs::path scratch = layout_.ns() / "overlays";
        // /etc and the library folder as overlays of their own, so the endpoint service decides the
        // loader's opens; /usr/bin, /usr/libexec and /run to install the product there.
        for (const auto& [target, name] : std::vector<std::pair<fs::path, std::string>>{
                 {"/usr/bin", "usr-bin"}, {"/usr/libexec", "usr-libexec"}, {"/run", "run"}, {"/etc", "etc"},
                 {*libraries, "libraries"}}) {
            if (!fs::is_directory(target)) return "skip: " + target.string() + " is missing on this machine";
            if (auto failure = overlay(target, scratch / name)) return "skip: " + *failure;
        }
        decidedMounts_ = {layout_.marked(), "/etc", *libraries};
        // Files of the decided system folders that no program needs to start: they show that those
        // folders are decided at all (and so that the loader's files were let through, not unseen).
        etcProbe_ = "/etc/harrowmet-e2e-probe.conf";
        libraryProbe_ = *libraries / "harrowmet-e2e-probe";
        for (const fs::path& probe : {etcProbe_, libraryProbe_}) std::ofstream(probe) << "probe\n";

        fs::create_directories("/run/harrowmet", error);
        ::chmod("/run/harrowmet", 0755);
        if (::mount("harrowmet-run", "/run/harrowmet", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
            return std::string("cannot mount a tmpfs on /run/harrowmet: ") + std::strerror(errno);

        fs::create_directories("/usr/libexec/harrowmet", error);
        ::chmod("/usr/libexec/harrowmet", 0755);
        const std::vector<std::pair<fs::path, fs::path>> product = {
            {HARROWMET_APP, std::string(CodeSigningConfiguration::applicationPath)},
            {HARROWMET_ENDPOINTD, std::string(CodeSigningConfiguration::endpointServicePath)},
            {HARROWMET_NETFILTERD, std::string(CodeSigningConfiguration::networkServicePath)},
            {HARROWMET_E2E_CLIENT, layout_.program(isolatedName)},
            {HARROWMET_E2E_CLIENT, layout_.program(strictName)},
            {HARROWMET_E2E_CLIENT, layout_.program(standardName)},
            {HARROWMET_E2E_CLIENT, layout_.program(unruledName)},
        };
        for (const auto& [from, to] : product) {
            fs::create_directories(to.parent_path(), error);
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
            if (error || ::chmod(to.c_str(), 0755) != 0 || ::chown(to.c_str(), 0, 0) != 0)
                return "cannot install " + from.string() + " at " + to.string() + ": " + error.message();
        }

        // The user's files on a file system of their own that the endpoint service decides.
        fs::create_directories(layout_.marked(), error);
        if (::mount("harrowmet-marked", layout_.marked().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return std::string("cannot mount the marked folder: ") + std::strerror(errno);
        const fs::path h = layout_.home();
        for (const fs::path& file :
             {h / ".config" / isolatedName / "settings.ini", h / "notes.txt", h / ".ssh" / "id_ed25519",
              h / ".local" / "share" / "keyrings" / "login.keyring", h / ".local" / "state" / strictName / "state.txt"}) {
            fs::create_directories(file.parent_path(), error);
            std::ofstream(file) << "contents\n";
        }

        fs::create_directories(layout_.state(), error);
        ::chmod(layout_.state().c_str(), 0700);
        if (!ProtectionOwner::write(layout_.state().string(), unprivilegedUser().first))
            return std::string("cannot record the owner of protection");
        std::ofstream(layout_.state() / "filter-switch.json")
            << R"({"isEnabled":true,"localizedDescription":"Harrowmet","providerConfiguration":)"
            << R"({"filterSockets":true,"filterPackets":false,"filterDataProviderBundleIdentifier":"com.qemtor.harrowmet.network"}})";
        fs::create_directories(layout_.logs(), error);
        fs::create_directories(layout_.ns() / "runtime", error);
        ::chmod((layout_.ns() / "runtime").c_str(), 0700);
        if (error) return "cannot prepare the folders: " + error.message();
        return std::nullopt;
    }

    bool startServices() {
        std::vector<std::string> endpointArguments{"--foreground", "--state-folder", layout_.state().string()};
        for (const fs::path& mount : decidedMounts_) {
            endpointArguments.push_back("--mount");
            endpointArguments.push_back(mount.string());
        }
        if (!endpoint_.start(std::string(CodeSigningConfiguration::endpointServicePath), endpointArguments,
                             layout_.endpointLog()) ||
            !network_.start(std::string(CodeSigningConfiguration::networkServicePath),
                            {"--foreground", "--state-folder", layout_.state().string()}, layout_.networkLog())) {
            expect(false, "the services start");
            return false;
        }
        bool ready = true;
        for (const auto& name : {IPCConstants::endpointMachServiceName, IPCConstants::legacyFilterMachServiceName}) {
            const std::string socket = *IPCConstants::socketPath(name);
            ready = expect(waitUntil([&] { return fs::exists(socket); }, startTimeout), "the service makes " + socket) && ready;
        }
        return ready;
    }

    /// The headless application as a user; ready once the endpoint service applied its snapshot.
    bool startApplication() {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name.rfind("XDG_", 0) == 0 || name == "HOME" || name == "DBUS_SESSION_BUS_ADDRESS" ||
                name == "DISPLAY" || name == "WAYLAND_DISPLAY")
                continue;
            environment.push_back(entry);
        }
        environment.push_back("HOME=" + layout_.appHome().string());
        environment.push_back("XDG_DATA_HOME=" + layout_.data().string());
        environment.push_back("XDG_CONFIG_HOME=" + (layout_.appHome() / ".config").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (layout_.ns() / "runtime").string());
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (layout_.ns() / "runtime" / "no-bus").string());
        const auto user = unprivilegedUser();
        for (const auto& traversed : {layout_.root, layout_.ns()}) ::chmod(traversed.c_str(), 0711);
        for (const auto& own : {layout_.data(), layout_.appHome(), layout_.ns() / "runtime"}) handOver(own, user);
        if (!app_.start(std::string(CodeSigningConfiguration::applicationPath), {"--headless", "--foreground"},
                        layout_.appLog(), environment, user)) {
            expect(false, "the application starts");
            return false;
        }
        std::optional<std::uint64_t> endpointVersion;
        const auto end = SteadyClock::now() + startTimeout;
        while (SteadyClock::now() < end && !endpointVersion && app_.running()) {
            endpointVersion = numberBetween(layout_.endpointLog(), "Endpoint snapshot v", " applied", 0);
            std::this_thread::sleep_for(20ms);
        }
        if (!expect(app_.running(), "the application keeps running after its start")) return false;
        return expect(endpointVersion.has_value() && *endpointVersion > 0,
                      "harrowmet-endpointd applies a snapshot from the application");
    }

    bool expect(bool ok, const std::string& what) {
        if (!ok) failures_.push_back(what);
        return ok;
    }

    void expectStop(Program& program, const std::string& name) {
        const std::optional<int> status = program.stop(stopTimeout);
        expect(status == std::optional<int>(0), name + " stops on SIGTERM with status 0");
    }

    void expectClient(const std::string& program, const std::vector<std::string>& arguments, const std::string& expected,
                      const std::string& what) {
        std::vector<std::string> argv{layout_.program(program).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string got = runCommand(argv).output;
        while (!got.empty() && (got.back() == '\n' || got.back() == ' ')) got.pop_back();
        expect(got == expected, what + ": expected \"" + expected + "\", got \"" + got + "\"");
    }

    std::string report() const {
        std::string text;
        for (const auto& f : failures_) text += "failed: " + f + "\n";
        return text;
    }

    Layout layout_;
    std::vector<fs::path> decidedMounts_;
    fs::path etcProbe_, libraryProbe_;
    Program network_, endpoint_, app_;
    std::vector<std::string> failures_;
};

TEST(FileTemplatesEndToEndTest, IsolatedStrictAndStandardProgramsRunAndKeepToTheirPlaces) {
    if (auto why = privateNamespacesUnavailable()) GTEST_SKIP() << *why;
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const Layout layout{folder.path};
    fs::create_directories(layout.ns());
    fs::create_directories(layout.logs());
    fs::create_directories(layout.appHome());
    ASSERT_NO_FATAL_FAILURE(setPolicies(layout, templatePolicies(layout)));

    const std::string outcome = inPrivateNamespaces(layout.ns(), [&] { return Scenario(layout).run(); }, 150s);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    std::string logs;
    if (!outcome.empty())
        for (const auto& log : {layout.endpointLog(), layout.networkLog(), layout.appLog()}) logs += tail(log) + "\n";
    EXPECT_EQ(outcome, "") << logs;
}

}  // namespace
}  // namespace harrowmet::endtoend

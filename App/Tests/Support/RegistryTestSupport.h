#pragma once

// Fixture folders of desktop entries and executables, a registry over its own in-memory store on the
// virtual clock, and counting wrappers for the repositories the known-application services use.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet::testing {

/// A system applications folder, a bin folder on the search path and a user applications folder, in
/// a private temporary folder removed at the end. Programs are tiny ELF-headed files.
class DesktopFixture {
public:
    DesktopFixture() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-apps-XXXXXX";
        if (::mkdtemp(pattern.data())) root = pattern;
        environment.systemApplicationFolders = {root + "/share/applications"};
        environment.userApplicationFolder = root + "/home/.local/share/applications";
        environment.homeDirectory = root + "/home";
        environment.searchPath = root + "/bin";
        environment.systemOwner = ::geteuid();
        environment.userID = ::geteuid();
        std::filesystem::create_directories(environment.systemApplicationFolders[0]);
        std::filesystem::create_directories(environment.userApplicationFolder);
        std::filesystem::create_directories(root + "/bin");
        inspector = std::make_shared<AppBundleInspector>(environment, code);
    }
    ~DesktopFixture() {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
    DesktopFixture(const DesktopFixture&) = delete;
    DesktopFixture& operator=(const DesktopFixture&) = delete;

    /// An executable in the bin folder; `platform` marks it operating-system code.
    std::string program(const std::string& name, bool platform = false) {
        const std::string path = root + "/bin/" + name;
        write(path, std::string("\x7F" "ELF", 4) + std::string(60, '\0'), 0755);
        if (platform) code->setFile(path, ExecutableIdentity{ExecutableIdentity::Kind::platform, path, {}, {}});
        return path;
    }
    /// A system entry "<id>.desktop" that runs `programName` (created when missing).
    std::string entry(const std::string& id, const std::string& name, const std::string& programName, bool platform = false,
                      const std::string& extra = "") {
        if (!std::filesystem::exists(root + "/bin/" + programName)) program(programName, platform);
        const std::string path = environment.systemApplicationFolders[0] + "/" + id + ".desktop";
        write(path, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + programName + " %U\n" + extra, 0644);
        return path;
    }
    static void write(const std::string& path, const std::string& text, mode_t mode) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }

    std::string root;
    AppBundleInspector::Environment environment;
    std::shared_ptr<TableIdentitySource> code = std::make_shared<TableIdentitySource>();
    std::shared_ptr<AppBundleInspector> inspector;
};

/// Forwards to the main executor and counts the jobs waiting on it: the tests under way.
class CountingExecutor final : public Executor {
public:
    explicit CountingExecutor(Executor& target) : target_(target) {}
    void post(Job job) override {
        ++posted;
        ++queued;
        if (queued > maximumQueued) maximumQueued = queued;
        target_.post([this, job = std::move(job)]() mutable {
            --queued;
            job();
        });
    }
    int posted = 0;
    int queued = 0;
    int maximumQueued = 0;

private:
    Executor& target_;
};

/// The application-record repository with failures and a count of calls by name.
class ControllableAppRepository final : public AppRegistryRepository {
public:
    explicit ControllableAppRepository(std::shared_ptr<AppRegistryRepository> inner) : inner_(std::move(inner)) {}
    Failures failures;
    std::map<std::string, int> calls;

    Task<AppRecord> upsert(AppIdentity identity, std::optional<std::string> displayName, std::optional<std::string> path) override {
        ++calls["upsert"];
        if (auto error = failures.take("upsert")) std::rethrow_exception(error);
        co_return co_await inner_->upsert(std::move(identity), std::move(displayName), std::move(path));
    }
    Task<std::optional<AppRecord>> record(AppIdentity identity) override { co_return co_await inner_->record(std::move(identity)); }
    Task<std::vector<AppRecord>> allRecords() override {
        ++calls["allRecords"];
        if (auto error = failures.take("allRecords")) std::rethrow_exception(error);
        co_return co_await inner_->allRecords();
    }
    Task<void> deleteApp(AppIdentity identity) override {
        ++calls["deleteApp"];
        if (auto error = failures.take("deleteApp")) std::rethrow_exception(error);
        co_await inner_->deleteApp(std::move(identity));
    }

private:
    std::shared_ptr<AppRegistryRepository> inner_;
};

/// The settings with a count of reads by key.
class CountingSettings final : public SettingsRepository {
public:
    explicit CountingSettings(std::shared_ptr<SettingsRepository> inner) : inner_(std::move(inner)) {}
    std::map<std::string, int> reads;
    int totalReads() const {
        int total = 0;
        for (const auto& [name, count] : reads) total += count;
        return total;
    }
    Task<std::optional<std::string>> storedJSON(std::string name) override {
        ++reads[name];
        co_return co_await inner_->storedJSON(std::move(name));
    }
    Task<void> storeJSON(std::string name, std::optional<std::string> json) override {
        co_await inner_->storeJSON(std::move(name), std::move(json));
    }

private:
    std::shared_ptr<SettingsRepository> inner_;
};

/// A registry over a store of its own whose dates come from the virtual clock; its operating-system
/// tests run on the main executor through a counter.
struct RegistryWorld {
    ServiceHarness h;
    DesktopFixture apps;
    StorageStack storage;
    std::shared_ptr<ControllableAppRepository> repository;
    CountingExecutor background{h.main};
    std::unique_ptr<ApplicationRegistry> registry;

    explicit RegistryWorld(std::size_t width = 2) {
        storage = h.run(StorageStack::inMemory([this] { return h.clock.currentDate(); }));
        repository = std::make_shared<ControllableAppRepository>(storage.apps);
        registry = std::make_unique<ApplicationRegistry>(repository, apps.inspector, h.main, h.clock, background, width);
    }
    ~RegistryWorld() {
        h.settle();
        registry.reset();
        h.settle();
    }

    std::optional<AppRecord> registerAt(const std::string& path) {
        auto record = h.run(registry->registerBundle(path));
        h.settle();
        return record;
    }
};

}  // namespace harrowmet::testing

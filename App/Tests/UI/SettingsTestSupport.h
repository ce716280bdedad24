/*
 * Lets tests build settings forms over in-memory fakes, so a test decides what the login item and
 * the proxy bridge answer and can read back what they were asked. SettingsWorld owns the fakes and
 * passes pointers to them in a SettingsServices; loadedForm() runs a form's load before handing it
 * over. The fakes answer as their public fields say and keep a record or a count of calls. The
 * services point into the world, so a form must go before the world that made it.
 */
#pragma once

// A world for the settings page: the applications world's services, a login item and proxy bridge
// controls the test drives, and the file chooser of rules files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Features/Settings/SettingsFormModel.h"
#include "UI/ApplicationsTestSupport.h"

namespace harrowmet::testing {

/// An autostart entry in memory; `refuses` makes register and unregister fail.
class FakeLoginItem final : public LoginItemService {
public:
    LoginItemStatus status() const override { return registered ? LoginItemStatus::enabled : LoginItemStatus::notRegistered; }
    // The call is counted before the refusal is checked, so calls includes failed attempts. A
    // refusal leaves registered as it was, and registering twice succeeds.
    std::optional<LoginItemError> registerItem() override {
        ++calls;
        if (refuses) return LoginItemError(LoginItemError::Case::fileSystem, "refused", 13);
        registered = true;
        return std::nullopt;
    }
    // A refusal is reported first. Otherwise an item that is not registered gives the
    // notRegistered error, not a silent success.
    std::optional<LoginItemError> unregisterItem() override {
        ++calls;
        if (refuses) return LoginItemError(LoginItemError::Case::fileSystem, "refused", 13);
        if (!registered) return LoginItemError(LoginItemError::Case::notRegistered, "none");
        registered = false;
        return std::nullopt;
    }
    bool registered = false;
    bool refuses = false;
    int calls = 0;
};

/// The bridge as the test sets it; records the calls.
class FakeProxyControls final : public ProxyBridgeControls {
public:
    ProxyBridgeState current;
    std::vector<std::string> calls;
    bool storesSecret = true;
    int refreshes = 0;

    ProxyBridgeState state() const override { return current; }
    Subscription observe(std::function<void()> observer) override { return changed.connect(std::move(observer)); }
    // The setters for enabled, endpoint and enforcing only record the request. They leave current
    // alone and notify nobody; a test plays the bridge's reaction with set().
    void setEnabled(bool on) override { calls.push_back(std::string("enabled=") + (on ? "true" : "false")); }
    void setEndpoint(std::string endpoint) override { calls.push_back("endpoint=" + endpoint); }
    void setEnforcing(bool on) override { calls.push_back(std::string("enforcing=") + (on ? "true" : "false")); }
    // The secret's text is dropped and only the word "secret" is recorded. Success marks the
    // secret as configured without a signal, so observers hear nothing from here.
    bool setSecret(std::string) override {
        calls.push_back("secret");
        if (storesSecret) current.isSecretConfigured = true;
        return storesSecret;
    }
    Task<void> refreshMonitor() override {
        ++refreshes;
        co_return;
    }
    /// Changes the state and tells the observers.
    void set(const std::function<void(ProxyBridgeState&)>& change) {
        // The change must come before the signal: it carries no value, so an observer has to read
        // state() to learn what is new.
        change(current);
        changed.emit();
    }
    Signal<> changed;
};

/// A private folder removed at the end.
struct TemporaryFolder {
    std::string path;
    TemporaryFolder() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-settings-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern then holds the real path. On failure path
        // stays empty and the destructor removes nothing.
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // The overload with an error code reports file system errors through it, so a failed
        // removal does not throw out of the destructor.
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    static void write(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
};

struct SettingsWorld : ApplicationsWorld {
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    FakeProxyControls proxy;
    FakeRulesFileChooser files;
    NavigationRouter router;
    std::vector<std::string> reviews;
    // The services read this field at each call, so a test moves the form's time by assigning it.
    Date now = Date::fromSecondsSince1970(1'800'000'000);

    explicit SettingsWorld(PolicyCatalog catalog = emptyCatalog()) : ApplicationsWorld(std::move(catalog)) {
        proxy.current.settings.endpoint = "127.0.0.1:9090";
    }

    SettingsServices services(bool withEnvironment = true) {
        SettingsServices s{h.settings, h.main, loginItem};
        s.files = &files;
        s.now = [this] { return now; };
        // Without the environment the policy store, registry, exclusions, proxy, router and import
        // review stay unset; the form has the settings, login item, file chooser and clock.
        if (!withEnvironment) return s;
        s.policyStore = store.get();
        s.registry = registry.get();
        s.exclusions = exclusions.get();
        s.proxy = &proxy;
        s.router = &router;
        s.reviewImport = [this](std::string summary) { reviews.push_back(std::move(summary)); };
        return s;
    }
    /// A form whose load has run.
    std::unique_ptr<SettingsFormModel> loadedForm(bool withEnvironment = true) {
        auto form = std::make_unique<SettingsFormModel>(services(withEnvironment));
        h.run(form->load());
        h.settle();
        return form;
    }
    /// The writes of one setting, in order.
    std::vector<std::string> writesOf(const std::string& key) const {
        std::vector<std::string> out;
        // The equals sign belongs to the prefix, so the key "port" takes "80" from "port=80" but
        // skips "portable=1".
        for (const std::string& w : h.settings->writes)
            if (w.rfind(key + "=", 0) == 0) out.push_back(w.substr(key.size() + 1));
        return out;
    }
};

}  // namespace harrowmet::testing

#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Application/DeepLinks/DeepLink.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Policy/AppPolicy.h"
#include "FirewallCore/Policy/EffectivePolicy.h"
#include "FirewallCore/Presets/PolicySection.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "FirewallCore/Presets/ProtectionPresets.h"
#include "Platform/Concurrency/Clock.h"
#include "Storage/Models/AppRecord.h"

namespace harrowmet {

/// How a protect link ended.
enum class ProtectOutcome { applied, appNotFound, refusedByLock, keptStricter, declined, throttled, ownCode, failed };

/// What the person is asked before a link changes anything: the action, the application by name
/// and identifier, and the sender as the link named it (nothing proves it).
struct ProtectConfirmation {
    ProtectAction action = ProtectAction::disableNetwork;
    std::string appName;
    std::string bundleIdentifier;
    std::optional<std::string> source;
    friend bool operator==(const ProtectConfirmation&, const ProtectConfirmation&) = default;
};

/// The services a protect link reaches. Asynchronous steps answer through their callback on the
/// main thread (at once or later).
class ProtectLinkServices {
public:
    virtual ~ProtectLinkServices() = default;

    /// One of the product's own programs or built-in trusted entries.
    virtual bool isOwnBundleIdentifier(std::string_view identifier) const = 0;
    /// The application's record, registered first when it is installed but not yet known.
    virtual void resolve(std::string bundleIdentifier, std::function<void(std::optional<AppRecord>)> done) = 0;
    virtual EffectivePolicy effectivePolicy(const AppIdentity& app) const = 0;
    virtual AppPolicy appPolicy(const AppIdentity& app) const = 0;
    virtual const ProtectionPresets& presets() const = 0;
    virtual bool isTrusted(const AppIdentity& app) const = 0;
    /// Puts the application on the trusted list; true when saved.
    virtual void trust(AppRecord record, std::function<void(bool)> done) = 0;
    /// Takes the application off the trusted list; true when saved.
    virtual void untrust(AppIdentity app, std::function<void(bool)> done) = 0;
    /// Applies the preset to those sections of the application's own policy; true when it was saved
    /// and took effect.
    virtual void applyPreset(AppIdentity app, ProtectionPreset preset, std::set<PolicySection> sections,
                             std::function<void(bool)> done) = 0;
    /// The application no longer waits for a first-seen decision.
    virtual void decided(AppIdentity app) = 0;
    /// Asks the person; true only for an explicit yes (Cancel is the default).
    virtual void confirm(ProtectConfirmation request, std::function<void(bool)> done) = 0;
    /// Shows an outcome the person must see (applied, appNotFound, refusedByLock, keptStricter, failed).
    virtual void present(std::optional<AppIdentity> app, ProtectAction action, ProtectOutcome outcome,
                         std::string name) = 0;
    /// Tells the sender's service that its request was carried out.
    virtual void report(std::string source, ProtectAction action) = 0;
};

/// Carries out protect links one at a time in arrival order. Never changes a policy without the
/// person's yes and never loosens a stricter or locked policy. A protection applied to a trusted
/// application also takes it off the trusted list (which the question names), since a trusted
/// application is not monitored and the protection would otherwise do nothing. At most `limit` links are accepted within any minute, checked when a link arrives
/// and again when its turn comes; at most `limit` wait. Main thread only.
class ProtectDeepLinkHandler {
public:
    static constexpr std::size_t limit = 12;
    static constexpr auto window = std::chrono::seconds(60);

    ProtectDeepLinkHandler(ProtectLinkServices& services, Clock& clock);
    ~ProtectDeepLinkHandler();
    ProtectDeepLinkHandler(const ProtectDeepLinkHandler&) = delete;
    ProtectDeepLinkHandler& operator=(const ProtectDeepLinkHandler&) = delete;

    /// Queues the link; `done` (optional) receives its outcome once it has been carried out or dropped.
    void handle(ProtectDeepLink link, std::function<void(ProtectOutcome)> done = nullptr);

    std::size_t waitingCount() const { return waiting_.size(); }
    bool isBusy() const { return busy_; }

    /// The preset and sections of an action other than trust.
    static ProtectionPreset preset(ProtectAction action);
    static std::set<PolicySection> sections(ProtectAction action);
    /// Whether the action would loosen what the application has now (also for a custom file
    /// policy that matches no template).
    static bool wouldRelax(ProtectAction action, const EffectivePolicy& effective, const AppPolicy& own,
                           const ProtectionPresets& presets);

    /// Log lines (notice, warning); the application's logger unless a test replaces them.
    std::function<void(std::string_view)> logNotice;
    std::function<void(std::string_view)> logWarning;

private:
    struct Item {
        ProtectDeepLink link;
        std::function<void(ProtectOutcome)> done;
    };

    /// Drops accepted times older than the window; true when another link may be accepted now.
    bool hasRoom();
    bool accept();
    void pump();
    void finish(const Item& item, ProtectOutcome outcome);
    void perform(const Item& item);
    void afterResolve(const Item& item, std::optional<AppRecord> record);
    void report(const Item& item, const AppRecord& record, const std::string& name, ProtectOutcome outcome);

    ProtectLinkServices& services_;
    Clock& clock_;
    std::deque<Instant> acceptedAt_;
    std::deque<Item> waiting_;
    bool busy_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace harrowmet
